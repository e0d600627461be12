/*
 * Moves one cursor, pos_, over either a borrowed span or a stream seen through a sliding window.
 * Reads pass through Need, which checks the request against size_ and refuses everything once
 * failure_ is set; Take then returns a pointer into the span, or has Fill bring the bytes into the
 * window first. Bytes, Skip and Seek share the same cursor and failure state. If a stream delivers
 * less than its size promised, the reads that notice it cut size_ to what arrived before recording
 * the truncation.
 */
#include "platform/bounded_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace k4i {

namespace {
constexpr size_t kWindow = 64 * 1024;
}

std::string TruncatedMessage(const char* format, const char* field, int64_t end, int64_t needed) {
  return std::string("truncated ") + format + " file: " + field + " ends at byte " + std::to_string(end) + " of " +
         std::to_string(needed);
}

std::string CorruptMessage(const char* format, const std::string& what) {
  return std::string("corrupt ") + format + " file: " + what;
}

TBoundedReader::TBoundedReader(std::span<const uint8_t> data, const char* format)
    : format_(format), size_(static_cast<int64_t>(data.size())), span_(data.data()), base_(data.data()),
      winLen_(static_cast<int64_t>(data.size())) {}

TBoundedReader::TBoundedReader(TStream& stream, const char* format, int64_t length)
    : format_(format), stream_(&stream), origin_(stream.Position()) {
  // A stream already standing past its end gives zero bytes here, not a negative size.
  const int64_t avail = std::max<int64_t>(0, stream.Size() - origin_);
  size_ = length < 0 ? avail : std::min(length, avail);
  window_.resize(kWindow);
  base_ = window_.data();
}

TBoundedReader::~TBoundedReader() { Sync(); }

void TBoundedReader::Sync() {
  // Window fills read ahead of pos_, so the stream usually stands further on than the bytes handed
  // out.
  if (stream_) stream_->SetPosition(origin_ + pos_);
}

void TBoundedReader::Release() {
  Sync();
  stream_ = nullptr;
  span_ = base_ = nullptr;
  // With nothing remaining, Need stops any later read of a byte or more before it reaches the null
  // pointers, and the empty window keeps U8 off its inline path.
  size_ = pos_;
  winStart_ = winLen_ = 0;
}

void TBoundedReader::Corrupt(const std::string& what) {
  if (failure_ != TReadFailure::None) return;
  failure_ = TReadFailure::Corrupt;
  message_ = CorruptMessage(format_, what);
}

void TBoundedReader::Truncated(const char* field, int64_t needed) {
  if (failure_ != TReadFailure::None) return;
  failure_ = TReadFailure::Truncated;
  // The sum saturates instead of overflowing when a damaged length is huge. At pos_ 54 with 1024
  // bytes needed, it gives 1078.
  const int64_t end = pos_ > std::numeric_limits<int64_t>::max() - needed ? std::numeric_limits<int64_t>::max()
                                                                          : pos_ + needed;
  message_ = TruncatedMessage(format_, field, size_, end);
}

bool TBoundedReader::Need(int64_t n, const char* field) {
  if (failure_ != TReadFailure::None) return false;
  if (n < 0) {
    Corrupt(std::string(field) + " has a negative length");
    return false;
  }
  // Comparing with the remainder avoids pos_ + n, which could overflow for a huge n; pos_ never
  // exceeds size_, so the subtraction is not negative.
  if (n > size_ - pos_) {
    Truncated(field, n);
    return false;
  }
  return true;
}

// Callers must have passed the size check and ask for no more than the window holds. With a window
// over [0, 65536), pos_ 65534 and n 4, the last 2 bytes move to the front, winStart_ becomes 65534
// and up to 65534 more bytes are read behind them.
bool TBoundedReader::Fill(int64_t n) {
  if (pos_ >= winStart_ && pos_ + n <= winStart_ + winLen_) return true;
  // Keep the bytes from pos_ on, then read the rest of the window.
  int64_t keep = 0;
  if (pos_ >= winStart_ && pos_ < winStart_ + winLen_) {
    keep = winStart_ + winLen_ - pos_;
    std::memmove(window_.data(), window_.data() + (pos_ - winStart_), static_cast<size_t>(keep));
  } else {
    stream_->SetPosition(origin_ + pos_);
  }
  winStart_ = pos_;
  winLen_ = keep;
  const int64_t want = std::min<int64_t>(static_cast<int64_t>(window_.size()), size_ - pos_) - keep;
  if (want > 0) {
    int32_t got = stream_->Read(window_.data() + keep, static_cast<int32_t>(want));
    // A negative count from the stream is treated as no bytes.
    winLen_ += std::max(got, 0);
  }
  return pos_ + n <= winStart_ + winLen_;
}

const uint8_t* TBoundedReader::Take(int64_t n, const char* field) {
  if (!Need(n, field)) return nullptr;
  // An empty span may have a null pointer, so span_ alone cannot tell which source is in use.
  if (span_ || !stream_) {
    const uint8_t* p = span_ + pos_;
    pos_ += n;
    return p;
  }
  if (!Fill(n)) {
    // The stream gave fewer bytes than its size promised.
    size_ = winStart_ + winLen_;
    Truncated(field, n);
    return nullptr;
  }
  const uint8_t* p = window_.data() + (pos_ - winStart_);
  pos_ += n;
  return p;
}

