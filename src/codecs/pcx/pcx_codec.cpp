// PCX: a 128-byte little-endian header, then each row as one line per plane
// (bytes-per-line each), optionally run-length encoded; 256-colour images
// end with the byte 12 and a 768-byte palette.
#include "codecs/pcx/pcx_codec.h"
#include "image/byte_order.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "color/palette.h"
#include "color/quantizer.h"
#include "platform/bounded_reader.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

constexpr int32_t kHeaderSize = 128;
constexpr int32_t kTrailingPalette = 768;


// Yields one plane line per call. RLE runs may cross line and plane
// boundaries, so the rest of a run is carried into the next call.
class TPcxLineDecoder {
 public:
  TPcxLineDecoder(TBoundedReader& in, bool rle) : in_(in), rle_(rle) {}

  // Fills out with exactly n decoded bytes, or returns false when the input fails. Uncompressed
  // data is read straight through; otherwise the loop first uses up a pending run, then reads the
  // next code.
  bool Next(uint8_t* out, int32_t n) {
    if (!rle_) return in_.Bytes(out, n, "image data");
    int32_t i = 0;
    while (i < n) {
      if (run_ > 0) {
        // The run is cut at the end of this line and the remainder stays in run_. With 10 left in
        // the run and 4 bytes to fill, 4 are written and 6 wait for the next call.
        const int32_t k = std::min(run_, n - i);
        std::memset(out + i, value_, static_cast<size_t>(k));
        i += k;
        run_ -= k;
        continue;
      }
      const uint8_t b = in_.U8("run-length data");
      // The two top bits mark a run and the low six hold its length: 195 followed by 7 gives three
      // 7s. A count of zero (192) writes nothing, and the loop goes on to the next code.
      if (b >= 192) {
        run_ = b & 63;
        value_ = in_.U8("run-length data");
      } else {
        out[i++] = b;
      }
      // Checked after each code, so a byte from a failed read may land in out but the line is
      // still reported as failed.
      if (in_.Failed()) return false;
    }
    return true;
  }

 private:
  TBoundedReader& in_;
  bool rle_;
  int32_t run_ = 0;
  uint8_t value_ = 0;
};

enum class TPcxLayout { Bilevel, Packed, Planar, Palette256, TrueColor, Unsupported };

// Chooses the row layout from bits per plane and plane count. One plane of 4 bits is Packed and
// four planes of 1 bit are Planar, though both give 16 colours; two planes of 4 bits are
// Unsupported.
TPcxLayout LayoutOf(int32_t bits, int32_t planes) {
  if (planes == 1) {
    if (bits == 1) return TPcxLayout::Bilevel;
    if (bits == 2 || bits == 4) return TPcxLayout::Packed;
    if (bits == 8) return TPcxLayout::Palette256;
  } else if (bits == 1 && planes >= 2 && planes <= 4) {  // zero planes would decode no data at all
    return TPcxLayout::Planar;
  } else if (bits == 8 && (planes == 3 || planes == 4)) {
    return TPcxLayout::TrueColor;  // a fourth plane (alpha) is skipped
  }
  return TPcxLayout::Unsupported;
}

}  // namespace

