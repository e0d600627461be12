// BMP writer: 1, 4, 8 or 24 bits, rows bottom-up, RLE4/RLE8 on request.
// bfSize, bfOffBits, biSizeImage and the bit count are patched once the rows
// are out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/bmp/bmp_codec.h"
#include "image/resolution.h"
#include "image/byte_order.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

// Clamped: a resolution near the field's limit (from a file) rounds past it.
int32_t DpiToPpm(int32_t dpi) {
  const double ppm = PixelsPerMetreFromDpi(dpi);
  // The clamp runs on the double because casting an out-of-range double to int32_t is undefined.
  return static_cast<int32_t>(std::clamp(ppm, -2147483648.0, 2147483647.0));
}

// Emits literals L .. i-1 in chunks of at most 255 (RLE8 or RLE4 form).
int32_t FlushLiterals(bool nibbles, const uint8_t* row, int32_t& L, int32_t i, uint8_t* out) {
  // L comes in by reference and ends equal to i, so the caller has no pending literals left; the
  // return value is the number of bytes added at out. With L == i nothing is written.
  int32_t o = 0;
  while (i > L) {
    int32_t m = std::min(i - L, 255);
    const uint8_t* p = row + L;
    // An absolute run needs at least 3 pixels: after a zero byte, the counts 0, 1 and 2 mean end
    // of line, end of bitmap and delta. One or two literals are therefore written as encoded runs.
    if (m == 1) {
      out[o++] = 1;
      out[o++] = nibbles ? static_cast<uint8_t>(p[0] << 4) : p[0];
    } else if (m == 2) {
      if (nibbles) {
        // An RLE4 run alternates its two nibbles, so one run of 2 holds two different pixels; RLE8
        // needs two runs of 1.
        out[o++] = 2;
        out[o++] = static_cast<uint8_t>((p[0] << 4) | (p[1] & 0x0F));
      } else {
        out[o++] = 1;
        out[o++] = p[0];
        out[o++] = 1;
        out[o++] = p[1];
      }
    } else {
      out[o++] = 0;
      out[o++] = static_cast<uint8_t>(m);
      int32_t bytes;
      if (nibbles) {
        for (int32_t k = 0; k + 1 < m; k += 2) out[o++] = static_cast<uint8_t>((p[k] << 4) | (p[k + 1] & 0x0F));
        if (m & 1) out[o++] = static_cast<uint8_t>(p[m - 1] << 4);
        bytes = m / 2 + (m & 1);
      } else {
        std::memcpy(out + o, p, static_cast<size_t>(m));
        o += m;
        bytes = m;
      }
      // Five RLE4 literals, for example, take 3 data bytes and one zero, which the reader skips.
      if (bytes & 1) out[o++] = 0;  // pad to a 16-bit boundary
    }
    L += m;
  }
  return o;
}

// Pixels L .. i-1 are literals not yet written and i is the scan position. Two equal neighbours
// are enough to end the literals and start a run. In RLE8 the row 7 7 7 5 gives 3 7, then 1 5,
// then the end-of-line pair 0 0.
int32_t EncodeRleRow(bool nibbles, const uint8_t* row, int32_t n, uint8_t* out) {
  int32_t o = 0, L = 0, i = 0;
  while (i < n) {
    if (i - L > 255) o += FlushLiterals(nibbles, row, L, i, out + o);
    if (i + 1 < n && row[i] == row[i + 1]) {
      o += FlushLiterals(nibbles, row, L, i, out + o);
      // The pair at i is already known to match; the scan stops at 255 pixels, the most a count
      // byte holds, and a longer run goes on as a new one.
      int32_t e = i + 2;
      while (e < n && row[e] == row[i] && e - i < 255) ++e;
      out[o++] = static_cast<uint8_t>(e - i);
      out[o++] = nibbles ? static_cast<uint8_t>((row[i] << 4) | (row[i] & 0x0F)) : row[i];
      L = i = e;
    } else {
      ++i;
    }
  }
  o += FlushLiterals(nibbles, row, L, i, out + o);
  out[o++] = 0;
  out[o++] = 0;
  return o;
}

