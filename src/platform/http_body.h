// The body of a response as it arrives, under a cap. A declared length
// (Content-Length) is reserved at once; a body of unknown length is kept in
// pieces of growing size and joined once at the end, so no buffer is ever
// doubled past the cap and a growing body is never copied while it grows:
// an endless body costs the cap, and a whole one its size plus one piece.
// Header-only: both system sides and the libcurl module use it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace k4i {

class THttpBodySink {
 public:
  explicit THttpBodySink(uint64_t cap) : cap_(cap) {}

  uint64_t Cap() const { return cap_; }
  uint64_t Size() const { return size_; }

  // A length the server declared: false when it passes the cap; otherwise
  // the first piece holds exactly that much. Only before the first byte.
  bool Expect(uint64_t length) {
    if (length > cap_) return false;
    if (size_ == 0 && parts_.empty() && length > 0) {
      parts_.emplace_back();
      parts_.back().reserve(static_cast<size_t>(length));
    }
    return true;
  }

  // False, keeping nothing more, when the bytes would pass the cap.
  bool Append(const uint8_t* data, size_t count) {
    if (count > cap_ - size_) return false;
    size_ += count;
    while (count > 0) {
      if (parts_.empty() || parts_.back().size() == parts_.back().capacity()) {
        // The next piece: as large as what came so far, from 64 KiB to 16 MiB.
        constexpr uint64_t kMin = 64u << 10, kMax = 16u << 20;
        const uint64_t want = std::clamp<uint64_t>(size_, kMin, kMax);
        parts_.emplace_back();
        parts_.back().reserve(static_cast<size_t>(std::min<uint64_t>(want, cap_)));
      }
      std::vector<uint8_t>& part = parts_.back();
      const size_t n = std::min(count, part.capacity() - part.size());
      part.insert(part.end(), data, data + n);
      data += n;
      count -= n;
    }
    return true;
  }

  // The whole body; the sink is empty afterwards. Each piece is released as
  // soon as it is copied.
  std::vector<uint8_t> Take() {
    std::vector<uint8_t> out;
    if (parts_.size() == 1) {
      out.swap(parts_.front());
    } else if (!parts_.empty()) {
      out.reserve(static_cast<size_t>(size_));
      for (std::vector<uint8_t>& part : parts_) {
        out.insert(out.end(), part.begin(), part.end());
        std::vector<uint8_t>().swap(part);
      }
    }
    Clear();
    return out;
  }

  void Clear() {
    parts_.clear();
    size_ = 0;
  }

 private:
  uint64_t cap_;
  uint64_t size_ = 0;
  std::vector<std::vector<uint8_t>> parts_;
};

}  // namespace k4i
