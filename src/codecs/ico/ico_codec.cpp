// Icons and cursors. The 6-byte directory header (reserved, type, count) is
// followed by 16-byte entries; each image is a BITMAPINFOHEADER whose height
// counts the XOR image and the AND mask, a palette up to 8 bits, the XOR
// rows and the 1-bit AND rows, all bottom-up and padded to 4 bytes.
#include "codecs/ico/ico_codec.h"
#include "image/resolution.h"
#include "image/byte_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/png/png_codec.h"
#include "image/mask.h"
#include "platform/stream.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "color/resample.h"
#include "platform/bounded_reader.h"
#include "platform/last_error.h"
#if __has_include("codecs/bmp/bmp_codec.h")
#include "codecs/bmp/bmp_codec.h"
// Set only when the BMP codec is part of the build. Without it, an icon file that is really a
// bitmap is reported as a failure instead of being handed on.
#define K4I_ICO_HAS_BMP 1
#endif

namespace k4i {

namespace {

constexpr int32_t kDirHeader = 6;
constexpr int32_t kDirEntry = 16;
constexpr int32_t kInfoHeader = 40;
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};



// Highest set bit plus one when several bits are set, else the single bit's
// position: 16 gives 4, 2 gives 1, 3 gives 2.
int32_t BitCountOf(uint32_t n) {
  // Zero has no highest set bit, so the search below would run past bit 0 and shift by a negative
  // amount.
  if (n == 0) return 0;
  int32_t hi = 31;
  while (!(n & (1u << hi))) --hi;
  // A power of two is a colour count that its bit position indexes exactly; other counts round up,
  // so 5 gives 3 and 255 gives 8.
  return (n & (n - 1)) ? hi + 1 : hi;
}

int32_t DpiFromPpm(int32_t ppm) { return static_cast<int32_t>(DpiFromPixelsPerMetre(ppm)); }
int32_t PpmFromDpi(int32_t dpi) { return static_cast<int32_t>(PixelsPerMetreFromDpi(dpi)); }

// Accepts a stream only if its header and every directory entry are plausible. No image data is
// looked at, so a match does not promise that the images can be read.
bool IsDirStream(TStream& stream, int32_t type) {
  const int64_t pos = stream.Position();
  bool ok = false;
  {
    // The reader lives in its own scope, so it is gone before the position is put back and
    // restoring it is the last thing done to the stream.
    TBoundedReader in(stream, type == 1 ? "icon" : "cursor");
    // 22 bytes are the header plus one entry, so an icon with any image data is longer. The fields
    // are read in file order by the short-circuit tests, which must therefore stay in this order.
    if (in.Size() > 22 && in.Le16("reserved") == 0 && in.Le16("type") == type) {
      const int32_t count = in.Le16("image count");
      ok = count != 0 && in.Ok();
      for (int32_t i = 0; i < count && ok; ++i) {
        uint8_t e[kDirEntry];
        if (!in.Bytes(e, kDirEntry, "directory")) { ok = false; break; }
        // An entry needs a zero reserved byte, a non-zero length and an offset that does not point
        // back into the directory read so far. The first bad entry ends the loop.
        ok = e[3] == 0 && Le32(e + 8) != 0 && Le32(e + 12) >= in.Position();
      }
    }
  }
  stream.SetPosition(pos);
  return ok;
}

// Shared reader for both kinds: directory, chosen entry, image header, palette, then pixels.
// Failures go to progress and return early, and the bitmap is allocated only after the XOR rows
// have been read in full, so a truncated file leaves it untouched on the bitmap path.
void ReadDirImage(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, TProgressRec& progress,
                  std::unique_ptr<TIEMask>& mask, bool noMask, bool cursor) {
  const char* kind = cursor ? "cursor" : "icon";
  // Directory offsets count from here, not from the start of the stream, so an icon embedded in a
  // larger stream still resolves.
  const int64_t start = stream.Position();
  TBoundedReader in(stream, kind);
  const int64_t fileSize = in.Size();
  uint8_t h[kDirHeader];
  if (!in.Bytes(h, kDirHeader, "header")) return Fail(progress, in.Message());
  if (!cursor && h[0] == 'B' && h[1] == 'M') {
#ifdef K4I_ICO_HAS_BMP
    // The header bytes are already consumed, so the position goes back to the start for the bitmap
    // reader to see its own signature.
    in.Release();
    stream.SetPosition(start);
    ReadBmpStream(stream, bitmap, static_cast<int32_t>(std::min<int64_t>(stream.Size(), INT32_MAX)), params, progress,
                  paramsOnly);
#else
    Fail(progress, "the icon file holds a plain bitmap, which cannot be read here");
#endif
    return;
  }
  // The signature is a directory header: reserved 0, type 1 (icon) or 2
  // (cursor); either reader takes either type, as a misnamed file still holds
  // the same directory.
  if (Le16(h) != 0 || (Le16(h + 2) != 1 && Le16(h + 2) != 2))
    return Fail(progress, cursor ? "not a cursor file (bad directory header)" : "not an icon file (bad directory header)");
  const int32_t count = Le16(h + 4);
  // Stored before the index is checked, so a caller that asked for a missing image still learns
  // how many there are.
  params.IcoImageCount = count;
  const int32_t index = cursor ? params.CurImageIndex : params.IcoImageIndex;
  // Asking for an entry the directory does not have loads nothing: a failure.
  if (index < 0 || index >= count)
    return Fail(progress, std::string("the ") + kind + " has no image " + std::to_string(index) + " (" +
                              std::to_string(count) + " in its directory)");

  std::vector<uint8_t> dir;
  if (!in.Bytes(dir, int64_t{kDirEntry} * count, "directory")) return Fail(progress, in.Message());
  if (!cursor) {
    for (auto& s : params.IcoSizes) s = TIcoSize{0, 0};
    // At most 16 entries are listed, the same limit WriteIcoStream applies, while the index of the
    // image to load may go up to the full count.
    for (int32_t i = 0; i < std::min(count, 16); ++i) {
      const uint8_t* e = &dir[static_cast<size_t>(kDirEntry) * i];
      // A size byte of 0 stands for 256: keep the real size, so that an icon
      // saved again lists its large entries instead of dropping them.
      params.IcoSizes[i] = TIcoSize{e[0] ? e[0] : 256, e[1] ? e[1] : 256};
      const int32_t wBitCount = Le16(e + 6);
      // The depth comes from the entry's bit count, else from its colour count, else 24: a bit
      // count of 0 with 16 colours lists as 4.
      params.IcoBitCount[i] = wBitCount ? wBitCount : e[2] ? BitCountOf(e[2]) : 24;
    }
  }
  const uint8_t* e = &dir[static_cast<size_t>(kDirEntry) * index];
  const int32_t bWidth = e[0], bHeight = e[1], bColorCount = e[2];
  const uint32_t offset = Le32(e + 12);
  // A cursor entry keeps its hot spot in the two words where an icon entry has planes and bit
  // count, which is why the depth below does not fall back on that word for cursors.
  if (cursor) {
    params.CurXHotSpot = Le16(e + 4);
    params.CurYHotSpot = Le16(e + 6);
  }
  // Reading 40 bytes before testing for PNG rejects no valid PNG, as its signature, IHDR and IEND
  // chunks alone take 8 + 25 + 12 bytes.
  uint8_t bi[kInfoHeader];
  if (!in.Seek(offset, "image") || !in.Bytes(bi, kInfoHeader, "image header")) return Fail(progress, in.Message());
  if (std::memcmp(bi, kPngSignature, 8) == 0) {
    // Large entries of newer icons are whole PNG streams.
    in.Release();
    // The PNG reader works on the stream itself, so the offset is rebased on the icon's start.
    // Nothing below this branch, such as the AND mask or background handling, applies to PNG
    // entries.
    stream.SetPosition(start + offset);
    ReadPngStream(stream, bitmap, params, progress, paramsOnly, mask, noMask);
    return;
  }
  const uint32_t biSize = Le32(bi);
  const int32_t biWidth = static_cast<int32_t>(Le32(bi + 4)), biHeight = static_cast<int32_t>(Le32(bi + 8));
  const int32_t biBitCount = Le16(bi + 14);
  const uint32_t biCompression = Le32(bi + 16);
  const int32_t ppmX = static_cast<int32_t>(Le32(bi + 24)), ppmY = static_cast<int32_t>(Le32(bi + 28));
  // The fields above assume the 40-byte layout, so the shorter 12-byte header is refused. The
  // offset was already reached by the seek, so the subtraction stays within the file.
  if (biSize < kInfoHeader || biSize > fileSize - offset)
    return Fail(progress, CorruptMessage(kind, "image header size " + std::to_string(biSize) + " does not fit the file"));
  // Many icons leave the resolution at zero; anything below 1 falls back to the default.
  params.SetDpiX(ppmX < 1 ? DefaultDpiX : DpiFromPpm(ppmX));
  params.SetDpiY(ppmY < 1 ? DefaultDpiY : DpiFromPpm(ppmY));

  int32_t bits = cursor ? biBitCount : (biBitCount ? biBitCount : Le16(e + 6));
  if (bits == 0) {
    if (bColorCount == 0) return Fail(progress, std::string(kind) + " image has no depth");
    bits = BitCountOf(static_cast<uint32_t>(bColorCount));
  }
  int32_t colors = bits <= 8 ? 1 << bits : 0;
  // A cursor's palette length follows its directory colour count, with 255 taken as 256. A 4-bit
  // cursor listing 2 colours has 8 palette bytes, and its rows start right after them.
  if (cursor && bits <= 8 && bColorCount) colors = std::min(bColorCount == 255 ? 256 : bColorCount, 256);
  if (bits <= 8) {
    params.BitsPerSample = bits;
    params.SamplesPerPixel = 1;
  } else if (cursor) {
    params.BitsPerSample = bits;
    params.SamplesPerPixel = 1;
  } else {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = bits == 32 ? 4 : 3;
  }

  // A directory byte of 0 cannot give the size, so the image header does. Its height counts both
  // the XOR image and the AND mask and is halved.
  int32_t w = bWidth ? bWidth : biWidth;
  int32_t hgt = bHeight ? bHeight : biHeight / 2;
  // The image header describes the data that follows: where the directory
  // disagrees with it, the header wins.
  const bool widthDiffers = bWidth && biWidth && bWidth != biWidth;
  const bool heightDiffers = bHeight && biHeight && bHeight != biHeight / 2;
  // Applies to icons only; for cursors a non-zero directory size stands. An icon listed as 32 x 32
  // with a header of 48 x 96 is read as 48 x 48.
  if (!cursor && (widthDiffers || heightDiffers) && biWidth > 0 && biHeight > 0 && biWidth < 2048 &&
      biHeight < 2048) {
    w = biWidth;
    hgt = biHeight / 2;
  }

  // The palette and rows follow the whole header, whatever its version.
  if (!in.Seek(int64_t{offset} + biSize, "palette")) return Fail(progress, in.Message());
  // All 256 slots exist and start black, so any 8-bit index is in range even when the palette read
  // is shorter.
  TRGB pal[256] = {};
  params.ColorMap.clear();
  if (bits <= 8) {
    std::vector<uint8_t> p;
    if (!in.Bytes(p, int64_t{colors} * 4, "palette")) return Fail(progress, in.Message());
    // Each entry takes four bytes: blue, green, red and an unused one that is dropped.
    for (int32_t i = 0; i < colors; ++i) pal[i] = TRGB{p[4 * i], p[4 * i + 1], p[4 * i + 2]};
    params.ColorMap.assign(pal, pal + colors);
  }
  params.Width = w;
  params.Height = hgt;
  // A parameters-only call ends here, before depth, compression and size are judged, so it can
  // describe an image that a full read would refuse.
  if (paramsOnly) return;

  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    return Fail(progress, "unsupported " + std::string(kind) + " depth " + std::to_string(bits));
  if (biCompression != 0 && !(biCompression == 3 && bits == 32))
    return Fail(progress, "compressed " + std::string(kind) + " images are not supported");
  if (w <= 0 || hgt <= 0) return Fail(progress, std::string("invalid ") + kind + " image size");
  // Palette images of 4 and 8 bits are expanded to 24-bit colour, so a transparent pixel can take
  // a background colour that the palette lacks.
  const TIEPixelFormat format = bits == 1 ? ie1Bit : ie24Rgb;
  if (!CheckedImageSize(w, hgt, 24)) return Fail(progress, std::string(kind) + " image too large");
  // Both row lengths include padding to 4 bytes: at 33 pixels and 4 bits an XOR row is 17 bytes
  // padded to 20, and an AND row is 5 padded to 8.
  const int64_t xorRow = RowBytesFor(w, bits), andRow = RowBytesFor(w, 1);
  // The XOR rows must be there; refuse before allocating what the file cannot fill.
  if (!in.Need(xorRow * hgt, "image data")) return Fail(progress, in.Message());

  std::vector<uint8_t> xorData;
  if (!in.Bytes(xorData, xorRow * hgt, "image data")) return Fail(progress, in.Message());
  // A missing or short AND mask leaves the pixels opaque.
  std::vector<uint8_t> andData(static_cast<size_t>(andRow * hgt), 0);
  // Rows are stored bottom-up, so a mask that ends early leaves the upper part of the image
  // opaque. At 32 bits the fourth byte of each pixel carries the transparency and the AND rows are
  // not read.
  if (bits != 32) in.ReadSome(andData.data(), static_cast<int64_t>(andData.size()));

  bitmap.AllocImage(w, hgt, format);
  if (!noMask) {
    if (!mask) mask = std::make_unique<TIEMask>();
    mask->AllocMask(w, hgt, 8);
    // Starts fully opaque, and the loop only lowers values. Full is cleared without checking
    // whether any pixel turns out transparent.
    mask->FillMask(255);
    mask->Full = false;
  }
  const TRGB background = cursor ? params.CurBackground : params.IcoBackground;
  const bool whiteBack = background == TRGB{255, 255, 255};
  for (int32_t k = 0; k < hgt; ++k) {
    // File row 0 is the bottom of the picture, so with 32 rows it lands in bitmap row 31.
    const int32_t y = hgt - 1 - k;
    const uint8_t* src = &xorData[static_cast<size_t>(xorRow * k)];
    const uint8_t* andBits = &andData[static_cast<size_t>(andRow * k)];
    uint8_t* out = bitmap.GetRow(y);
    uint8_t* m = noMask ? nullptr : mask->MaskRow(y);
    switch (bits) {
      case 1:
        std::memcpy(out, src, static_cast<size_t>((w + 7) / 8));
        for (int32_t x = 0; x < w; ++x) {
          if (!GetBit(andBits, x)) continue;
          if (m) m[x] = 0;
          // Where the AND bit is set the screen shows background XOR image bit. On white that is
          // the inverted bit, so 0 becomes white; other backgrounds leave the bit as it was.
          if (whiteBack) SetBit(out, x, !GetBit(out, x));
        }
        break;
      case 4:
      case 8:
        for (int32_t x = 0; x < w; ++x) {
          // At 4 bits the left pixel is the high half of the byte: 0x2F holds index 2, then 15.
          const int32_t idx = bits == 8 ? src[x] : (x & 1) ? src[x / 2] & 15 : src[x / 2] >> 4;
          const TRGB c = GetBit(andBits, x) ? background : pal[idx];
          if (m && GetBit(andBits, x)) m[x] = 0;
          std::memcpy(out + 3 * x, &c, 3);
        }
        break;
      case 24:
        std::memcpy(out, src, static_cast<size_t>(w) * 3);
        if (m)
          for (int32_t x = 0; x < w; ++x)
            if (GetBit(andBits, x)) m[x] = 0;
        break;
      default:
        for (int32_t x = 0; x < w; ++x) {
          std::memcpy(out + 3 * x, src + 4 * x, 3);
          // The fourth byte is used directly as the mask value, so partial transparency survives
          // here, unlike with the 1-bit AND mask.
          if (m) m[x] = src[4 * x + 3];
        }
        break;
    }
  }
}

// ---------------------------------------------------------------------------

int32_t DepthFor(int32_t bitCount, const TIOParamsVals& params) {
  // Turns a requested bit count into one the writer supports. The tests for 8 and 32 must come
  // before the one for 5 and up, which would turn them into 24.
  if (bitCount == 8) return 8;
  if (bitCount == 32) return 32;
  if (bitCount >= 5) return 24;
  if (bitCount == 4) return 4;
  if (bitCount == 1) return 1;
  // Zero means that the depth follows the sample layout: 3 samples of 8 bits give 24, 4 give 32,
  // and a layout not listed gives 8.
  if (bitCount == 0) {
    const int32_t spp = params.SamplesPerPixel, bps = params.BitsPerSample;
    if (spp == 3 && bps == 8) return 24;
    if (spp == 4 && bps == 8) return 32;
    if (spp == 1 && bps == 1) return 1;
    if (spp == 1 && bps == 4) return 4;
    return 8;
  }
  return 24;
}

std::unique_ptr<TIEBitmap> NewMemoryBitmap() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  return b;
}

