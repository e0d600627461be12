// BMP reader.
//
// Layout: a 14-byte file header ("BM", bfSize, two reserved words, bfOffBits),
// then an info header whose first 32-bit field is its size: 12 bytes for the
// OS/2 1.x core header (16-bit sizes, 3-byte palette entries), 40 for the
// Windows 3.x header, 64 for OS/2 2.x, 52/56/108/124 for the later Windows
// headers (these carry the bit-field masks inside the header) and 16 for the
// OS/2 short header. Palette entries are blue, green, red(, reserved). Rows are
// stored bottom-up unless biHeight is negative, each padded to 4 bytes.
//
// Everything the file says is checked against what the stream holds before
// it is used: no palette index, run, delta or size can take the decoder
// outside its buffers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/bmp/bmp_codec.h"
#include "image/resolution.h"
#include "image/byte_order.h"
#include "platform/bounded_reader.h"
#include "platform/last_error.h"
#include "platform/limits.h"

namespace k4i {

namespace {



// pixels per metre to dots per inch, rounded half to even.
int32_t PpmToDpi(int32_t ppm) { return static_cast<int32_t>(DpiFromPixelsPerMetre(ppm)); }

// One colour channel split out by a bit-field mask and brought to 8 bits by
// placing its top bits at the top of the byte (5-bit 31 becomes 248).
struct TChannel {
  uint32_t mask = 0;
  int32_t low = 0;    // lowest set bit
  int32_t width = 0;  // consecutive ones from there
  void Set(uint32_t m) {
    mask = m;
    low = width = 0;
    if (!m) return;
    while (!((m >> low) & 1)) ++low;
    while (low + width < 32 && ((m >> (low + width)) & 1)) ++width;
  }
  uint8_t Get(uint32_t p) const {
    if (!width) return 0;
    uint32_t v = (p & mask) >> low;
    v &= width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
    return static_cast<uint8_t>(width >= 8 ? v >> (width - 8) : v << (8 - width));
  }
};

// Decoding target: either one index per pixel (ie8Palette) or the colour of
// each index (ie24Rgb), through a 256-entry table so that any index is safe.
struct TIndexSink {
  TIEBitmap& bmp;
  bool indexed;
  const TRGB* lut;  // 256 entries
  void Put(uint8_t* row, int32_t x, uint8_t index) const {
    if (indexed) {
      row[x] = index;
    } else {
      std::memcpy(row + x * 3, &lut[index], 3);
    }
  }
};

// Whether run-length data is whole: it ends with the end-of-bitmap code or
// reaches the last row before the data runs out. Walks the codes only, so a
// tiny file cannot make the caller allocate a huge image it never fills.
bool RleReachesEnd(std::span<const uint8_t> data, bool nibbles, int64_t height) {
  TBoundedReader s(data, "BMP");
  int64_t rows = 0;
  while (s.Remaining() >= 2 && rows < height) {
    const uint8_t n = s.U8("run"), v = s.U8("run");
    if (n > 0) continue;
    if (v == 0) {
      ++rows;
    } else if (v == 1) {
      return true;
    } else if (v == 2) {
      s.U8("delta");
      rows += s.U8("delta");
    } else {
      const int64_t bytes = nibbles ? (v + 1) / 2 : v;
      s.Skip(std::min(bytes + (bytes & 1), s.Remaining()), "literal run");
    }
  }
  return rows >= height - 1;
}

// Runs RLE8 (nibbles = false) or RLE4 over the whole image. Rows that the
// data never reaches keep the zero fill done by the caller.
void DecodeRle(bool nibbles, TBoundedReader& s, const TIndexSink& sink, int32_t width, int32_t height, int32_t base,
               TProgressRec& progress) {
  int32_t r = height - 1, x = 0;  // x never passes width: later pixels of the row are dropped
  uint8_t* row = sink.bmp.GetRow(std::abs(base - r));
  auto nibble = [](const uint8_t* p, int32_t i) { return static_cast<uint8_t>((i & 1) ? p[i >> 1] & 0x0F : p[i >> 1] >> 4); };
  while (s.Remaining() >= 2) {
    const uint8_t n = s.U8("run"), v = s.U8("run");
    if (n > 0) {  // encoded run (RLE4: high and low nibble alternately)
      const uint8_t hi = nibbles ? v >> 4 : v, lo = nibbles ? v & 0x0F : v;
      for (int32_t i = 0; i < n && x < width; ++i, ++x) sink.Put(row, x, (i & 1) ? lo : hi);
      continue;
    }
    if (v == 0) {  // end of line
      --r;
      x = 0;
      if (r < 0) return;
      row = sink.bmp.GetRow(std::abs(base - r));
      progress.Report(static_cast<int32_t>((height - r) * progress.per));
      if (progress.Aborted()) return;
    } else if (v == 1) {  // end of bitmap
      return;
    } else if (v == 2) {  // delta: dx pixels right, dy rows on
      if (s.Remaining() < 2) return;
      const int32_t dx = s.U8("delta"), dy = s.U8("delta");
      x = std::min(x + dx, width);
      if (dy) {
        r -= dy;
        if (r < 0) return;
        row = sink.bmp.GetRow(std::abs(base - r));
      }
    } else {  // absolute mode: v literal pixels, padded to a 16-bit boundary
      const int64_t bytes = std::min<int64_t>(nibbles ? (v + 1) / 2 : v, s.Remaining());
      const uint8_t* lit = s.Peek(bytes);
      const int32_t count = static_cast<int32_t>(std::min<int64_t>(v, nibbles ? bytes * 2 : bytes));
      for (int32_t i = 0; i < count && x < width; ++i, ++x) sink.Put(row, x, nibbles ? nibble(lit, i) : lit[i]);
      x = std::min(x + (v - count), width);
      s.Skip(bytes, "literal run");
      if ((bytes & 1) && s.Remaining() >= 1) s.Skip(1, "literal run");
    }
  }
}

}  // namespace

void ReadBmpStream(TStream& stream, TIEBitmap& bitmap, int32_t dataLength, TIOParamsVals& params,
                   TProgressRec& progress, bool paramsOnly) {
  TBoundedReader in(stream, "BMP");
  // Bytes that cannot begin "BM" are another format even when there are few.
  const int64_t have = std::min<int64_t>(2, in.Remaining());
  const uint8_t* sig = in.Peek(have);
  if (have > 0 && (sig[0] != 'B' || (have == 2 && sig[1] != 'M')))
    return Fail(progress, "not a BMP file (no \"BM\" signature)");
  if (!in.Skip(2, "signature")) return Fail(progress, in.Message());
  const uint32_t bfSize = in.Le32("file header");
  in.Skip(4, "file header");
  const uint32_t bfOffBits = in.Le32("file header");
  if (bfSize != 0 && dataLength <= 0) dataLength = static_cast<int32_t>(std::min<uint32_t>(bfSize, 0x7FFFFFFF));
  const uint8_t* hs = in.Peek(4);
  if (!hs) in.Need(4, "info header");
  if (in.Failed()) return Fail(progress, in.Message());
  const uint32_t headerSize = Le32(hs);
  if (headerSize < 12 || static_cast<int64_t>(headerSize) > in.Remaining())
    return Fail(progress, "BMP header size " + std::to_string(headerSize) + " does not fit the file");
  params.FreeColorMap();

  int64_t width = 0, height = 0;
  int32_t bits = 0, base = 0;
  uint32_t compression = 0;
  TChannel red, green, blue;
  bool haveMasks = false;
  if (headerSize == 12) {
    uint8_t ch[12];
    if (!in.Bytes(ch, 12, "core header")) return Fail(progress, in.Message());
    params.BmpVersion = 2;
    width = Le16(ch + 4);
    height = Le16(ch + 6);
    bits = Le16(ch + 10);
    params.SetDpiX(DefaultDpiX);
    params.SetDpiY(DefaultDpiY);
    if (bits <= 8) {
      int32_t count = 1 << bits;
      std::vector<uint8_t> pal;
      if (!in.Bytes(pal, int64_t{count} * 3, "palette")) return Fail(progress, in.Message());
      params.ColorMap.resize(static_cast<size_t>(count));
      std::memcpy(params.ColorMap.data(), pal.data(), pal.size());
    }
  } else {
    uint8_t ih[64] = {};
    int32_t take = static_cast<int32_t>(std::min<uint32_t>(64, headerSize));
    if (!in.Bytes(ih, take, "info header")) return Fail(progress, in.Message());
    if (headerSize > 64) in.Skip(headerSize - 64, "info header");
    params.BmpVersion = headerSize == 64 ? 3 : headerSize == 40 ? 1 : 0;
    width = static_cast<int32_t>(Le32(ih + 4));
    height = static_cast<int32_t>(Le32(ih + 8));
    if (height < 0) {
      height = -height;
      base = static_cast<int32_t>(std::min<int64_t>(height, 0x7FFFFFFF) - 1);
    }
    bits = Le16(ih + 14);
    compression = Le32(ih + 16);
    int32_t dx = PpmToDpi(static_cast<int32_t>(Le32(ih + 24)));
    int32_t dy = PpmToDpi(static_cast<int32_t>(Le32(ih + 28)));
    params.SetDpiX(dx ? dx : DefaultDpiX);
    params.SetDpiY(dy ? dy : DefaultDpiY);
    uint32_t colors = Le32(ih + 32);
    if (colors > 256) colors = 0;
    if (colors == 0 && bits <= 8) colors = 1u << bits;
    // Bit-field masks: inside the header from 52 bytes up, otherwise right
    // after the 40-byte header (before any palette).
    uint8_t masks[12] = {};
    if (compression == 3 && headerSize != 64) {
      if (headerSize >= 52) {
        std::memcpy(masks, ih + 40, 12);
      } else if (!in.Bytes(masks, 12, "bit-field masks")) {
        return Fail(progress, in.Message());
      }
      red.Set(Le32(masks));
      green.Set(Le32(masks + 4));
      blue.Set(Le32(masks + 8));
      haveMasks = true;
    }
    if (colors) {
      std::vector<uint8_t> pal;
      if (!in.Bytes(pal, int64_t{colors} * 4, "palette")) return Fail(progress, in.Message());
      params.ColorMap.resize(colors);
      for (uint32_t i = 0; i < colors; ++i) params.ColorMap[i] = TRGB{pal[i * 4], pal[i * 4 + 1], pal[i * 4 + 2]};
    }
  }
  if (compression == 0 || compression == 3) params.BmpCompression = 0;
  else if (compression == 1 || compression == 2) params.BmpCompression = 1;

  if (bfOffBits != 0) {
    if (static_cast<int64_t>(bfOffBits) > in.Size()) return Fail(progress, "BMP pixel data offset beyond the file");
    in.Seek(bfOffBits, "pixel data");
  }
  int64_t dataSize = in.Remaining();
  if (dataLength > 0) dataSize = std::clamp<int64_t>(dataLength - in.Position(), 0, dataSize);

  if (width < 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return Fail(progress, "invalid BMP image size");
  params.Width = static_cast<int32_t>(width);
  params.Height = static_cast<int32_t>(height);

  // What the depth and compression mean; anything this reader cannot decode
  // ends here rather than as a bitmap of undecoded pixels.
  const bool rle = compression == 1 || compression == 2;
  bool supported;
  switch (bits) {
    case 1: case 2: supported = compression == 0; break;
    case 4: supported = compression == 0 || compression == 2; break;
    case 8: supported = compression == 0 || compression == 1; break;
    case 16: case 24: case 32: supported = compression == 0 || compression == 3; break;
    default: supported = false;
  }
  // In the OS/2 2.x header 3 and 4 are Huffman 1-D and RLE24, not bit fields.
  if (headerSize == 64 && compression >= 3) supported = false;
  switch (bits) {
    case 1: params.BitsPerSample = 1; params.SamplesPerPixel = 1; break;
    case 2: case 4: params.BitsPerSample = 4; params.SamplesPerPixel = 1; break;
    case 8: params.BitsPerSample = 8; params.SamplesPerPixel = 1; break;
    case 16: params.BitsPerSample = 5; params.SamplesPerPixel = 3; break;
    case 24: case 32: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
    default: break;
  }
  if (!supported) {
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
      return Fail(progress, "unsupported BMP bit count " + std::to_string(bits));
    if (rle) return Fail(progress, "BMP run-length compression with " + std::to_string(bits) + " bits per pixel");
    return Fail(progress, "unsupported BMP compression " + std::to_string(compression) + " at " +
                              std::to_string(bits) + " bits per pixel");
  }
  if (width == 0 || height == 0) paramsOnly = true;
  if (paramsOnly) return;

  int64_t fileRowBytes = 0;
  if (!CheckedImageSize(width, height, bits, &fileRowBytes) || !CheckedImageSize(width, height, 24))
    return Fail(progress, "BMP image of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels is too large");
  const int32_t w = params.Width, h = params.Height;
  // Uncompressed rows must all be there (the last one may lack its padding);
  // checked before allocating so that a tiny file cannot claim a huge image.
  const int64_t packedRow = (width * bits + 7) / 8;
  if (!rle && dataSize < fileRowBytes * (height - 1) + packedRow)
    return Fail(progress, TruncatedMessage("BMP", "pixel data", in.Position() + dataSize,
                                           in.Position() + fileRowBytes * (height - 1) + packedRow));
  std::vector<uint8_t> data;
  if (rle) {
    if (!in.Bytes(data, dataSize, "run-length data")) return Fail(progress, in.Message());
    if (!RleReachesEnd(data, bits == 4, height))
      return Fail(progress, TruncatedMessage("BMP", "run-length data", in.Position(), in.Position() + 1));
  }
  if (const std::string why = PixelLimitRefusal("BMP", width, height); !why.empty()) return Fail(progress, why);

  // A 1-bit table of black and white (either order) is what ie1Bit holds;
  // other two colours are read as colours, so that they are kept.
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  const bool blackWhite = bits == 1 && (params.ColorMapCount() < 2 ||
                                        (params.ColorMap[0] == black && params.ColorMap[1] == white) ||
                                        (params.ColorMap[0] == white && params.ColorMap[1] == black));
  const bool indexed = (bits == 2 || bits == 4 || bits == 8 || (bits == 1 && !blackWhite)) && params.LoadPaletteIndexed;
  TIEPixelFormat format = blackWhite ? ie1Bit : indexed ? ie8Palette : ie24Rgb;
  bitmap.AllocImage(w, h, format);
  const int32_t rowBytes = bitmap.RowBytes();

  // Palette lookup: indices past the file's colour map read as black.
  TRGB lut[256] = {};
  std::copy_n(params.ColorMap.begin(), std::min<size_t>(params.ColorMap.size(), 256), lut);
  if (indexed) {
    for (int32_t i = 0; i < params.ColorMapCount(); ++i) bitmap.SetPaletteEntry(i, params.ColorMap[i]);
    bitmap.QuantizeColors = bits == 8 ? 256 : bits == 1 ? 2 : 16;
  }
  const TIndexSink sink{bitmap, indexed, lut};
  progress.per = 100.0 / h;

  if (rle) {
    // Pixels the data never reaches (deltas, early end) take index 0: one
    // row made once and copied, as a few bytes may declare millions of rows.
    std::vector<uint8_t> blank(static_cast<size_t>(rowBytes), 0);
    if (!indexed)
      for (int32_t x = 0; x < w; ++x) std::memcpy(blank.data() + x * 3, &lut[0], 3);
    for (int32_t y = 0; y < h; ++y) std::memcpy(bitmap.GetRow(y), blank.data(), blank.size());
    TBoundedReader s(data, "BMP");
    progress.Report(0);
    DecodeRle(bits == 4, s, sink, w, h, base, progress);
    return;
  }

  std::vector<uint8_t> buf(static_cast<size_t>(fileRowBytes));
  // A top-down file's colour rows come in order: a writer may take them as
  // they come (bottom-up files store the last row first).
  const bool inOrder = base == h - 1 && format == ie24Rgb;
  if (inOrder) bitmap.BeginRows();
  for (int32_t y = h - 1; y >= 0; --y) {
    progress.Report(static_cast<int32_t>((h - 1 - y) * progress.per));
    if (progress.Aborted()) return;
    // The last row may lack its padding.
    const int64_t got = in.ReadSome(buf.data(), fileRowBytes);
    if (got < fileRowBytes) std::memset(buf.data() + got, 0, static_cast<size_t>(fileRowBytes - got));
    uint8_t* row = bitmap.GetRow(std::abs(base - y));
    const uint8_t* src = buf.data();
    switch (bits) {
      case 1:
        if (blackWhite) std::memcpy(row, src, static_cast<size_t>(std::min<int64_t>(rowBytes, fileRowBytes)));
        else
          for (int32_t x = 0; x < w; ++x) sink.Put(row, x, GetBit(src, x) ? 1 : 0);
        break;
      case 2:
        for (int32_t x = 0; x < w; ++x) sink.Put(row, x, static_cast<uint8_t>((src[x >> 2] >> (6 - 2 * (x & 3))) & 3));
        break;
      case 4:
        for (int32_t x = 0; x < w; ++x)
          sink.Put(row, x, static_cast<uint8_t>((x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4));
        break;
      case 8:
        if (indexed) std::memcpy(row, src, static_cast<size_t>(w));
        else
          for (int32_t x = 0; x < w; ++x) std::memcpy(row + x * 3, &lut[src[x]], 3);
        break;
      case 16: {
        if (!haveMasks) {
          red.Set(0x7C00);
          green.Set(0x03E0);
          blue.Set(0x001F);
          haveMasks = true;
        }
        for (int32_t x = 0; x < w; ++x) {
          uint32_t p = Le16(src + x * 2);
          row[x * 3] = blue.Get(p);
          row[x * 3 + 1] = green.Get(p);
          row[x * 3 + 2] = red.Get(p);
        }
        break;
      }
      case 24:
        std::memcpy(row, src, static_cast<size_t>(w) * 3);
        break;
      case 32:
        if (haveMasks) {
          for (int32_t x = 0; x < w; ++x) {
            uint32_t p = Le32(src + x * 4);
            row[x * 3] = blue.Get(p);
            row[x * 3 + 1] = green.Get(p);
            row[x * 3 + 2] = red.Get(p);
          }
        } else {
          for (int32_t x = 0; x < w; ++x) std::memcpy(row + x * 3, src + x * 4, 3);
        }
        break;
      default:
        break;
    }
    if (inOrder) bitmap.RowsStored(h - y);
  }
  // A palette of white, black: the bitmap's bits mean the opposite (1 is white).
  if (blackWhite && params.ColorMapCount() == 2 && params.ColorMap[0] == TRGB{255, 255, 255} &&
      params.ColorMap[1] == TRGB{0, 0, 0}) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = bitmap.GetRow(y);
      for (int32_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    }
  }
}

}  // namespace k4i
