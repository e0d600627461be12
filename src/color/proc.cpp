// Temporary minimal implementation; the full one replaces this file.
#include "color/proc.h"

#include <cstring>

#include "platform/system.h"

namespace k4i {

struct DIduraDeDara::UndoEntry {};
DIduraDeDara::DIduraDeDara(TIEBitmap* bitmap) : bitmap_(bitmap) {}
DIduraDeDara::~DIduraDeDara() = default;
int32_t DIduraDeDara::UndoCount() const { return 0; }
std::string DIduraDeDara::UndoCaption(int32_t) const { return {}; }
void DIduraDeDara::Undo() {}
void DIduraDeDara::ClearUndo() {}
void DIduraDeDara::SaveUndo(const std::string&) {}
void DIduraDeDara::ConvertToGray() {
  if (!bitmap_ || bitmap_->Format() != ie24Rgb) return;
  for (int32_t y = 0; y < bitmap_->Height(); ++y) {
    uint8_t* r = bitmap_->GetRow(y);
    for (int32_t x = 0; x < bitmap_->Width(); ++x) {
      uint8_t g = static_cast<uint8_t>(GrayOf(TRGB{r[x * 3], r[x * 3 + 1], r[x * 3 + 2]}));
      r[x * 3] = r[x * 3 + 1] = r[x * 3 + 2] = g;
    }
  }
}
void DIduraDeDara::ConvertTo(int32_t, bool) {}
void DIduraDeDara::Resample(int32_t, int32_t, TResampleFilter) {}
void ReduceColors(TIEBitmap&, int32_t, TRGB*, TProgressRec*) {}
void DitherToBilevel(TIEBitmap&, TProgressRec*) {}
void ThresholdToBilevel(TIEBitmap&, TProgressRec*) {}
std::unique_ptr<TIEBitmap> ReduceToTwoColors(TIEBitmap&, TRGB&, TRGB&) { return nullptr; }
int32_t NearestPaletteIndex(const TRGB* palette, int32_t count, const TRGB& c) {
  int32_t best = 0, bd = 1 << 30;
  for (int32_t i = 0; i < count; ++i) {
    int dr = palette[i].r - c.r, dg = palette[i].g - c.g, db = palette[i].b - c.b;
    int d = dr * dr + dg * dg + db * db;
    if (d < bd) { bd = d; best = i; }
  }
  return best;
}
void SwapRedBlue(TRGB* palette, int32_t count) {
  for (int32_t i = 0; i < count; ++i) std::swap(palette[i].r, palette[i].b);
}
void AverageColor(TIEBitmap&, int32_t& r, int32_t& g, int32_t& b) { r = g = b = 0; }
TRGB ColorToTriple(int32_t c) { return HostColorToTriple(c); }
void InvertBitmap(TIEBitmap& bitmap) {
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    uint8_t* r = bitmap.GetRow(y);
    for (int32_t i = 0; i < bitmap.RowBytes(); ++i) r[i] = static_cast<uint8_t>(~r[i]);
  }
}
void ResampleInto(TIEBitmap& s, TIEBitmap& d, TResampleFilter, TProgressRec* p) { ResampleNearest(s, d, p); }
void ResampleNearest(TIEBitmap& s, TIEBitmap& d, TProgressRec*) {
  int32_t sw = s.Width(), sh = s.Height(), dw = d.Width(), dh = d.Height();
  int32_t bpp = s.BitsPerPixel();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || s.Format() != d.Format()) return;
  std::vector<uint8_t> row(static_cast<size_t>(s.RowBytes()));
  for (int32_t y = 0; y < dh; ++y) {
    std::memcpy(row.data(), s.GetRow(static_cast<int32_t>(static_cast<int64_t>(y) * sh / dh)), row.size());
    uint8_t* o = d.GetRow(y);
    for (int32_t x = 0; x < dw; ++x) {
      int32_t sx = static_cast<int32_t>(static_cast<int64_t>(x) * sw / dw);
      if (bpp == 1) SetBit(o, x, GetBit(row.data(), sx));
      else std::memcpy(o + x * (bpp / 8), row.data() + sx * (bpp / 8), static_cast<size_t>(bpp / 8));
    }
  }
}
void ResampleFastLinear(TIEBitmap& s, TIEBitmap& d, TProgressRec* p) { ResampleNearest(s, d, p); }

struct TIEQuantizer::Impl {
  std::vector<TRGB> pal;
};
TIEQuantizer::TIEQuantizer(TIEBitmap&, TRGB* palette, int32_t n, int32_t) : impl_(std::make_unique<Impl>()) {
  for (int32_t i = 0; i < n; ++i) {
    uint8_t v = static_cast<uint8_t>(n > 1 ? i * 255 / (n - 1) : 0);
    palette[i] = TRGB{v, v, v};
    impl_->pal.push_back(palette[i]);
  }
}
TIEQuantizer::~TIEQuantizer() = default;
int32_t TIEQuantizer::MapColor(const TRGB& c) {
  return NearestPaletteIndex(impl_->pal.data(), static_cast<int32_t>(impl_->pal.size()), c);
}

}  // namespace k4i
