// Loading an image from an http:// or https:// URL (DOdereVaRO::LoadUrl).
#pragma once
#include <cstdint>
#include <string>

#include "platform/http_client.h"

namespace k4i {

// Whether the name begins with "http://" or "https://" (any case).
bool IsUrlSource(const std::string& name);

// Splits a URL into the request's scheme, host, port and path: the host part
// runs to the first "/", the port follows its first ":" (80, or 443 for
// https, when it is not a number). False, with the reason, for another
// scheme, no "/" after the host, an empty host or a port outside 1-65535.
bool ParseHttpUrl(const std::string& url, THttpRequest* out, std::string* why);

// Process-wide limits of every fetch (any thread may read them; set them
// before use). The largest body accepted: by default 2 GiB, the largest
// image the data model holds.
uint64_t HttpMaxBodyBytes();
void SetHttpMaxBodyBytes(uint64_t bytes);
// Time limits in milliseconds: to connect (default 30 s) and for the whole
// transfer (default 5 min).
int64_t HttpConnectTimeoutMs();
void SetHttpConnectTimeoutMs(int64_t ms);
int64_t HttpTransferTimeoutMs();
void SetHttpTransferTimeoutMs(int64_t ms);
// For the tests only: a certificate file trusted instead of the system's
// store (empty: the system's store). Verification stays on either way.
void SetHttpTestCaFile(const std::string& path);
std::string HttpTestCaFile();
// Redirects followed at most.
inline constexpr int kHttpMaxRedirects = 5;

// Parses the URL and fetches it within the limits above; a URL that cannot
// be fetched gives a response that is not Ok, with the reason.
THttpResponse FetchUrl(const std::string& url, const std::string& proxyAddress, const std::string& proxyUser,
                       const std::string& proxyPassword);

}  // namespace k4i
