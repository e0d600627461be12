// One HTTP or HTTPS GET whose whole body is kept in memory. Two sides
// implement ParseHttpUrl and HttpGet: libcurl on Linux (http_client_curl.cpp,
// its URL parser included) and the system's internet client library on
// Windows. The caller sets the limits (io/url_loader.h holds the library's
// settings).
//
// What every side guarantees:
// - only http and https are fetched, from exactly the host the URL names;
//   a URL with user information is refused, and so is every redirect to
//   one; redirects are followed only to http and https (never from https
//   to http), at most limits.MaxRedirects times;
// - https verifies the certificate and the host name against the system's
//   certificate store, or the limits' CA file (never switched off);
// - the body is limited to limits.MaxBodyBytes, the connection, the
//   transfer rate and the whole fetch to their time limits;
// - a final status that is not 2xx fails, with the status in the message;
// - no proxy password appears in a message.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace k4i {

struct THttpRequest {
  bool Https = false;
  std::string Host;  // as in a URL: an IPv6 address in brackets ("[::1]")
  uint16_t Port = 80;
  std::string Path = "/";  // from the "/" on, the query included
  // A named proxy when the address is set; otherwise the environment's
  // http_proxy, https_proxy and no_proxy decide.
  std::string ProxyAddress, ProxyUser, ProxyPassword;
};

struct THttpResponse {
  bool Ok = false;          // a 2xx response whose body arrived whole
  long Status = 0;          // the final HTTP status; 0 when none was received
  std::string Error;        // why not, when !Ok
  std::vector<uint8_t> Body;
};

// What one GET may take; the caller sets every field.
struct THttpLimits {
  uint64_t MaxBodyBytes = 0;
  // Named in the body's message when it set MaxBodyBytes ("KELVRA4IMAGE_MAX_PIXELS").
  std::string BodyLimitSource;
  int64_t ConnectTimeoutMs = 0, TransferTimeoutMs = 0;  // to connect; for the whole fetch
  // A transfer slower than this many bytes a second over a whole window fails.
  int64_t LowSpeedBytesPerSecond = 0, LowSpeedWindowMs = 0;
  int MaxRedirects = 0;
  // A certificate file trusted instead of the system's store (empty: the
  // system's store). Verification stays on either way.
  std::string CaFile;
};

// Splits an http:// or https:// URL into the request's scheme, host, port
// (80 or 443 by default) and path ("/" when it has none; the fragment
// dropped). False, with the reason, for another scheme, user information,
// an empty host, a port that is not a number from 1 to 65535 or anything
// else malformed.
bool ParseHttpUrl(const std::string& url, THttpRequest* out, std::string* why);

THttpResponse HttpGet(const THttpRequest& request, const THttpLimits& limits);

// Messages every side gives.
inline std::string HttpUserInfoRefusal() {
  return "the address holds user information (a name or password before \"@\"): credentials are never sent "
         "from an image address";
}
inline std::string HttpBodyLimitText(const THttpLimits& limits) {
  std::string s = "the response body exceeds the limit of " + std::to_string(limits.MaxBodyBytes) + " bytes";
  if (!limits.BodyLimitSource.empty()) s += " (" + limits.BodyLimitSource + ")";
  return s;
}
// "0.7 s", "30 s".
inline std::string SecondsText(int64_t ms) {
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000) {
    const std::string fraction = std::to_string(ms % 1000 + 1000);
    s.append(1, '.').append(fraction, 1, fraction.find_last_not_of('0'));
  }
  return s.append(" s");
}

// Text with every occurrence of secret replaced by "***" (secret non-empty).
std::string RedactSecret(std::string text, const std::string& secret);

// A failed response as every side leaves it: no body, and neither the proxy
// password nor the credentials a proxy address may carry before an "@" in
// the message.
inline void FinishFailedResponse(THttpResponse& r, const THttpRequest& request) {
  r.Body.clear();
  r.Error = RedactSecret(r.Error, request.ProxyPassword);
  const size_t at = request.ProxyAddress.rfind('@');
  if (at != std::string::npos) r.Error = RedactSecret(r.Error, request.ProxyAddress.substr(0, at));
}

}  // namespace k4i
