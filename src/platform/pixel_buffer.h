// A zero-filled block for pixel rows. Large blocks come straight from the
// kernel (already zero, so no memset) and ask for huge pages, which cuts the
// page faults of a 24-megapixel image from tens of thousands to a few dozen.
// Very large blocks are populated by a worker of the process's pool (when one
// is free) while the calling thread decodes into them: the kernel's page clearing then runs beside the codec
// instead of in front of it. Population never writes the block's bytes, so
// it cannot race with the codec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/worker_pool.h"

namespace k4i {

class TPixelBuffer {
 public:
  TPixelBuffer() = default;
  explicit TPixelBuffer(size_t size) { Reset(size); }
  ~TPixelBuffer() { Release(); }
  TPixelBuffer(const TPixelBuffer& o);
  TPixelBuffer& operator=(const TPixelBuffer& o);
  TPixelBuffer(TPixelBuffer&& o) noexcept;
  TPixelBuffer& operator=(TPixelBuffer&& o) noexcept;

  // Replaces the content by size zero bytes; raises std::bad_alloc on failure.
  void Reset(size_t size);
  void swap(TPixelBuffer& o) noexcept;
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void Release();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;  // mmap base when mapped, else null
  size_t map_size_ = 0;
  std::unique_ptr<TWorkerGroup> populate_;  // waited for before the block goes
};

}  // namespace k4i