// A private ie24Rgb copy of a bitmap in any other format.
std::unique_ptr<TIEBitmap> Copy24(TIEBitmap& bitmap) {
  auto copy = std::make_unique<TIEBitmap>();
  copy->SetLocationField(ieMemory);
  copy->FileThreshold = 0x7FFFFFFF;
  copy->CopyFrom(bitmap);
  // The conversion is done on the copy, so the caller's bitmap keeps its format and pixels.
  copy->ChangeFormat(ie24Rgb);
  return copy;
}

}  // namespace

int32_t EncodeRle8Row(const uint8_t* row, int32_t n, uint8_t* out) { return EncodeRleRow(false, row, n, out); }
int32_t EncodeRle4Row(const uint8_t* row, int32_t n, uint8_t* out) { return EncodeRleRow(true, row, n, out); }

// Writes from the stream's current position and must be able to seek back there, since the headers
// go out twice: first to reserve their space, then with the final sizes. At 1, 4 and 8 bits
// params.ColorMap is replaced by the palette written.
void WriteBmpStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  bool dummy = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : dummy;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || bitmap.Format() == ieNoFormat) {
    aborting = true;
    SetLastErrorText("no image to write as BMP");
    return;
  }
  // A BitsPerSample of 1 or 4 decides alone, whatever SamplesPerPixel says. The 5 bits and 3
  // samples that the reader reports for a 16-bit file give 24 here.
  const int32_t d = (params.BitsPerSample == 1 || params.BitsPerSample == 4) ? params.BitsPerSample
                    : params.SamplesPerPixel == 1                             ? 8
                                                                              : 24;
  const bool core = params.BmpVersion == 2;
  if (core && (w > 0xFFFF || h > 0xFFFF)) {
    aborting = true;
    SetLastErrorText("image too large for an OS/2 1.x BMP header (at most 65535 x 65535)");
    return;
  }
  // The 12-byte core header has no compression field, so run-length data in it could not be
  // announced.
  const bool rle = !core && params.BmpCompression == 1 && (d == 4 || d == 8);
  const int32_t headerSize = core ? 12 : params.BmpVersion == 3 ? 64 : 40;
  const int64_t S = stream.Position();
  bool shortWrite = false;
  // A failed write is only noted here; the error text is set after the rows and again after the
  // header rewrite.
  auto put = [&](const void* data, int32_t count) {
    if (!SafeWrite(stream, aborting, data, count)) shortWrite = true;
  };

  uint8_t fh[14] = {'B', 'M'};
  uint8_t ih[64] = {};
  PutLe32(ih, static_cast<uint32_t>(headerSize));
  if (core) {
    PutLe16(ih + 4, static_cast<uint32_t>(w));
    PutLe16(ih + 6, static_cast<uint32_t>(h));
    PutLe16(ih + 8, 1);
  } else {
    PutLe32(ih + 4, static_cast<uint32_t>(w));
    // A positive height declares bottom-up rows, which is why the row loops below run from h - 1
    // down to 0.
    PutLe32(ih + 8, static_cast<uint32_t>(h));
    PutLe16(ih + 12, 1);
    PutLe32(ih + 16, rle ? (d == 4 ? 2 : 1) : 0);
    PutLe32(ih + 24, static_cast<uint32_t>(DpiToPpm(params.DpiX())));
    PutLe32(ih + 28, static_cast<uint32_t>(DpiToPpm(params.DpiY())));
    // The full table size is declared even if fewer entries are used; 0 at 24 bits tells the
    // reader that no palette follows.
    PutLe32(ih + 32, d <= 8 ? 1u << d : 0);
    PutLe32(ih + 36, 1u << d);  // 16777216 at 24 bits, as this writer always did
  }
  put(fh, 14);
  put(ih, headerSize);

  auto writePalette = [&](const TRGB* pal, int32_t n) {
    std::vector<uint8_t> out(static_cast<size_t>(n) * 4);
    // Core entries have no reserved byte: 256 colours take 768 bytes there and 1024 elsewhere.
    int32_t step = core ? 3 : 4;
    for (int32_t i = 0; i < n; ++i) {
      out[i * step] = pal[i].b;
      out[i * step + 1] = pal[i].g;
      out[i * step + 2] = pal[i].r;
      if (!core) out[i * step + 3] = 0;
    }
    put(out.data(), n * step);
  };
  progress.per = 100.0 / h;
  int64_t P = 0;

  if (d == 4 || d == 8) {
    const int32_t n = 1 << d;
    std::vector<TRGB> pal(static_cast<size_t>(n), TRGB{0, 0, 0});
    // Where the indices come from: an ie8Palette bitmap whose indices fit
    // the depth is written as it is; a bilevel one becomes black and white;
    // anything else goes through the quantizer.
    TIEBitmap* src = &bitmap;
    std::unique_ptr<TIEBitmap> copy;
    TIEPixelFormat f = bitmap.Format();
    bool direct = false, bilevel = f == ie1Bit;
    if (f == ie8Palette) {
      direct = true;
      if (d == 4)
        for (int32_t y = 0; y < h && direct; ++y) {
          const uint8_t* r = bitmap.GetRow(y);
          for (int32_t x = 0; x < w; ++x)
            if (r[x] >= 16) {
              // A single index of 16 or more does not fit a nibble, so the whole image then goes
              // through Copy24 and the quantizer.
              direct = false;
              break;
            }
        }
    }
    if (bilevel) {
      pal[1] = TRGB{255, 255, 255};
    } else if (direct) {
      for (int32_t i = 0; i < n; ++i) pal[static_cast<size_t>(i)] = bitmap.PaletteEntry(i);
    } else if (f != ie24Rgb) {
      copy = Copy24(bitmap);
      src = copy.get();
    }
    std::unique_ptr<TIEQuantizer> q;
    // This must come before the palette is stored and written: on this path pal is still all black
    // until the quantizer has been given it.
    if (!bilevel && !direct) q = std::make_unique<TIEQuantizer>(*src, pal.data(), n, -1, true);
    params.ColorMap.assign(pal.begin(), pal.end());
    writePalette(pal.data(), n);
    P = stream.Position();

    const int32_t rowBytes = RowBytesFor(w, d);
    std::vector<uint8_t> idx(static_cast<size_t>(w));
    // Run-length output can be longer than the packed row: three different RLE8 pixels take 6
    // bytes plus the end-of-line pair.
    std::vector<uint8_t> out(std::max<size_t>(static_cast<size_t>(rowBytes), rle ? 2 * static_cast<size_t>(w) + 16 : 0));
    std::vector<int32_t> mapped(q ? static_cast<size_t>(w) : 0);
    for (int32_t y = h - 1; y >= 0; --y) {
      progress.Report(static_cast<int32_t>((h - 1 - y) * progress.per));
      if (progress.Aborted()) break;
      const uint8_t* row = src->GetRow(y);
      if (bilevel) {
        for (int32_t x = 0; x < w; ++x) idx[x] = GetBit(row, x) ? 1 : 0;
      } else if (direct) {
        std::memcpy(idx.data(), row, static_cast<size_t>(w));
      } else {
        q->MapRow(row, w, mapped.data());
        // The clamp keeps each index inside the palette, so packing to a nibble loses no bits.
        for (int32_t x = 0; x < w; ++x) idx[x] = static_cast<uint8_t>(std::clamp(mapped[x], 0, n - 1));
      }
      if (rle) {
        int32_t len = d == 4 ? EncodeRle4Row(idx.data(), w, out.data()) : EncodeRle8Row(idx.data(), w, out.data());
        put(out.data(), len);
      } else {
        // The 4-bit packing below ORs into the buffer, so the previous row must be cleared; this
        // also zeroes the padding.
        std::fill(out.begin(), out.end(), 0);
        if (d == 8) {
          std::memcpy(out.data(), idx.data(), static_cast<size_t>(w));
        } else {
          // The even pixel takes the high nibble: indices 1, 2, 3 become 0x12 0x30.
          for (int32_t x = 0; x < w; ++x)
            out[x >> 1] |= static_cast<uint8_t>((x & 1) ? idx[x] & 0x0F : idx[x] << 4);
        }
        put(out.data(), rowBytes);
      }
    }
    if (rle && !progress.Aborted()) {
      const uint8_t eob[2] = {0, 1};
      put(eob, 2);
    }
  } else if (d == 1) {
    TIEBitmap* src = &bitmap;
    std::unique_ptr<TIEBitmap> reduced;
    TRGB pal[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    if (bitmap.Format() != ie1Bit) {
      // The helper is handed pal, so it runs before the table is written. If it returns null, a
      // private copy is converted to ie1Bit instead.
      reduced = ReduceToTwoEntries(bitmap, pal);
      if (!reduced) {
        reduced = std::make_unique<TIEBitmap>();
        reduced->SetLocationField(ieMemory);
        reduced->FileThreshold = 0x7FFFFFFF;
        reduced->CopyFrom(bitmap);
        reduced->ChangeFormat(ie1Bit);
      }
      src = reduced.get();
    }
    params.ColorMap.assign(pal, pal + 2);
    writePalette(pal, 2);
    P = stream.Position();
    const int32_t rowBytes = RowBytesFor(w, 1);
    std::vector<uint8_t> out(static_cast<size_t>(rowBytes));
    for (int32_t y = h - 1; y >= 0; --y) {
      progress.Report(static_cast<int32_t>((h - 1 - y) * progress.per));
      if (progress.Aborted()) break;
      // Copies no more than either row holds.
      std::memcpy(out.data(), src->GetRow(y), static_cast<size_t>(std::min(rowBytes, src->RowBytes())));
      put(out.data(), rowBytes);
    }
  } else {
    TIEBitmap* src = &bitmap;
    std::unique_ptr<TIEBitmap> copy;
    if (bitmap.Format() != ie24Rgb) {
      copy = Copy24(bitmap);
      src = copy.get();
    }
    P = stream.Position();
    const int32_t rowBytes = RowBytesFor(w, 24);
    std::vector<uint8_t> out(static_cast<size_t>(rowBytes), 0);
    for (int32_t y = h - 1; y >= 0; --y) {
      progress.Report(static_cast<int32_t>((h - 1 - y) * progress.per));
      if (progress.Aborted()) break;
      // Only the pixel bytes are overwritten, so the padding stays zero from the buffer's
      // creation. No channel swap is needed, as ie24Rgb rows are already blue, green, red.
      std::memcpy(out.data(), src->GetRow(y), static_cast<size_t>(w) * 3);
      put(out.data(), rowBytes);
    }
  }
  if (shortWrite) SetLastErrorText("short write while writing BMP data");
  // An aborted write leaves the first headers in place, with size, offset and bit count still
  // zero.
  if (aborting) return;

  const int64_t E = stream.Position();
  if (E - S > 0xFFFFFFFFLL) {
    aborting = true;
    SetLastErrorText("BMP file would exceed 4 GiB");
    return;
  }
  // Sizes and offsets count from S, not from the start of the stream. A 2 x 2 image at 24 bits
  // with the 40-byte header has P - S = 54 and two 8-byte rows, so E - S = 70 and the image size
  // is 16.
  PutLe32(fh + 2, static_cast<uint32_t>(E - S));
  PutLe32(fh + 10, static_cast<uint32_t>(P - S));
  if (core) {
    PutLe16(ih + 10, static_cast<uint32_t>(d));
  } else {
    PutLe16(ih + 14, static_cast<uint32_t>(d));
    PutLe32(ih + 20, static_cast<uint32_t>(E - P));
  }
  stream.SetPosition(S);
  put(fh, 14);
  put(ih, headerSize);
  // Leaves the stream just after the bitmap, not after the rewritten headers.
  stream.SetPosition(E);
  if (shortWrite) SetLastErrorText("short write while writing BMP header");
}

}  // namespace k4i
