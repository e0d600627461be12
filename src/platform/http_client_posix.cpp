// Host side of the HTTP client on POSIX systems: hands each request to the
// libcurl module (http_module.h), loaded on the first one.
#include <mutex>

#include "platform/http_client.h"
#include "platform/http_module.h"
#include "platform/module_loader.h"

namespace k4i {

THttpResponse HttpGet(const THttpRequest& request, const THttpLimits& limits) {
  static const THttpModuleHost host = {&RedactSecret};
  static std::once_flag once;
  static THttpGetFunction get = nullptr;
  static std::string why;
  std::call_once(once, [] {
    using TEntry = THttpGetFunction (*)(const THttpModuleHost*);
    if (auto entry = reinterpret_cast<TEntry>(LoadModuleEntry(kHttpModuleFile, kHttpModuleEntry, why))) get = entry(&host);
  });
  if (!get) {
    THttpResponse r;
    r.Error = "cannot load the HTTP client (" + why + ")";
    return r;
  }
  return get(request, limits);
}

}  // namespace k4i
