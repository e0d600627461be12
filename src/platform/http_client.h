// One HTTP or HTTPS GET whose whole body is kept in memory. Two sides
// implement HttpGet: libcurl on Linux (http_client_curl.cpp) and the
// system's internet client library on Windows. The caller parses the URL
// and sets the limits (io/url_loader.h holds the library's settings).
//
// What every side guarantees:
// - only http and https are fetched; redirects are followed only to those
//   schemes, at most limits.MaxRedirects times;
// - https verifies the certificate and the host name against the system's
//   certificate store, or the limits' CA file (never switched off);
// - the body is limited to limits.MaxBodyBytes, the connection and the
//   whole transfer to their time limits;
// - a final status that is not 2xx fails, with the status in the message;
// - no proxy password appears in a message.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace k4i {

struct THttpRequest {
  bool Https = false;
  std::string Host;
  uint16_t Port = 80;
  std::string Path = "/";  // from the "/" on, sent as it stands
  // A named proxy when the address is set; a direct connection otherwise
  // (the environment's proxy variables are not consulted).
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
  int64_t ConnectTimeoutMs = 0, TransferTimeoutMs = 0;  // to connect; for the whole transfer
  int MaxRedirects = 0;
  // A certificate file trusted instead of the system's store (empty: the
  // system's store). Verification stays on either way.
  std::string CaFile;
};

THttpResponse HttpGet(const THttpRequest& request, const THttpLimits& limits);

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
