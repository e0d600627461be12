// The process's pool of workers: every item runs once, a helper's exception
// reaches the caller, and however many threads ask at once, no more threads
// are busy than the pool holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/limits.h"
#include "platform/worker_pool.h"

namespace {

using k4i::TBusyConversion;
using k4i::TWorkerGroup;

// Restores the thread count a test changes.
struct TThreadCount {
  int32_t before = k4i::WorkerThreads();
  explicit TThreadCount(int32_t n) { k4i::SetWorkerThreads(n); }
  ~TThreadCount() { k4i::SetWorkerThreads(before); }
};

// items through the caller and its helpers; returns the helpers granted.
int32_t RunItems(int32_t wanted, std::vector<std::atomic<int>>& seen, std::atomic<int>& active, std::atomic<int>& most) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < seen.size();) {
      const int now = ++active;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++seen[i];
      --active;
    }
  };
  TWorkerGroup helpers(wanted, [&](int32_t) { work(); });
  work();
  helpers.Wait();
  return helpers.Helpers();
}

TEST(WorkerPool, EveryItemOnceAndHelpersWithinThePool) {
  TThreadCount four(4);
  std::vector<std::atomic<int>> seen(200);
  std::atomic<int> active{0}, most{0};
  const int32_t granted = RunItems(10, seen, active, most);
  EXPECT_LE(granted, 4);
  EXPECT_GE(granted, 1);
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_LE(most.load(), 1 + granted);
  // Nothing is granted to a group that asks for none.
  TWorkerGroup none(0, [](int32_t) { ADD_FAILURE() << "a helper ran"; });
  EXPECT_EQ(none.Helpers(), 0);
}

TEST(WorkerPool, ManyConversionsAtOnceNeverRunMoreThanThePoolHolds) {
  TThreadCount four(4);
  k4i::ResetPeakBusyThreads();
  std::atomic<int> active{0}, most{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t)
    hosts.emplace_back([&] {
      TBusyConversion busy;
      for (int round = 0; round < 5; ++round) {
        std::vector<std::atomic<int>> seen(40);
        RunItems(8, seen, active, most);
        for (auto& s : seen) EXPECT_EQ(s.load(), 1);
      }
    });
  for (auto& h : hosts) h.join();
  EXPECT_LE(k4i::PeakBusyThreads(), 4);
  EXPECT_LE(most.load(), 4);
}

TEST(WorkerPool, AFullPoolGrantsNoHelperAndConversionsTakeTurns) {
  TThreadCount one(1);
  std::atomic<int> active{0}, most{0};
  {
    TBusyConversion busy;
    TBusyConversion nested;  // one started inside another is already counted
    std::vector<std::atomic<int>> seen(10);
    EXPECT_EQ(RunItems(8, seen, active, most), 0);
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  }
  // More conversions than the pool holds run one after another.
  k4i::ResetPeakBusyThreads();
  std::atomic<int> inside{0}, mostInside{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t)
    hosts.emplace_back([&] {
      TBusyConversion busy;
      const int now = ++inside;
      for (int m = mostInside.load(); now > m && !mostInside.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --inside;
    });
  for (auto& h : hosts) h.join();
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_LE(k4i::PeakBusyThreads(), 1);
}

TEST(WorkerPool, AHelpersExceptionReachesTheCaller) {
  TThreadCount four(4);
  TWorkerGroup helpers(2, [](int32_t) { throw std::runtime_error("helper failed"); });
  if (helpers.Helpers() == 0) GTEST_SKIP() << "no helper was granted";
  EXPECT_THROW(helpers.Wait(), std::runtime_error);
  helpers.Wait();  // once
}

}  // namespace
