// Internals shared by the colour-reduction units and the pixel-format
// conversion: the ordered-dither matrix, row readers and float scaling.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/bitmap.h"
#include "image/gray.h"
#include "codec_api/progress.h"

namespace k4i {

// The 8 x 8 Bayer threshold matrix, indexed [x & 7][y & 7] (column first).
extern const uint8_t kBayer8[8][8];

// Trunc(v x scale) keeping only the low bits selected by mask (0xFF or
// 0xFFFF), as an integer conversion that wraps would; NaN and infinities
// give 0 instead of undefined behaviour.
inline int32_t FloatToBits(float v, double scale, int32_t mask) {
  double t = std::trunc(static_cast<double>(v) * scale);
  if (!std::isfinite(t)) return 0;
  auto i = static_cast<int64_t>(std::fmod(t, 65536.0));
  return static_cast<int32_t>(i & mask);
}
inline float LoadFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreFloat(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// The pixels of one row as colours, the way PixelAsRgb reads them, except
// that float values keep their low 8 bits (ThresholdToBilevel, AverageColor).
// palette holds 256 entries looked up for ie8Palette.
void RowToRgb(TIEPixelFormat format, const uint8_t* row, int32_t width, const TRGB* palette, TRGB* out);

// The 256 colours an 8-bit index can name, read through PaletteEntry so an
// 8-bit system bitmap without a palette block reads its gray ramp.
void ReadPalette256(TIEBitmap& bitmap, TRGB* out);

// The mean-threshold bilevel fill: target (already allocated ie1Bit at the
// source's size) receives bit 1 where the gray of a pixel reaches the gray of
// the image's average colour.
void ThresholdFill(TIEBitmap& source, TIEBitmap& target, TProgressRec* progress);

// Restores a bitmap's Access set on scope exit.
class TAccessScope {
 public:
  TAccessScope(TIEBaseBitmap& b, TIEDataAccessSet a) : b_(b), saved_(b.Access) { b.Access = a; }
  ~TAccessScope() { b_.Access = saved_; }
  TAccessScope(const TAccessScope&) = delete;
  TAccessScope& operator=(const TAccessScope&) = delete;

 private:
  TIEBaseBitmap& b_;
  TIEDataAccessSet saved_;
};

inline void ReportRow(TProgressRec* progress, double percent) {
  if (progress && progress->Assigned()) progress->Report(static_cast<int32_t>(percent));
}

}  // namespace k4i
