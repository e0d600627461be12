// In-place colour reduction, the two bilevel conversions and the small
// palette helpers the writers share.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "color/color_internal.h"
#include "color/palette.h"
#include "color/quantizer.h"

namespace k4i {

// Pixels are read row by row: RowToRgb turns a row of any handled format into TRGB values, from
// which AverageColor takes a mean and SplitTwoColors counts colours. ReduceColors overwrites a
// 24-bit image with palette colours chosen by TIEQuantizer, while the threshold and dither
// conversions build a separate ie1Bit bitmap and copy it back over their argument. SplitTwoColors
// feeds ReduceToTwoColors and ReduceToTwoEntries, and BlackAndWhiteOf tries the latter before
// falling back to ChangeFormat. Bits are packed with the leftmost pixel in 0x80 throughout.
const uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

void RowToRgb(TIEPixelFormat format, const uint8_t* row, int32_t width, const TRGB* palette, TRGB* out) {
  switch (format) {
    case ie1Bit:
      for (int32_t x = 0; x < width; ++x) {
        uint8_t v = GetBit(row, x) ? 255 : 0;
        out[x] = TRGB{v, v, v};
      }
      break;
    case ie8Palette:
      for (int32_t x = 0; x < width; ++x) out[x] = palette[row[x]];
      break;
    case ie8Gray:
      for (int32_t x = 0; x < width; ++x) out[x] = TRGB{row[x], row[x], row[x]};
      break;
    case ie16Gray:
      // The byte at offset 1 is the high half of a little-endian sample, so 0x1234 reads as gray
      // 0x12.
      for (int32_t x = 0; x < width; ++x) out[x] = TRGB{row[x * 2 + 1], row[x * 2 + 1], row[x * 2 + 1]};
      break;
    case ie24Rgb:
      // The plain copy relies on TRGB being three bytes in blue, green, red order, the same as a
      // 24-bit row.
      std::memcpy(out, row, static_cast<size_t>(width) * 3);
      break;
    case ie32f:
      for (int32_t x = 0; x < width; ++x) {
        // Values outside 0..1 wrap instead of clamping: 1.0 gives 255, but 2.0 gives 510, whose
        // low 8 bits are 254.
        auto v = static_cast<uint8_t>(FloatToBits(LoadFloat(row + x * 4), 255.0, 0xFF));
        out[x] = TRGB{v, v, v};
      }
      break;
    default:
      std::memset(out, 0, static_cast<size_t>(width) * 3);
      break;
  }
}

// All 256 entries are read whatever the palette's real size, so that any row byte can index the
// table; out must have room for them.
void ReadPalette256(TIEBitmap& bitmap, TRGB* out) {
  for (int32_t i = 0; i < 256; ++i) out[i] = bitmap.PaletteEntry(i);
}

// The result is a mean of row means, each truncated, not one division over all pixels. Rows with
// means 127 and 128 give 255 / 2 = 127. Summing per row also keeps the totals small. A format
// outside ie1Bit..ie32f leaves the sums at 0 and so reads as black.
void AverageColor(TIEBitmap& bitmap, int32_t& red, int32_t& green, int32_t& blue) {
  TIEPixelFormat f = bitmap.Format();
  int32_t w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0) {
    // The division by a zero width or height.
    red = green = blue = 128;
    return;
  }
  int64_t r = 0, g = 0, b = 0;
  if (f >= ie1Bit && f <= ie32f) {
    TAccessScope access(bitmap, AccessRead);
    TRGB pal[256];
    if (f == ie8Palette) ReadPalette256(bitmap, pal);
    std::vector<TRGB> line(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* row = bitmap.GetRow(y);
      const TRGB* px = reinterpret_cast<const TRGB*>(row);
      if (f != ie24Rgb) {
        RowToRgb(f, row, w, pal, line.data());
        px = line.data();
      }
      int64_t sr = 0, sg = 0, sb = 0;
      for (int32_t x = 0; x < w; ++x) {
        sr += px[x].r;
        sg += px[x].g;
        sb += px[x].b;
      }
      r += sr / w;
      g += sg / w;
      b += sb / w;
    }
  }
  red = static_cast<int32_t>(r / h);
  green = static_cast<int32_t>(g / h);
  blue = static_cast<int32_t>(b / h);
}

