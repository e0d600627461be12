// Size and canvas changes, rectangle copies, area fills and the mask/alpha
// exchange of TIEBitmap.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/bitmap.h"
#include "image/dib_bitmap.h"
#include "image/mask.h"

namespace k4i {

namespace {
// Returns 0 for ie1Bit and other unlisted formats, and CopyRect takes that 0 as a sign not to copy
// by whole bytes.
int32_t BytesPerPixel(TIEPixelFormat f) {
  switch (f) {
    case ie8Palette: case ie8Gray: return 1;
    case ie16Gray: return 2;
    case ie24Rgb: return 3;
    case ie32f: return 4;
    default: return 0;
  }
}
}  // namespace

// Re-allocates a heap or file image at a new size, keeping the content at
// the top-left (new pixels are undefined), the palette and the alpha channel.
void TIEBitmap::ReshapeKeepingContent(int32_t w, int32_t h) {
  // The old image goes to tmp and this bitmap is allocated anew; location_ is taken back first so
  // that the kind of storage stays the same.
  TIEBitmap tmp;
  TransferTo(tmp);
  location_ = tmp.location_;
  AllocImage(w, h, tmp.format_);
  if (width_ > 0 && height_ > 0) {
    const int32_t rows = std::min(height_, tmp.height_);
    // The shorter row bounds the copy, so neither buffer is overrun. With rows padded to 32 bits,
    // a 24-bit image cut from 10 to 4 pixels has rows of 32 and 12 bytes, and 12 are copied.
    const size_t n = static_cast<size_t>(std::min(row_bytes_, tmp.row_bytes_));
    TIEDataAccessSet a = Access;
    tmp.Access = AccessRead;
    // Two bitmaps: each keeps its own fetched row, so both rows stay valid.
    for (int32_t r = 0; r < rows; ++r) std::memcpy(GetRow(r), tmp.GetRow(r), n);
    ReleaseMappedRows();
    Access = a;
  }
  if (palette_ && tmp.palette_) std::memcpy(palette_.get(), tmp.palette_.get(), 256 * sizeof(TRGB));
  if (tmp.alpha_) GetAlpha()->CopyFrom(*tmp.alpha_);
  AllMax = false;
}

void TIEBitmap::SetWidth(int32_t w) {
  if (w == Width()) return;
  // The alpha channel is resized before the image, since ReshapeKeepingContent carries it over as
  // it finds it.
  if (alpha_) alpha_->SetWidth(w);
  if (location_ != ieTBitmap) {
    if (format_ != ieNoFormat && height_ > 0) ReshapeKeepingContent(w, height_);
    else width_ = w;
    return;
  }
  EnsureVcl();
  vcl_->SetWidth(w);
  // The width is read back from the system bitmap, and the row size and row table are derived from
  // that result.
  width_ = vcl_->Width();
  row_bytes_ = RowBytesFor(width_, bpp_, RowAlign);
  RebuildRowTable();
}

void TIEBitmap::SetHeight(int32_t h) {
  if (h == Height()) return;
  if (alpha_) alpha_->SetHeight(h);
  if (location_ != ieTBitmap) {
    if (format_ != ieNoFormat && width_ > 0) ReshapeKeepingContent(width_, h);
    else height_ = h;
    return;
  }
  EnsureVcl();
  vcl_->SetHeight(h);
  height_ = vcl_->Height();
  // The row size depends on the width, not the height, so only the row table is rebuilt.
  RebuildRowTable();
}

// An alignment of 1 centres the content, 2 puts it at the right or bottom edge, and other values
// leave it at the left or top. Content that would be cut moves to the origin before the resize;
// new space is filled and the content placed after it, because each step needs the larger canvas.
void TIEBitmap::ResizeCanvas(int32_t newWidth, int32_t newHeight, int32_t background, int32_t alphaBackground,
                             uint8_t horizAlign, uint8_t vertAlign) {
  int32_t w0 = Width(), h0 = Height();
  auto shrink = [&](TIEBitmap& b, int32_t bg) {
    if (newWidth < w0) {
      // Centred from 100 to 60 columns, d is 20: columns 20 to 79 move to 0, and the resize then
      // cuts off the rest.
      int32_t d = (w0 - newWidth) / 2;
      if (horizAlign == 1) b.MoveArea(d, 0, newWidth + d - 1, h0 - 1, 0, 0, bg);
      else if (horizAlign == 2) b.MoveArea(w0 - newWidth, 0, w0 - 1, h0 - 1, 0, 0, bg);
    }
    if (newHeight < h0) {
      int32_t d = (h0 - newHeight) / 2;
      if (vertAlign == 1) b.MoveArea(0, d, w0 - 1, newHeight + d - 1, 0, 0, bg);
      else if (vertAlign == 2) b.MoveArea(0, h0 - newHeight, w0 - 1, h0 - 1, 0, 0, bg);
    }
  };
  shrink(*this, background);
  if (alpha_) shrink(*alpha_, alphaBackground);
  SetWidth(newWidth);
  SetHeight(newHeight);
  auto grow = [&](TIEBitmap& b, int32_t bg) {
    int32_t W = b.Width(), H = b.Height();
    if (w0 < W) {
      b.FillArea(w0, 0, W - 1, H - 1, bg);
      // Going from 100 to 160 columns fills 100 to 159, then moves 0 to 99 to column 30 when
      // centred. The row limit is the smaller height, as rows past it are either gone or still to
      // be filled.
      if (horizAlign == 1) b.MoveArea(0, 0, w0 - 1, std::min(h0, H) - 1, (W - w0) / 2, 0, bg);
      else if (horizAlign == 2) b.MoveArea(0, 0, w0 - 1, std::min(h0, H) - 1, W - w0, 0, bg);
    }
    if (h0 < H) {
      b.FillArea(0, h0, W - 1, H - 1, bg);
      if (vertAlign == 1) b.MoveArea(0, 0, W - 1, h0 - 1, 0, (H - h0) / 2, bg);
      else if (vertAlign == 2) b.MoveArea(0, 0, W - 1, h0 - 1, 0, H - h0, bg);
    }
  };
  grow(*this, background);
  if (alpha_) grow(*alpha_, alphaBackground);
}

void TIEBitmap::MoveArea(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t dstX, int32_t dstY, int32_t background) {
  if (x2 < x1 || y2 < y1) return;
  TIEBitmap tmp;
  tmp.location_ = ieMemory;
  tmp.FileThreshold = FileThreshold;
  tmp.AllocImage(x2 - x1 + 1, y2 - y1 + 1, Format() == ie16Gray || Format() == ie32f || location_ != ieTBitmap ? Format() : Format());
  if (tmp.Empty()) return;
  CopyRect(tmp, x1, y1, 0, 0, tmp.Width(), tmp.Height());
  // The fill must come before the paste, because the two areas may overlap. When columns 0 to 99
  // move to 30, it clears 0 to 99 and the paste covers 30 to 129, so 0 to 29 keep the background.
  FillArea(x1, y1, x2, y2, background);
  tmp.CopyRect(*this, 0, 0, dstX, dstY, tmp.Width(), tmp.Height());
}

void TIEBitmap::CopyRect(TIEBitmap& dest, int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t w, int32_t h) {
  int32_t sw = Width(), sh = Height(), dw = dest.Width(), dh = dest.Height();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  // A negative destination shifts the source by the same amount and shortens the copy: dstX of -5
  // with w of 20 becomes dstX 0, srcX 5 further right and w 15.
  if (dstX < 0) { srcX -= dstX; w += dstX; dstX = 0; }
  if (dstY < 0) { srcY -= dstY; h += dstY; dstY = 0; }
  dstX = std::min(dstX, dw - 1);
  dstY = std::min(dstY, dh - 1);
  srcX = std::min(std::max(srcX, 0), sw - 1);
  srcY = std::min(std::max(srcY, 0), sh - 1);
  w = std::min({w, sw - srcX, dw - dstX});
  h = std::min({h, sh - srcY, dh - dstY});
  if (w <= 0 || h <= 0) return;
  TIEPixelFormat sf = Format(), df = dest.Format();
  int32_t bpp = BytesPerPixel(sf);
  bool both1 = sf == ie1Bit && df == ie1Bit;
  bool b1to24 = sf == ie1Bit && df == ie24Rgb;
  bool same = sf == df && bpp > 0;
  // There is no general conversion: 1-bit to 1-bit, 1-bit to 24-bit and equal byte-sized formats
  // are copied, and other pairs leave dest unchanged.
  if (!both1 && !b1to24 && !same) return;
  std::vector<uint8_t> row(static_cast<size_t>(RowBytes()));
  TIEDataAccessSet sa = Access;
  Access = AccessRead;
  for (int32_t i = 0; i < h; ++i) {
    // The row is copied out first, so fetching a row of dest cannot disturb it, and the memcpy
    // below has no overlap when dest is this bitmap.
    std::memcpy(row.data(), GetRow(srcY + i), row.size());
    uint8_t* d = dest.GetRow(dstY + i);
    if (both1) {
      for (int32_t x = 0; x < w; ++x) SetBit(d, dstX + x, GetBit(row.data(), srcX + x));
    } else if (b1to24) {
      for (int32_t x = 0; x < w; ++x) {
        uint8_t v = GetBit(row.data(), srcX + x) ? 255 : 0;
        std::memset(d + (dstX + x) * 3, v, 3);
      }
    } else {
      std::memcpy(d + static_cast<size_t>(dstX) * bpp, row.data() + static_cast<size_t>(srcX) * bpp,
                  static_cast<size_t>(w) * bpp);
    }
  }
  ReleaseMappedRows();
  dest.ReleaseMappedRows();
  Access = sa;
}

void TIEBitmap::FillArea(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value) {
  TIEPixelFormat f = Format();
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Width() - 1);
  y2 = std::min(y2, Height() - 1);
  if (x2 < x1 || y2 < y1 || f == ieNoFormat) return;
  // The fraction is dropped, so 2.9 fills as 2. An ie24Rgb image takes the number as a host
  // colour.
  auto v = static_cast<int64_t>(std::trunc(value));
  TRGB c = f == ie24Rgb ? HostColorToTriple(static_cast<int32_t>(v)) : TRGB{0, 0, 0};
  for (int32_t y = y1; y <= y2; ++y) {
    uint8_t* d = GetRow(y);
    switch (f) {
      case ie1Bit:
        for (int32_t x = x1; x <= x2; ++x) SetBit(d, x, v != 0);
        break;
      case ie8Palette:
      case ie8Gray:
        std::memset(d + x1, static_cast<uint8_t>(v), static_cast<size_t>(x2 - x1 + 1));
        break;
      case ie16Gray:
        for (int32_t x = x1; x <= x2; ++x) {
          // Low byte first: 0x1234 is stored as 0x34, 0x12.
          d[x * 2] = static_cast<uint8_t>(v & 0xFF);
          d[x * 2 + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        }
        break;
      case ie24Rgb:
        for (int32_t x = x1; x <= x2; ++x) std::memcpy(d + x * 3, &c, 3);
        break;
      case ie32f: {
        auto fv = static_cast<float>(v);
        for (int32_t x = x1; x <= x2; ++x) std::memcpy(d + x * 4, &fv, 4);
        break;
      }
      default:
        break;
    }
  }
  ReleaseMappedRows();
}

void TIEBitmap::LoadFromDib(TIEDibbitmap& source) {
  // A DIB that was never allocated reports 0 bits, which both branches refuse, so the present
  // image stays.
  int32_t bits = source.BitsPerPixel();
  if (location_ == ieTBitmap) {
    if (bits != 1 && bits != 24) return;
    AllocImage(source.Width(), source.Height(), bits == 1 ? ie1Bit : ie24Rgb);
  } else {
    TIEPixelFormat f = bits == 1 ? ie1Bit : bits == 8 ? ie8Gray : bits == 24 ? ie24Rgb : ieNoFormat;
    if (f == ieNoFormat) return;
    AllocImage(source.Width(), source.Height(), f);
  }
  // The two images may pad their rows differently, so only the bytes both rows have are copied.
  int32_t n = std::min(RowBytes(), source.RowBytes());
  for (int32_t r = 0; r < Height(); ++r) std::memcpy(GetRow(r), source.GetRow(r), static_cast<size_t>(n));
  ReleaseMappedRows();
}

void TIEBitmap::AlphaFromMask(TIEMask* mask) {
  if (!mask) {
    FillAll(255);
    return;
  }
  if (mask->BitsPerPixel() == 1) AllocImage(mask->Width(), mask->Height(), ie1Bit);
  else if (mask->BitsPerPixel() == 8) AllocImage(mask->Width(), mask->Height(), ie8Gray);
  else return;
  int32_t n = std::min(RowBytes(), mask->RowBytes());
  for (int32_t r = 0; r < Height(); ++r) std::memcpy(GetRow(r), mask->MaskRow(r), static_cast<size_t>(n));
  ReleaseMappedRows();
  AllMax = mask->Full;
}

void TIEBitmap::AlphaToMask(TIEMask& mask) {
  TIEPixelFormat f = Format();
  if (f == ie1Bit) mask.AllocMask(Width(), Height(), 1);
  else if (f == ie8Gray) mask.AllocMask(Width(), Height(), 8);
  else return;
  int32_t n = std::min(RowBytes(), mask.RowBytes());
  for (int32_t r = 0; r < Height(); ++r) std::memcpy(mask.MaskRow(r), GetRow(r), static_cast<size_t>(n));
  ReleaseMappedRows();
  // AllocMask clears Full, so the flag has to be carried over after it.
  mask.Full = AllMax;
}

}  // namespace k4i
