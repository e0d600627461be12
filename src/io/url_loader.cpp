// LoadUrl: one GET, the body in memory, loaded by its content.
#include "io/url_loader.h"

#include <charconv>

#include "io/io_component.h"
#include "platform/last_error.h"
#include "platform/stream.h"

namespace k4i {

bool IsUrlSource(const std::string& name) {
  // Eight characters cover the longer prefix; substr clips the count, so shorter names are fine.
  const std::string head = LowerAscii(name.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head == "https://";
}

bool ParseHttpUrl(const std::string& url, THttpRequest* out, std::string* why) {
  const std::string head = LowerAscii(url.substr(0, 8));
  size_t prefix = 0;
  if (head.rfind("http://", 0) == 0) {
    prefix = 7;
  } else if (head == "https://") {
    prefix = 8;
  } else {
    *why = "only http:// and https:// addresses are fetched";
    return false;
  }
  out->Https = prefix == 8;
  const std::string rest = url.substr(prefix);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    *why = "the address has no \"/\" after the host";
    return false;
  }
  std::string host = rest.substr(0, slash);
  // The path keeps its leading slash and takes everything after it, any query included.
  out->Path = rest.substr(slash);
  uint16_t port = out->Https ? 443 : 80;
  if (const size_t colon = host.find(':'); colon != std::string::npos) {
    const std::string text = host.substr(colon + 1);
    // The host loses the colon and what follows even when that is no number: "h:abc" gives host
    // "h" with the scheme's default port.
    host.resize(colon);
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number, so "80x" falls back to the default port, while "0" and
    // "99999" parse and are then refused by the range check.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      if (value < 1 || value > 65535) {
        *why = "the port " + text + " is outside 1-65535";
        return false;
      }
      port = static_cast<uint16_t>(value);
    }
  }
  if (host.empty()) {
    *why = "the address names no host";
    return false;
  }
  out->Host = host;
  out->Port = port;
  return true;
}

THttpResponse FetchUrl(const std::string& url, const std::string& proxyAddress, const std::string& proxyUser,
                       const std::string& proxyPassword) {
  THttpRequest request;
  THttpResponse failed;
  // A parse failure comes back as a response carrying the reason, so LoadUrl handles it and a
  // failed fetch with one test.
  if (!ParseHttpUrl(url, &request, &failed.Error)) return failed;
  request.ProxyAddress = proxyAddress;
  request.ProxyUser = proxyUser;
  request.ProxyPassword = proxyPassword;
  return HttpGet(request);
}

void DOdereVaRO::LoadUrl(const std::string& url) {
  // The task holds its own copy of url, since the caller's string may be gone by the time it runs.
  if (StartAsyncIfNeeded([this, url] { LoadUrl(url); })) return;
  Aborting = false;
  // Every case that fetches nothing ends here with Aborting and a reason.
  auto fail = [this](const std::string& why) {
    Aborting = true;
    SetLastErrorText("cannot load the URL: " + why);
    DoFinishWork();
  };
  THttpResponse response = FetchUrl(url, ProxyAddress, ProxyUser, ProxyPassword);
  if (!response.Ok) return fail(response.Error);
  // The format is found from the body's bytes; an extension in the URL is not consulted. Success
  // does not call DoFinishWork here but leaves that to the loading path.
  TMemoryStream body(std::move(response.Body));
  LoadStream(body);
}

}  // namespace k4i