// A target of another size or format is left untouched, without any error being reported. The
// threshold is fixed before the first row is written, so the source is read twice: once for its
// average and once for the comparison.
void ThresholdFill(TIEBitmap& source, TIEBitmap& target, TProgressRec* progress) {
  TIEPixelFormat f = source.Format();
  int32_t w = source.Width(), h = source.Height();
  if (w <= 0 || h <= 0 || target.Width() != w || target.Height() != h || target.Format() != ie1Bit) return;
  int32_t ar, ag, ab;
  AverageColor(source, ar, ag, ab);
  const int32_t threshold = Gray8(ar, ag, ab);
  TAccessScope sa(source, AccessRead), ta(target, AccessWrite);
  int32_t gray_of_index[256];
  if (f == ie8Palette) {
    TRGB pal[256];
    ReadPalette256(source, pal);
    for (int32_t i = 0; i < 256; ++i) gray_of_index[i] = Gray8(pal[i].r, pal[i].g, pal[i].b);
  }
  const int32_t trb = target.RowBytes();
  const size_t copy = static_cast<size_t>(std::min(trb, source.RowBytes()));
  std::vector<uint8_t> out(static_cast<size_t>(trb));
  // The extra half row keeps the reported percentage below 100 even after the last row: with 100
  // rows the final value is 99.5, reported as 99.
  const double step = 100.0 / (h + 0.5);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = source.GetRow(y);
    if (f == ie1Bit) {
      // Bilevel rows are copied as they are, without using the threshold. If the target row is
      // longer than the source row, its tail keeps the zeros that out was created with.
      std::memcpy(out.data(), s, copy);
    } else {
      std::fill(out.begin(), out.end(), 0);
      for (int32_t x = 0; x < w; ++x) {
        int32_t g;
        switch (f) {
          case ie8Palette: g = gray_of_index[s[x]]; break;
          case ie8Gray: g = s[x]; break;
          case ie16Gray: g = s[x * 2 + 1]; break;
          case ie24Rgb: g = Gray8(s[x * 3 + 2], s[x * 3 + 1], s[x * 3]); break;
          case ie32f: g = FloatToBits(LoadFloat(s + x * 4), 255.0, 0xFF); break;
          default: g = 0; break;
        }
        // Equality counts as white, so a 24-bit image of one colour, whose average is that colour,
        // becomes all 1 bits. Pixel x = 10 lands in byte 1 with mask 0x80 >> 2 = 0x20.
        if (g >= threshold) out[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    }
    std::memcpy(target.GetRow(y), out.data(), out.size());
    ReportRow(progress, (y + 1) * step);
  }
}

void ThresholdToBilevel(TIEBitmap& bitmap, TProgressRec* progress) {
  if (bitmap.Format() != ie24Rgb) return;
  TIEBitmap bilevel;
  bilevel.AllocImage(bitmap.Width(), bitmap.Height(), ie1Bit);
  ThresholdFill(bitmap, bilevel, progress);
  bitmap.CopyImageFrom(bilevel);
}

void DitherToBilevel(TIEBitmap& bitmap, TProgressRec* progress) {
  if (bitmap.Format() != ie24Rgb) return;
  int32_t w = bitmap.Width(), h = bitmap.Height();
  TIEBitmap bilevel;
  bilevel.AllocImage(w, h, ie1Bit);
  if (w > 0 && h > 0) {
    TAccessScope sa(bitmap, AccessRead), ta(bilevel, AccessWrite);
    std::vector<uint8_t> out(static_cast<size_t>(bilevel.RowBytes()));
    const double step = 100.0 / (h + 0.5);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* s = bitmap.GetRow(y);
      std::fill(out.begin(), out.end(), 0);
      for (int32_t x = 0; x < w; ++x, s += 3) {
        // Near-white pixels are always white, whatever the matrix says.
        int32_t v = s[0] > 250 && s[1] > 250 && s[2] > 250 ? 64 : Gray8(s[2], s[1], s[0]) >> 2;
        // Gray is cut to 0..63 to match the matrix, and the comparison is strict: gray 128 gives
        // 32, which exceeds the thresholds 0 to 31, so half of each 8 x 8 tile turns white. Black
        // gives 0 and never exceeds a threshold. White alone would give 63 and fail against the
        // entry 63, which is why near-white uses 64.
        if (v > kBayer8[x & 7][y & 7]) out[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
      std::memcpy(bilevel.GetRow(y), out.data(), out.size());
      ReportRow(progress, (y + 1) * step);
    }
  }
  bitmap.CopyImageFrom(bilevel);
}

// Each value falls into one of n equal bands and takes the lower end of its band. With n = 4 the
// step is 64, so 200 is in band 200 * 4 / 256 = 3 and becomes 192. Returns true when no value
// changes, as with n = 256, so a caller can skip the pixel work. n must be at least 1, since it is
// a divisor and n - 1 is the upper clamp bound.
bool GrayLevelTable(int32_t n, uint8_t table[256]) {
  const double step = 256.0 / n;
  bool identity = true;
  for (int32_t v = 0; v < 256; ++v) {
    const auto d = static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(v) * n / 256, 0, n - 1));
    table[v] = static_cast<uint8_t>(std::trunc(step * d));
    identity = identity && table[v] == v;
  }
  return identity;
}

