// The settings every side of the HTTP client shares.
#include "platform/http_client.h"

#include <atomic>
#include <mutex>

namespace k4i {

namespace {
// The braces make the shifted 2 a 64-bit value: 2 << 30 is 2147483648, one more than a 32-bit int
// can hold.
std::atomic<uint64_t> g_max_body{uint64_t{2} << 30};
std::atomic<int64_t> g_connect_ms{30'000};
std::atomic<int64_t> g_transfer_ms{300'000};
std::mutex g_ca_lock;
// Hands out the reference without taking g_ca_lock, so a caller must hold the lock while using it.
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

std::string RedactSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search resumes after the three stars just written; from at itself, a secret of "*" would
  // match its own replacement forever.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace k4i
