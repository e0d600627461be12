// Placeholder until the colour-space conversion lands.
#include "io/colorspace.h"

#include <atomic>

namespace k4i {

namespace {
// Starts at the default and is never set to null, so ConvertColorSpace can call it unchecked.
std::atomic<TConvertColorSpaceFunc> g_convert{&DefaultConvertColorSpace};
}

// Leaves dest untouched.
void DefaultConvertColorSpace(const void*, uint8_t, void*, uint8_t, int32_t) {}
// Passing null restores the default.
void SetConvertColorSpace(TConvertColorSpaceFunc f) { g_convert.store(f ? f : &DefaultConvertColorSpace); }
void ConvertColorSpace(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind, int32_t count) {
  g_convert.load()(source, sourceKind, dest, destKind, count);
}

}  // namespace k4i