// A palette passed in must hold nColors entries and receives the colours chosen; with null a local
// one serves just for the mapping. Indices are clamped before use because the quantizer's lookup
// can answer -1 for a colour it does not know.
void ReduceColors(TIEBitmap& bitmap, int32_t nColors, TRGB* palette, TProgressRec* progress) {
  if (bitmap.Format() != ie24Rgb || nColors < 1) return;
  std::vector<TRGB> own;
  if (!palette) {
    own.assign(static_cast<size_t>(nColors), TRGB{0, 0, 0});
    palette = own.data();
  }
  TIEQuantizer quantizer(bitmap, palette, nColors, -1);
  int32_t w = bitmap.Width(), h = bitmap.Height();
  const double step = 100.0 / (h + 0.5);
  if (quantizer.IsGray()) {
    // Every pixel is (v, v, v) and maps through the gray ramp, so one table
    // of levels does it; where that table is the identity nothing changes.
    uint8_t level[256];
    bool identity = true;
    for (int32_t v = 0; v < 256; ++v) {
      const auto u = static_cast<uint8_t>(v);
      const TRGB& c = palette[std::clamp(quantizer.MapColor(TRGB{u, u, u}), 0, nColors - 1)];
      level[v] = c.r;
      identity = identity && c.r == u;
    }
    for (int32_t y = 0; y < h; ++y) {
      if (!identity) {
        uint8_t* p = bitmap.GetRow(y);
        // One lookup serves all three bytes because they are equal in a gray image, and the result
        // is gray again, which is what MarkGray records.
        for (int32_t x = 0; x < w; ++x, p += 3) p[0] = p[1] = p[2] = level[p[2]];
      }
      ReportRow(progress, (y + 1) * step);
    }
    if (!identity) bitmap.MarkGray();
    return;
  }
  std::vector<int32_t> index(static_cast<size_t>(std::max(w, 0)));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = bitmap.GetRow(y);
    // The whole row is mapped before any of its pixels is overwritten. On the first call the
    // quantizer may also scan the entire source to prepare its answers, so no row may have been
    // changed before that.
    quantizer.MapRow(p, w, index.data());
    for (int32_t x = 0; x < w; ++x, p += 3) {
      const int32_t i = std::clamp(index[static_cast<size_t>(x)], 0, nColors - 1);
      const TRGB& mapped = palette[i];
      p[0] = mapped.b;
      p[1] = mapped.g;
      p[2] = mapped.r;
    }
    ReportRow(progress, (y + 1) * step);
  }
}