// The image keeps its aspect ratio in an entry of another shape.
bool SameShape(TIEBitmap& bitmap, int32_t w, int32_t h) {
  // Cross-multiplying in 64 bits compares the ratios without rounding: 48 x 32 matches 24 x 16
  // because both products are 768.
  return static_cast<int64_t>(bitmap.Width()) * h == static_cast<int64_t>(bitmap.Height()) * w;
}

// A copy (and its alpha) resized for an entry of w x h. An image of another
// shape is fitted inside, keeping its aspect ratio, and centred on
// transparent pixels in the colour of its top-left pixel (so that a
// two-colour image keeps two colours).
std::unique_ptr<TIEBitmap> FitIcon(TIEBitmap& bitmap, int32_t w, int32_t h) {
  const int32_t bw = bitmap.Width(), bh = bitmap.Height();
  auto resized = [&](TIEBitmap& src, int32_t fw, int32_t fh) {
    auto img = NewMemoryBitmap();
    if (fw == src.Width() && fh == src.Height()) {
      img->CopyFrom(src);
      return img;
    }
    img->AllocImage(fw, fh, src.Format());
    // A bilevel image is resampled without a filter, since blending would need greys it cannot
    // store. Alpha is a separate channel and is always smoothed.
    ResampleInto(src, *img, src.Format() == ie1Bit ? rfNone : rfFastLinear, nullptr);
    if (src.HasAlpha()) ResampleInto(*src.AlphaChannel(), *img->GetAlpha(), rfFastLinear, nullptr);
    return img;
  };
  if (SameShape(bitmap, w, h)) return resized(bitmap, w, h);
  // The smaller ratio makes both sides fit: 100 x 50 in a 32 x 32 entry scales by 0.32 to 32 x 16.
  const double scale = std::min(static_cast<double>(w) / bw, static_cast<double>(h) / bh);
  // Clamping keeps a very thin image from vanishing: 1000 x 1 fitted to a width of 16 would round
  // to a height of 0.
  const auto fw = static_cast<int32_t>(std::clamp<long>(std::lround(bw * scale), 1, w));
  const auto fh = static_cast<int32_t>(std::clamp<long>(std::lround(bh * scale), 1, h));
  std::unique_ptr<TIEBitmap> colour;
  TIEBitmap* src = &bitmap;
  if (bitmap.Format() != ie24Rgb) {
    colour = NewMemoryBitmap();
    // The canvas below is 24-bit, so the pixels must be too. The conversion is done on a copy
    // because the caller's bitmap is used again for the next size.
    colour->CopyFrom(bitmap);
    colour->ChangeFormat(ie24Rgb);
    src = colour.get();
  }
  std::unique_ptr<TIEBitmap> fit = resized(*src, fw, fh);
  if (bitmap.Format() == ie1Bit && fit->Format() != ie24Rgb) fit->ChangeFormat(ie24Rgb);
  auto img = NewMemoryBitmap();
  img->AllocImage(w, h, ie24Rgb);
  TIEBitmap* alpha = img->GetAlpha();
  const TRGB pad = fit->PixelAsRgb(0, 0);
  // An odd remainder leaves the extra pixel on the right or bottom: 11 pixels in 16 start at 2 and
  // leave 3.
  const int32_t x0 = (w - fw) / 2, y0 = (h - fh) / 2;
  TIEBitmap* fitAlpha = fit->HasAlpha() ? fit->AlphaChannel() : nullptr;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* d = img->GetRow(y);
    uint8_t* a = alpha->GetRow(y);
    for (int32_t x = 0; x < w; ++x) std::memcpy(d + 3 * x, &pad, 3);
    std::memset(a, 0, static_cast<size_t>(w));
    if (y < y0 || y >= y0 + fh) continue;
    std::memcpy(d + 3 * x0, fit->GetRow(y - y0), static_cast<size_t>(fw) * 3);
    // A source without alpha is opaque inside the fitted area, and only the padding around it
    // stays transparent.
    if (fitAlpha) std::memcpy(a + x0, fitAlpha->GetRow(y - y0), static_cast<size_t>(fw));
    else std::memset(a + x0, 255, static_cast<size_t>(fw));
  }
  return img;
}

}  // namespace

