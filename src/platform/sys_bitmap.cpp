/*
 * Keeps a bitmap's pixels, depth and palette in step. RowBytes gives the stride, and ScanLine
 * turns a top-based row into its place in the bottom-up buffer. SetSize carries old pixels over by
 * way of Draw, while SetBitsPerPixel starts a new buffer and palette without converting.
 */
#include "platform/sys_bitmap.h"

#include <algorithm>
#include <cstring>

namespace k4i {

// Rounds up to whole 32-bit words, with 15-bit pixels stored in 16: 13 pixels at 24 bits are 312
// bits, (312 + 31) >> 5 is 10 words, so 40 bytes.
int32_t TSysBitmap::RowBytes() const {
  int32_t bits = bpp_ == 15 ? 16 : bpp_;
  return static_cast<int32_t>(((static_cast<int64_t>(width_) * bits + 31) >> 5) * 4);
}

uint8_t* TSysBitmap::ScanLine(int32_t row) {
  return bits_.data() + static_cast<size_t>(RowBytes()) * static_cast<size_t>(height_ - row - 1);
}

void TSysBitmap::ResetPalette() {
  size_t n = bpp_ == 1 ? 2 : bpp_ == 4 ? 16 : bpp_ == 8 ? 256 : 0;
  palette_.assign(n, TSysPaletteEntry{0, 0, 0, 0});
  if (n == 2) palette_[1] = {255, 255, 255, 0};
  if (n == 256)
    for (size_t i = 0; i < n; ++i) palette_[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
  // Steps of 17 take index 15 to exactly 255.
  if (n == 16)
    for (size_t i = 0; i < n; ++i) palette_[i] = {uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17), 0};
}

void TSysBitmap::SetSize(int32_t w, int32_t h) {
  w = std::max(w, 0);
  h = std::max(h, 0);
  if (w == width_ && h == height_) return;
  // The old buffer moves to a temporary with its old width and depth, because ScanLine needs the
  // old stride to find its rows.
  TSysBitmap old;
  old.width_ = width_;
  old.height_ = height_;
  old.bpp_ = bpp_;
  old.bits_.swap(bits_);
  width_ = w;
  height_ = h;
  bits_.Reset(static_cast<size_t>(RowBytes()) * static_cast<size_t>(height_));
  if (!old.bits_.empty()) Draw(old);
  ++modified_;
}

void TSysBitmap::SetBitsPerPixel(int32_t bpp) {
  switch (bpp) {
    case 1: case 4: case 8: case 15: case 16: case 24: case 32: break;
    default: return;
  }
  // An equal depth still rebuilds when the palette does not match it, as when a caller emptied it
  // through Palette().
  if (bpp == bpp_ && !palette_.empty() == (bpp <= 8)) return;
  bpp_ = bpp;
  monochrome_ = false;
  bits_.Reset(static_cast<size_t>(RowBytes()) * static_cast<size_t>(height_));
  ResetPalette();
  ++modified_;
}

void TSysBitmap::Assign(const TSysBitmap& other) {
  if (&other == this) return;
  width_ = other.width_;
  height_ = other.height_;
  bpp_ = other.bpp_;
  monochrome_ = other.monochrome_;
  bits_ = other.bits_;
  palette_ = other.palette_;
  ++modified_;
}

void TSysBitmap::Draw(const TSysBitmap& other) {
  if (other.bpp_ != bpp_) return;
  int32_t rows = std::min(height_, other.height_);
  int32_t bits = bpp_ == 15 ? 16 : bpp_;
  int64_t rowbits = static_cast<int64_t>(std::min(width_, other.width_)) * bits;
  size_t full = static_cast<size_t>(rowbits / 8);
  int rest = static_cast<int>(rowbits % 8);
  auto& src = const_cast<TSysBitmap&>(other);
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* d = ScanLine(r);
    const uint8_t* s = src.ScanLine(r);
    std::memcpy(d, s, full);
    if (rest) {
      // Masks the leading pixels of a partly covered byte: 13 pixels at 1 bit leave rest 5, and
      // 0xFF00 >> 5 cut to a byte is 0xF8, so the low three bits of d stay.
      uint8_t m = static_cast<uint8_t>(0xFF00 >> rest);
      d[full] = static_cast<uint8_t>((d[full] & ~m) | (s[full] & m));
    }
  }
  ++modified_;
}

}  // namespace k4i