namespace {

// The image's bits against its first colour; count is the number of colours
// seen (at most 3 once three are seen).
std::unique_ptr<TIEBitmap> SplitTwoColors(TIEBitmap& bitmap, TRGB& color0, TRGB& color1, int32_t& count) {
  // Colours are compared, not palette indices, so two entries of the same colour count as one.
  // color0 and color1 are written as colours turn up, even when the result ends up null; with one
  // colour, color1 is left as it was.
  count = 0;
  TIEPixelFormat f = bitmap.Format();
  int32_t w = bitmap.Width(), h = bitmap.Height();
  auto result = std::make_unique<TIEBitmap>();
  result->AllocImage(w, h, ie1Bit);
  if (w <= 0 || h <= 0 || f == ieNoFormat) return nullptr;
  TAccessScope sa(bitmap, AccessRead), ta(*result, AccessWrite);
  TRGB pal[256];
  if (f == ie8Palette) ReadPalette256(bitmap, pal);
  std::vector<TRGB> line(static_cast<size_t>(w));
  std::vector<uint8_t> out(static_cast<size_t>(result->RowBytes()));
  // The first three colours are enough to tell the cases apart; beyond them
  // a set only keeps the rule that every new colour overwrites color1.
  TRGB seen[3];
  std::unordered_set<uint32_t> more;
  auto isNew = [&](const TRGB& c) {
    for (int32_t i = 0; i < std::min(count, 3); ++i)
      if (seen[i] == c) return false;
    if (count < 3) {
      seen[count++] = c;
      return true;
    }
    if (more.insert(static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b)).second) {
      ++count;
      return true;
    }
    return false;
  };
  // The test is made between rows, so the row holding the third colour is still finished and count
  // can rise past 3. Callers therefore compare it with 2 instead of expecting an exact larger
  // value.
  for (int32_t y = 0; y < h && count <= 2; ++y) {
    const uint8_t* row = bitmap.GetRow(y);
    RowToRgb(f, row, w, pal, line.data());
    if (f == ie32f)  // Reads as PixelAsRgb does: floats clamp to 0..255.
      for (int32_t x = 0; x < w; ++x) {
        float v = LoadFloat(row + x * 4);
        double t = std::isfinite(v) ? std::clamp(std::trunc(v * 255.0), 0.0, 255.0) : 0.0;
        line[static_cast<size_t>(x)] = TRGB{uint8_t(t), uint8_t(t), uint8_t(t)};
      }
    std::fill(out.begin(), out.end(), 0);
    for (int32_t x = 0; x < w; ++x) {
      const TRGB& c = line[static_cast<size_t>(x)];
      if (isNew(c)) (count == 1 ? color0 : color1) = c;
      // color0 must be set by the line above first, so the very first pixel gets bit 0. A row of
      // colours A, B, A packs to 0x40.
      if (c != color0) out[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    std::memcpy(result->GetRow(y), out.data(), out.size());
  }
  if (count > 2) return nullptr;
  return result;
}

// The darker colour to 0.
void DarkerFirst(TIEBitmap& bits, TRGB& color0, TRGB& color1) {
  // Brightness is weighted 21% red, 71% green and 8% blue: pure green gives 181 and pure red 54,
  // so green first and red second are exchanged. Bits and colours are swapped together, which
  // keeps the picture the same. On a tie the order of first appearance stays.
  double l0 = std::nearbyint((21.0 * color0.r + 71.0 * color0.g + 8.0 * color0.b) / 100.0);
  double l1 = std::nearbyint((21.0 * color1.r + 71.0 * color1.g + 8.0 * color1.b) / 100.0);
  if (l1 < l0) {
    InvertBitmap(bits);
    std::swap(color0, color1);
  }
}

}  // namespace

// A single-colour image gives null here, unlike in ReduceToTwoEntries, and the caller's colours
// may already have been overwritten by then.
std::unique_ptr<TIEBitmap> ReduceToTwoColors(TIEBitmap& bitmap, TRGB& color0, TRGB& color1) {
  int32_t count = 0;
  std::unique_ptr<TIEBitmap> result = SplitTwoColors(bitmap, color0, color1, count);
  if (count != 2 || !result) return nullptr;
  DarkerFirst(*result, color0, color1);
  return result;
}

std::unique_ptr<TIEBitmap> ReduceToTwoEntries(TIEBitmap& bitmap, TRGB palette[2]) {
  int32_t count = 0;
  // Local colours keep the caller's palette untouched when the result is null.
  TRGB c0{}, c1{};
  std::unique_ptr<TIEBitmap> result = SplitTwoColors(bitmap, c0, c1, count);
  if (!result || count < 1 || count > 2) return nullptr;
  if (count == 1) {
    palette[0] = palette[1] = c0;
    return result;
  }
  DarkerFirst(*result, c0, c1);
  palette[0] = c0;
  palette[1] = c1;
  return result;
}

std::unique_ptr<TIEBitmap> BlackAndWhiteOf(TIEBitmap& bitmap) {
  TRGB pal[2] = {};
  std::unique_ptr<TIEBitmap> result = ReduceToTwoEntries(bitmap, pal);
  if (result) {
    // One colour: black or white by its own gray level; two: the darker black.
    if (pal[0] == pal[1] && GrayOf(pal[0]) >= 128) InvertBitmap(*result);
    return result;
  }
  // Three or more colours, or an empty image, end up here. ChangeFormat is applied to a copy, so
  // the caller's bitmap keeps its format.
  result = std::make_unique<TIEBitmap>();
  result->SetLocationField(ieMemory);
  result->CopyFrom(bitmap);
  result->ChangeFormat(ie1Bit);
  return result;
}

bool IsBlackAndWhite(const TRGB palette[2]) {
  return palette[0] == TRGB{0, 0, 0} && palette[1] == TRGB{255, 255, 255};
}

int32_t NearestPaletteIndex(const TRGB* palette, int32_t count, const TRGB& color) {
  if (!palette) return 0;
  // The largest possible distance is 3 * 255 = 765, so 1000 lets the first entry always win at the
  // start. The strict comparison below keeps the earliest of equal matches. A null or empty
  // palette also gives 0, so the result alone does not prove that an entry exists.
  int32_t best = 1000, result = 0;
  for (int32_t i = 0; i < count; ++i) {
    int32_t d = std::abs(palette[i].r - color.r) + std::abs(palette[i].g - color.g) + std::abs(palette[i].b - color.b);
    if (d < best) {
      best = d;
      result = i;
    }
  }
  return result;
}

void SwapRedBlue(TRGB* palette, int32_t count) {
  if (!palette) return;
  for (int32_t i = 0; i < count; ++i) std::swap(palette[i].r, palette[i].b);
}

TRGB ColorToTriple(int32_t hostColor) { return HostColorToTriple(hostColor); }

// Raw row bytes are flipped, including any unused bits at the end of a row. That swaps black and
// white in ie1Bit and turns 10 into 245 in 8-bit channels, but in ie8Palette it changes the index
// (0 becomes 255), not the colour itself.
void InvertBitmap(TIEBitmap& bitmap) {
  int32_t h = bitmap.Height(), rb = bitmap.RowBytes();
  if (bitmap.Format() == ieNoFormat || bitmap.Width() <= 0) return;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* r = bitmap.GetRow(y);
    for (int32_t i = 0; i < rb; ++i) r[i] = static_cast<uint8_t>(~r[i]);
  }
}

}  // namespace k4i
