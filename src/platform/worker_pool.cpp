#include "platform/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "platform/limits.h"

namespace k4i {

struct TWorkerJob {
  std::function<void(int32_t)> work;
  int32_t assigned = 0;  // helpers granted
  int32_t started = 0;   // helpers that took their index
  int32_t running = 0;   // helpers not yet returned
  std::exception_ptr error;
};

namespace {

// Never destroyed: its threads wait on it until the process ends (a
// destructor at exit would wait for threads that Windows has already ended).
struct TPool {
  std::mutex m;
  std::condition_variable wake, finished, freed;
  std::deque<std::shared_ptr<TWorkerJob>> queue;  // jobs with helpers yet to start
  int32_t threads = 0;                             // started, all alive
  int32_t conversions = 0, helpers = 0;            // busy
  int32_t peak = 0;

  void NotePeak() { peak = std::max(peak, conversions + helpers); }

  void Loop() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      wake.wait(lock, [this] { return !queue.empty(); });
      std::shared_ptr<TWorkerJob> job = queue.front();
      const int32_t index = job->started++;
      if (job->started == job->assigned) queue.pop_front();
      lock.unlock();
      std::exception_ptr error;
      try {
        job->work(index);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error && !job->error) job->error = error;
      --helpers;
      freed.notify_all();
      if (--job->running == 0) finished.notify_all();
    }
  }

  // Starts threads up to count; fewer when the system refuses more.
  void Grow(int32_t count) {
    while (threads < count) {
      try {
        std::thread([this] { Loop(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      ++threads;
    }
  }
};

TPool& Pool() {
  static TPool* pool = [] {
    auto* p = new TPool;
#if !defined(_WIN32)
    // A child of fork has none of the parent's threads: it starts afresh,
    // with the lock free (it is held across the fork).
    ::pthread_atfork([] { Pool().m.lock(); }, [] { Pool().m.unlock(); },
                     [] {
                       TPool& c = Pool();
                       c.m.unlock();
                       new (&c.wake) std::condition_variable;
                       new (&c.finished) std::condition_variable;
                       new (&c.freed) std::condition_variable;
                       c.queue.clear();
                       c.threads = c.conversions = c.helpers = 0;
                     });
#endif
    return p;
  }();
  return *pool;
}

}  // namespace

namespace {
// Conversions the calling thread is inside: one started from within another
// (a progress callback's) is already counted, and must not wait for itself.
thread_local int t_conversions = 0;
}  // namespace

TBusyConversion::TBusyConversion() {
  if (t_conversions++ > 0) return;
  TPool& p = Pool();
  std::unique_lock<std::mutex> lock(p.m);
  // A conversion waits while the pool's threads are all busy (the first
  // never does), so that helpers granted before it started do not run
  // beside it beyond the pool's size.
  p.freed.wait(lock, [&p] { return p.conversions == 0 || p.conversions + p.helpers < WorkerThreads(); });
  ++p.conversions;
  p.NotePeak();
}

TBusyConversion::~TBusyConversion() {
  if (--t_conversions > 0) return;
  TPool& p = Pool();
  std::lock_guard<std::mutex> lock(p.m);
  --p.conversions;
  p.freed.notify_all();
}

TWorkerGroup::TWorkerGroup(int32_t wanted, std::function<void(int32_t)> work) {
  if (wanted <= 0) return;
  TPool& p = Pool();
  const int32_t size = WorkerThreads();
  std::lock_guard<std::mutex> lock(p.m);
  p.Grow(size);
  // Granted helpers always find an idle thread: no more are granted than
  // the threads that no other group holds.
  const int32_t free = std::min(size - p.conversions - p.helpers, p.threads - p.helpers);
  helpers_ = std::max(0, std::min(wanted, free));
  if (helpers_ == 0) return;
  job_ = std::make_shared<TWorkerJob>();
  job_->work = std::move(work);
  job_->assigned = job_->running = helpers_;
  p.helpers += helpers_;
  p.NotePeak();
  p.queue.push_back(job_);
  p.wake.notify_all();
}

TWorkerGroup::~TWorkerGroup() {
  try {
    Wait();
  } catch (...) {
  }
}

void TWorkerGroup::Wait() {
  if (!job_) return;
  TPool& p = Pool();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(p.m);
    p.finished.wait(lock, [this] { return job_->running == 0; });
    error = job_->error;
  }
  job_.reset();
  if (error) std::rethrow_exception(error);
}

int32_t BusyThreads() {
  TPool& p = Pool();
  std::lock_guard<std::mutex> lock(p.m);
  return p.conversions + p.helpers;
}

int32_t PeakBusyThreads() {
  TPool& p = Pool();
  std::lock_guard<std::mutex> lock(p.m);
  return p.peak;
}

void ResetPeakBusyThreads() {
  TPool& p = Pool();
  std::lock_guard<std::mutex> lock(p.m);
  p.peak = p.conversions + p.helpers;
}

}  // namespace k4i
