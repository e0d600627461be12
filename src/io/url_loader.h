// Loading an image from an http:// or https:// URL (DOdereVaRO::LoadUrl).
#pragma once
#include <cstdint>
#include <string>

#include "platform/http_client.h"

namespace k4i {

// Whether the name begins with "http://" or "https://" (any case).
bool IsUrlSource(const std::string& name);

// ParseHttpUrl (platform/http_client.h) splits a URL into the request.

// Process-wide limits of every fetch (any thread may read them; set them
// before use).
// The largest body accepted: the smaller of the setting (by default 2 GiB,
// the largest image the data model holds) and what the pixel limit allows
// a compressed image (8 bytes per pixel plus 16 MiB for headers and
// metadata), so that an endless body costs no more than the largest image.
uint64_t HttpMaxBodyBytes();
void SetHttpMaxBodyBytes(uint64_t bytes);
// Time limits in milliseconds: to connect (30 s), and for the whole fetch
// (5 min), redirects included. KELVRA4IMAGE_URL_TIMEOUT (seconds, read on
// first use) sets the whole fetch's limit, and caps the others by it.
int64_t HttpConnectTimeoutMs();
void SetHttpConnectTimeoutMs(int64_t ms);
int64_t HttpTransferTimeoutMs();
void SetHttpTransferTimeoutMs(int64_t ms);
// A transfer slower than 1 KiB a second over a window of 30 s fails.
int64_t HttpLowSpeedWindowMs();
void SetHttpLowSpeedWindowMs(int64_t ms);
inline constexpr int64_t kHttpLowSpeedBytesPerSecond = 1024;
// For the tests only: a certificate file trusted instead of the system's
// store (empty: the system's store, or the file that CURL_CA_BUNDLE or
// SSL_CERT_FILE names). Verification stays on either way.
void SetHttpTestCaFile(const std::string& path);
std::string HttpTestCaFile();
// Redirects followed at most.
inline constexpr int kHttpMaxRedirects = 5;

// Parses the URL and fetches it within the limits above; a URL that cannot
// be fetched gives a response that is not Ok, with the reason.
THttpResponse FetchUrl(const std::string& url, const std::string& proxyAddress, const std::string& proxyUser,
                       const std::string& proxyPassword);

}  // namespace k4i