bool IsIcoStream(TStream& stream) { return IsDirStream(stream, 1); }
bool IsCurStream(TStream& stream) { return IsDirStream(stream, 2); }

void ReadIcoStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, TProgressRec& progress,
                   std::unique_ptr<TIEMask>& mask, bool noMask) {
  ReadDirImage(stream, bitmap, params, paramsOnly, progress, mask, noMask, false);
}

void ReadCurStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, TProgressRec& progress,
                   std::unique_ptr<TIEMask>& mask, bool noMask) {
  ReadDirImage(stream, bitmap, params, paramsOnly, progress, mask, noMask, true);
}

// Writes the header and a blank directory, then each image while filling its entry in memory, and
// finally goes back to write the real directory. Any early return after the blank one leaves it
// zeroed in the stream, so the output is usable only if the end is reached.
void WriteIcoStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const std::vector<int32_t>& bitCounts,
                    const std::vector<TIcoSize>& sizes, TProgressRec& progress) {
  bool localAbort = false;
  // SafeWrite needs a flag to refer to, so a local one stands in when the caller supplies none.
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  const int32_t n = static_cast<int32_t>(std::min<size_t>(sizes.size(), 16));
  auto shortWrite = [&] {
    SetLastErrorText("short write of icon data");
    return;
  };
  if (bitmap.Format() != ie24Rgb && bitmap.Format() != ie1Bit) {
    Fail(progress, "the icon writer needs a 24-bit or bilevel image");
    return;
  }
  if (bitmap.Width() <= 0 || bitmap.Height() <= 0) {
    Fail(progress, "cannot write an empty image as an icon");
    return;
  }
  const int64_t start = stream.Position();
  uint8_t dirHead[kDirHeader] = {0, 0, 1, 0, 0, 0};
  PutLe16(dirHead + 4, static_cast<uint32_t>(n));
  // Offsets and lengths are known only once the images are written, so the directory's space is
  // reserved first. With 3 entries the first image begins at byte 6 + 48 = 54.
  std::vector<uint8_t> dir(static_cast<size_t>(kDirEntry) * n, 0);
  if (!SafeWrite(stream, aborting, dirHead, kDirHeader)) return shortWrite();
  const int64_t dirPos = stream.Position();
  if (!SafeWrite(stream, aborting, dir.data(), static_cast<int32_t>(dir.size()))) return shortWrite();
  params.FreeColorMap();
  if (bitmap.Format() != ie24Rgb) {
    // Makes DepthFor choose 1 for a bilevel bitmap when an entry's bit count is 0.
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
  }

  for (int32_t k = 0; k < n; ++k) {
    progress.Report(static_cast<int32_t>(static_cast<int64_t>(k) * 100 / n));
    if (aborting) return;
    const int32_t w = sizes[k].Width, h = sizes[k].Height;
    if (w < 1 || h < 1 || w > 1024 || h > 1024) {
      Fail(progress, "icon image size " + std::to_string(w) + " x " + std::to_string(h) + " is out of range");
      return;
    }
    // Sizes without a matching bit count are treated as 0 and take their depth from the params.
    const int32_t depth = DepthFor(k < static_cast<int32_t>(bitCounts.size()) ? bitCounts[k] : 0, params);

    std::unique_ptr<TIEBitmap> img = FitIcon(bitmap, w, h);
    // Both sides must reach 256, so 256 x 128 is still written as a bitmap. The requested depth
    // plays no part in the PNG branch.
    if (params.IcoLargeAsPng && w >= 256 && h >= 256) {
      if (img->Format() != ie24Rgb) img->ChangeFormat(ie24Rgb);
      TIEMask mask;
      const bool alpha = img->HasAlpha();
      if (alpha) {
        mask.AllocMask(w, h, 8);
        for (int32_t y = 0; y < h; ++y) std::memcpy(mask.MaskRow(y), img->AlphaChannel()->GetRow(y), static_cast<size_t>(w));
        mask.Full = false;
      }
      // Separate params keep the PNG settings out of the caller's, which later entries still
      // consult for their depth.
      TIOParamsVals png;
      png.BitsPerSample = 8;
      png.SamplesPerPixel = 3;
      TMemoryStream data;
      WritePngStream(data, *img, png, alpha ? &mask : nullptr, progress);
      if (aborting) return;
      const int64_t imageStart = stream.Position();
      if (!SafeWrite(stream, aborting, data.Data().data(), static_cast<int32_t>(data.Data().size()))) return shortWrite();
      uint8_t* d = &dir[static_cast<size_t>(kDirEntry) * k];
      // 256 becomes 0 in the byte, which ReadDirImage turns back into 256.
      d[0] = static_cast<uint8_t>(w & 0xFF);
      d[1] = static_cast<uint8_t>(h & 0xFF);
      PutLe16(d + 4, 1);
      PutLe16(d + 6, 32);
      PutLe32(d + 8, static_cast<uint32_t>(data.Data().size()));
      PutLe32(d + 12, static_cast<uint32_t>(imageStart - start));
      continue;
    }
    TRGB pal2[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    if (depth == 1 && img->Format() != ie1Bit) {
      std::unique_ptr<TIEBitmap> two = ReduceToTwoEntries(*img, pal2);
      if (two) {
        // The reduced image is a new bitmap, so the alpha has to be carried over or the AND mask
        // below would lose the transparency.
        if (img->HasAlpha()) two->GetAlpha()->CopyFrom(*img->AlphaChannel());
        img = std::move(two);
      } else {
        img->ChangeFormat(ie1Bit);
      }
    } else if (depth != 1 && img->Format() != ie24Rgb) {
      img->ChangeFormat(ie24Rgb);
    }
    // The row copies below rely on this exact format and size, so a conversion that did not take
    // effect must stop here.
    if (img->Format() != (depth == 1 ? ie1Bit : ie24Rgb) || img->Width() != w || img->Height() != h) {
      Fail(progress, "cannot prepare the icon image");
      return;
    }
    const bool fitted = !SameShape(bitmap, w, h);
    TIEBitmap* alpha = img->HasAlpha() ? img->AlphaChannel() : nullptr;
    auto alphaAt = [alpha](int32_t x, int32_t y) -> uint8_t { return alpha ? alpha->GetRow(y)[x] : 255; };

    const int64_t imageStart = stream.Position();
    const int32_t rowBytes = RowBytesFor(w, depth), andBytes = RowBytesFor(w, 1);
    uint8_t bi[kInfoHeader] = {};
    PutLe32(bi, kInfoHeader);
    PutLe32(bi + 4, static_cast<uint32_t>(w));
    PutLe32(bi + 8, static_cast<uint32_t>(2 * h));
    PutLe16(bi + 12, 1);
    PutLe16(bi + 14, static_cast<uint32_t>(depth));
    // Stays 0 at 24 and 32 bits, as the format allows for uncompressed data. ReadDirImage does not
    // use this field.
    uint32_t sizeImage = 0;
    if (depth == 1) sizeImage = static_cast<uint32_t>(h * andBytes + (w * h) / 8);
    else if (depth <= 8) sizeImage = static_cast<uint32_t>((w * h) / 8 + h * rowBytes);
    PutLe32(bi + 20, sizeImage);
    PutLe32(bi + 24, static_cast<uint32_t>(PpmFromDpi(params.DpiX())));
    PutLe32(bi + 28, static_cast<uint32_t>(PpmFromDpi(params.DpiY())));
    std::vector<uint8_t> head(bi, bi + kInfoHeader);

    std::unique_ptr<TIEQuantizer> quantizer;
    if (depth == 1) {
      for (const TRGB& c : pal2) head.insert(head.end(), {c.b, c.g, c.r, 0});
    } else if (depth == 4 || depth == 8) {
      const int32_t entries = 1 << depth;
      // The quantizer is given the vector's storage, so the vector gets its full size first. Each
      // palette entry replaces ColorMap, which leaves the last one's colours in the params.
      params.ColorMap.assign(static_cast<size_t>(entries), TRGB{0, 0, 0});
      quantizer = std::make_unique<TIEQuantizer>(*img, params.ColorMap.data(), entries - 1, -1, true);
      // Palette slot 0 is kept black for transparent pixels, so the quantizer gets one colour
      // fewer: 15 at 4 bits, written to slots 1 to 15.
      head.insert(head.end(), {0, 0, 0, 0});
      for (int32_t i = 0; i < entries - 1; ++i) {
        const TRGB& c = params.ColorMap[i];
        head.insert(head.end(), {c.b, c.g, c.r, 0});
      }
    }
    if (!SafeWrite(stream, aborting, head.data(), static_cast<int32_t>(head.size()))) return shortWrite();

    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    std::vector<int32_t> mapped(quantizer ? static_cast<size_t>(w) : 0);
    for (int32_t k2 = h - 1; k2 >= 0; --k2) {
      // Clearing the row keeps the padding bytes zero and gives the 4-bit case, which ORs two
      // pixels into each byte, a clean start.
      std::fill(row.begin(), row.end(), 0);
      const uint8_t* s = img->GetRow(k2);
      switch (depth) {
        case 1: std::memcpy(row.data(), s, static_cast<size_t>((w + 7) / 8)); break;
        case 24: std::memcpy(row.data(), s, static_cast<size_t>(w) * 3); break;
        case 32:
          for (int32_t x = 0; x < w; ++x) {
            std::memcpy(&row[4 * static_cast<size_t>(x)], s + 3 * x, 3);
            row[4 * static_cast<size_t>(x) + 3] = alphaAt(x, k2);
          }
          break;
        default:
          quantizer->MapRow(s, w, mapped.data());
          for (int32_t x = 0; x < w; ++x) {
            // Any alpha below 255 counts as transparent and takes the black slot, which leaves the
            // background unchanged under a set AND bit. Opaque indices move up by one past that
            // slot, so 14 becomes 15.
            const int32_t v = alphaAt(x, k2) < 255 ? 0 : mapped[static_cast<size_t>(x)] + 1;
            if (depth == 8) row[x] = static_cast<uint8_t>(v);
            else row[x / 2] |= static_cast<uint8_t>((x & 1) ? (v & 15) : (v & 15) << 4);
          }
          break;
      }
      if (!SafeWrite(stream, aborting, row.data(), rowBytes)) return shortWrite();
    }
    std::vector<uint8_t> andRow(static_cast<size_t>(andBytes));
    for (int32_t k2 = h - 1; k2 >= 0; --k2) {
      std::fill(andRow.begin(), andRow.end(), 0);
      // At 24 bits the mask is set only where the image was fitted inside
      // the square; other 24-bit images keep an empty mask.
      if (alpha && (depth != 24 || fitted))
        for (int32_t x = 0; x < w; ++x)
          if (alphaAt(x, k2) < 255) SetBit(andRow.data(), x, 1);
      if (!SafeWrite(stream, aborting, andRow.data(), andBytes)) return shortWrite();
    }
    // Covers the header, palette, XOR rows and AND rows, which is the length the directory
    // records.
    const int64_t imageLength = stream.Position() - imageStart;

    uint8_t* d = &dir[static_cast<size_t>(kDirEntry) * k];
    d[0] = static_cast<uint8_t>(w & 0xFF);
    d[1] = static_cast<uint8_t>(h & 0xFF);
    const bool full = depth >= 24;
    // 256 colours do not fit the byte and are listed as 255. Palette entries leave planes and bit
    // count at 0, and the reader recovers the depth from the colour count: 2 gives 1, 16 gives 4,
    // 255 gives 8.
    d[2] = full ? 0 : static_cast<uint8_t>(std::min(1 << depth, 255));
    PutLe16(d + 4, full ? 1 : 0);
    PutLe16(d + 6, full ? static_cast<uint32_t>(depth) : 0);
    PutLe32(d + 8, static_cast<uint32_t>(imageLength));
    PutLe32(d + 12, static_cast<uint32_t>(imageStart - start));
  }
  const int64_t end = stream.Position();
  stream.SetPosition(dirPos);
  if (!SafeWrite(stream, aborting, dir.data(), static_cast<int32_t>(dir.size()))) return shortWrite();
  // Back to the end of the last image, so that whatever the caller writes next does not overwrite
  // the first one.
  stream.SetPosition(end);
}

}  // namespace k4i

