// The system bitmap: a device-independent bitmap of 1, 4, 8, 15, 16, 24 or 32
// bits per pixel, rows laid out bottom-up and padded to 4 bytes.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/pixel_buffer.h"

namespace k4i {

struct TSysPaletteEntry {
  uint8_t red, green, blue, flags;
};

class TSysBitmap {
 public:
  TSysBitmap() = default;

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // 1, 4, 8, 15, 16, 24 or 32 (0 for an empty bitmap that never got a depth).
  int32_t BitsPerPixel() const { return bpp_; }
  bool Monochrome() const { return monochrome_; }

  // Changing the size keeps the depth. A 1-bit bitmap keeps its content at
  // the top-left; other depths keep what fits as well.
  void SetWidth(int32_t w) { SetSize(w, height_); }
  void SetHeight(int32_t h) { SetSize(width_, h); }
  void SetSize(int32_t w, int32_t h);
  // Only 1, 4, 8, 15, 16, 24 and 32 are accepted; other values are ignored.
  void SetBitsPerPixel(int32_t bpp);
  void SetMonochrome(bool m) { monochrome_ = m; }

  int32_t RowBytes() const;
  // Row 0 is the top row.
  uint8_t* ScanLine(int32_t row);

  // 2, 16 or 256 entries at 1, 4 and 8 bits; none otherwise.
  std::vector<TSysPaletteEntry>& Palette() { return palette_; }
  const std::vector<TSysPaletteEntry>& Palette() const { return palette_; }

  void Assign(const TSysBitmap& other);
  // Draws other at the top-left corner (same depth only; clipped).
  void Draw(const TSysBitmap& other);

  void Modified() { ++modified_; }
  uint32_t ModifiedCount() const { return modified_; }

 private:
  void ResetPalette();
  int32_t width_ = 0, height_ = 0, bpp_ = 24;
  bool monochrome_ = false;
  TPixelBuffer bits_;
  std::vector<TSysPaletteEntry> palette_;
  uint32_t modified_ = 0;
};

}  // namespace k4i
