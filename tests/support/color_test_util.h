// Small image builders for the colour-reduction tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace k4i::testing {

inline std::unique_ptr<TIEBitmap> MakeBitmap(int32_t w, int32_t h, TIEPixelFormat f, TIELocation loc = ieMemory) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(loc);
  // The threshold follows the location: 0 for ieFile, the int32_t maximum otherwise.
  b->FileThreshold = loc == ieFile ? 0 : 0x7FFFFFFF;
  b->AllocImage(w, h, f);
  // An image without width has no row bytes to clear.
  if (w > 0)
    for (int32_t y = 0; y < h; ++y) std::memset(b->GetRow(y), 0, static_cast<size_t>(b->RowBytes()));
  return b;
}

// A 24-bit image from (r, g, b) triples in row-major order.
inline std::unique_ptr<TIEBitmap> Rgb(int32_t w, int32_t h, const std::vector<TRGB>& px,
                                      TIELocation loc = ieMemory) {
  auto b = MakeBitmap(w, h, ie24Rgb, loc);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* r = b->GetRow(y);
    // Copies a TRGB as its three raw bytes, so its memory order must match the row's, blue first.
    // px needs at least w * h entries.
    for (int32_t x = 0; x < w; ++x) std::memcpy(r + x * 3, &px[static_cast<size_t>(y) * w + x], 3);
  }
  b->GetRow(0);
  return b;
}

// Reads three bytes a pixel, so b must be 24-bit.
inline TRGB Px(TIEBitmap& b, int32_t x, int32_t y) {
  const uint8_t* r = b.GetRow(y);
  return TRGB{r[x * 3], r[x * 3 + 1], r[x * 3 + 2]};
}

// A deterministic colourful image: smooth gradients plus a little noise.
inline std::unique_ptr<TIEBitmap> Photo(int32_t w, int32_t h, uint32_t seed = 1) {
  std::vector<TRGB> px(static_cast<size_t>(w) * h);
  uint32_t s = seed;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps at 32 bits, so one seed gives the same image on every platform.
      s = s * 1664525u + 1013904223u;
      int n = static_cast<int>((s >> 24) & 15);
      // The max keeps a one-pixel side from dividing by zero. Red wraps past 255: at the right
      // edge a noise of 5 gives 260 & 255 = 4. Green's XOR changes only its low four bits.
      px[static_cast<size_t>(y) * w + x] = MakeTriple(static_cast<uint8_t>((x * 255 / std::max(w - 1, 1) + n) & 255),
                                                      static_cast<uint8_t>((y * 255 / std::max(h - 1, 1)) ^ n),
                                                      static_cast<uint8_t>(((x + y) * 4 + n * 3) & 255));
    }
  return Rgb(w, h, px);
}

}  // namespace k4i::testing
