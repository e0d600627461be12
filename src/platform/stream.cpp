#include "platform/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace k4i {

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
