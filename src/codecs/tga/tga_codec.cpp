// Targa: an 18-byte little-endian header, the image ID, an optional colour
// map, the pixel rows (bottom-up unless descriptor bit 5 is set), and in
// TGA 2.0 files a 495-byte extension area located by a 26-byte footer.
#include "codecs/tga/tga_codec.h"
#include "image/byte_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "color/palette.h"
#include "color/quantizer.h"
#include "platform/bounded_reader.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

// Two entry points turn Targa data into a bitmap plus a parameter set and back again. Reading
// first resets the Targa parameters and takes the extension data from the end of the stream, then
// returns to the start for header, ID, map and rows; each row is unpacked into a buffer, mirrored
// if asked, and copied to the bitmap and, with alpha, the mask. Writing settles the depth from the
// parameters and mask, converts the source if needed, and emits the parts in file order. The
// footer comes last because the extension offset is known only after the pixels.
constexpr int32_t kHeaderSize = 18;
constexpr int32_t kFooterSize = 26;
constexpr int32_t kExtensionSize = 495;
const char kSignature[18] = "TRUEVISION-XFILE.";  // with its terminating zero



bool ValidImageType(int t) { return t == 1 || t == 2 || t == 3 || t == 9 || t == 10 || t == 11; }
bool ValidDepth(int d) { return d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32; }

// Civil dates to and from days since 1899-12-30.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 10 and 11 of the previous year, so a leap day falls at
  // the end of the counting year. 1970-01-01 becomes year 1969 with doy 306 and doe 135080; four
  // eras of 146097 days bring that to 719468, and the result is 25569.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 25569;  // 25569: 1899-12-30 to 1970-01-01
}
void CivilFromDays(int64_t z, int32_t& y, int32_t& m, int32_t& d) {
  z -= 25569;
  z += 719468;
  // Division truncates toward zero, so negative day numbers are shifted by 146096 first to land in
  // the era below; doe then stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int32_t>(yoe + era * 400 + (m <= 2));
}
bool ValidCivil(int32_t y, int32_t m, int32_t d) {
  int32_t yy, mm, dd;
  // A date that does not exist comes back changed from the round trip: 31 April returns as 1 May
  // and is refused.
  CivilFromDays(DaysFromCivil(y, m, d), yy, mm, dd);
  return yy == y && mm == m && dd == d;
}

// The TGA 2.0 extension area, when the footer names one; a file without it
// (or with a damaged one) keeps the defaults.
void ReadExtension(TStream& stream, TIOParamsVals& params) {
  TBoundedReader in(stream, "Targa");
  const int64_t size = in.Size();
  if (size < kHeaderSize + kFooterSize) return;
  uint8_t footer[kFooterSize];
  // The signature fills footer bytes 8 to 25, the last 18 bytes of the stream, and its terminating
  // zero is compared too.
  if (!in.Seek(size - kFooterSize, "footer") || !in.Bytes(footer, kFooterSize, "footer") ||
      std::memcmp(footer + 8, kSignature, sizeof(kSignature)) != 0)
    return;
  const uint32_t offset = Le32(footer);
  // The sum is made in 64 bits because a 32-bit offset near its maximum would wrap and pass. The
  // area has to end at or before the footer.
  if (offset == 0 || static_cast<int64_t>(offset) + kExtensionSize > size - kFooterSize) return;
  uint8_t e[kExtensionSize];
  if (!in.Seek(offset, "extension area") || !in.Bytes(e, kExtensionSize, "extension area")) return;
  auto text = [&e](int at, int len) {
    const char* p = reinterpret_cast<const char*>(e + at);
    // strnlen stops at the field's width, so text that fills its 41 bytes with no zero does not
    // run on into the next field.
    return std::string(p, strnlen(p, static_cast<size_t>(len)));
  };
  params.TgaAuthor = text(2, 41);
  params.TgaJobName = text(379, 41);
  const int32_t month = Le16(e + 367), day = Le16(e + 369), year = Le16(e + 371);
  const int32_t hour = Le16(e + 373), minute = Le16(e + 375), second = Le16(e + 377);
  // Zero month, day or year leaves the caller's default date in place. The range tests come first
  // and ValidCivil then catches days that the month lacks. The time becomes a fraction of a day,
  // so 12:00:00 adds 0.5.
  if (month && day && year && year < 2500 && month < 13 && day < 32 && hour < 24 && minute < 60 && second < 60 &&
      ValidCivil(year, month, day))
    params.TgaDate = static_cast<double>(DaysFromCivil(year, month, day)) + (hour * 3600 + minute * 60 + second) / 86400.0;
  params.TgaKeyColor = MakeTriple(e[471], e[472], e[473]);
  // A zero in either half of a ratio means no value: the default stays and the division by zero is
  // avoided.
  if (Le16(e + 474) && Le16(e + 476)) params.TgaAspectRatio = static_cast<double>(Le16(e + 474)) / Le16(e + 476);
  if (Le16(e + 478) && Le16(e + 480)) params.TgaGamma = static_cast<double>(Le16(e + 478)) / Le16(e + 480);
}

}  // namespace

