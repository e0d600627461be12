// Module side of the HTTP client: the helpers the libcurl client shares with
// the other side come from the host, and the entry point hands out the
// client.
#include "platform/http_module.h"

namespace k4i {

namespace {
const THttpModuleHost* g_host = nullptr;  // set once, before any request
}  // namespace

std::string RedactSecret(std::string text, const std::string& secret) {
  return g_host->redactSecret(std::move(text), secret);
}

}  // namespace k4i

extern "C" __attribute__((visibility("default"))) const k4i::THttpModuleApi* k4i_http_module_open(
    const k4i::THttpModuleHost* host) {
  static const k4i::THttpModuleApi api = {&k4i::ParseHttpUrl, &k4i::HttpGet};
  k4i::g_host = host;
  return &api;
}
