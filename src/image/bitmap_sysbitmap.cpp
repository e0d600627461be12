// The exchange of a TIEBitmap with a system bitmap: wrapping one, copying
// from and to one, and keeping its format and palette in step.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/bitmap.h"
#include "image/dib_bitmap.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace k4i {

namespace {
int32_t BppOf(TIEPixelFormat f) { return f <= ie32f ? kIEBitsPerPixel[f] : 0; }
}  // namespace

int32_t VclBitsPerPixel(int32_t depth) {
  switch (depth) {
    case 1: case 4: case 8: case 15: case 16: case 24: case 32: return depth;
    default: return 0;
  }
}

// AsVclBitmap hands out vcl_ itself, so its holder can resize or change it; this brings the
// bitmap's own fields back in step.
void TIEBitmap::SyncWithVcl() {
  if (!vcl_) return;
  TIEPixelFormat derived;
  switch (vcl_->BitsPerPixel()) {
    case 1: derived = ie1Bit; break;
    // The depth alone cannot tell gray from palette, so 8 bits count as gray only for an alpha
    // plane.
    case 8: derived = is_alpha_plane_ ? ie8Gray : ie8Palette; break;
    default: derived = ie24Rgb; break;
  }
  if (vcl_->Width() != width_ || vcl_->Height() != height_ || derived != format_) {
    width_ = vcl_->Width();
    height_ = vcl_->Height();
    format_ = derived;
    bpp_ = BppOf(format_);
    row_bytes_ = RowBytesFor(width_, bpp_, RowAlign);
    if (alpha_ && (alpha_->Width() != width_ || alpha_->Height() != height_)) alpha_->AllocImage(width_, height_, ie8Gray);
    RebuildRowTable();
  }
  // The pixel memory can move while size and format stay equal; a different address for row 0
  // gives that away, and stale row pointers are replaced.
  if (height_ > 0 && !row_table_.empty() && vcl_->ScanLine(0) != row_table_[0]) RebuildRowTable();
}

// vcl_ must exist by now, for instance through EnsureVcl. An ie16Gray image is given an 8-bit
// system bitmap.
void TIEBitmap::SetVclFormat(TIEPixelFormat f) {
  switch (f) {
    case ie1Bit:
      vcl_->SetBitsPerPixel(1);
      vcl_->SetMonochrome(true);
      break;
    case ie8Palette:
    case ie8Gray:
    case ie16Gray:
      vcl_->SetBitsPerPixel(8);
      break;
    default:
      vcl_->SetBitsPerPixel(24);
      break;
  }
}

void TIEBitmap::EnsureVcl() {
  if (!vcl_) {
    vcl_ = new TSysBitmap();
    // False marks the bitmap as owned here, which lets WrapVclBitmap delete it later.
    external_vcl_ = false;
  }
}

// The bitmap becomes the storage without a pixel copy and stays its owner's. With freeOld, the old
// image is freed even when bitmap is null.
void TIEBitmap::WrapVclBitmap(TSysBitmap* bitmap, bool freeOld) {
  if (freeOld) FreeImage();
  if (!bitmap) return;
  if (vcl_ && !external_vcl_ && vcl_ != bitmap) delete vcl_;
  memory_.Reset(0);
  file_store_->CloseAndDelete();
  // Closing the file store frees its block buffers, so a row fetched from it must not be kept.
  mapped_row_ = nullptr;
  width_ = bitmap->Width();
  height_ = bitmap->Height();
  if (bitmap->BitsPerPixel() == 1) format_ = ie1Bit;
  else if (bitmap->BitsPerPixel() == 24) format_ = ie24Rgb;
  bpp_ = BppOf(format_);
  row_bytes_ = RowBytesFor(width_, bpp_, RowAlign);
  location_ = ieTBitmap;
  external_vcl_ = true;
  vcl_ = bitmap;
  RebuildRowTable();
}

// Returns vcl_ itself, not a copy, after moving the image there; this object goes on using it.
TSysBitmap* TIEBitmap::AsVclBitmap() {
  SetLocation(ieTBitmap);
  return vcl_;
}

