// LoadUrl: one GET, the body in memory, loaded by its content.
#include "io/url_loader.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "io/io_component.h"
#include "platform/last_error.h"
#include "platform/stream.h"

namespace k4i {

namespace {
std::atomic<uint64_t> g_max_body{uint64_t{2} << 30};
std::atomic<int64_t> g_connect_ms{30'000};
std::atomic<int64_t> g_transfer_ms{300'000};
std::mutex g_ca_lock;
std::string& CaFile() {
  static std::string f;
  return f;
}
}  // namespace

uint64_t HttpMaxBodyBytes() { return g_max_body.load(); }
void SetHttpMaxBodyBytes(uint64_t bytes) { g_max_body.store(bytes); }
int64_t HttpConnectTimeoutMs() { return g_connect_ms.load(); }
void SetHttpConnectTimeoutMs(int64_t ms) { g_connect_ms.store(ms); }
int64_t HttpTransferTimeoutMs() { return g_transfer_ms.load(); }
void SetHttpTransferTimeoutMs(int64_t ms) { g_transfer_ms.store(ms); }

void SetHttpTestCaFile(const std::string& path) {
  std::lock_guard<std::mutex> l(g_ca_lock);
  CaFile() = path;
}
std::string HttpTestCaFile() {
  std::lock_guard<std::mutex> l(g_ca_lock);
  return CaFile();
}

bool IsUrlSource(const std::string& name) {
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
  out->Path = rest.substr(slash);
  uint16_t port = out->Https ? 443 : 80;
  if (const size_t colon = host.find(':'); colon != std::string::npos) {
    const std::string text = host.substr(colon + 1);
    host.resize(colon);
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
  if (!ParseHttpUrl(url, &request, &failed.Error)) return failed;
  request.ProxyAddress = proxyAddress;
  request.ProxyUser = proxyUser;
  request.ProxyPassword = proxyPassword;
  THttpLimits limits;
  limits.MaxBodyBytes = HttpMaxBodyBytes();
  limits.ConnectTimeoutMs = HttpConnectTimeoutMs();
  limits.TransferTimeoutMs = HttpTransferTimeoutMs();
  limits.MaxRedirects = kHttpMaxRedirects;
  limits.CaFile = HttpTestCaFile();
  return HttpGet(request, limits);
}

void DOdereVaRO::LoadUrl(const std::string& url) {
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
  TMemoryStream body(std::move(response.Body));
  LoadStream(body);
}

}  // namespace k4i
