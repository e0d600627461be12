// The one gray of a colour: 21 % red, 71 % green, 8 % blue, truncated.
#pragma once
#include <cstdint>

#include "image/bitmap.h"

namespace k4i {

inline int32_t Gray8(int32_t r, int32_t g, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(21 * r + 71 * g + 8 * b) / 100u);
}
inline int32_t GrayOf(const TRGB& c) { return Gray8(c.r, c.g, c.b); }

}  // namespace k4i