void TIEBitmap::LoadFromVclBitmap(TSysBitmap& bitmap) {
  int32_t w = bitmap.Width(), h = bitmap.Height();
  if (location_ == ieTBitmap) {
    EnsureVcl();
    if (vcl_ != &bitmap) vcl_->Assign(bitmap);
    width_ = w;
    height_ = h;
    if (bitmap.BitsPerPixel() == 1) format_ = ie1Bit;
    else if (bitmap.BitsPerPixel() == 24) format_ = ie24Rgb;
    bpp_ = BppOf(format_);
    row_bytes_ = RowBytesFor(width_, bpp_, RowAlign);
    RebuildRowTable();
    AllMax = false;
    return;
  }
  auto& pal = bitmap.Palette();
  // System palette entries are turned into TRGB order, blue first, and indexes past the palette's
  // end give black.
  auto entry = [&](size_t i) {
    if (i < pal.size()) return TRGB{pal[i].blue, pal[i].green, pal[i].red};
    return TRGB{0, 0, 0};
  };
  switch (bitmap.BitsPerPixel()) {
    case 1: {
      // One bit is kept for a bitmap flagged monochrome or with black and white in that order.
      // With red and blue entries, say, the image becomes ie8Palette with indexes 0 and 1, since
      // ie1Bit would lose the colours.
      bool mono = bitmap.Monochrome() ||
                  (pal.size() >= 2 && entry(0) == TRGB{0, 0, 0} && entry(1) == TRGB{255, 255, 255});
      if (mono) {
        AllocImage(w, h, ie1Bit);
        for (int32_t r = 0; r < h; ++r) std::memcpy(GetRow(r), bitmap.ScanLine(r), static_cast<size_t>(row_bytes_));
      } else {
        AllocImage(w, h, ie8Palette);
        for (int i = 0; i < 2; ++i) palette_[i] = entry(static_cast<size_t>(i));
        for (int32_t r = 0; r < h; ++r) {
          const uint8_t* s = bitmap.ScanLine(r);
          uint8_t* d = GetRow(r);
          for (int32_t x = 0; x < w; ++x) d[x] = GetBit(s, x) ? 1 : 0;
        }
      }
      break;
    }
    case 4: {
      AllocImage(w, h, ie8Palette);
      for (int i = 0; i < 16; ++i) palette_[i] = entry(static_cast<size_t>(i));
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* s = bitmap.ScanLine(r);
        uint8_t* d = GetRow(r);
        // Two pixels share a byte, high half first: 0x3A gives 3 for the even column and 10 for
        // the odd one.
        for (int32_t x = 0; x < w; ++x) d[x] = (x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4);
      }
      break;
    }
    case 8: {
      AllocImage(w, h, ie8Palette);
      for (int i = 0; i < 256; ++i) palette_[i] = entry(static_cast<size_t>(i));
      for (int32_t r = 0; r < h; ++r) std::memcpy(GetRow(r), bitmap.ScanLine(r), static_cast<size_t>(w));
      break;
    }
    case 15:
    case 16: {
      bool b15 = bitmap.BitsPerPixel() == 15;
      AllocImage(w, h, ie24Rgb);
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* s = bitmap.ScanLine(r);
        uint8_t* d = GetRow(r);
        for (int32_t x = 0; x < w; ++x) {
          // Low byte first. 15-bit pixels hold 5 bits per colour, 16-bit ones 6 for green.
          // Shifting up leaves the low bits 0, so a full 31 becomes 248 and a full 63 becomes 252.
          uint16_t v = static_cast<uint16_t>(s[x * 2] | (s[x * 2 + 1] << 8));
          if (b15) {
            d[x * 3 + 2] = static_cast<uint8_t>(((v >> 10) & 31) << 3);
            d[x * 3 + 1] = static_cast<uint8_t>(((v >> 5) & 31) << 3);
          } else {
            d[x * 3 + 2] = static_cast<uint8_t>(((v >> 11) & 31) << 3);
            d[x * 3 + 1] = static_cast<uint8_t>(((v >> 5) & 63) << 2);
          }
          d[x * 3] = static_cast<uint8_t>((v & 31) << 3);
        }
      }
      break;
    }
    case 24:
      AllocImage(w, h, ie24Rgb);
      for (int32_t r = 0; r < h; ++r) std::memcpy(GetRow(r), bitmap.ScanLine(r), static_cast<size_t>(w) * 3);
      break;
    case 32:
      AllocImage(w, h, ie24Rgb);
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* s = bitmap.ScanLine(r);
        uint8_t* d = GetRow(r);
        // The fourth byte is dropped and does not reach the alpha channel.
        for (int32_t x = 0; x < w; ++x) std::memcpy(d + x * 3, s + x * 4, 3);
      }
      break;
    default:
      break;
  }
  ReleaseMappedRows();
  AllMax = false;
}

