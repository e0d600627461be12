// Pixel-format conversion of a TIEBitmap in place. Depth is lost through
// the ordered dither or the mean threshold (bilevel) and the colour
// quantizer (palette); gray levels use fixed integer weights.
#include <algorithm>
#include <cmath>

#include "color/color_internal.h"
#include "image/byte_order.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "image/bitmap.h"

namespace k4i {

namespace {
// Rewrites an image in another pixel format while carrying its size and alpha over. ChangeFormat
// has two paths: an image held in the system bitmap is changed inside vcl_, while others are
// handed to tmp, allocated afresh and filled from there. On the second path the mean threshold and
// the quantizer treat the image as a whole, and the remaining pairs go row by row through
// ConvertRow. Gray and palette tables are prepared before the rows, and each converted row is
// built in a buffer before it is copied to the new image.
inline int32_t Gray16(int32_t r, int32_t g, int32_t b) {
  return static_cast<int32_t>((static_cast<uint32_t>(r) * 256 * 212 + static_cast<uint32_t>(g) * 256 * 713 +
                               static_cast<uint32_t>(b) * 256 * 75) /
                              1000);
}
// The weights add up to 1, so dividing by 255 puts black at 0.0 and white at 1.0.
inline float GrayF(int32_t r, int32_t g, int32_t b) {
  return static_cast<float>((r * 0.2126 + g * 0.7152 + b * 0.0722) / 255);
}

// The 0..63 value an ordered dither compares with the matrix, per format.
inline int32_t DitherLevel(TIEPixelFormat f, const uint8_t* s, int32_t x, const int32_t* grayOfIndex) {
  // ie1Bit needs no case, since ChangeFormat returns early when the format stays the same. The
  // table grayOfIndex is filled for an ie8Palette source only.
  switch (f) {
    case ie8Palette: return grayOfIndex[s[x]] >> 2;
    case ie8Gray: return s[x] >> 2;
    // Keeps the top six of 16 bits: 65535 gives 63 and 32768 gives 32.
    case ie16Gray: return Le16(s + x * 2) >> 10;
    case ie24Rgb: return Gray8(s[x * 3 + 2], s[x * 3 + 1], s[x * 3]) >> 2;
    case ie32f: {
      // Floats meet the matrix on the 8-bit scale, held to 0..255.
      float v = LoadFloat(s + x * 4);
      double t = std::isfinite(v) ? std::clamp(std::trunc(static_cast<double>(v) * 255.0), 0.0, 255.0) : 0.0;
      return static_cast<int32_t>(t) >> 2;
    }
    default: return 0;
  }
}

// One row from format sf into format df (neither ie1Bit target with the
// mean threshold nor the quantizer path, which work on the whole image).
void ConvertRow(TIEPixelFormat sf, TIEPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w, int32_t y,
                const TRGB* pal, const int32_t* grayOfIndex, size_t rowBytes) {
  // A pair without a case returns with d untouched. The caller reuses one buffer for all rows, so
  // a new case has to write every pixel of its row.
  switch (df) {
    case ie1Bit:  // ordered dither
      // Needed for each row because the loop only sets bits and d still holds the row before.
      std::memset(d, 0, rowBytes);
      for (int32_t x = 0; x < w; ++x)
        if (kBayer8[x & 7][y & 7] < DitherLevel(sf, s, x, grayOfIndex))
          d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      return;
    case ie8Palette:
      switch (sf) {
        // Indices 0 and 1 match the black and white entries that ChangeFormat puts in the palette.
        case ie1Bit: for (int32_t x = 0; x < w; ++x) d[x] = GetBit(s, x) ? 1 : 0; return;
        // A gray value can serve as its own index because ChangeFormat gives entry i the colour
        // (i, i, i).
        case ie8Gray: std::memcpy(d, s, rowBytes); return;
        case ie16Gray: for (int32_t x = 0; x < w; ++x) d[x] = s[x * 2 + 1]; return;
        case ie32f: for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(FloatToBits(LoadFloat(s + x * 4), 255.0, 0xFF)); return;
        default: return;
      }
    case ie8Gray:
      switch (sf) {
        case ie1Bit: for (int32_t x = 0; x < w; ++x) d[x] = GetBit(s, x) ? 255 : 0; return;
        case ie8Palette: for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(grayOfIndex[s[x]]); return;
        case ie16Gray: for (int32_t x = 0; x < w; ++x) d[x] = s[x * 2 + 1]; return;
        case ie24Rgb: for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(Gray8(s[x * 3 + 2], s[x * 3 + 1], s[x * 3])); return;
        case ie32f: for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(FloatToBits(LoadFloat(s + x * 4), 255.0, 0xFF)); return;
        default: return;
      }
    case ie16Gray:
      switch (sf) {
        case ie1Bit: for (int32_t x = 0; x < w; ++x) PutLe16(d + x * 2, GetBit(s, x) ? 65535 : 0); return;
        case ie8Palette:
          for (int32_t x = 0; x < w; ++x) PutLe16(d + x * 2, Gray16(pal[s[x]].r, pal[s[x]].g, pal[s[x]].b));
          return;
        // The gray byte becomes the high byte: 255 gives 65280, which is also what Gray16 yields
        // for white. Taking the high byte on the way back returns 255 again.
        case ie8Gray: for (int32_t x = 0; x < w; ++x) PutLe16(d + x * 2, s[x] << 8); return;
        case ie24Rgb: for (int32_t x = 0; x < w; ++x) PutLe16(d + x * 2, Gray16(s[x * 3 + 2], s[x * 3 + 1], s[x * 3])); return;
        case ie32f: for (int32_t x = 0; x < w; ++x) PutLe16(d + x * 2, FloatToBits(LoadFloat(s + x * 4), 65535.0, 0xFFFF)); return;
        default: return;
      }
    case ie24Rgb:
      switch (sf) {
        case ie1Bit:
          for (int32_t x = 0; x < w; ++x) std::memset(d + x * 3, GetBit(s, x) ? 255 : 0, 3);
          return;
        // TRGB lies in memory as blue, green, red, so an entry can be copied straight into a
        // 24-bit row.
        case ie8Palette: for (int32_t x = 0; x < w; ++x) std::memcpy(d + x * 3, &pal[s[x]], 3); return;
        case ie8Gray: for (int32_t x = 0; x < w; ++x) std::memset(d + x * 3, s[x], 3); return;
        case ie16Gray: for (int32_t x = 0; x < w; ++x) std::memset(d + x * 3, s[x * 2 + 1], 3); return;
        case ie32f:
          for (int32_t x = 0; x < w; ++x) std::memset(d + x * 3, FloatToBits(LoadFloat(s + x * 4), 255.0, 0xFF), 3);
          return;
        default: return;
      }
    case ie32f:
      switch (sf) {
        case ie1Bit: for (int32_t x = 0; x < w; ++x) StoreFloat(d + x * 4, GetBit(s, x) ? 1.0f : 0.0f); return;
        case ie8Palette:
          for (int32_t x = 0; x < w; ++x) StoreFloat(d + x * 4, GrayF(pal[s[x]].r, pal[s[x]].g, pal[s[x]].b));
          return;
        case ie8Gray: for (int32_t x = 0; x < w; ++x) StoreFloat(d + x * 4, static_cast<float>(s[x] / 255.0)); return;
        case ie16Gray:
          for (int32_t x = 0; x < w; ++x) StoreFloat(d + x * 4, static_cast<float>(Le16(s + x * 2) / 65535.0));
          return;
        case ie24Rgb: for (int32_t x = 0; x < w; ++x) StoreFloat(d + x * 4, GrayF(s[x * 3 + 2], s[x * 3 + 1], s[x * 3])); return;
        default: return;
      }
    default:
      return;
  }
}
}  // namespace

// Does nothing when the format is already the wanted one. The bilevel result depends on
// BilevelMethod and the palette size on QuantizeColors, so both must be set before the call.
void TIEBitmap::ChangeFormat(TIEPixelFormat newFormat) {
  TIEPixelFormat old = Format();
  if (newFormat == old) return;
  if (location_ == ieTBitmap) {
    // The system bitmap holds 1-, 8- and 24-bit rows: only the two bilevel
    // directions change pixels here.
    if (vcl_ && vcl_->BitsPerPixel() == 1 && newFormat == ie24Rgb) {
      // The old rows are read from this copy, because vcl_ is given a new depth and written in the
      // same loop.
      TSysBitmap copy;
      copy.Assign(*vcl_);
      int32_t w = copy.Width(), h = copy.Height();
      vcl_->SetBitsPerPixel(24);
      vcl_->SetSize(w, h);
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = copy.ScanLine(y);
        uint8_t* d = vcl_->ScanLine(y);
        for (int32_t x = 0; x < w; ++x) std::memset(d + x * 3, GetBit(s, x) ? 255 : 0, 3);
      }
    } else if (vcl_ && vcl_->BitsPerPixel() == 8 && newFormat == ie24Rgb) {
      // An 8-bit image becomes true colour through its palette: the save
      // frame asks for this before every writer that takes only 24-bit or
      // bilevel rows, which would otherwise read 8-bit rows as 24-bit ones.
      TRGB pal[256];
      // Read before vcl_ changes depth and before palette_ is released below.
      for (int32_t i = 0; i < 256; ++i) pal[i] = PaletteEntry(i);
      TSysBitmap copy;
      copy.Assign(*vcl_);
      int32_t w = copy.Width(), h = copy.Height();
      vcl_->SetBitsPerPixel(24);
      vcl_->SetSize(w, h);
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = copy.ScanLine(y);
        uint8_t* d = vcl_->ScanLine(y);
        for (int32_t x = 0; x < w; ++x) std::memcpy(d + x * 3, &pal[s[x]], 3);
      }
      // The colours now stand in the pixels themselves, so the palette and its count go together.
      palette_.reset();
      palette_count_ = 0;
    } else if (vcl_ && vcl_->BitsPerPixel() == 24 && newFormat == ie1Bit) {
      TIEBitmap wrap;
      wrap.WrapVclBitmap(vcl_, false);
      // Both helpers return without a change unless wrap reports ie24Rgb. Any method other than 0
      // means the mean threshold here.
      if (BilevelMethod == 0) DitherToBilevel(wrap, nullptr);
      else ThresholdToBilevel(wrap, nullptr);
    }
    format_ = newFormat;
    // A format above ie32f uses entry 0 of the table. The row size is derived from bpp_, so bpp_
    // has to be set first.
    bpp_ = kIEBitsPerPixel[newFormat <= ie32f ? newFormat : 0];
    row_bytes_ = RowBytesFor(width_, bpp_, RowAlign);
    RebuildRowTable();
    return;
  }

  TIEBitmap tmp;
  TransferTo(tmp);
  // tmp is destroyed on return, so its alpha plane is taken out here and put back after the pixels
  // are converted.
  std::unique_ptr<TIEBitmap> alpha = std::move(tmp.alpha_);
  bool alphaPlane = tmp.is_alpha_plane_;
  width_ = tmp.width_;
  height_ = tmp.height_;
  // Allocate takes no arguments, so size and format must be in the members before it is called.
  format_ = newFormat;
  Allocate();
  const int32_t w = width_, h = height_;
  // An empty image or one without a format skips the pixel work but still gets its alpha back
  // below.
  if (old != ieNoFormat && newFormat != ieNoFormat && w > 0 && h > 0) {
    TRGB pal[256];
    int32_t grayOfIndex[256];
    if (old == ie8Palette) {
      ReadPalette256(tmp, pal);
      for (int32_t i = 0; i < 256; ++i) grayOfIndex[i] = Gray8(pal[i].r, pal[i].g, pal[i].b);
    }
    // A 24-bit source is left out because the quantizer supplies its palette further down.
    if (newFormat == ie8Palette && old != ie24Rgb) {
      if (old == ie1Bit) {
        palette_[0] = TRGB{0, 0, 0};
        palette_[1] = TRGB{255, 255, 255};
      } else {
        for (int32_t i = 0; i < 256; ++i) palette_[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      }
    }
    TAccessScope sa(tmp, AccessRead), da(*this, AccessWrite);
    const size_t rb = static_cast<size_t>(row_bytes_);
    // Covers the full row with its padding and starts at zero, so bytes that no conversion writes
    // are copied as zero.
    std::vector<uint8_t> out(rb, 0);
    if (newFormat == ie1Bit && BilevelMethod == 1) {
      ThresholdFill(tmp, *this, nullptr);
    } else if (newFormat == ie1Bit && BilevelMethod != 0) {
      // No such method: the image is left black rather than undefined.
      for (int32_t y = 0; y < h; ++y) std::memcpy(GetRow(y), out.data(), rb);
    } else if (newFormat == ie8Palette && old == ie24Rgb) {
      // Cleared first, so that entries from n up to 255 are copied to the palette as black.
      TRGB work[256] = {};
      int32_t n = std::clamp(QuantizeColors, 0, 256);
      TIEQuantizer quantizer(tmp, work, n, -1);
      std::copy(std::begin(work), std::end(work), palette_.get());
      // Indices run from 0 to n - 1, so 16 colours give 15. The max keeps the bounds of the later
      // clamp in order when n is 0.
      const int32_t top = std::max(n - 1, 0);
      // Starts above any 24-bit key, so the first pixel is always mapped; lastIndex then serves a
      // run of equal pixels, even across a row end.
      uint32_t lastKey = 0xFFFFFFFFu;
      uint8_t lastIndex = 0;
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = tmp.GetRow(y);
        for (int32_t x = 0; x < w; ++x, s += 3) {
          uint32_t key = s[0] | (s[1] << 8) | (s[2] << 16);
          if (key != lastKey) {
            lastKey = key;
            lastIndex = static_cast<uint8_t>(std::clamp(quantizer.MapColor(TRGB{s[0], s[1], s[2]}), 0, top));
          }
          out[static_cast<size_t>(x)] = lastIndex;
        }
        std::memcpy(GetRow(y), out.data(), rb);
      }
    } else {
      for (int32_t y = 0; y < h; ++y) {
        ConvertRow(old, newFormat, tmp.GetRow(y), out.data(), w, y, pal, grayOfIndex, rb);
        std::memcpy(GetRow(y), out.data(), rb);
      }
    }
  }
  ReleaseMappedRows();
  alpha_ = std::move(alpha);
  is_alpha_plane_ = alphaPlane;
  // Comes after the branches above, which fill palette_.
  PushPaletteToVcl();
}

}  // namespace k4i
