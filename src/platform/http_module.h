// The HTTP client over libcurl as a module (see module_loader.h), loaded on
// the first URL: libcurl brings its TLS, Kerberos and LDAP libraries.
#pragma once
#include <cstdint>
#include <string>

#include "platform/http_client.h"

namespace k4i {

struct THttpModuleHost {
  std::string (*redactSecret)(std::string text, const std::string& secret);
};

// What the module offers: its URL parser and its GET.
struct THttpModuleApi {
  bool (*parse)(const std::string& url, THttpRequest* out, std::string* why);
  THttpResponse (*get)(const THttpRequest& request, const THttpLimits& limits);
};

// The module's one exported symbol: takes the host table (kept for the life
// of the process) and gives the module's table.
inline constexpr const char* kHttpModuleEntry = "k4i_http_module_open";
inline constexpr const char* kHttpModuleFile = "kelvra4image-http.so";

}  // namespace k4i