void TIEBitmap::StoreToVclBitmap(TSysBitmap& bitmap) {
  bitmap.SetSize(1, 1);
  TIEPixelFormat f = Format();
  int32_t w = Width(), h = Height();
  TIEDataAccessSet a = Access;
  Access = AccessRead;
  switch (f) {
    case ie1Bit:
      bitmap.SetBitsPerPixel(1);
      bitmap.SetMonochrome(true);
      // Black at 0 and white at 1 is the pair LoadFromVclBitmap recognises as ie1Bit on the way
      // back.
      bitmap.Palette()[0] = {0, 0, 0, 0};
      bitmap.Palette()[1] = {255, 255, 255, 0};
      bitmap.SetSize(w, h);
      for (int32_t r = 0; r < h; ++r) std::memcpy(bitmap.ScanLine(r), GetRow(r), static_cast<size_t>(row_bytes_));
      break;
    case ie8Palette:
    case ie8Gray:
    case ie16Gray:
    case ie32f:
      bitmap.SetBitsPerPixel(8);
      for (int i = 0; i < 256; ++i) {
        TRGB c = f == ie8Palette ? PaletteEntry(i) : TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
        bitmap.Palette()[static_cast<size_t>(i)] = {c.r, c.g, c.b, 0};
      }
      bitmap.SetSize(w, h);
      for (int32_t r = 0; r < h; ++r) {
        const uint8_t* s = GetRow(r);
        uint8_t* d = bitmap.ScanLine(r);
        for (int32_t x = 0; x < w; ++x) {
          // The second byte is the high one, so 0x1234 becomes 0x12.
          if (f == ie16Gray) d[x] = s[x * 2 + 1];
          else if (f == ie32f) {
            float v;
            std::memcpy(&v, s + x * 4, 4);
            // The range 0 to 1 maps to 0 to 255, truncated: 0.5 gives 127. The clamp comes before
            // the cast because converting an out-of-range value to uint8_t is undefined.
            d[x] = static_cast<uint8_t>(std::clamp(std::trunc(v * 255.0), 0.0, 255.0));
          } else d[x] = s[x];
        }
      }
      break;
    case ie24Rgb:
      bitmap.SetBitsPerPixel(24);
      bitmap.SetSize(w, h);
      for (int32_t r = 0; r < h; ++r) std::memcpy(bitmap.ScanLine(r), GetRow(r), static_cast<size_t>(w) * 3);
      break;
    default:
      break;
  }
  ReleaseMappedRows();
  Access = a;
}

void TIEBitmap::PushPaletteToVcl() {
  if (location_ != ieTBitmap || !vcl_ || palette_count_ < 1 || !palette_) return;
  auto& p = vcl_->Palette();
  // The loop ends at the shorter of the two palettes, so system entries beyond palette_count_ keep
  // their colours.
  for (int32_t i = 0; i < palette_count_ && static_cast<size_t>(i) < p.size(); ++i)
    p[static_cast<size_t>(i)] = {palette_[i].r, palette_[i].g, palette_[i].b, 0};
}

}  // namespace k4i
