/*
 * Copying duplicates the bytes into a block of its own, while moving exchanges the fields, so a
 * running populate_ thread travels with its block.
 */
#include "platform/pixel_buffer.h"

#include <cstring>
#include <utility>

namespace k4i {

TPixelBuffer::TPixelBuffer(const TPixelBuffer& o) {
  Reset(o.size_);
  if (size_) std::memcpy(data_, o.data_, size_);
}

TPixelBuffer& TPixelBuffer::operator=(const TPixelBuffer& o) {
  if (this != &o) {
    // The old block is freed first, so a bad_alloc here leaves this buffer empty.
    Reset(o.size_);
    if (size_) std::memcpy(data_, o.data_, size_);
  }
  return *this;
}

TPixelBuffer::TPixelBuffer(TPixelBuffer&& o) noexcept { swap(o); }

TPixelBuffer& TPixelBuffer::operator=(TPixelBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    swap(o);
  }
  return *this;
}

void TPixelBuffer::swap(TPixelBuffer& o) noexcept {
  std::swap(populate_, o.populate_);
  std::swap(data_, o.data_);
  std::swap(size_, o.size_);
  std::swap(map_, o.map_);
  std::swap(map_size_, o.map_size_);
}

}  // namespace k4i
