// One pool of worker threads for the whole process. Every conversion's
// parallel work (coding strips, bands, pieces) runs on it, so that many
// conversions at once (a batch with -j N, a host's own threads) never run
// more busy threads than KELVRA4IMAGE_THREADS (by default the cores): a
// conversion counts as one busy thread for as long as it runs, and a group of
// helpers gets only the threads that no conversion or other group holds.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace k4i {

// Counts the calling thread's conversion as a busy thread while it lives;
// waits first while the pool's threads are all busy (conversions beyond the
// pool's size take turns).
class TBusyConversion {
 public:
  TBusyConversion();
  ~TBusyConversion();
  TBusyConversion(const TBusyConversion&) = delete;
  TBusyConversion& operator=(const TBusyConversion&) = delete;
};

struct TWorkerJob;

// Up to `wanted` pool threads run work(0), work(1), ... beside the calling
// thread, which does its own share meanwhile; Helpers() says how many were
// granted (0 when the pool is busy: the caller then does all of it). Wait()
// returns once every helper has returned from work and raises what a helper
// raised; the destructor waits too. work must share its items through its
// own counter: a helper may start after the caller has taken them all.
class TWorkerGroup {
 public:
  TWorkerGroup(int32_t wanted, std::function<void(int32_t helper)> work);
  ~TWorkerGroup();
  TWorkerGroup(const TWorkerGroup&) = delete;
  TWorkerGroup& operator=(const TWorkerGroup&) = delete;
  int32_t Helpers() const { return helpers_; }
  void Wait();

 private:
  std::shared_ptr<TWorkerJob> job_;
  int32_t helpers_ = 0;
};

// Busy threads now (conversions and helpers), and the most seen since the
// last reset (tests and benchmarks).
int32_t BusyThreads();
int32_t PeakBusyThreads();
void ResetPeakBusyThreads();

}  // namespace k4i
