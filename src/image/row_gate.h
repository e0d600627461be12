// The hand-over of a bitmap's rows from a reader on one thread to a writer
// on another, through a ring of rows in place of the whole image.
//
// The reader stores rows in order and publishes how many it has stored
// (TIEBitmap::RowsStored); the writer waits for a row before it reads it and
// says which rows it will not read again (TIEBitmap::RowsReleased); the
// reader waits for a slot of the ring to be released before it stores the
// row that takes it. Either side may stop the other (Abort): every wait then
// ends, and the waiting side gets a scratch row and its aborting flag set.
// A reader that starts over gets scratch rows for the rows it has stored.
// Every wait is bounded: a side that makes no progress for kStallSeconds
// stops both.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pixel_buffer.h"

namespace k4i {

class TIEBitmap;

class TRowGate {
 public:
  static constexpr int32_t kStallSeconds = 60;
  // The reason Abort is given when the writer stops first.
  static constexpr const char* kWriterStopped = "the writer stopped";

  // Called on the reader's thread when a reader that stores rows in order
  // is about to store the first (the bitmap's size, format and palette and
  // the reader's parameters are final): the rows of the ring, or 0 to keep
  // the whole bitmap and the usual path.
  std::function<int32_t(TIEBitmap&)> Decide;
  // Then, with the ring in place: starts the writer; false when no thread
  // could be had (the whole bitmap is then kept).
  std::function<bool()> Start;
  // The reader's aborting flag, set on the reader's thread when the writer
  // has stopped.
  bool* ReaderAborting = nullptr;

  // Reader side.
  bool Begin(TIEBitmap& bitmap, int32_t height, int32_t rowBytes);
  void Stored(int32_t rows);
  // The reader's end: every row stored (ok) or the reader failed.
  void Finish(bool ok);

  // Writer side.
  void Released(int32_t rows);
  // Waits (bounded) for the reader's end: true when it stored every row and
  // nothing stopped the hand-over.
  bool WaitReaderDone();

  // Either side.
  void Abort(const std::string& why);
  bool Aborted() const { return aborted_.load(std::memory_order_acquire); }
  bool Active() const { return active_; }
  std::string AbortReason();
  int32_t RingRows() const { return ring_rows_; }

  // Row y for the calling thread (reader or writer); waits as above.
  uint8_t* Row(int32_t y);

 private:
  bool WaitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready, const char* what);

  std::mutex m_;
  std::condition_variable cv_;
  bool active_ = false;
  std::thread::id reader_;
  int32_t height_ = 0, row_bytes_ = 0, ring_rows_ = 0;
  int32_t stored_ = 0, released_ = 0;
  bool finished_ = false, reader_ok_ = false;
  std::atomic<bool> aborted_{false};
  std::string why_;
  TPixelBuffer ring_;
  std::vector<uint8_t> scratch_reader_, scratch_writer_;
};

}  // namespace k4i