namespace {

// Targa has no magic: the header's map type, image type and depth stand in
// for one. Empty when they are valid, otherwise the reason. The sniffer and
// the reader share it so that they cannot disagree.
std::string CheckHeader(TBoundedReader& in, uint8_t (&h)[kHeaderSize]) {
  // On success h holds the complete header, which the reader goes on to decode without reading it
  // again.
  if (!in.Bytes(h, kHeaderSize, "header")) return in.Message();
  if (!ValidImageType(h[2])) return "not a Targa file (image type " + std::to_string(h[2]) + ")";
  if (!ValidDepth(h[16])) return "not a Targa file (pixel depth " + std::to_string(h[16]) + ")";
  if (h[1] > 1) return "not a Targa file (colour map type " + std::to_string(h[1]) + ")";
  return {};
}

}  // namespace

bool IsTgaStream(TStream& stream) {
  const int64_t pos = stream.Position();
  bool ok;
  {
    // The inner scope ends the reader's life before the position is restored, so the restore has
    // the last word on where the stream stands.
    TBoundedReader in(stream, "Targa");
    uint8_t h[kHeaderSize];
    ok = CheckHeader(in, h).empty();
  }
  stream.SetPosition(pos);
  return ok;
}

void ReadTgaStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, std::unique_ptr<TIEMask>& mask, bool noMask) {
  const int64_t start = stream.Position();
  // ReadExtension assigns just the fields it finds usable, so the defaults have to be set before
  // it; otherwise values from an earlier image would remain in params.
  params.TgaAuthor.clear();
  params.TgaJobName.clear();
  params.TgaDate = CurrentDateAtMidnight();
  params.TgaKeyColor = TRGB{0, 0, 0};
  params.TgaAspectRatio = 1.0;
  params.TgaGamma = 2.2;
  ReadExtension(stream, params);

  // ReadExtension has moved the stream towards its end, so the header is read only after going
  // back to where the image starts.
  stream.SetPosition(start);
  TBoundedReader in(stream, "Targa");
  uint8_t h[kHeaderSize];
  if (const std::string why = CheckHeader(in, h); !why.empty()) return Fail(progress, why);
  const int32_t idLength = h[0], mapType = h[1], imageType = h[2];
  const int32_t mapFirst = Le16(h + 3), mapLength = Le16(h + 5), mapEntryBits = h[7];
  const int32_t width = Le16(h + 12), height = Le16(h + 14), depth = h[16], descriptor = h[17];
  params.TgaXOrigin = Le16(h + 8);
  params.TgaYOrigin = Le16(h + 10);

  std::string id(static_cast<size_t>(idLength), '\0');
  if (!in.Bytes(id.data(), idLength, "image ID")) return Fail(progress, in.Message());
  params.TgaImageId = id;

  // Work palette: an 8 x 8 x 4 colour cube until the file says otherwise.
  TRGB pal[256];
  // The index is split into bits 3-3-2 and each step gets a value near its middle: index 0 gives
  // 28, 28, 60 and index 255 gives 252 in all three components.
  for (int i = 0; i < 256; ++i)
    pal[i] = MakeTriple(static_cast<uint8_t>(32 * (i >> 5) + 28), static_cast<uint8_t>(32 * ((i >> 2) & 7) + 28),
                        static_cast<uint8_t>(64 * (i & 3) + 60));
  const bool gray = imageType == 3 || imageType == 11;
  // The map is read whenever the header has one, even for true-colour images, because the pixel
  // data starts behind it.
  if (mapType == 1) {
    int32_t entryBytes;
    switch (mapEntryBits) {
      case 15: case 16: entryBytes = 2; break;
      case 24: entryBytes = 3; break;
      case 32: entryBytes = 4; break;
      default: return Fail(progress, "unsupported Targa colour map entry size " + std::to_string(mapEntryBits));
    }
    // Entries that will be dropped are still read, to keep the stream in step. With mapFirst 16
    // and mapLength 4, entries 16 to 19 are replaced and the others keep the cube's colours.
    for (int32_t i = 0; i < mapLength; ++i) {
      uint8_t e[4];
      if (!in.Bytes(e, entryBytes, "colour map")) return Fail(progress, in.Message());
      const int32_t index = mapFirst + i;
      if (index > 255) continue;  // 8-bit pixels cannot reach entries past 255
      if (entryBytes == 2) {
        const int32_t v = Le16(e);
        // Five-bit components are scaled by 8, so the largest, 31, becomes 248 rather than 255.
        pal[index] = MakeTriple(static_cast<uint8_t>(((v >> 10) & 31) * 8), static_cast<uint8_t>(((v >> 5) & 31) * 8),
                                static_cast<uint8_t>((v & 31) * 8));
      } else {
        // Entries lie in the file blue first, the byte order of a 24-bit row, which is why pixels
        // can later be copied straight out of pal. The fourth byte of a 32-bit entry is ignored.
        pal[index] = TRGB{e[0], e[1], e[2]};
      }
    }
    params.ColorMap.assign(pal, pal + std::min(mapLength, 256));
    params.TgaGrayLevel = false;
  } else {
    params.ColorMap.clear();
    // Without a map, 8-bit pixels are taken as gray levels whatever the image type says. Depth 4
    // has no case here and so uses the first 16 colours of the cube.
    if (depth == 8) {
      for (int i = 0; i < 256; ++i) pal[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      params.TgaGrayLevel = true;
    } else if (depth == 1) {
      pal[0] = TRGB{0, 0, 0};
      pal[1] = TRGB{255, 255, 255};
    }
  }

  // The run-length types are the raw ones plus 8, so 9, 10 and 11 correspond to 1, 2 and 3.
  const bool rle = imageType >= 9;
  params.TgaCompressed = rle;
  params.Width = width;
  params.Height = height;
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  const bool grayAlpha = gray && depth == 16;  // 8-bit gray plus 8-bit alpha
  switch (depth) {
    case 1: params.BitsPerSample = 1; params.SamplesPerPixel = 1; break;
    case 4: params.BitsPerSample = 4; params.SamplesPerPixel = 1; break;
    case 8: params.BitsPerSample = 8; params.SamplesPerPixel = 1; break;
    case 16:
      params.BitsPerSample = grayAlpha ? 8 : 5;
      params.SamplesPerPixel = grayAlpha ? 1 : 3;
      break;
    case 24: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
    default: params.BitsPerSample = 8; params.SamplesPerPixel = 4; break;
  }
  // A parameters-only call ends before the size and data checks, so it succeeds even for a header
  // with zero width or height, and leaves bitmap and mask untouched.
  if (paramsOnly) return;

  if (width == 0 || height == 0) return Fail(progress, "Targa image has no pixels");
  if ((depth == 1 || depth == 4) && rle) return Fail(progress, "run-length encoded Targa rows below 8 bits are not supported");
  const TIEPixelFormat format = depth == 1 ? ie1Bit : ie24Rgb;
  const int64_t pixelBytes64 = (depth + 7) / 8;
  // The data must be there before anything is allocated: whole rows when
  // uncompressed; for run-length data one packet (a count byte and a pixel)
  // per 128 pixels at least.
  const int64_t rowBytes64 = depth < 8 ? (static_cast<int64_t>(width) * depth + 7) / 8 : width * pixelBytes64;
  // Both sides can reach 65535, whose product does not fit in 32 bits. As an example of the
  // minimum below, 1000 x 1000 run-length pixels of 24 bits need 7813 packets of 4 bytes, 31252
  // bytes.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (!in.Need(rle ? (pixels + 127) / 128 * (1 + pixelBytes64) : rowBytes64 * height, "image data"))
    return Fail(progress, in.Message());
  if (!CheckedImageSize(width, height, format == ie1Bit ? 1 : 24)) return Fail(progress, "Targa image too large");

  bitmap.AllocImage(width, height, format);
  // The low four descriptor bits count the alpha bits of a pixel. Both tests amount to bit 3 being
  // set, that is, 8 or more; without it the extra byte is read but not used as alpha.
  const bool withAlpha = !noMask && ((depth == 32 && (descriptor & 8)) || (grayAlpha && (descriptor & 15) >= 8));
  if (withAlpha) {
    if (!mask) mask = std::make_unique<TIEMask>();
    mask->AllocMask(width, height, 8);
    mask->FillMask(255);
    // The writer ignores a mask marked Full, so the flag must be off for the alpha read here to
    // count.
    mask->Full = false;
  }

  const bool topFirst = descriptor & 0x20;
  const bool mirrored = descriptor & 0x10;
  const size_t pixelBytes = static_cast<size_t>(depth + 7) / 8;
  std::vector<uint8_t> rowBuf(static_cast<size_t>(width) * 3);
  std::vector<uint8_t> alphaBuf(static_cast<size_t>(width), 255);
  std::vector<uint8_t> packedBuf;
  // Packed rows are padded to a whole byte: 9 pixels take 2 bytes at depth 1 and 5 bytes at depth
  // 4.
  if (depth < 8) packedBuf.resize(static_cast<size_t>(depth == 1 ? (width + 7) / 8 : (width + 1) / 2));
  std::vector<uint8_t> rawRow(rle ? 0 : static_cast<size_t>(width) * pixelBytes);
  const uint8_t* raw = nullptr;  // the next pixel of rawRow

  // Run-length state, carried across rows: packets may cross scan lines.
  int32_t left = 0;
  bool isRun = false;
  uint8_t value[4] = {};
  // Delivers the next pixel in file order. For raw data the caller must first load rawRow and
  // point raw at its start; for run-length data the packet state above decides whether value is
  // repeated or new bytes are read.
  auto nextPixel = [&](uint8_t* px) {
    if (!rle) {
      std::memcpy(px, raw, pixelBytes);
      raw += pixelBytes;
      return true;
    }
    if (left == 0) {
      const uint8_t hdr = in.U8("run-length packet");
      // The low seven bits hold the count less one and the top bit marks a run: 0x82 repeats one
      // pixel three times, 0x02 is followed by three separate pixels.
      left = (hdr & 0x7F) + 1;
      isRun = hdr & 0x80;
      if (isRun && !in.Bytes(value, static_cast<int64_t>(pixelBytes), "run-length packet")) return false;
    }
    --left;
    if (isRun) std::memcpy(px, value, pixelBytes);
    else if (!in.Bytes(px, static_cast<int64_t>(pixelBytes), "run-length packet")) return false;
    // The count byte is read without a check of its own, so a failure there is picked up here.
    return in.Ok();
  };

  const double step = 100.0 / height;
  // Colour rows stored top first come in order: a writer may take them as
  // they come (files stored bottom first give the last row first).
  if (topFirst && !withAlpha && format == ie24Rgb) bitmap.BeginRows();
  for (int32_t r = 0; r < height; ++r) {
    // Bottom-first files put their first stored row at y = height - 1.
    const int32_t y = topFirst ? r : height - 1 - r;
    uint8_t* out = bitmap.GetRow(y);
    if (depth == 1) {
      if (!in.Bytes(packedBuf.data(), static_cast<int64_t>(packedBuf.size()), "image data"))
        return Fail(progress, in.Message());
      // File and ie1Bit rows share one layout, leftmost pixel in the top bit and 1 for white, so
      // the bytes go over unchanged.
      std::memcpy(out, packedBuf.data(), packedBuf.size());
      if (mirrored) {
        for (int32_t x = 0; x < width / 2; ++x) {
          // Both bits are fetched before either is set, as the first SetBit overwrites one of
          // them. Stopping at width / 2 leaves the middle pixel of an odd row in place.
          const int a = GetBit(out, x) != 0, b = GetBit(out, width - 1 - x) != 0;
          SetBit(out, x, b);
          SetBit(out, width - 1 - x, a);
        }
      }
    } else {
      if (depth == 4) {
        if (!in.Bytes(packedBuf.data(), static_cast<int64_t>(packedBuf.size()), "image data"))
          return Fail(progress, in.Message());
        for (int32_t x = 0; x < width; ++x) {
          // The left pixel of each pair is in the high four bits.
          const int32_t index = (x & 1) ? packedBuf[x / 2] & 15 : packedBuf[x / 2] >> 4;
          std::memcpy(&rowBuf[3 * static_cast<size_t>(x)], &pal[index], 3);
        }
      } else {
        if (!rle && !in.Bytes(rawRow.data(), static_cast<int64_t>(rawRow.size()), "image data"))
          return Fail(progress, in.Message());
        // The buffer is refilled for each raw row, so the pointer has to go back to its start
        // before nextPixel is called.
        raw = rawRow.data();
        for (int32_t x = 0; x < width; ++x) {
          uint8_t px[4];
          if (!nextPixel(px)) return Fail(progress, in.Message());
          uint8_t* o = &rowBuf[3 * static_cast<size_t>(x)];
          switch (depth) {
            case 8: std::memcpy(o, &pal[px[0]], 3); break;
            case 16:
              if (grayAlpha) {
                o[0] = o[1] = o[2] = px[0];
                alphaBuf[x] = px[1];
              } else {
                // Blue sits in the low five bits and red in bits 10 to 14; the top bit is dropped.
                // 0x7C00 gives blue 0, green 0, red 248.
                const int32_t v = Le16(px);
                o[0] = static_cast<uint8_t>((v & 31) * 8);
                o[1] = static_cast<uint8_t>(((v >> 5) & 31) * 8);
                o[2] = static_cast<uint8_t>(((v >> 10) & 31) * 8);
              }
              break;
            case 24: std::memcpy(o, px, 3); break;
            default:
              std::memcpy(o, px, 3);
              // Alpha is collected even when no mask is wanted; withAlpha decides further down
              // whether it is copied.
              alphaBuf[x] = px[3];
              break;
          }
        }
      }
      if (mirrored) {
        for (int32_t x = 0; x < width / 2; ++x) {
          std::swap_ranges(&rowBuf[3 * static_cast<size_t>(x)], &rowBuf[3 * static_cast<size_t>(x) + 3],
                           &rowBuf[3 * static_cast<size_t>(width - 1 - x)]);
          // Alpha is swapped along with its colour, or the mask would be the mirror image of the
          // picture.
          std::swap(alphaBuf[x], alphaBuf[width - 1 - x]);
        }
      }
      std::memcpy(out, rowBuf.data(), rowBuf.size());
      if (withAlpha) std::memcpy(mask->MaskRow(y), alphaBuf.data(), alphaBuf.size());
    }
    // Only with top-first storage are rows 0 to r complete at this point, so bottom-first files
    // announce nothing here.
    if (topFirst) bitmap.RowsStored(r + 1);
    progress.Report(static_cast<int32_t>((r + 1) * step));
  }
}

// ---------------------------------------------------------------------------

namespace {

// One row's run-length packets: runs of 2 to 128 equal pixels, literal
// packets of up to 127 differing pixels (a row's last pixel joins the
// literal packet before it).
void EncodeRow(const uint8_t* row, int32_t n, int32_t bpp, std::vector<uint8_t>& out) {
  out.clear();
  auto same = [&](int32_t a, int32_t b) { return std::memcmp(row + a * bpp, row + b * bpp, bpp) == 0; };
  int32_t p = 0;
  while (p < n) {
    // Example for the pixels A A A B C: the run is written as 0x82 A, then the two remaining
    // pixels as 0x01 B C.
    int32_t count = 1;
    while (p + count < n && count < 128 && same(p, p + count)) ++count;
    if (count >= 2) {
      out.push_back(static_cast<uint8_t>((count - 1) | 0x80));
      out.insert(out.end(), row + p * bpp, row + (p + 1) * bpp);
      p += count;
      continue;
    }
    // The literal stops just before a pixel equal to its successor, leaving that pair to start the
    // next run. It holds at least one pixel: either p differs from p + 1 and q moves on, or p is
    // the row's last pixel and joins below.
    int32_t q = p;
    while (q + 1 < n && q - p < 127 && !same(q, q + 1)) ++q;
    // A literal that stopped at 127 pixels can grow to 128 here, which still fits the seven-bit
    // count as 127.
    if (q == n - 1) q = n;  // stopped at the row's last pixel: it joins
    const int32_t num = q - p;
    out.push_back(static_cast<uint8_t>(num - 1));
    out.insert(out.end(), row + p * bpp, row + q * bpp);
    p = q;
  }
}

}  // namespace

// Besides writing, this updates params: TgaCompressed is cleared where the chosen depth is written
// raw, and ColorMap receives the palette of a mapped image.
void WriteTgaStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
                    TProgressRec& progress) {
  bool localAbort = false;
  // Without a flag from the caller a local one stands in, so SafeWrite gets a valid reference
  // either way.
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  const int32_t width = bitmap.Width(), height = bitmap.Height();
  if (bitmap.Format() != ie24Rgb && bitmap.Format() != ie1Bit) {
    Fail(progress, "the Targa writer needs a 24-bit or bilevel image");
    return;
  }
  // Width and height are stored in 16-bit header fields.
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
    Fail(progress, "Targa cannot hold an image of this size");
    return;
  }
  // Kept because the footer states the extension area's position as a distance from the first
  // header byte.
  const int64_t start = stream.Position();

  auto copyAs = [&bitmap](TIEPixelFormat f) {
    auto c = std::make_unique<TIEBitmap>();
    c->SetLocationField(ieMemory);
    c->CopyFrom(bitmap);
    c->ChangeFormat(f);
    return c;
  };
  // src is the image the rows come from and owns nothing; converted keeps a converted image alive
  // until the end of the call.
  TIEBitmap* src = &bitmap;
  std::unique_ptr<TIEBitmap> converted;
  int32_t depth;
  // Sample settings other than these three end up as true colour. The mask counts only there, and
  // only if it is not Full and matches the image's size.
  if (params.SamplesPerPixel == 1 && params.BitsPerSample == 1) depth = 1;
  else if (params.SamplesPerPixel == 1 && params.BitsPerSample == 4) depth = 4;
  else if (params.SamplesPerPixel == 1 && params.BitsPerSample == 8) depth = 8;
  else depth = mask && !mask->Full && mask->Width() == width && mask->Height() == height ? 32 : 24;
  // Two colours that are not black and white go into a two-entry colour
  // map with a byte per index (1-bit colour-mapped files are rarely read).
  TRGB two[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  bool twoMapped = false;
  if (depth == 1) {
    if (bitmap.Format() != ie1Bit) {
      converted = ReduceToTwoEntries(bitmap, two);
      if (!converted) converted = copyAs(ie1Bit);
      src = converted.get();
      twoMapped = !IsBlackAndWhite(two) && src->Format() == ie1Bit;
    }
  } else if (bitmap.Format() != ie24Rgb) {
    // A bilevel bitmap is widened first, so the quantizer and rows see colours.
    converted = copyAs(ie24Rgb);
    src = converted.get();
  }
  if (src->Format() != (depth == 1 ? ie1Bit : ie24Rgb)) {
    Fail(progress, "cannot convert the image for Targa");
    return;
  }
  // This has to follow the format check above, which still expects a 1-bit source; from here on
  // the output has one byte per pixel.
  if (twoMapped) depth = 8;
  if ((depth == 1 && !twoMapped) || depth == 4 || depth == 32) params.TgaCompressed = false;
  const bool grayOut = depth == 8 && params.TgaGrayLevel && !twoMapped;
  const bool mapped = depth == 4 || (depth == 8 && !grayOut);
  std::vector<TRGB> palette;
  std::unique_ptr<TIEQuantizer> quantizer;
  if (twoMapped) {
    palette.assign(two, two + 2);
    params.ColorMap = palette;
  } else if (mapped) {
    // The quantizer is handed the palette's storage, so the vector gets its final size first, 16
    // or 256 entries, and is copied to params.ColorMap only afterwards.
    palette.assign(static_cast<size_t>(1) << depth, TRGB{0, 0, 0});
    // A bilevel image keeps pure black and white (a gray ramp would turn
    // white into 240 at 4 bits).
    if (bitmap.Format() == ie1Bit) palette[1] = TRGB{255, 255, 255};
    else quantizer = std::make_unique<TIEQuantizer>(*src, palette.data(), static_cast<int32_t>(palette.size()), -1, true);
    params.ColorMap = palette;
  }
  const bool rle = params.TgaCompressed && (depth == 8 || depth == 24);

  uint8_t h[kHeaderSize] = {};
  // The length byte also counts the terminating zero, so 254 characters make 255, the most it can
  // hold.
  const std::string id = params.TgaImageId.substr(0, 254);
  h[0] = static_cast<uint8_t>(id.size() + 1);
  h[1] = mapped ? 1 : 0;
  // Raw true colour gives 2, 8-bit gray 3 and a mapped image 1; compression adds 8, so a
  // compressed mapped image is type 9.
  h[2] = static_cast<uint8_t>((depth == 1 || grayOut ? 3 : mapped ? 1 : 2) + (rle ? 8 : 0));
  PutLe16(h + 5, static_cast<uint32_t>(palette.size()));
  h[7] = mapped ? 24 : 0;
  PutLe16(h + 8, static_cast<uint32_t>(params.TgaXOrigin));
  PutLe16(h + 10, static_cast<uint32_t>(params.TgaYOrigin));
  PutLe16(h + 12, static_cast<uint32_t>(width));
  PutLe16(h + 14, static_cast<uint32_t>(height));
  h[16] = static_cast<uint8_t>(depth);
  // 0x20 marks the rows as stored top first, the order of the loop below; 0x08 adds the count of 8
  // alpha bits that the reader looks for.
  h[17] = depth == 32 ? 0x28 : 0x20;
  std::vector<uint8_t> head(h, h + kHeaderSize);
  head.insert(head.end(), id.begin(), id.end());
  head.push_back(0);
  for (const TRGB& c : palette) head.insert(head.end(), {c.b, c.g, c.r});
  if (!SafeWrite(stream, aborting, head.data(), static_cast<int32_t>(head.size()))) {
    SetLastErrorText("short write of the Targa header");
    return;
  }

  const int32_t pixelBytes = depth / 8;
  const int32_t rowBytes = depth == 1 ? (width + 7) / 8 : depth == 4 ? (width + 1) / 2 : width * pixelBytes;
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  std::vector<int32_t> indices(quantizer ? static_cast<size_t>(width) : 0);
  std::vector<uint8_t> packets;
  if (rle) packets.reserve(static_cast<size_t>(width) * 9);
  const double step = 100.0 / height;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = src->GetRow(y);
    switch (depth) {
      case 1: std::memcpy(row.data(), s, row.size()); break;
      case 4:
        // The buffer is reused for each row and pixels are merged in with |=, so what the previous
        // row left has to be cleared.
        std::fill(row.begin(), row.end(), 0);
        if (quantizer) quantizer->MapRow(s, width, indices.data());
        for (int32_t x = 0; x < width; ++x) {
          // Without a quantizer the source is a widened bilevel image, where one colour byte is
          // enough to tell white (index 1) from black (index 0).
          const int32_t v = quantizer ? indices[static_cast<size_t>(x)] & 15 : (s[3 * x + 2] ? 1 : 0);
          row[x / 2] |= static_cast<uint8_t>((x & 1) ? v : v << 4);
        }
        break;
      case 8:
        if (twoMapped) {
          for (int32_t x = 0; x < width; ++x) row[x] = GetBit(s, x) ? 1 : 0;
        } else if (grayOut) {
          for (int32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(Gray8(s[3 * x + 2], s[3 * x + 1], s[3 * x]));
        } else if (quantizer) {
          quantizer->MapRow(s, width, indices.data());
          for (int32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(indices[static_cast<size_t>(x)]);
        } else {
          for (int32_t x = 0; x < width; ++x) row[x] = s[3 * x + 2] ? 1 : 0;
        }
        break;
      case 24: std::memcpy(row.data(), s, row.size()); break;
      default:
        for (int32_t x = 0; x < width; ++x) {
          std::memcpy(&row[4 * static_cast<size_t>(x)], s + 3 * x, 3);
          // Depth 32 is chosen only when a mask of the image's size exists, so mask is not null
          // here.
          row[4 * static_cast<size_t>(x) + 3] = static_cast<uint8_t>(mask->GetMaskPixel(x, y));
        }
        break;
    }
    bool ok;
    if (rle) {
      // Rows are encoded one at a time, so no packet written here crosses a row, though the reader
      // accepts packets that do.
      EncodeRow(row.data(), width, pixelBytes, packets);
      ok = SafeWrite(stream, aborting, packets.data(), static_cast<int32_t>(packets.size()));
    } else {
      ok = SafeWrite(stream, aborting, row.data(), rowBytes);
    }
    if (!ok) {
      SetLastErrorText("short write of Targa data");
      return;
    }
    progress.Report(static_cast<int32_t>((y + 1) * step));
  }

  const int64_t extStart = stream.Position();
  // Fields that are not filled in stay zero, which the reader takes as not set for the date.
  uint8_t e[kExtensionSize] = {};
  PutLe16(e, kExtensionSize);
  // At most 40 characters are copied, so the 41st byte stays zero and ends the text.
  std::memcpy(e + 2, params.TgaAuthor.data(), std::min<size_t>(params.TgaAuthor.size(), 40));
  std::memcpy(e + 379, params.TgaJobName.data(), std::min<size_t>(params.TgaJobName.size(), 40));
  // The limits keep the year within its 16-bit field, as 1e7 days is roughly 27,400 years; a date
  // outside them leaves the fields zero.
  if (params.TgaDate >= 0 && params.TgaDate < 1e7) {
    const double days = std::floor(params.TgaDate);
    int32_t yy, mm, dd;
    CivilFromDays(static_cast<int64_t>(days), yy, mm, dd);
    // Rounding could give 86400 for a time just before midnight, which would be stored as hour 24;
    // the cap makes it 23:59:59.
    const int32_t secs = std::min(86399, static_cast<int32_t>(std::lround((params.TgaDate - days) * 86400.0)));
    PutLe16(e + 367, static_cast<uint32_t>(mm));
    PutLe16(e + 369, static_cast<uint32_t>(dd));
    PutLe16(e + 371, static_cast<uint32_t>(yy));
    PutLe16(e + 373, static_cast<uint32_t>(secs / 3600));
    PutLe16(e + 375, static_cast<uint32_t>(secs / 60 % 60));
    PutLe16(e + 377, static_cast<uint32_t>(secs % 60));
  }
  e[471] = params.TgaKeyColor.r;
  e[472] = params.TgaKeyColor.g;
  e[473] = params.TgaKeyColor.b;
  // Ratios are stored over a fixed denominator of 10000: a gamma of 2.2 is written as 22000 /
  // 10000. Values above 6.5535 are capped by the 16-bit numerator and negative ones become 0.
  auto ratio = [](double v) { return static_cast<uint32_t>(std::clamp(std::trunc(v * 10000.0), 0.0, 65535.0)); };
  PutLe16(e + 474, ratio(params.TgaAspectRatio));
  PutLe16(e + 476, 10000);
  PutLe16(e + 478, ratio(params.TgaGamma));
  PutLe16(e + 480, 10000);
  uint8_t footer[kFooterSize] = {};
  PutLe32(footer, static_cast<uint32_t>(extStart - start));
  std::memcpy(footer + 8, kSignature, sizeof(kSignature));
  // The footer has to be the last thing written, since the reader looks for it in the final 26
  // bytes of the stream.
  if (!SafeWrite(stream, aborting, e, kExtensionSize) || !SafeWrite(stream, aborting, footer, kFooterSize))
    SetLastErrorText("short write of the Targa footer");
}

}  // namespace k4i