namespace k4i {

// Validates every input and adds up the sizes before appending anything, so out is empty whenever
// the result is false.
bool AssembleIcoEntries(const std::vector<std::vector<uint8_t>>& icons, std::vector<uint8_t>& out, std::string& why) {
  out.clear();
  if (icons.empty() || icons.size() > 0xFFFF) {
    why = icons.empty() ? "an icon needs an image" : "too many icon entries";
    return false;
  }
  const uint64_t dirEnd = 6 + uint64_t{16} * icons.size();
  uint64_t total = dirEnd;
  for (size_t i = 0; i < icons.size(); ++i) {
    const std::vector<uint8_t>& f = icons[i];
    const uint32_t size = f.size() >= 22 ? Le32(&f[14]) : 0, offset = f.size() >= 22 ? Le32(&f[18]) : 0;
    // The offset is checked against the file size before the subtraction, which would otherwise
    // wrap around in unsigned arithmetic. The bytes at 14 and 18 are the length and offset of the
    // only entry.
    if (f.size() < 22 || Le16(&f[4]) != 1 || offset < 22 || offset > f.size() || f.size() - offset < size) {
      why = "entry " + std::to_string(i + 1) + " is not a single-entry icon";
      return false;
    }
    total += size;
  }
  // The sum is kept in 64 bits so this test is reliable; once it passes, the 32-bit running offset
  // below cannot overflow.
  if (total > 0xFFFFFFFFu) {
    why = "the icon would exceed 4 GiB";
    return false;
  }
  out.reserve(size_t(total));
  // The reserved and type fields come from the first icon; only the count is new.
  out.insert(out.end(), icons[0].begin(), icons[0].begin() + 4);
  out.push_back(uint8_t(icons.size()));
  out.push_back(uint8_t(icons.size() >> 8));
  uint32_t at = uint32_t(dirEnd);
  for (const std::vector<uint8_t>& f : icons) {
    // The first 12 bytes of each entry are kept and only the offset is replaced. Two images of
    // 1000 and 500 bytes get offsets 38 and 1038, for a total of 1538.
    out.insert(out.end(), f.begin() + 6, f.begin() + 18);  // sizes, colours, planes, bits, byte count
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(at >> (8 * k)));
    at += Le32(&f[14]);
  }
  // Images must follow in the same order as the directory pass, since its offsets assume they lie
  // back to back. Source bytes outside the listed range are not copied.
  for (const std::vector<uint8_t>& f : icons) {
    const size_t offset = Le32(&f[18]);
    out.insert(out.end(), f.begin() + std::ptrdiff_t(offset), f.begin() + std::ptrdiff_t(offset + Le32(&f[14])));
  }
  return true;
}

}  // namespace k4i