// Reads the header, then the trailing palette if there is one, fills params, and only then checks
// the layout and sizes, allocates the bitmap and decodes it row by row. With paramsOnly it stops
// once params is filled, so an unsupported layout is still described there without an error.
void ReadPcxStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, int32_t dataLength,
                   TProgressRec& progress, bool paramsOnly) {
  TBoundedReader in(stream, "PCX", dataLength > 0 ? dataLength : -1);
  const int64_t length = in.Size();

  uint8_t h[kHeaderSize];
  const uint8_t* sig = in.Peek(1);
  // When nothing can be peeked this test is passed over, and the header read below is left to
  // report the failure.
  if (sig && sig[0] != 10) return Fail(progress, "not a PCX file (bad manufacturer byte)");
  if (!in.Bytes(h, kHeaderSize, "header")) return Fail(progress, in.Message());
  const int32_t bits = h[3], planes = h[65], encoding = h[2];
  if (bits > 8) return Fail(progress, "unsupported PCX depth (more than 8 bits per plane)");
  if (encoding > 1) return Fail(progress, "unsupported PCX encoding");
  const int32_t xmin = Le16(h + 4), ymin = Le16(h + 6), xmax = Le16(h + 8), ymax = Le16(h + 10);
  if (xmax < xmin || ymax < ymin) return Fail(progress, "invalid PCX image size");
  // The corners are inclusive: xmin 0 and xmax 639 make a width of 640.
  const int32_t width = xmax - xmin + 1, height = ymax - ymin + 1;
  const int32_t bytesPerLine = Le16(h + 66);

  params.SetDpiX(Le16(h + 12));
  params.SetDpiY(Le16(h + 14));
  // One missing resolution replaces both, so a file never mixes its own value on one axis with the
  // default on the other.
  if (params.DpiX() == 0 || params.DpiY() == 0) {
    params.SetDpiX(DefaultDpiX);
    params.SetDpiY(DefaultDpiY);
  }

  TRGB headerPal[16];
  for (int i = 0; i < 16; ++i) headerPal[i] = MakeTriple(h[16 + 3 * i], h[17 + 3 * i], h[18 + 3 * i]);

  const TPcxLayout layout = LayoutOf(bits, planes);
  std::vector<TRGB> pal256;
  if (planes == 1 && bits > 4) {
    // Needs at least 896 bytes, so that the palette, counted back from the end of the data, cannot
    // overlap the header.
    if (length < kHeaderSize + kTrailingPalette)
      return Fail(progress, TruncatedMessage("PCX", "256-colour palette", length, kHeaderSize + kTrailingPalette));
    uint8_t p[kTrailingPalette];
    // The palette is fetched out of order, so the last seek must put the reader back right behind
    // the header, where the pixel data starts.
    if (!in.Seek(length - kTrailingPalette, "palette") || !in.Bytes(p, kTrailingPalette, "palette") ||
        !in.Seek(kHeaderSize, "image data"))
      return Fail(progress, in.Message());
    pal256.resize(256);
    for (int i = 0; i < 256; ++i) pal256[i] = MakeTriple(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
  }

  params.BitsPerSample = bits;
  params.SamplesPerPixel = planes;
  params.Width = width;
  params.Height = height;
  params.PcxVersion = h[1];
  params.ColorMap.clear();
  if (layout == TPcxLayout::Palette256) {
    params.ColorMap = pal256;
  } else if (layout == TPcxLayout::Planar) {
    // Planar files are reported by their combined depth: four planes of 1 bit become one sample of
    // 4 bits with 16 colours.
    params.BitsPerSample = planes;
    params.SamplesPerPixel = 1;
    params.ColorMap.assign(headerPal, headerPal + (1 << planes));
  } else if (bits <= 4 && planes == 1) {  // the header holds 16 entries
    params.ColorMap.assign(headerPal, headerPal + (1 << bits));
  }
  if (paramsOnly) return;

  if (layout == TPcxLayout::Unsupported)
    return Fail(progress, "unsupported PCX layout (" + std::to_string(bits) + " bits, " + std::to_string(planes) +
                              " planes)");
  // Every plane line must hold a whole row of pixels.
  const int64_t needed = (static_cast<int64_t>(width) * bits + 7) / 8;
  // Lines may be longer than the row needs. At 1 bit, a width of 10 needs 2 bytes; any further
  // bytes are decoded to keep the position right and then ignored.
  if (bytesPerLine < needed || bytesPerLine == 0) return Fail(progress, "PCX bytes per line too small for the width");
  const TIEPixelFormat format = layout == TPcxLayout::Bilevel ? ie1Bit : ie24Rgb;
  if (!CheckedImageSize(width, height, format == ie1Bit ? 1 : 24))
    return Fail(progress, "PCX image too large");

  // The data must be there before the image is allocated: every plane line
  // when uncompressed, and at least two bytes per run of 63 when encoded.
  const int64_t lineBytes = int64_t{bytesPerLine} * planes * height;
  // The encoded minimum rounds up to whole runs: 640 x 480 at 8 bits is 307200 bytes, so 4877 runs
  // and 9754 bytes must be there.
  if (!in.Need(encoding == 1 ? (lineBytes + 62) / 63 * 2 : lineBytes, "image data")) return Fail(progress, in.Message());

  bitmap.AllocImage(width, height, format);
  TPcxLineDecoder decoder(in, encoding == 1);
  // Holds all planes of one row, plane k starting at k * bytesPerLine.
  std::vector<uint8_t> line(static_cast<size_t>(bytesPerLine) * planes);
  const double step = 100.0 / height;
  for (int32_t y = 0; y < height; ++y) {
    // An abort leaves the rows from y on undecoded and sets no error here.
    if (progress.Aborted()) return;
    for (int32_t k = 0; k < planes; ++k) {
      if (!decoder.Next(line.data() + static_cast<size_t>(k) * bytesPerLine, bytesPerLine))
        return Fail(progress, in.Message());
    }
    uint8_t* out = bitmap.GetRow(y);
    switch (layout) {
      case TPcxLayout::Bilevel:
        std::memcpy(out, line.data(), static_cast<size_t>(needed));
        break;
      case TPcxLayout::Palette256:
        // Copies the three bytes of a TRGB as they lie, which relies on them having the blue,
        // green, red order that the true-colour case writes by hand.
        for (int32_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, &pal256[line[x]], 3);
        break;
      case TPcxLayout::Packed: {
        const int32_t perByte = 8 / bits, mask = (1 << bits) - 1;
        for (int32_t x = 0; x < width; ++x) {
          // The leftmost pixel sits in the highest bits. At 2 bits, x = 5 is the second pixel of
          // byte 1: 8 - 2 * 2 gives a shift of 4.
          int32_t shift = 8 - bits * (x % perByte + 1);
          std::memcpy(out + 3 * x, &headerPal[(line[x / perByte] >> shift) & mask], 3);
        }
        break;
      }
      case TPcxLayout::Planar:
        for (int32_t x = 0; x < width; ++x) {
          int32_t index = 0;
          for (int32_t k = 0; k < planes; ++k)
            if (GetBit(line.data() + static_cast<size_t>(k) * bytesPerLine, x)) index |= 1 << k;
          // Plane 0 supplies the lowest bit of the index, so a pixel set in planes 0 and 2 takes
          // header colour 5. Four planes at most keep the index below 16.
          std::memcpy(out + 3 * x, &headerPal[index], 3);
        }
        break;
      case TPcxLayout::TrueColor: {
        const uint8_t* r = line.data();
        const uint8_t* g = r + bytesPerLine;
        const uint8_t* b = g + bytesPerLine;
        for (int32_t x = 0; x < width; ++x) {
          // The file stores red, green and blue as separate planes, while a bitmap row holds blue,
          // green, red for each pixel.
          out[3 * x] = b[x];
          out[3 * x + 1] = g[x];
          out[3 * x + 2] = r[x];
        }
        break;
      }
      case TPcxLayout::Unsupported:
        break;
    }
    progress.Report(static_cast<int32_t>(y * step));
  }
}

// ---------------------------------------------------------------------------

namespace {

// Appends the PCX run-length form of src (runs of at most 63).
void EncodeLine(const uint8_t* src, int32_t n, std::vector<uint8_t>& out) {
  // Clearing first means out holds just this line afterwards, so the caller can write its whole
  // content. Runs end with src and never reach into the next plane line.
  out.clear();
  int32_t i = 0;
  while (i < n) {
    uint8_t v = src[i];
    int32_t run = 1;
    while (i + run < n && run < 63 && src[i + run] == v) ++run;
    // A single byte of 192 or more would read back as a run code, so it is written as a run of
    // one: 200 becomes 193, 200. A lone 5 stays 5, and three 5s become 195, 5.
    if (run > 1 || v >= 192) {
      out.push_back(static_cast<uint8_t>(192 + run));
      out.push_back(v);
    } else {
      out.push_back(v);
    }
    i += run;
  }
}

}  // namespace

// Settles the depth and converts the image if needed, builds the palette, then writes the header,
// the rows plane by plane and, for 8-bit files, the trailing palette. The palette must be ready
// before the header, since 4-bit files keep their colours there.
void WritePcxStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  bool localAbort = false;
  // SafeWrite and the loop need a flag to work with even when the caller supplies none.
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  const int32_t width = bitmap.Width(), height = bitmap.Height();
  if (width <= 0 || height <= 0 || width > 65536 || height > 65536) {
    Fail(progress, "PCX cannot hold an image of this size");
    return;
  }

  // src points either at the caller's bitmap or at the copy owned by converted, which must
  // therefore live until the last row is written.
  TIEBitmap* src = &bitmap;
  std::unique_ptr<TIEBitmap> converted;
  TRGB color0 = MakeTriple(0, 0, 0), color1 = MakeTriple(255, 255, 255);
  int32_t depth;
  if (params.BitsPerSample == 1) {
    depth = 1;
    if (bitmap.Format() != ie1Bit) {
      TRGB two[2] = {};
      converted = ReduceToTwoEntries(bitmap, two);
      if (converted) {
        color0 = two[0];
        color1 = two[1];
      } else {
        // Without a two-colour reduction, the plain 1-bit conversion is used and its two values
        // stand for black and white.
        color0 = MakeTriple(0, 0, 0);
        color1 = MakeTriple(255, 255, 255);
        converted = std::make_unique<TIEBitmap>();
        converted->SetLocationField(ieMemory);
        converted->CopyFrom(bitmap);
        converted->ChangeFormat(ie1Bit);
      }
      src = converted.get();
    }
  } else {
    // Three samples of 8 bits give 24 and one sample of 4 gives 4; four samples of 8 give 32,
    // which falls back to 24 below.
    depth = params.BitsPerSample * params.SamplesPerPixel;
    // Depths PCX cannot hold are written as true colour so the file keeps the image.
    if (depth != 4 && depth != 8 && depth != 24) depth = 24;
    if (bitmap.Format() != ie24Rgb) {
      converted = std::make_unique<TIEBitmap>();
      converted->SetLocationField(ieMemory);
      converted->CopyFrom(bitmap);
      converted->ChangeFormat(ie24Rgb);
      src = converted.get();
    }
  }
  // The row code below reads src as either packed bits or three bytes per pixel, so a conversion
  // that ended in another format must stop here.
  if (src->Format() != (depth == 1 ? ie1Bit : ie24Rgb)) {
    Fail(progress, "cannot convert the image for PCX");
    return;
  }

  // Readers take a 1-bit file as black and white whatever its header
  // palette says, so two other colours are written as 8-bit indices into
  // the trailing palette.
  const bool twoMapped = depth == 1 && !(color0 == MakeTriple(0, 0, 0) && color1 == MakeTriple(255, 255, 255));
  // Only the file's depth changes: src stays a 1-bit image, and the row loop turns its bits into
  // the indices 0 and 1.
  if (twoMapped) depth = 8;
  int32_t bits = 8, planes = 1, bytesPerLine = width;
  std::vector<TRGB> palette;
  std::unique_ptr<TIEQuantizer> quantizer;
  switch (depth) {
    case 1: bits = 1; bytesPerLine = (width + 7) / 8; break;
    case 4: bits = 4; bytesPerLine = (width + 1) / 2; break;
    case 24: planes = 3; break;
    default: break;
  }
  if (twoMapped) {
    palette.assign(256, TRGB{0, 0, 0});
    palette[0] = color0;
    palette[1] = color1;
  } else if (depth == 4 || depth == 8) {
    palette.assign(depth == 4 ? 16 : 256, TRGB{0, 0, 0});
    // The quantizer works on the palette's own storage, whose entries are later written to the
    // header or the trailer.
    quantizer = std::make_unique<TIEQuantizer>(*src, palette.data(), static_cast<int32_t>(palette.size()), -1, true);
  }
  // PCX wants an even number of bytes per plane line. A 4-bit row of width 9 takes 5 bytes and is
  // padded to 6.
  bytesPerLine += bytesPerLine & 1;

  uint8_t h[kHeaderSize] = {};
  h[0] = 10;
  h[1] = static_cast<uint8_t>(params.PcxVersion);
  h[2] = params.PcxCompressed ? 1 : 0;
  h[3] = static_cast<uint8_t>(bits);
  // xmin and ymin stay zero from the initialisation, so the inclusive far corner is the size less
  // one.
  PutLe16(h + 8, width - 1);
  PutLe16(h + 10, height - 1);
  // The resolution fields are 16 bits wide; clamping keeps a larger or negative value from
  // wrapping.
  PutLe16(h + 12, std::clamp(params.DpiX(), 0, 65535));
  PutLe16(h + 14, std::clamp(params.DpiY(), 0, 65535));
  auto putHeaderColor = [&h](int i, const TRGB& c) {
    h[16 + 3 * i] = c.r;
    h[17 + 3 * i] = c.g;
    h[18 + 3 * i] = c.b;
  };
  if (depth == 1) {
    putHeaderColor(0, color0);
    putHeaderColor(1, color1);
  } else if (depth == 4) {
    for (int i = 0; i < 16; ++i) putHeaderColor(i, palette[i]);
  }
  h[65] = static_cast<uint8_t>(planes);
  PutLe16(h + 66, bytesPerLine);
  PutLe16(h + 68, depth == 24 ? 0 : 1);
  if (!SafeWrite(stream, aborting, h, kHeaderSize)) {
    SetLastErrorText("short write of the PCX header");
    return;
  }

  std::vector<uint8_t> line(static_cast<size_t>(bytesPerLine) * planes);
  std::vector<int32_t> mapped(quantizer ? static_cast<size_t>(width) : 0);
  std::vector<uint8_t> packed;
  // Twice the line length is the worst case, when each byte is a lone value of 192 or more and
  // takes two.
  packed.reserve(static_cast<size_t>(bytesPerLine) * 2 + 2);
  const double step = 100.0 / height;
  // Writes one plane line, padding included, either encoded through the reused packed buffer or as
  // it is.
  auto emit = [&](const uint8_t* p) {
    if (params.PcxCompressed) {
      EncodeLine(p, bytesPerLine, packed);
      return SafeWrite(stream, aborting, packed.data(), static_cast<int32_t>(packed.size()));
    }
    return SafeWrite(stream, aborting, p, bytesPerLine);
  };
  for (int32_t y = 0; y < height; ++y) {
    if (aborting) return;
    // The 4-bit case ORs its pixels in, so bits left from the previous row would mix with the new
    // ones. It also keeps the padding zero.
    std::fill(line.begin(), line.end(), 0);
    const uint8_t* row = src->GetRow(y);
    switch (depth) {
      case 1:
        std::memcpy(line.data(), row, static_cast<size_t>((width + 7) / 8));
        break;
      case 4:
        quantizer->MapRow(row, width, mapped.data());
        for (int32_t x = 0; x < width; ++x) {
          int32_t v = mapped[static_cast<size_t>(x)] & 15;
          // Even pixels take the high half of the byte: indices 3 and 10 are stored as 0x3A, the
          // order the reader's shift expects.
          line[x / 2] |= static_cast<uint8_t>((x & 1) ? v : v << 4);
        }
        break;
      case 8:
        if (twoMapped) {
          for (int32_t x = 0; x < width; ++x) line[x] = GetBit(row, x) ? 1 : 0;
          break;
        }
        quantizer->MapRow(row, width, mapped.data());
        for (int32_t x = 0; x < width; ++x) line[x] = static_cast<uint8_t>(mapped[static_cast<size_t>(x)]);
        break;
      default:
        for (int32_t x = 0; x < width; ++x) {
          line[x] = row[3 * x + 2];
          // Planes start at multiples of bytesPerLine, not of width: at width 5 they begin at 0, 6
          // and 12.
          line[bytesPerLine + x] = row[3 * x + 1];
          line[2 * bytesPerLine + x] = row[3 * x];
        }
        break;
    }
    for (int32_t k = 0; k < planes; ++k) {
      if (!emit(line.data() + static_cast<size_t>(k) * bytesPerLine)) {
        SetLastErrorText("short write of PCX data");
        return;
      }
    }
    progress.Report(static_cast<int32_t>(y * step));
  }
  // Goes last because the reader finds the palette by counting 768 bytes back from the end. At
  // depth 8 the palette has 256 entries on both paths, two-colour or quantized, so the loop stays
  // inside it.
  if (depth == 8 && !aborting) {
    uint8_t tail[1 + kTrailingPalette];
    tail[0] = 12;
    for (int i = 0; i < 256; ++i) {
      tail[1 + 3 * i] = palette[i].r;
      tail[2 + 3 * i] = palette[i].g;
      tail[3 + 3 * i] = palette[i].b;
    }
    if (!SafeWrite(stream, aborting, tail, sizeof(tail))) SetLastErrorText("short write of the PCX palette");
  }
}

}  // namespace k4i
