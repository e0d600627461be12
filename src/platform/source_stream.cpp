#include "platform/source_stream.h"

#include "platform/limits.h"

namespace k4i {

uint64_t MaxStreamedSourceBytes() {
  constexpr uint64_t kSlack = 16u << 20;
  constexpr uint64_t kCap = uint64_t{1} << 30;
  uint64_t pixels = MaxPixels();
  if (pixels >= (kCap - kSlack) / 8) return kCap;
  return pixels * 8 + kSlack;
}

}  // namespace k4i
