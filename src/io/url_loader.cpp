// LoadUrl: one GET, the body in memory, loaded by its content.
#include "io/url_loader.h"

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "io/io_component.h"
#include "platform/last_error.h"
#include "platform/limits.h"
#include "platform/stream.h"

namespace k4i {

namespace {

// 0 until the environment is read.
std::atomic<uint64_t> g_max_body{uint64_t{2} << 30};
// Zero means not settled yet: ReadEnvironment puts a value only where it still finds 0.
std::atomic<int64_t> g_connect_ms{0};
std::atomic<int64_t> g_transfer_ms{0};
std::atomic<int64_t> g_low_speed_ms{0};
std::once_flag g_env_once;
std::mutex g_ca_lock;
// Built on the first call, so it does not depend on the order of static initialization. Callers
// hold g_ca_lock while they use the reference.
std::string& CaFile() {
  static std::string f;
  return f;
}

constexpr int64_t kConnectMs = 30'000, kTransferMs = 300'000, kLowSpeedMs = 30'000;

// KELVRA4IMAGE_URL_TIMEOUT in milliseconds: a positive number of seconds
// (fractions allowed); 0 when unset or not one.
int64_t EnvTimeoutMs() {
  const char* v = std::getenv("KELVRA4IMAGE_URL_TIMEOUT");
  if (!v || !*v) return 0;
  char* end = nullptr;
  const double seconds = std::strtod(v, &end);
  // Trailing text such as "30s" leaves *end non-zero. The negated comparison also turns away NaN,
  // and the upper bound keeps infinity and huge values out of the integer conversion.
  if (*end || !(seconds > 0) || seconds > 1e7) return 0;
  // "1.5" gives 1500; "0.0004" would truncate to 0, which means unset, so it is raised to 1.
  return std::max<int64_t>(1, static_cast<int64_t>(seconds * 1000));
}

void ReadEnvironment() {
  std::call_once(g_env_once, [] {
    const int64_t t = EnvTimeoutMs();
    // With 10 seconds set, all three limits become 10000 ms; with 60, the transfer gets 60000 and
    // the other two keep their 30000.
    const int64_t transfer = t ? t : kTransferMs;
    int64_t none = 0;
    g_transfer_ms.compare_exchange_strong(none, transfer);
    // A failed exchange writes the value it found into none, so it is reset before each use.
    none = 0;
    g_connect_ms.compare_exchange_strong(none, std::min(kConnectMs, transfer));
    none = 0;
    g_low_speed_ms.compare_exchange_strong(none, std::min(kLowSpeedMs, transfer));
  });
}

// What the pixel limit allows a compressed image: its largest bitmap at
// 8 bytes per pixel (16-bit RGBA) and 16 MiB of headers and metadata.
uint64_t PixelLimitBodyBytes() {
  constexpr uint64_t kSlack = 16u << 20;
  const uint64_t pixels = MaxPixels();
  // Saturates instead of wrapping, since a wrapped product would turn a huge pixel limit into a
  // tiny body limit.
  if (pixels >= (UINT64_MAX - kSlack) / 8) return UINT64_MAX;
  return pixels * 8 + kSlack;
}

}  // namespace

// Worked out on each call, so a change of either limit counts from the next fetch.
uint64_t HttpMaxBodyBytes() { return std::min(g_max_body.load(), PixelLimitBodyBytes()); }
void SetHttpMaxBodyBytes(uint64_t bytes) { g_max_body.store(bytes); }
int64_t HttpConnectTimeoutMs() {
  ReadEnvironment();
  return g_connect_ms.load();
}
void SetHttpConnectTimeoutMs(int64_t ms) {
  // Using up the once flag first means that a later read of the environment cannot touch the value
  // stored here, even a 0.
  ReadEnvironment();
  g_connect_ms.store(ms);
}
int64_t HttpTransferTimeoutMs() {
  ReadEnvironment();
  return g_transfer_ms.load();
}
void SetHttpTransferTimeoutMs(int64_t ms) {
  ReadEnvironment();
  g_transfer_ms.store(ms);
}
int64_t HttpLowSpeedWindowMs() {
  ReadEnvironment();
  return g_low_speed_ms.load();
}
void SetHttpLowSpeedWindowMs(int64_t ms) {
  ReadEnvironment();
  g_low_speed_ms.store(ms);
}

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
  // Names the pixel limit as the source only when it is the stricter of the two.
  if (limits.MaxBodyBytes < g_max_body.load()) limits.BodyLimitSource = "KELVRA4IMAGE_MAX_PIXELS";
  limits.ConnectTimeoutMs = HttpConnectTimeoutMs();
  limits.TransferTimeoutMs = HttpTransferTimeoutMs();
  limits.LowSpeedBytesPerSecond = kHttpLowSpeedBytesPerSecond;
  limits.LowSpeedWindowMs = HttpLowSpeedWindowMs();
  limits.MaxRedirects = kHttpMaxRedirects;
  // A file set here wins over both variables, and CURL_CA_BUNDLE over SSL_CERT_FILE; empty values
  // are passed over.
  limits.CaFile = HttpTestCaFile();
  // The certificate bundle the usual variables name, as other clients read them.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    if (const char* v = std::getenv(name); limits.CaFile.empty() && v && *v) limits.CaFile = v;
  return HttpGet(request, limits);
}

void DOdereVaRO::LoadUrl(const std::string& url) {
  // The lambda holds its own copy of url, so a deferred call does not rely on the caller's string.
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
