// Pixel blocks of a megabyte and more are mapped (on huge pages where the
// system gives them); smaller ones come from the heap.
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "platform/limits.h"
#include "platform/pixel_buffer.h"

namespace k4i {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {
constexpr size_t kMapThreshold = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kPopulateThreshold = size_t(16) << 20;

// Rows are stored bottom row first and decoders start at the top row, so the
// block is populated from its end.
void PopulateFromEnd(uint8_t* data, size_t size) {
  size_t end = size;
  while (end > 0) {
    size_t start = end > kHugePage ? end - kHugePage : 0;
    start &= ~(kHugePage - 1);
    if (madvise(data + start, end - start, MADV_POPULATE_WRITE) != 0) return;  // older kernels: let faults do it
    end = start;
  }
}
}  // namespace

void TPixelBuffer::Release() {
  populate_.reset();
  if (map_) munmap(map_, map_size_);
  else std::free(data_);
  data_ = nullptr;
  map_ = nullptr;
  size_ = map_size_ = 0;
}

void TPixelBuffer::Reset(size_t size) {
  Release();
  if (size == 0) return;
  if (size >= kMapThreshold) {
    size_t total = size + kHugePage;
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto base = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    map_ = p;
    map_size_ = total;
    data_ = reinterpret_cast<uint8_t*>(aligned);
    // With KELVRA4IMAGE_THREADS=1 a conversion starts no thread of its own.
    if (size >= kPopulateThreshold && WorkerThreads() > 1) {
      // Without a worker the pages are simply faulted in on first use.
      uint8_t* block = data_;
      populate_ = std::make_unique<TWorkerGroup>(1, [block, size](int32_t) { PopulateFromEnd(block, size); });
    }
  } else {
    data_ = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!data_) throw std::bad_alloc();
  }
  size_ = size;
}

}  // namespace k4i
