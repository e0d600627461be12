// Host side of the HTTP client on POSIX systems: hands each URL and request
// to the libcurl module (http_module.h), loaded on the first one.
#include <mutex>

#include "platform/http_client.h"
#include "platform/http_module.h"
#include "platform/module_loader.h"

namespace k4i {

namespace {

// The module's table, or null with the reason.
const THttpModuleApi* Module(std::string* why) {
  static const THttpModuleHost host = {&RedactSecret};
  static std::once_flag once;
  static const THttpModuleApi* api = nullptr;
  static std::string error;
  std::call_once(once, [] {
    using TEntry = const THttpModuleApi* (*)(const THttpModuleHost*);
    if (auto entry = reinterpret_cast<TEntry>(LoadModuleEntry(kHttpModuleFile, kHttpModuleEntry, error)))
      api = entry(&host);
  });
  if (!api) *why = "cannot load the HTTP client (" + error + ")";
  return api;
}

}  // namespace

bool ParseHttpUrl(const std::string& url, THttpRequest* out, std::string* why) {
  const THttpModuleApi* api = Module(why);
  return api && api->parse(url, out, why);
}

THttpResponse HttpGet(const THttpRequest& request, const THttpLimits& limits) {
  THttpResponse r;
  if (const THttpModuleApi* api = Module(&r.Error)) return api->get(request, limits);
  return r;
}

}  // namespace k4i
