/*
 * Holds two process-wide settings, a pixel limit and a worker thread count, in atomics that start
 * at 0, meaning not yet set. Getters and setters first go through a one-time environment read, so
 * no caller sees that 0. The refusal text is built from the same limit.
 */
#include "platform/limits.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace k4i {

namespace {

constexpr uint64_t kDefaultMaxPixels = uint64_t{0x7FFFFFFF} * 8;

// A positive decimal integer from the environment, or 0 when unset or not one.
uint64_t EnvCount(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // Overflow sets errno and trailing text leaves *end non-zero; strtoull would wrap "-1" to a huge
  // count instead of failing.
  if (errno || *end || v[0] == '-') return 0;
  return n;
}

std::atomic<uint64_t> g_max_pixels{0};
std::atomic<int32_t> g_threads{0};
std::once_flag g_once;

void ReadEnvironment() {
  std::call_once(g_once, [] {
    uint64_t p = EnvCount("KELVRA4IMAGE_MAX_PIXELS");
    uint64_t expected = 0;
    g_max_pixels.compare_exchange_strong(expected, p ? p : kDefaultMaxPixels);
    uint64_t t = EnvCount("KELVRA4IMAGE_THREADS");
    if (!t) t = std::thread::hardware_concurrency();
    // Clamped in 64 bits before narrowing; hardware_concurrency may return 0, which becomes 1.
    int32_t want = static_cast<int32_t>(t < 1 ? 1 : t > 256 ? 256 : t);
    int32_t none = 0;
    g_threads.compare_exchange_strong(none, want);
  });
}

}  // namespace

uint64_t MaxPixels() {
  ReadEnvironment();
  return g_max_pixels.load();
}

void SetMaxPixels(uint64_t limit) {
  ReadEnvironment();
  // Zero restores the built-in default, not the environment's value.
  g_max_pixels.store(limit ? limit : kDefaultMaxPixels);
}

std::string PixelLimitRefusal(const char* format, int64_t width, int64_t height) {
  // Dividing the limit avoids overflowing width x height: 16777216 / 26000 gives 645, so width
  // 26000 is refused.
  const uint64_t limit = MaxPixels();
  // Empty sizes are the caller's to refuse; they never reach the limit.
  if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) <= limit / static_cast<uint64_t>(height)) return {};
  auto mega = [](double pixels) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", pixels / 1e6);
    return std::string(buf);
  };
  return std::string(format) + " image of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels exceeds the limit of " + std::to_string(limit) + " pixels (" +
         mega(static_cast<double>(width) * static_cast<double>(height)) + " megapixels against " +
         mega(static_cast<double>(limit)) + "; KELVRA4IMAGE_MAX_PIXELS)";
}

int32_t WorkerThreads() {
  ReadEnvironment();
  return g_threads.load();
}

void SetWorkerThreads(int32_t count) {
  ReadEnvironment();
  // Unlike the environment's count, this one has no upper cap.
  g_threads.store(count < 1 ? 1 : count);
}

}  // namespace k4i