uint8_t TBoundedReader::U8Slow(const char* field) {
  const uint8_t* p = Take(1, field);
  return p ? p[0] : 0;
}

uint16_t TBoundedReader::Le16(const char* field) {
  const uint8_t* p = Take(2, field);
  // The bytes 0x36 0x04 give 0x0436, or 1078, here and 0x3604, or 13828, in Be16.
  return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

uint16_t TBoundedReader::Be16(const char* field) {
  const uint8_t* p = Take(2, field);
  return p ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0;
}

uint32_t TBoundedReader::Le32(const char* field) {
  const uint8_t* p = Take(4, field);
  // Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return p ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24
           : 0;
}

uint32_t TBoundedReader::Be32(const char* field) {
  const uint8_t* p = Take(4, field);
  return p ? static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
                 static_cast<uint32_t>(p[3])
           : 0;
}

bool TBoundedReader::Bytes(void* out, int64_t n, const char* field) {
  if (!Need(n, field)) return false;
  if (n == 0) return true;
  if (span_ || !stream_) {
    std::memcpy(out, span_ + pos_, static_cast<size_t>(n));
    pos_ += n;
    return true;
  }
  auto* dst = static_cast<uint8_t*>(out);
  int64_t done = 0;
  // What the window already holds first, then large reads go straight through.
  if (pos_ >= winStart_ && pos_ < winStart_ + winLen_) {
    done = std::min(n, winStart_ + winLen_ - pos_);
    std::memcpy(dst, window_.data() + (pos_ - winStart_), static_cast<size_t>(done));
  }
  // Large reads skip the window: one copy instead of two.
  if (done < n && n - done >= static_cast<int64_t>(window_.size() / 4)) {
    stream_->SetPosition(origin_ + pos_ + done);
    while (done < n) {
      const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(n - done, 1 << 30));
      const int32_t got = stream_->Read(dst + done, chunk);
      if (got <= 0) break;
      done += got;
    }
    // The stream has moved on independently of the window, so emptying it makes the next Fill
    // reposition the stream.
    winStart_ = winLen_ = 0;
    if (done < n) {
      size_ = pos_ + done;
      Truncated(field, n);
      return false;
    }
    pos_ += n;
    return true;
  }
  while (done < n) {
    // Fill works from pos_, so the cursor is advanced for the call and put back at once; a failed
    // read thus leaves it at the start of the field.
    pos_ += done;
    const int64_t chunk = std::min<int64_t>(n - done, static_cast<int64_t>(window_.size()));
    const bool ok = Fill(chunk);
    pos_ -= done;
    if (!ok) {
      size_ = winStart_ + winLen_;
      Truncated(field, n);
      return false;
    }
    std::memcpy(dst + done, window_.data() + (pos_ + done - winStart_), static_cast<size_t>(chunk));
    done += chunk;
  }
  pos_ += n;
  return true;
}

bool TBoundedReader::Bytes(std::vector<uint8_t>& out, int64_t n, const char* field) {
  if (!Need(n, field)) return false;
  const size_t old = out.size();
  out.resize(old + static_cast<size_t>(n));
  if (Bytes(out.data() + old, n, field)) return true;
  out.resize(old);
  return false;
}

bool TBoundedReader::Skip(int64_t n, const char* field) {
  if (!Need(n, field)) return false;
  // Only the cursor moves, so bytes missing from a stream show up at the next read, not here.
  pos_ += n;
  return true;
}

bool TBoundedReader::Seek(int64_t position, const char* field) {
  if (failure_ != TReadFailure::None) return false;
  if (position < 0) {
    Corrupt(std::string(field) + " lies before the start of the data");
    return false;
  }
  if (position > size_) {
    const int64_t here = pos_;
    // Truncated adds the needed count to pos_, but position is already absolute. From byte 100, a
    // seek to 500 would otherwise be reported as needing 600.
    pos_ = 0;
    Truncated(field, position);
    pos_ = here;
    return false;
  }
  pos_ = position;
  return true;
}

const uint8_t* TBoundedReader::Peek(int64_t n) {
  if (failure_ != TReadFailure::None || n < 0 || n > size_ - pos_) return nullptr;
  if (span_ || !stream_) return span_ + pos_;
  if (n > static_cast<int64_t>(window_.size())) return nullptr;
  // A short stream gives null here without cutting size_; the window may slide, but pos_ stays.
  if (!Fill(n)) return nullptr;
  return window_.data() + (pos_ - winStart_);
}

int64_t TBoundedReader::ReadSome(void* out, int64_t n) {
  if (failure_ != TReadFailure::None || n <= 0) return 0;
  n = std::min(n, size_ - pos_);
  if (n <= 0) return 0;
  // The clamped count fits size_, so Bytes can fail only when the stream falls short of its size;
  // the reader is then failed and the count is 0.
  return Bytes(out, n, "data") ? n : 0;
}

}  // namespace k4i
