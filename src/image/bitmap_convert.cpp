// Temporary minimal pixel-format conversion; the full one replaces this file.
#include <cstring>

#include "color/proc.h"
#include "image/bitmap.h"

namespace k4i {

// Converts each pixel through RGB into a temporary bitmap and copies that back, so the location is
// kept where size allows.
void TIEBitmap::ChangeFormat(TIEPixelFormat newFormat) {
  TIEPixelFormat f = Format();
  if (newFormat == f || f == ieNoFormat) return;
  TIEBitmap tmp;
  tmp.SetLocationField(ieMemory);
  // The highest threshold stops Allocate from moving tmp into a file.
  tmp.FileThreshold = 0x7FFFFFFF;
  int32_t w = Width(), h = Height();
  tmp.AllocImage(w, h, newFormat);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      TRGB c = PixelAsRgb(x, y);
      uint8_t* d = tmp.GetRow(y);
      int32_t g = GrayOf(c);
      switch (newFormat) {
        case ie1Bit: SetBit(d, x, g >= 128); break;
        case ie8Gray: case ie8Palette: d[x] = static_cast<uint8_t>(g); break;
        // The same byte in both halves multiplies by 257, so 255 becomes 65535.
        case ie16Gray: d[x * 2] = d[x * 2 + 1] = static_cast<uint8_t>(g); break;
        case ie24Rgb: std::memcpy(d + x * 3, &c, 3); break;
        case ie32f: { float v = static_cast<float>(g / 255.0); std::memcpy(d + x * 4, &v, 4); break; }
        default: break;
      }
    }
  }
  // The pixels hold gray levels as indexes, so entry i must be gray i.
  if (newFormat == ie8Palette)
    for (int i = 0; i < 256; ++i) tmp.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
  // CopyImageFrom drops alpha outside a system bitmap, so it is held aside.
  std::unique_ptr<TIEBitmap> alpha = std::move(alpha_);
  CopyImageFrom(tmp);
  alpha_ = std::move(alpha);
}

}  // namespace k4i
