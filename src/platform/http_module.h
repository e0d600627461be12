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

using THttpGetFunction = THttpResponse (*)(const THttpRequest& request, const THttpLimits& limits);

// The module's one exported symbol: takes the host table (kept for the life
// of the process) and gives the module's HttpGet.
inline constexpr const char* kHttpModuleEntry = "k4i_http_module_open";
inline constexpr const char* kHttpModuleFile = "kelvra4image-http.so";

}  // namespace k4i
