#include "image/bitmap_orientation.h"

#include <cstring>
#include <vector>

namespace k4i {
namespace {

// The source pixel shown at (x, y) of the turned image (w, h: the source's size).
inline void SourceOf(int32_t o, int32_t x, int32_t y, int32_t w, int32_t h, int32_t& sx, int32_t& sy) {
  switch (o) {
    case 2: sx = w - 1 - x, sy = y; break;
    case 3: sx = w - 1 - x, sy = h - 1 - y; break;
    case 4: sx = x, sy = h - 1 - y; break;
    case 5: sx = y, sy = x; break;
    case 6: sx = y, sy = h - 1 - x; break;
    case 7: sx = w - 1 - y, sy = h - 1 - x; break;
    case 8: sx = w - 1 - y, sy = x; break;
    default: sx = x, sy = y; break;
  }
}

// One plane: the rows are copied out first (a file-backed bitmap maps one
// row at a time), then written turned.
void TurnPlane(TIEBitmap& b, int32_t o) {
  const int32_t w = b.Width(), h = b.Height(), bpp = b.BitsPerPixel();
  if (w <= 0 || h <= 0) return;
  const size_t rowBytes = size_t(b.RowBytes());
  std::vector<uint8_t> src(rowBytes * size_t(h));
  for (int32_t y = 0; y < h; ++y) std::memcpy(&src[rowBytes * size_t(y)], b.GetRow(y), rowBytes);
  const bool swap = o >= 5;
  const int32_t nw = swap ? h : w, nh = swap ? w : h;
  if (swap) {
    const TIEPixelFormat f = b.Format();
    std::vector<TRGB> palette(256);
    for (int32_t i = 0; i < 256; ++i) palette[size_t(i)] = b.PaletteEntry(i);
    b.AllocImage(nw, nh, f);
    if (bpp <= 8 && f != ie8Gray)
      for (int32_t i = 0; i < (1 << bpp); ++i) b.SetPaletteEntry(i, palette[size_t(i)]);
  }
  const int32_t bytes = bpp / 8;
  std::vector<uint8_t> row(size_t(b.RowBytes()));
  for (int32_t y = 0; y < nh; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (int32_t x = 0; x < nw; ++x) {
      int32_t sx, sy;
      SourceOf(o, x, y, w, h, sx, sy);
      const uint8_t* s = &src[rowBytes * size_t(sy)];
      if (bpp == 1) {
        if (GetBit(s, sx)) SetBit(row.data(), x, true);
      } else {
        std::memcpy(&row[size_t(x) * size_t(bytes)], s + size_t(sx) * size_t(bytes), size_t(bytes));
      }
    }
    std::memcpy(b.GetRow(y), row.data(), row.size());
  }
}

}  // namespace

void ApplyOrientation(TIEBitmap& bitmap, int32_t orientation) {
  if (orientation < 2 || orientation > 8 || bitmap.Empty()) return;
  // The alpha channel is turned on its own and put back beside the pixels.
  std::unique_ptr<TIEBitmap> alpha;
  if (bitmap.HasAlpha() && bitmap.AlphaChannel()) {
    alpha = std::make_unique<TIEBitmap>();
    alpha->SetLocationField(ieMemory);
    alpha->CopyFrom(*bitmap.AlphaChannel());
    TurnPlane(*alpha, orientation);
    bitmap.DropAlpha();
  }
  TurnPlane(bitmap, orientation);
  if (alpha) {
    TIEBitmap* a = bitmap.GetAlpha();
    if (a && a->Width() == alpha->Width() && a->Height() == alpha->Height())
      for (int32_t y = 0; y < a->Height(); ++y) std::memcpy(a->GetRow(y), alpha->GetRow(y), size_t(a->RowBytes()));
  }
}

}  // namespace k4i
