// The Windows side of the HTTP client: WinInet is not wired up yet, so URL
// sources fail with a reason in this build.
#include "platform/http_client.h"

namespace k4i {

THttpResponse HttpGet(const THttpRequest&) {
  THttpResponse r;
  r.Error = "URL sources are not supported by the Windows build yet";
  return r;
}

}  // namespace k4i
