/*
 * Turns a page's bitmap into sample rows or compressed bytes and puts finished data on a stream.
 * PreparePageImage chooses a layout and the bitmap that holds its samples, and TPageRows::Row
 * delivers rows from a bitmap in a given layout. The run-length and ASCII85 encoders append to a
 * buffer the caller owns, so successive calls can build one block of data. The fax and JPEG
 * encoders take a whole bitmap and replace the output only when they succeed. Fax and write
 * failures are reported through the progress record along with a false result.
 */
#include "codecs/ps/ps_helpers.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/tiff/ccitt_codec.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "image/gray.h"

namespace k4i {

void FitSize(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t& fitWidth,
             int32_t& fitHeight) {
  // The smaller ratio keeps both sides inside the box, and it may also enlarge. A 400 x 200 image
  // in a 100 x 100 box gets min(0.5, 0.25) = 0.25, so 100 x 50; a 1000 x 1 image gets 0.1, and its
  // height of 0.1 is raised to 1.
  const double scale = std::min(static_cast<double>(boxHeight) / height, static_cast<double>(boxWidth) / width);
  fitWidth = std::max<int32_t>(1, static_cast<int32_t>(std::trunc(width * scale)));
  fitHeight = std::max<int32_t>(1, static_cast<int32_t>(std::trunc(height * scale)));
}

namespace {

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  // Copying the bytes permits a load from any address, which matters because NextRepeat reads at s
  // + i - 1.
  std::memcpy(&v, p, 8);
  return v;
}

// The word loops map the lowest set bit to the first byte in memory, which holds only for
// little-endian loads. Elsewhere the byte loops do all the work with the same result.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Index of the lowest nonzero byte of v (a little-endian load), 8 when none.
int LowestNonzeroByte(uint64_t v) { return v ? std::countr_zero(v) >> 3 : 8; }

// Index of the lowest zero byte of v, 8 when none. The borrow of the
// subtraction can only mark bytes above a true zero, so the lowest mark is
// exact.
int LowestZeroByte(uint64_t v) {
  // For bytes 00 01 from the lowest up, the borrow marks both, but the lowest mark is bit 7, and 7
  // >> 3 gives index 0, the true zero.
  return LowestNonzeroByte((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull);
}

// The first i in [from, end) with s[i] == s[i - 1], else end; from >= 1.
// Eight bytes at a time against the eight before them.
int32_t NextRepeat(const uint8_t* s, int32_t from, int32_t end) {
  int32_t i = from;
  // The XOR has a zero byte exactly where a byte equals its predecessor. Only whole groups of
  // eight inside the range are loaded; the byte loop below finishes the remaining seven or fewer.
  if constexpr (kLittleEndian)
    for (; i + 8 <= end; i += 8)
      if (const int z = LowestZeroByte(Load64(s + i) ^ Load64(s + i - 1)); z < 8) return i + z;
  for (; i < end; ++i)
    if (s[i] == s[i - 1]) return i;
  return end;
}

// The first i in [from, end) with s[i] != b, else end.
int32_t RunEnd(const uint8_t* s, int32_t from, int32_t end, uint8_t b) {
  int32_t i = from;
  // Multiplying by 0x01 repeated copies b into all eight bytes, so the XOR is nonzero first at the
  // byte that ends the run.
  if constexpr (kLittleEndian)
    for (const uint64_t all = 0x0101010101010101ull * b; i + 8 <= end; i += 8)
      if (const int z = LowestNonzeroByte(Load64(s + i) ^ all); z < 8) return i + z;
  for (; i < end; ++i)
    if (s[i] != b) return i;
  return end;
}

}  // namespace

int32_t RunLengthEncode(const uint8_t* source, int32_t count, std::vector<uint8_t>& dest) {
  const size_t start = dest.size();
  // A literal ends at a repeated byte, which then starts the next literal,
  // so literals of two bytes (three written) are the worst case.
  dest.resize(start + static_cast<size_t>(count) / 2 * 3 + 4);
  // Taken after the resize, which may move the buffer.
  uint8_t* out = dest.data() + start;
  int32_t j = 0;
  // Each pass writes one block and advances j by at least one. The bytes a b b b c give the
  // literal 1 a b, the run 255 b, the literal 0 c, and then 128.
  while (j < count) {
    const uint8_t b = source[j];
    // No block covers more than 128 bytes, so literals start with 0 to 127 and runs with 129 to
    // 255, leaving 128 free as the end mark.
    const int32_t limit = std::min(count, j + 128);
    if (j + 1 < count && source[j + 1] == b) {
      // Two equal bytes are already known, so the search starts at the third and k is at least 2.
      const int32_t k = RunEnd(source, j + 2, limit, b) - j;
      *out++ = static_cast<uint8_t>(257 - k);
      *out++ = b;
      j += k;
      continue;
    }
    // The literal takes every byte up to the first that equals the one
    // before it, which starts the next block.
    const int32_t len = j + 1 < limit ? NextRepeat(source, j + 1, limit) - j : 1;
    *out++ = static_cast<uint8_t>(len - 1);
    std::memcpy(out, source + j, static_cast<size_t>(len));
    out += len;
    j += len;
  }
  *out++ = 128;
  // Cuts the worst-case allocation back to what was written.
  dest.resize(static_cast<size_t>(out - dest.data()));
  return static_cast<int32_t>(dest.size() - start);
}

int32_t Ascii85Encode(const uint8_t* source, int32_t count, std::string& dest, int32_t& groupChars) {
  const size_t start = dest.size();
  // Five characters a group, a line break per fifteen groups, the end mark.
  const size_t groups = (static_cast<size_t>(count) + 3) / 4;
  dest.resize(start + groups * 5 + (groups / 15 + 1) * 2 + 4);
  char* out = dest.data() + start;
  int32_t line = 0, chars = 0;
  // Works out all five base-85 digits from the last to the first, but writes only the leading n,
  // as a short final group needs.
  auto digits = [&out](uint32_t v, int32_t n) {
    char d[5];
    for (int32_t k = 4; k >= 0; --k) {
      d[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    std::memcpy(out, d, static_cast<size_t>(n));
    out += n;
  };
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint32_t v = static_cast<uint32_t>(source[i]) << 24 | static_cast<uint32_t>(source[i + 1]) << 16 |
                       static_cast<uint32_t>(source[i + 2]) << 8 | source[i + 3];
    if (v == 0) {
      *out++ = 'z';
      ++chars;
      ++line;
    } else {
      // Two halves of the number in parallel: v = high x 85^2 + low.
      const uint32_t high = v / 7225, low = v % 7225;
      out[0] = static_cast<char>('!' + high / 7225);
      out[1] = static_cast<char>('!' + high / 85 % 85);
      out[2] = static_cast<char>('!' + high % 85);
      out[3] = static_cast<char>('!' + low / 85);
      out[4] = static_cast<char>('!' + low % 85);
      out += 5;
      chars += 5;
      line += 5;
    }
    // The line length is tested only between groups, so a group is never split. Fifteen full
    // groups make 75 characters and cause a break; zero groups count as one character each.
    if (line > 74) {
      *out++ = '\r';
      *out++ = '\n';
      line = 0;
    }
  }
  // One to three leftover bytes are padded with zeros and written as n + 1 characters. A single
  // byte 255 becomes 0xFF000000, whose first two digits are both 81, giving "rr". A zero remainder
  // is written as "!" characters, not "z".
  if (const int32_t n = count - i; n > 0) {
    uint32_t v = 0;
    for (int32_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? source[i + k] : 0);
    digits(v, n + 1);
    chars += n + 1;
    line += n + 1;
    if (line > 74) {
      *out++ = '\r';
      *out++ = '\n';
    }
  }
  // Added to the caller's total, not assigned, so it must be initialised beforehand. Line breaks
  // and the end mark are not counted.
  groupChars += chars;
  std::memcpy(out, "~>\r\n", 4);
  out += 4;
  dest.resize(static_cast<size_t>(out - dest.data()));
  return static_cast<int32_t>(dest.size() - start);
}

void PreparePageImage(TIEBitmap& bitmap, const TIOParamsVals& params, bool faxBilevel, bool jpeg, TPageImage& out) {
  // Clears what an earlier page left in out. Unless a branch below stores a new bitmap in owned,
  // out.bitmap refers to the caller's bitmap, which must then outlive out.
  out.bitmap = &bitmap;
  out.owned.reset();
  out.palette.clear();
  const TIEPixelFormat f = bitmap.Format();
  if (params.SamplesPerPixel == 1 && params.BitsPerSample == 1) {
    out.layout = TPageLayout::Bilevel;
    out.bits = 1;
    if (f == ie1Bit) return;
    TRGB two[2] = {};
    // Fax and JPEG data have no use for a two-entry palette here, so they go straight to the black
    // and white conversion.
    std::unique_ptr<TIEBitmap> bits = faxBilevel || jpeg ? nullptr : ReduceToTwoEntries(bitmap, two);
    if (bits && !IsBlackAndWhite(two)) {
      out.layout = TPageLayout::Indexed;
      out.palette.assign(two, two + 2);
    } else if (!bits) {
      bits = BlackAndWhiteOf(bitmap);
    }
    // Ownership moves first, so that the pointer taken next comes from out.owned and not from the
    // emptied local.
    out.owned = std::move(bits);
    out.bitmap = out.owned.get();
    return;
  }
  if (params.SamplesPerPixel != 1) {
    out.layout = TPageLayout::Rgb;
    out.bits = 8;
    return;
  }
  out.bits = 8;
  // Tests the format before asking IsGray, and keeps the original bitmap; Row converts its samples
  // to gray.
  if (f == ie1Bit || f == ie8Gray || f == ie16Gray || f == ie32f || bitmap.IsGray()) {
    out.layout = TPageLayout::Gray;
    return;
  }
  if (jpeg) {
    out.layout = TPageLayout::Rgb;
    return;
  }
  // The palette and indices every other writer would give at this depth.
  const int32_t n = params.BitsPerSample >= 8 ? 256 : 1 << std::max(params.BitsPerSample, 1);
  // An existing palette that fits is used as it is, with no new quantizing. At 4 bits n is 16, so
  // a 17-entry palette goes on to the quantizer. At least one entry is stored, even for a count of
  // zero.
  if (f == ie8Palette && bitmap.PaletteCount() <= n) {
    out.layout = TPageLayout::Indexed;
    for (int32_t i = 0; i < std::max(bitmap.PaletteCount(), 1); ++i) out.palette.push_back(bitmap.PaletteEntry(i));
    return;
  }
  TIEBitmap* rgb = &bitmap;
  std::unique_ptr<TIEBitmap> copy;
  // The conversion is done on a copy, leaving the caller's bitmap in its own format.
  if (f != ie24Rgb) {
    copy = std::make_unique<TIEBitmap>();
    copy->SetLocationField(ieMemory);
    copy->CopyFrom(bitmap);
    copy->ChangeFormat(ie24Rgb);
    rgb = copy.get();
  }
  std::vector<TRGB> palette(static_cast<size_t>(n), TRGB{0, 0, 0});
  TIEQuantizer quantizer(*rgb, palette.data(), n, -1, true);
  if (quantizer.IsGray()) {
    out.layout = TPageLayout::Gray;
    return;
  }
  const int32_t w = rgb->Width(), h = rgb->Height();
  auto indices = std::make_unique<TIEBitmap>();
  indices->SetLocationField(ieMemory);
  indices->AllocImage(w, h, ie8Palette);
  std::vector<int32_t> mapped(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    quantizer.MapRow(rgb->GetRow(y), w, mapped.data());
    uint8_t* d = indices->GetRow(y);
    // Keeps each index inside the n palette entries, and so within a byte, since n is at most 256.
    for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(std::clamp(mapped[static_cast<size_t>(x)], 0, n - 1));
  }
  // The entries must be copied before the palette is moved into out below.
  for (int32_t i = 0; i < n; ++i) indices->SetPaletteEntry(i, palette[static_cast<size_t>(i)]);
  out.layout = TPageLayout::Indexed;
  out.palette = std::move(palette);
  out.owned = std::move(indices);
  out.bitmap = out.owned.get();
}

namespace {

TRGB PixelColor(TIEBitmap& bitmap, TIEPixelFormat format, const uint8_t* row, int32_t x) {
  switch (format) {
    case ie1Bit: {
      const uint8_t v = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
      return TRGB{v, v, v};
    }
    case ie8Palette: return bitmap.PaletteEntry(row[x]);
    case ie8Gray: return TRGB{row[x], row[x], row[x]};
    case ie16Gray: {
      // One byte of each two-byte sample is kept: the second, which is the high one in
      // little-endian order.
      const uint8_t v = row[2 * x + 1];
      return TRGB{v, v, v};
    }
    case ie32f: {
      float f;
      std::memcpy(&f, row + 4 * x, 4);
      // The range 0 to 1 maps to 0 to 255 with rounding, so 0.5 gives 128. NaN and infinities
      // become 0, since converting them to an integer is undefined.
      const uint8_t v = static_cast<uint8_t>(std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) * 255.0f + 0.5f : 0.0f);
      return TRGB{v, v, v};
    }
    default: {
      const uint8_t* p = row + 3 * x;
      return TRGB{p[0], p[1], p[2]};
    }
  }
}

}  // namespace

void TPageRows::Row(int32_t y, std::vector<uint8_t>& out) const {
  const int32_t w = width;
  const uint8_t* row = bitmap.GetRow(y);
  switch (layout) {
    case TPageLayout::Bilevel:
      out.assign(row, row + (w + 7) / 8);
      return;
    case TPageLayout::Indexed:
      if (format == ie1Bit) out.assign(row, row + (w + 7) / 8);
      else out.assign(row, row + w);
      return;
    case TPageLayout::Gray:
      out.resize(w);
      if (format == ie8Gray) {
        std::memcpy(out.data(), row, w);
      } else {
        // Any other format passes through a colour first; a 1-bit pixel, for instance, becomes 0
        // or 255 before GrayOf.
        for (int32_t x = 0; x < w; ++x) out[x] = static_cast<uint8_t>(GrayOf(PixelColor(bitmap, format, row, x)));
      }
      return;
    case TPageLayout::Rgb:
      out.resize(3 * static_cast<size_t>(w));
      if (format == ie24Rgb) {
        // The bitmap stores blue first, while the output order is red, green, blue, so the outer
        // bytes are swapped.
        for (int32_t x = 0; x < w; ++x) {
          out[3 * x] = row[3 * x + 2];
          out[3 * x + 1] = row[3 * x + 1];
          out[3 * x + 2] = row[3 * x];
        }
      } else {
        for (int32_t x = 0; x < w; ++x) {
          const TRGB c = PixelColor(bitmap, format, row, x);
          out[3 * x] = c.r;
          out[3 * x + 1] = c.g;
          out[3 * x + 2] = c.b;
        }
      }
      return;
  }
}

bool EncodePageFax(TIEBitmap& bitmap, bool group4, std::vector<uint8_t>& out, TProgressRec& progress) {
  // The rows go to the encoder as they are (1 = white, where the encoder
  // takes 1 = black); the documents declare BlackIs1, which swaps them back.
  TMemoryStream data;
  TCcittEncoderState state;
  bool aborting = false;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  for (int32_t y = 0; y < h && !aborting; ++y) {
    const uint8_t* row = bitmap.GetRow(y);
    if (group4) CcittEncodeG4Row(row, w, data, aborting, state);
    else CcittEncodeG3Row2D(row, w, data, aborting, state);
  }
  // A call with a null row follows the last image row and closes the data. It needs the same state
  // the rows used.
  if (group4) CcittEncodeG4Row(nullptr, w, data, aborting, state);
  else CcittEncodeG3Row2D(nullptr, w, data, aborting, state);
  if (aborting) {
    Fail(progress, "cannot encode the fax image data");
    return false;
  }
  out = std::move(data.Data());
  return true;
}

bool EncodePageJpeg(TIEBitmap& bitmap, TPageLayout layout, TIOParamsVals& params, TProgressRec& progress,
                    std::vector<uint8_t>& out) {
  // The page's JPEG carries no markers of the source file (an Adobe marker
  // would tell the filter a colour transform the data does not have), and
  // is gray or YCbCr whatever colour space the source had.
  TIEMarkerList markers = std::move(params.JpegMarkers);
  // Leaves params with a definitely empty marker list while the JPEG is written. Since params is
  // altered for that time, it must not be in use elsewhere.
  params.JpegMarkers = TIEMarkerList();
  const uint8_t space = params.JpegColorSpace;
  params.JpegColorSpace = layout == TPageLayout::Gray ? 1 : 2;
  TMemoryStream data;
  try {
    WriteJpegStream(data, bitmap, params, progress);
  } catch (...) {
    // Both fields are put back on this path and on the normal one, so the caller sees its params
    // unchanged even after an exception.
    params.JpegColorSpace = space;
    params.JpegMarkers = std::move(markers);
    throw;
  }
  params.JpegColorSpace = space;
  params.JpegMarkers = std::move(markers);
  if (progress.Aborted()) return false;
  out = std::move(data.Data());
  return true;
}

bool PutBytes(TStream& stream, TProgressRec& progress, const void* data, size_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    // The stream's count is a 32-bit signed number, so large data goes out in pieces of at most
    // 2^30 bytes; 3 x 2^30 bytes take three writes.
    const int32_t n = static_cast<int32_t>(std::min<size_t>(count, 1 << 30));
    // Cleared so that a short write which sets no error is reported as "short write" and not with
    // a stale reason.
    errno = 0;
    if (stream.Write(p, n) != n) {
      Fail(progress, std::string("cannot write the document: ") + (errno ? std::strerror(errno) : "short write"));
      return false;
    }
    p += n;
    count -= n;
  }
  return true;
}

bool PutText(TStream& stream, TProgressRec& progress, const std::string& text) {
  return PutBytes(stream, progress, text.data(), text.size());
}

}  // namespace k4i
