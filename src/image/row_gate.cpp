/*
 * Passes image rows between two threads through a ring guarded by one mutex and one condition
 * variable. Begin sizes the ring and starts the writer; from then on Row gives each side a pointer
 * into the ring, and the counters stored_ and released_, which never go back, decide whether it
 * must wait. The rows are used outside the lock, so the sides stay apart only because the writer
 * gets rows from released_ up to stored_ and the reader gets rows from stored_ up to released_ +
 * ring_rows_. Abort makes Row return scratch memory instead.
 */
#include "image/row_gate.h"

#include <algorithm>
#include <chrono>

namespace k4i {

bool TRowGate::Begin(TIEBitmap& bitmap, int32_t height, int32_t rowBytes) {
  if (active_ || !Decide || height <= 0 || rowBytes <= 0) return false;
  reader_ = std::this_thread::get_id();
  const int32_t rows = std::min(Decide(bitmap), height);
  if (rows <= 0) return false;
  height_ = height;
  row_bytes_ = rowBytes;
  ring_rows_ = rows;
  scratch_reader_.assign(static_cast<size_t>(rowBytes), 0);
  scratch_writer_.assign(static_cast<size_t>(rowBytes), 0);
  // Set before Start, since the writer may run as soon as it has its thread; taken back if Start
  // fails, so that the caller keeps the whole bitmap.
  active_ = true;
  if (!Start || !Start()) {
    active_ = false;
    return false;
  }
  // After the writer has its thread: a large block may take a pool thread
  // to populate its pages. The writer reaches the ring only once a row is
  // stored, under the lock.
  std::lock_guard<std::mutex> lock(m_);
  ring_.Reset(static_cast<size_t>(rows) * static_cast<size_t>(rowBytes));
  return true;
}

bool TRowGate::WaitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready, const char* what) {
  using clock = std::chrono::steady_clock;
  // The sum changes when either counter moves, so progress on either side restarts the stall
  // clock.
  int64_t seen = int64_t{stored_} + released_;
  auto last = clock::now();
  while (!ready()) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (aborted_.load(std::memory_order_relaxed)) return false;
    const int64_t now = int64_t{stored_} + released_;
    if (now != seen) {
      seen = now;
      last = clock::now();
    } else if (clock::now() - last > std::chrono::seconds(kStallSeconds)) {
      // Abort locks m_ itself and the mutex is not recursive; the lock is taken again because the
      // caller expects to hold it.
      lock.unlock();
      Abort(std::string("the row hand-over stalled: the ") + what + " waited " + std::to_string(kStallSeconds) +
            " s without progress");
      lock.lock();
      return false;
    }
  }
  return !aborted_.load(std::memory_order_relaxed);
}

uint8_t* TRowGate::Row(int32_t y) {
  const bool reader = std::this_thread::get_id() == reader_;
  std::unique_lock<std::mutex> lock(m_);
  if (reader) {
    // A reader that starts over (a decoder handing the data to another)
    // decodes the rows it stored again: they are not stored twice.
    if (y < stored_ && !Aborted()) return scratch_reader_.data();
    // A row below stored_ gets here only after an abort: ok is then false and the aborting flag is
    // set below.
    bool ok = y >= stored_ && y < height_;
    if (!ok && !Aborted()) {
      lock.unlock();
      Abort("the row hand-over failed: the reader stored row " + std::to_string(y) + " past the image");
      lock.lock();
    }
    // With a ring of 4 rows and released_ at 2, row 5 may take slot 1, but row 6 must wait: slot 2
    // still holds row 2.
    if (ok) ok = WaitFor(lock, [&] { return Aborted() || y < released_ + ring_rows_; }, "reader");
    if (!ok) {
      lock.unlock();
      if (ReaderAborting) *ReaderAborting = true;
      return scratch_reader_.data();
    }
    return ring_.data() + static_cast<size_t>(y % ring_rows_) * static_cast<size_t>(row_bytes_);
  }
  bool ok = y >= released_ && y < height_;
  if (!ok && !Aborted()) {
    lock.unlock();
    Abort("the row hand-over failed: the writer read row " + std::to_string(y) + " after it released it");
    lock.lock();
  }
  if (ok) ok = WaitFor(lock, [&] { return Aborted() || y < stored_; }, "writer");
  if (!ok) return scratch_writer_.data();
  return ring_.data() + static_cast<size_t>(y % ring_rows_) * static_cast<size_t>(row_bytes_);
}

void TRowGate::Stored(int32_t rows) {
  {
    std::lock_guard<std::mutex> lock(m_);
    // A reader that starts over reports smaller counts again; they must not take stored_ back.
    if (rows <= stored_) return;
    stored_ = std::min(rows, height_);
  }
  cv_.notify_all();
}

void TRowGate::Released(int32_t rows) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (rows <= released_) return;
    released_ = std::min(rows, height_);
  }
  cv_.notify_all();
}

void TRowGate::Finish(bool ok) {
  bool whole = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    finished_ = true;
    whole = stored_ == height_;
    reader_ok_ = ok && whole;
  }
  // Called outside the locked block, as Abort takes m_ too.
  if (!ok) Abort("the reader failed");
  else if (!whole) Abort("the reader ended before its last row");
  cv_.notify_all();
}

bool TRowGate::WaitReaderDone() {
  std::unique_lock<std::mutex> lock(m_);
  // The reader's end needs nothing more of the writer: no stall bound
  // beyond the reader's own (its waits are bounded).
  while (!finished_ && !Aborted()) cv_.wait_for(lock, std::chrono::milliseconds(100));
  return finished_ && reader_ok_ && !Aborted();
}

void TRowGate::Abort(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(m_);
    // The first reason is kept; later ones are mostly consequences of it.
    if (aborted_.load(std::memory_order_relaxed)) return;
    why_ = why;
    aborted_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

std::string TRowGate::AbortReason() {
  std::lock_guard<std::mutex> lock(m_);
  return why_;
}

}  // namespace k4i
