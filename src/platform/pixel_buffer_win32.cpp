// Pixel blocks of a megabyte and more are reserved and committed by the
// system (zeroed, returned whole on release); smaller ones come from the heap.
#include <windows.h>

#include <cstdlib>
#include <new>

#include "platform/pixel_buffer.h"

namespace k4i {

namespace {
constexpr size_t kMapThreshold = size_t(1) << 20;
}  // namespace

void TPixelBuffer::Release() {
  if (map_) VirtualFree(map_, 0, MEM_RELEASE);
  else std::free(data_);
  data_ = nullptr;
  map_ = nullptr;
  size_ = map_size_ = 0;
}

void TPixelBuffer::Reset(size_t size) {
  Release();
  if (size == 0) return;
  if (size >= kMapThreshold) {
    void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    map_ = p;
    map_size_ = size;
    data_ = static_cast<uint8_t*>(p);
  } else {
    data_ = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!data_) throw std::bad_alloc();
  }
  size_ = size;
}

}  // namespace k4i
