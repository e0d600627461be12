#include "platform/stream.h"

#include "platform/file_handle_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace k4i {

namespace {
constexpr int32_t kFileBuffer = 64 * 1024;
// Reads of this much or more go straight to the caller: one copy instead of
// two, and the buffer stays small enough for the cache.
constexpr int32_t kDirectRead = kFileBuffer / 4;
}  // namespace

void TFileStream::DropBuffer() {
  if (bufLen_ == 0) return;
  if (bufPos_ != bufLen_) {
    fdPos_ = handle_io::Seek(fd_, bufStart_ + bufPos_, TSeekOrigin::soBeginning);
  }
  bufLen_ = bufPos_ = 0;
}

int64_t TFileStream::FdPosition() {
  if (fdPos_ < 0) {
    const int64_t r = handle_io::Seek(fd_, 0, TSeekOrigin::soCurrent);
    fdPos_ = r < 0 ? 0 : r;
  }
  return fdPos_;
}

TFileHandle TFileStream::Handle() {
  if (fd_ >= 0) DropBuffer();
  fdPos_ = -1;  // the caller may move the descriptor
  return fd_;
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (fd_ < 0 || count <= 0) return 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int32_t done = std::min(count, bufLen_ - bufPos_);
  if (done > 0) {
    std::memcpy(p, buf_.data() + bufPos_, static_cast<size_t>(done));
    bufPos_ += done;
    readEnd_ = bufStart_ + bufPos_;
  }
  if (done == count) return done;
  // The buffer is used up: the descriptor is at the stream's position.
  const int64_t at = FdPosition();
  bufLen_ = bufPos_ = 0;
  bufStart_ = at;
  // Read ahead only for reads that go on where the last one ended: a file
  // read at scattered places (a row store between its writes) would pay a
  // whole buffer for every small read.
  if (count - done >= kDirectRead || at != readEnd_) {
    const int32_t got = handle_io::Read(fd_, p + done, count - done);
    fdPos_ = at + got;
    readEnd_ = at + got;
    return done + got;
  }
  if (buf_.empty()) buf_.resize(kFileBuffer);
  bufLen_ = handle_io::Read(fd_, buf_.data(), kFileBuffer);
  fdPos_ = at + bufLen_;
  const int32_t n = std::min(count - done, bufLen_);
  std::memcpy(p + done, buf_.data(), static_cast<size_t>(n));
  bufPos_ = n;
  readEnd_ = at + n;
  return done + n;
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  if (fd_ < 0 || count <= 0) return 0;
  DropBuffer();
  readEnd_ = -1;
  const int64_t at = FdPosition();
  const int32_t done = handle_io::Write(fd_, static_cast<const uint8_t*>(buffer), count, write_errno_);
  fdPos_ = at + done;
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (fd_ < 0) return 0;
  if (bufLen_ > 0) {
    const int64_t here = bufStart_ + bufPos_;
    int64_t target = -1;
    if (origin == TSeekOrigin::soBeginning) target = offset;
    else if (origin == TSeekOrigin::soCurrent) target = here + offset;
    // Inside the buffered bytes: only the buffer position moves.
    if (target >= bufStart_ && target <= bufStart_ + bufLen_) {
      bufPos_ = static_cast<int32_t>(target - bufStart_);
      return target;
    }
    DropBuffer();
  }
  // The position is known without asking the system; so is a seek to where
  // the descriptor already is.
  if (origin == TSeekOrigin::soCurrent && offset == 0) return FdPosition();
  if (origin == TSeekOrigin::soBeginning && offset >= 0 && offset == FdPosition()) return offset;
  int64_t r = handle_io::Seek(fd_, offset, origin);
  if (r < 0) r = handle_io::Seek(fd_, 0, TSeekOrigin::soCurrent);
  fdPos_ = r;
  return r;
}


int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) count = source.Size() - source.Position();
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), 1 << 20)));
  int64_t done = 0;
  while (done < count) {
    int32_t chunk = static_cast<int32_t>(std::min<int64_t>(count - done, static_cast<int64_t>(buf.size())));
    int32_t got = source.Read(buf.data(), chunk);
    if (got <= 0) break;
    int32_t put = Write(buf.data(), got);
    done += put;
    if (put < got) break;
  }
  return done;
}

TMemoryStream::TMemoryStream(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || pos_ >= Size()) return 0;
  int64_t n = std::min<int64_t>(count, Size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int64_t n = count;
  if (limit_ >= 0) n = std::max<int64_t>(0, std::min<int64_t>(n, limit_ - pos_));
  if (n < count) full_ = true;
  if (n == 0) return 0;
  if (pos_ + n > Size()) data_.resize(static_cast<size_t>(pos_ + n));
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(n));
  pos_ += n;
  return static_cast<int32_t>(n);
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? pos_ : Size();
  int64_t np = base + offset;
  if (np >= 0) pos_ = np;
  return pos_;
}

void TMemoryStream::SetSize(int64_t size) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  pos_ = std::min(pos_, Size());
}

int32_t TSpanStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  int64_t n = std::min<int64_t>(count, size_ - pos_);
  std::memcpy(buffer, data_ + pos_, static_cast<size_t>(n));
  pos_ += n;
  return static_cast<int32_t>(n);
}

int64_t TSpanStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? pos_ : size_;
  int64_t np = base + offset;
  if (np >= 0) pos_ = np;
  return pos_;
}

}  // namespace k4i
