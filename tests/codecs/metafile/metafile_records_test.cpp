// Record groups of the metafile renderer drawn onto pixels, checked against
// what the records define: raster operations from their truth tables,
// bitmaps from their colour tables and codings, gradients from their vertex
// colours, regions from their rectangles and combine modes, 8-bit text from
// its font's code page.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/metafile/metafile_renderer.h"
#include "../../io/adapters/metafile_builder.h"
#include "../../support/platform_test_util.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

using metafiletest::TBytes;
using metafiletest::TEmfBuilder;
using metafiletest::TWmfBuilder;

constexpr int32_t kW = 96, kH = 48;  // TEmfBuilder(2540, 1270) at 96 dpi

// Pixels are 0x00RRGGBB; COLORREFs 0x00BBGGRR.
uint32_t Ref(uint32_t rgb) { return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF); }

std::vector<uint32_t> Render(const std::vector<uint8_t>& file, uint32_t background, int32_t w = kW, int32_t h = kH) {
  std::string error;
  auto mf = LoadMetafile(file, error);
  EXPECT_TRUE(mf) << error;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h, background);
  if (mf) {
    EXPECT_TRUE(mf->Render(px.data(), w, h, error)) << error;
  }
  for (uint32_t& p : px) p &= 0xFFFFFF;
  return px;
}

uint32_t At(const std::vector<uint32_t>& px, int x, int y, int w = kW) { return px[static_cast<size_t>(y) * w + x]; }

// Bit by bit from the code's truth table: the result bit for pattern,
// source and destination bits p, s, d is bit (p * 4 + s * 2 + d) of the code.
uint32_t Rop3Expected(uint8_t code, uint32_t p, uint32_t s, uint32_t d) {
  uint32_t r = 0;
  for (int bit = 0; bit < 24; ++bit) {
    const int i = (((p >> bit) & 1) << 2) | (((s >> bit) & 1) << 1) | ((d >> bit) & 1);
    r |= static_cast<uint32_t>((code >> i) & 1) << bit;
  }
  return r;
}

// SetROP2 modes 1..16: the result bit for pen bit p and destination bit d
// is bit (p * 2 + d) of mode - 1.
uint32_t Rop2Expected(int mode, uint32_t p, uint32_t d) {
  uint32_t r = 0;
  for (int bit = 0; bit < 24; ++bit) {
    const int i = (((p >> bit) & 1) << 1) | ((d >> bit) & 1);
    r |= static_cast<uint32_t>(((mode - 1) >> i) & 1) << bit;
  }
  return r;
}

// A BITMAPINFOHEADER of w x h (negative h: top-down).
std::vector<uint8_t> InfoHeader(int32_t w, int32_t h, uint16_t bits, uint32_t compression, uint32_t used,
                                uint32_t imageSize = 0) {
  TBytes b;
  b.I32s({40, w, h});
  b.I16s({1, bits});
  b.I32s({int32_t(compression), int32_t(imageSize), 0, 0, int32_t(used), 0});
  return b.b;
}

// EMR_STRETCHDIBITS of the whole bitmap (srcW x srcH) onto the whole picture.
std::vector<uint8_t> StretchDib(const std::vector<uint8_t>& info, const std::vector<uint8_t>& bits, int32_t srcW,
                                int32_t srcH, uint32_t rop, uint32_t usage = 0, int32_t dx = 0, int32_t dw = kW) {
  TBytes body;
  body.I32s({0, 0, kW - 1, kH - 1});
  body.I32s({dx, 0, 0, 0, srcW, srcH});
  const uint32_t offBmi = 80, offBits = offBmi + static_cast<uint32_t>(info.size());
  body.I32s({int32_t(offBmi), int32_t(info.size()), int32_t(offBits), int32_t(bits.size()), int32_t(usage),
             int32_t(rop), dw, kH});
  body.b.insert(body.b.end(), info.begin(), info.end());
  body.b.insert(body.b.end(), bits.begin(), bits.end());
  while (body.b.size() % 4) body.b.push_back(0);
  return body.b;
}

void Append(std::vector<uint8_t>& to, std::initializer_list<uint32_t> words) {
  TBytes b;
  for (uint32_t v : words) b.U32(v);
  to.insert(to.end(), b.b.begin(), b.b.end());
}

// ------------------------------------------------------------ raster operations

// A 2 x 2 24-bit bitmap stretched over the picture with every one of the
// 256 ternary codes, a solid brush as the pattern and the caller's fill as
// the destination: each quarter shows the code applied to its source colour.
TEST(MetafileRecords, EveryTernaryRasterOperationOnPixelValues) {
  const uint32_t pattern = 0x3CA50F, dest = 0x5A3C96;
  const uint32_t src[4] = {0x123456, 0xF0F00F, 0x0F0FF0, 0xABCDEF};  // top left, top right, bottom left, bottom right
  std::vector<uint8_t> bits;
  for (int row : {2, 0}) {  // bottom-up
    for (int k = 0; k < 2; ++k) {
      const uint32_t c = src[row + k];
      bits.insert(bits.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
    }
    bits.insert(bits.end(), {0, 0});
  }
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE("ROP3 0x" + std::to_string(code));
    TEmfBuilder e(2540, 1270);
    e.Rec(39, {1, 0, int32_t(Ref(pattern)), 0}).Rec(37, {1});  // CREATEBRUSHINDIRECT, SELECTOBJECT
    e.Raw(81, StretchDib(InfoHeader(2, 2, 24, 0, 0), bits, 2, 2, uint32_t(code) << 16));
    const auto px = Render(e.Finish(), dest);
    const int xs[2] = {20, 70}, ys[2] = {10, 36};
    for (int q = 0; q < 4; ++q)
      ASSERT_EQ(At(px, xs[q % 2], ys[q / 2]), Rop3Expected(uint8_t(code), pattern, src[q], dest)) << "quarter " << q;
  }
}

// The clip is honoured by the pixel operations, and the operations without
// a bitmap (PATINVERT, DSTINVERT, BLACKNESS) reach them through PatBlt in
// WMF and through a bitmap record without a bitmap in EMF.
TEST(MetafileRecords, RasterOperationsHonourTheClipAndWorkWithoutABitmap) {
  const uint32_t dest = 0x5A3C96, pattern = 0x00FF80;
  {
    TEmfBuilder e(2540, 1270);
    e.Rec(39, {1, 0, int32_t(Ref(pattern)), 0}).Rec(37, {1});
    e.Rec(30, {0, 0, 48, 48});  // INTERSECTCLIPRECT: the left half
    // EMR_BITBLT 0..96 x 0..48 with PATINVERT and no bitmap.
    std::vector<uint8_t> body;
    Append(body, {0, 0, 95, 47, 0, 0, 96, 48, 0x5A0049, 0, 0, 0x3F800000, 0, 0, 0x3F800000, 0, 0, 0, 0, 0, 0, 0, 0});
    e.Raw(76, body);
    const auto px = Render(e.Finish(), dest);
    EXPECT_EQ(At(px, 10, 10), pattern ^ dest);
    EXPECT_EQ(At(px, 47, 47), pattern ^ dest);
    EXPECT_EQ(At(px, 48, 10), dest);
    EXPECT_EQ(At(px, 90, 40), dest);
  }
  struct TCase { uint32_t rop; uint32_t want; };
  const TCase cases[] = {{0x550009, dest ^ 0xFFFFFF}, {0x000042, 0}, {0xFF0062, 0xFFFFFF}, {0xF00021, pattern},
                         {0x5A0049, pattern ^ dest}, {0xAF0229, Rop3Expected(0xAF, pattern, 0, dest)}};
  // DIBBITBLT, DIBSTRETCHBLT and BITBLT without a bitmap (a reserved word
  // after the source position): rop, source, reserved, then h, w, y, x.
  for (uint16_t fn : {uint16_t(0x0940), uint16_t(0x0B41), uint16_t(0x0922)}) {
    SCOPED_TRACE(fn);
    TWmfBuilder w(kW, kH, 96);
    w.Rec(0x02FC, {0, int32_t(Ref(pattern) & 0xFFFF), int32_t(Ref(pattern) >> 16), 0}).Rec(0x012D, {0});
    if (fn == 0x0B41) w.Rec(fn, {0x0049, 0x005A, 7, 7, 0, 0, 0, 20, 30, 10, 10});
    else w.Rec(fn, {0x0049, 0x005A, 0, 0, 0, 20, 30, 10, 10});
    const auto px = Render(w.Finish(), dest);
    EXPECT_EQ(At(px, 15, 15), pattern ^ dest);
    EXPECT_EQ(At(px, 39, 29), pattern ^ dest);
    EXPECT_EQ(At(px, 40, 30), dest);
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.rop);
    TWmfBuilder w(kW, kH, 96);
    w.Rec(0x02FC, {0, int32_t(Ref(pattern) & 0xFFFF), int32_t(Ref(pattern) >> 16), 0}).Rec(0x012D, {0});
    w.Rec(0x061D, {int32_t(c.rop & 0xFFFF), int32_t(c.rop >> 16), 20, 30, 10, 10});  // PATBLT h, w, y, x
    const auto px = Render(w.Finish(), dest);
    EXPECT_EQ(At(px, 15, 15), c.want);
    EXPECT_EQ(At(px, 39, 29), c.want);
    EXPECT_EQ(At(px, 40, 30), dest);
    EXPECT_EQ(At(px, 5, 5), dest);
  }
}

// All 16 binary raster operations on a filled rectangle (brush) and on a
// line (pen).
TEST(MetafileRecords, EveryBinaryRasterOperationOnBrushAndPen) {
  const uint32_t brush = 0x3CA50F, pen = 0xC3195A, dest = 0x5A3C96;
  for (int mode = 1; mode <= 16; ++mode) {
    SCOPED_TRACE("ROP2 " + std::to_string(mode));
    TEmfBuilder e(2540, 1270);
    e.Rec(39, {1, 0, int32_t(Ref(brush)), 0}).Rec(37, {1});
    e.Rec(37, {int32_t(0x80000008)});  // NULL_PEN
    e.Rec(20, {mode});                 // SETROP2
    e.Rec(43, {10, 10, 40, 30});       // RECTANGLE
    e.Rec(38, {2, 0, 1, 0, int32_t(Ref(pen))}).Rec(37, {2});  // CREATEPEN solid, 1 pixel
    e.Rec(27, {50, 20}).Rec(54, {90, 20});  // MOVETOEX, LINETO
    const auto px = Render(e.Finish(), dest);
    EXPECT_EQ(At(px, 20, 20), Rop2Expected(mode, brush, dest));
    EXPECT_EQ(At(px, 70, 20), Rop2Expected(mode, pen, dest));
    EXPECT_EQ(At(px, 5, 5), dest);
    EXPECT_EQ(At(px, 70, 25), dest);
  }
}

// A horizontal hatch (one line in every 8 device rows): the lines take the
// brush colour through the mode, the gaps the background colour when the
// background mode is opaque and stay as they were when it is transparent.
TEST(MetafileRecords, HatchedBrushesThroughRasterOperations) {
  const uint32_t hatch = 0x3CA50F, bk = 0xC3195A, dest = 0x5A3C96;
  struct TCase { int rop2; int bkMode; uint32_t line, gap; };
  const TCase cases[] = {{13, 1, hatch, dest}, {13, 2, hatch, bk}, {7, 1, hatch ^ dest, dest}, {7, 2, hatch ^ dest, bk ^ dest}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.rop2) + " / " + std::to_string(c.bkMode));
    TEmfBuilder e(2540, 1270);
    e.Rec(39, {1, 2, int32_t(Ref(hatch)), 0}).Rec(37, {1}).Rec(37, {int32_t(0x80000008)});
    e.Rec(25, {int32_t(Ref(bk))}).Rec(18, {c.bkMode}).Rec(20, {c.rop2});  // SETBKCOLOR, SETBKMODE, SETROP2
    e.Rec(43, {0, 0, 97, 49});
    const auto px = Render(e.Finish(), dest);
    EXPECT_EQ(At(px, 10, 4), c.line);
    EXPECT_EQ(At(px, 10, 12), c.line);
    EXPECT_EQ(At(px, 10, 5), c.gap);
    EXPECT_EQ(At(px, 10, 11), c.gap);
  }
}

// A monochrome pattern brush draws its 0 bits in the text colour and its
// 1 bits in the background colour of the moment, whatever its colour table.
TEST(MetafileRecords, MonochromeBrushTakesTextAndBackgroundColours) {
  const uint32_t text = 0xFF0000, bk = 0x0000FF;
  std::vector<uint8_t> body;
  Append(body, {1, 0, 32, 48, 80, 32});  // EMR_CREATEMONOBRUSH: index, usage, offBmi, cbBmi, offBits, cbBits
  const auto info = InfoHeader(8, 8, 1, 0, 2);
  body.insert(body.end(), info.begin(), info.end());
  Append(body, {0x00FF00, 0x00FF00});  // a table that does not count
  for (int row = 0; row < 8; ++row) Append(body, {row % 2 == 0 ? 0xFFu : 0u});  // bottom row first
  TEmfBuilder e(2540, 1270);
  e.Raw(93, body).Rec(37, {1}).Rec(37, {int32_t(0x80000008)});
  e.Rec(24, {int32_t(Ref(text))}).Rec(25, {int32_t(Ref(bk))});  // SETTEXTCOLOR, SETBKCOLOR
  e.Rec(43, {0, 0, 97, 49});
  const auto px = Render(e.Finish(), 0x123456);
  EXPECT_EQ(At(px, 3, 0), text);  // the top row is the last in the file: 0 bits
  EXPECT_EQ(At(px, 3, 1), bk);
  EXPECT_EQ(At(px, 50, 8), text);
  EXPECT_EQ(At(px, 50, 9), bk);
}

// ------------------------------------------------------------ bitmaps

struct TDibCase {
  const char* name;
  std::vector<uint8_t> info, bits;
  uint32_t usage;
  uint32_t want[8];  // 4 x 2, top row first; 0xFF000000: not drawn
  bool withPalette = false;
};

// 4 x 2 bitmaps in each coding, stretched over the picture: each source
// pixel is a 24 x 24 block.
TEST(MetafileRecords, BitmapCodingsAndColourTables) {
  auto quads = [](std::initializer_list<uint32_t> rgbs) {
    TBytes b;
    for (uint32_t c : rgbs) b.U32(c);  // RGBQUAD: blue, green, red, 0 = 0x00RRGGBB little-endian
    return b.b;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<uint8_t> pal8 = quads({0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080});
  std::vector<TDibCase> cases;
  // 1 bit: top row 0 1 0 1, bottom row 1 1 0 0.
  cases.push_back({"1-bit", cat(InfoHeader(4, 2, 1, 0, 0), quads({0x102030, 0xE0D0C0})),
                   {0xC0, 0, 0, 0, 0x50, 0, 0, 0}, 0,
                   {0x102030, 0xE0D0C0, 0x102030, 0xE0D0C0, 0xE0D0C0, 0xE0D0C0, 0x102030, 0x102030}});
  // 4 bit with 8 colours used.
  cases.push_back({"4-bit", cat(InfoHeader(4, 2, 4, 0, 8), pal8), {0x45, 0x67, 0, 0, 0x01, 0x23, 0, 0}, 0,
                   {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080}});
  // 8 bit, top-down.
  cases.push_back({"8-bit top-down", cat(InfoHeader(4, -2, 8, 0, 8), pal8), {7, 6, 5, 4, 3, 2, 1, 0}, 0,
                   {0x808080, 0xFF00FF, 0x00FFFF, 0xFFFF00, 0x0000FF, 0x00FF00, 0xFF0000, 0x000000}});
  // DIB_PAL_COLORS without a selected palette: the default palette's 20
  // static colours (0 black, 1 dark red, 9 sky blue, 13 red, 19 white).
  {
    TBytes idx;
    idx.I16s({0, 1, 9, 13, 19, 0, 0, 0});
    cases.push_back({"palette indices, default palette", cat(InfoHeader(4, 2, 8, 0, 8), idx.b), {0, 0, 0, 0, 1, 2, 3, 4}, 1,
                     {0x800000, 0xA6CAF0, 0xFF0000, 0xFFFFFF, 0, 0, 0, 0}});
  }
  // BI_RLE8: bottom row "run 2 of 5, run 1 of 6, run 1 of 7", end of line,
  // top row "absolute 1 2 3 (padded to a word), run 1 of 4", end of bitmap.
  {
    const std::vector<uint8_t> rle = {2, 5, 1, 6, 1, 7, 0, 0, 0, 3, 1, 2, 3, 0, 1, 4, 0, 1};
    cases.push_back({"RLE8", cat(InfoHeader(4, 2, 8, 1, 8, uint32_t(rle.size())), pal8), rle, 0,
                     {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0x00FFFF, 0xFF00FF, 0x808080}});
  }
  // BI_RLE4: bottom row "run 4 of 5/6", end of line, top row "delta 1, 0
  // then absolute 2 3 7"; skipped pixels keep index 0.
  {
    const std::vector<uint8_t> rle = {4, 0x56, 0, 0, 0, 2, 1, 0, 0, 3, 0x23, 0x70, 0, 1};
    cases.push_back({"RLE4", cat(InfoHeader(4, 2, 4, 2, 8, uint32_t(rle.size())), pal8), rle, 0,
                     {0x000000, 0x00FF00, 0x0000FF, 0x808080, 0x00FFFF, 0xFF00FF, 0x00FFFF, 0xFF00FF}});
  }
  // BI_BITFIELDS 5-6-5.
  {
    TBytes masks;
    masks.I32s({0xF800, 0x07E0, 0x001F});
    TBytes px;
    px.I16s({0xFFFF, 0x0000, 0x07E0, 0xF81F, 0xF800, 0x07E0, 0x001F, 0xFFE0});
    cases.push_back({"BITFIELDS 16", cat(InfoHeader(4, 2, 16, 3, 0), masks.b), px.b, 0,
                     {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFFFFFF, 0x000000, 0x00FF00, 0xFF00FF}});
  }
  // BI_BITFIELDS 32 with red in the low byte (the opposite of BI_RGB).
  {
    TBytes masks;
    masks.I32s({0x0000FF, 0x00FF00, 0xFF0000});
    TBytes px;
    px.I32s({0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF, 0x000080, 0x008000, 0x800000, 0x000000});
    cases.push_back({"BITFIELDS 32", cat(InfoHeader(4, 2, 32, 3, 0), masks.b), px.b, 0,
                     {0x800000, 0x008000, 0x000080, 0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}});
  }
  // Damage: an RLE8 absolute run past the bits, a colour table past the
  // header's room, bits shorter than the rows: nothing is drawn.
  {
    const std::vector<uint8_t> rle = {0, 40, 1, 2};
    cases.push_back({"RLE8 run past the bits", cat(InfoHeader(4, 2, 8, 1, 8, 4), pal8), rle, 0,
                     {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000}});
    cases.push_back({"colour table cut short", cat(InfoHeader(4, 2, 8, 0, 200), pal8), {0, 0, 0, 0, 1, 1, 1, 1}, 0,
                     {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000}});
    cases.push_back({"bits cut short", cat(InfoHeader(4, 2, 8, 0, 8), pal8), {0, 1, 2, 3}, 0,
                     {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000}});
  }
  const uint32_t background = 0x123456;
  for (const TDibCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEmfBuilder e(2540, 1270);
    e.Raw(81, StretchDib(c.info, c.bits, 4, 2, 0xCC0020, c.usage));
    const auto px = Render(e.Finish(), background);
    for (int i = 0; i < 8; ++i) {
      const uint32_t want = c.want[i] == 0xFF000000 ? background : c.want[i];
      EXPECT_EQ(At(px, 24 * (i % 4) + 12, 24 * (i / 4) + 12), want) << "pixel " << i;
    }
  }
}

// DIB_PAL_COLORS through a logical palette the records create and select.
TEST(MetafileRecords, PaletteIndicesUseTheSelectedPalette) {
  TEmfBuilder e(2540, 1270);
  // EMR_CREATEPALETTE: index 1, LOGPALETTE version 0x300 with 3 entries (R, G, B, flags).
  std::vector<uint8_t> pal;
  Append(pal, {1, 0x00030300, 0x00332211, 0x00665544, 0x00998877});
  e.Raw(49, pal).Rec(48, {1});  // SELECTPALETTE
  TBytes idx;
  idx.I16s({2, 0, 1, 7});  // 7 is past the palette: its first entry
  std::vector<uint8_t> info = InfoHeader(4, 1, 8, 0, 4);
  info.insert(info.end(), idx.b.begin(), idx.b.end());
  e.Raw(81, StretchDib(info, {0, 1, 2, 3}, 4, 1, 0xCC0020, 1));
  const auto px = Render(e.Finish(), 0);
  EXPECT_EQ(At(px, 12, 24), 0x778899u);
  EXPECT_EQ(At(px, 36, 24), 0x112233u);
  EXPECT_EQ(At(px, 60, 24), 0x445566u);
  EXPECT_EQ(At(px, 84, 24), 0x112233u);
}

// WMF bitmap records: STRETCHDIB with palette indices into a created and
// selected palette, SETDIBTODEV, and DIBBITBLT with SRCINVERT.
TEST(MetafileRecords, WmfBitmapRecords) {
  auto words = [](const std::vector<uint8_t>& bytes) {
    std::vector<int32_t> w;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) w.push_back(bytes[i] | (bytes[i + 1] << 8));
    return w;
  };
  auto cat = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const uint32_t dest = 0x5A3C96;
  TWmfBuilder w(kW, kH, 96);
  // CREATEPALETTE: start 0x300, 2 entries (R, G, B, flags): 0x112233, 0x445566; then SELECTPALETTE.
  w.Rec(0x00F7, {0x300, 2, 0x2211, 0x0033, 0x5544, 0x0066}).Rec(0x0234, {0});
  TBytes idx;
  idx.I16s({1, 0});
  std::vector<uint8_t> palDib = InfoHeader(2, 1, 8, 0, 2);
  palDib.insert(palDib.end(), idx.b.begin(), idx.b.end());
  palDib.insert(palDib.end(), {0, 1, 0, 0});
  // STRETCHDIB SRCCOPY, DIB_PAL_COLORS: source 2 x 1 onto 0..48 x 0..24.
  w.Rec(0x0F43, cat({0x0020, 0x00CC, 1, 1, 2, 0, 0, 24, 48, 0, 0}, words(palDib)));
  // SETDIBTODEV: a 1 x 1 24-bit DIB at (60, 4).
  std::vector<uint8_t> one = InfoHeader(1, 1, 24, 0, 0);
  one.insert(one.end(), {0x30, 0x20, 0x10, 0});
  w.Rec(0x0D33, cat({0, 1, 0, 0, 0, 1, 1, 4, 60}, words(one)));
  // STRETCHDIB of a 1 x 1 24-bit DIB with an optional 2-entry colour table
  // before its bits, onto 80..96 x 0..16.
  std::vector<uint8_t> withTable = InfoHeader(1, 1, 24, 0, 2);
  withTable.insert(withTable.end(), {1, 2, 3, 0, 4, 5, 6, 0, 0x66, 0x55, 0x44, 0});
  w.Rec(0x0F43, cat({0x0020, 0x00CC, 0, 1, 1, 0, 0, 16, 16, 0, 80}, words(withTable)));
  // DIBBITBLT SRCINVERT of a 1 x 1 DIB at (50, 40): rop, ySrc, xSrc, h, w, yDst, xDst.
  std::vector<uint8_t> inv = InfoHeader(1, 1, 24, 0, 0);
  inv.insert(inv.end(), {0xF0, 0x0F, 0xFF, 0});
  w.Rec(0x0940, cat({0x0046, 0x0066, 0, 0, 1, 1, 40, 50}, words(inv)));
  const auto px = Render(w.Finish(), dest);
  EXPECT_EQ(At(px, 12, 12), 0x445566u);
  EXPECT_EQ(At(px, 36, 12), 0x112233u);
  EXPECT_EQ(At(px, 60, 4), 0x102030u);
  EXPECT_EQ(At(px, 61, 4), dest);
  EXPECT_EQ(At(px, 50, 40), dest ^ 0xFF0FF0u);
  EXPECT_EQ(At(px, 51, 40), dest);
  EXPECT_EQ(At(px, 88, 8), 0x445566u);
}

// ------------------------------------------------------------ gradients

std::vector<uint8_t> Gradient(uint32_t mode, std::initializer_list<std::initializer_list<int32_t>> vertices,
                              std::initializer_list<uint32_t> indices) {
  std::vector<uint8_t> body;
  Append(body, {0, 0, kW - 1, kH - 1, uint32_t(vertices.size()), uint32_t(indices.size() / (mode == 2 ? 3 : 2)), mode});
  for (const auto& v : vertices) {
    auto it = v.begin();
    TBytes b;
    b.U32(uint32_t(it[0]));
    b.U32(uint32_t(it[1]));
    b.I16s({it[2], it[3], it[4], 0});
    body.insert(body.end(), b.b.begin(), b.b.end());
  }
  Append(body, indices);
  return body;
}

TEST(MetafileRecords, GradientFillRectanglesAndTriangles) {
  const uint32_t background = 0x123456;
  auto near = [](uint32_t got, double r, double g, double b) {
    auto ch = [&](int shift, double want) { return std::abs(int((got >> shift) & 0xFF) - int(want)) <= 1; };
    return ch(16, r) && ch(8, g) && ch(0, b);
  };
  {
    // Horizontal: red 0xFF00 at x 0 to blue 0xFF00 at x 96, over y 8..40.
    TEmfBuilder e(2540, 1270);
    e.Raw(118, Gradient(0, {{0, 8, 0xFF00, 0, 0}, {96, 40, 0, 0, 0xFF00}}, {0, 1}));
    const auto px = Render(e.Finish(), background);
    for (int x : {0, 30, 95}) {
      const double t = x / 96.0;
      EXPECT_TRUE(near(At(px, x, 20), 0xFF00 * (1 - t) / 256, 0, 0xFF00 * t / 256)) << x << ": " << At(px, x, 20);
    }
    EXPECT_EQ(At(px, 30, 5), background);
    EXPECT_EQ(At(px, 30, 40), background);
  }
  {
    // Vertical: green at y 0 to white at y 48, over x 10..50.
    TEmfBuilder e(2540, 1270);
    e.Raw(118, Gradient(1, {{10, 0, 0, 0xFFFF, 0}, {50, 48, 0xFFFF, 0xFFFF, 0xFFFF}}, {0, 1}));
    const auto px = Render(e.Finish(), background);
    for (int y : {0, 12, 47}) {
      const double t = y / 48.0, g = 255.0, rb = 0xFFFF * t / 256;
      EXPECT_TRUE(near(At(px, 30, y), rb, g, rb)) << y << ": " << At(px, 30, y);
    }
    EXPECT_EQ(At(px, 60, 20), background);
  }
  {
    // Triangle white at (0, 0), black at (96, 0) and (0, 48): the colour at
    // a pixel centre is the first vertex's barycentric weight.
    TEmfBuilder e(2540, 1270);
    e.Raw(118, Gradient(2, {{0, 0, 0xFFFF, 0xFFFF, 0xFFFF}, {96, 0, 0, 0, 0}, {0, 48, 0, 0, 0}}, {0, 1, 2}));
    const auto px = Render(e.Finish(), background);
    for (auto [x, y] : {std::pair{2, 2}, std::pair{30, 10}, std::pair{10, 30}}) {
      const double w = 1 - (x + 0.5) / 96 - (y + 0.5) / 48, v = 0xFFFF * w / 256;
      EXPECT_TRUE(near(At(px, x, y), v, v, v)) << x << "," << y << ": " << At(px, x, y);
    }
    EXPECT_EQ(At(px, 90, 40), background);
  }
}

// ------------------------------------------------------------ regions

// RGNDATA: header then rectangles (l, t, r, b).
std::vector<uint8_t> RgnData(std::initializer_list<std::array<int32_t, 4>> rects) {
  std::vector<uint8_t> d;
  Append(d, {32, 1, uint32_t(rects.size()), uint32_t(rects.size() * 16), 0, 0, kW, kH});
  for (const auto& r : rects) Append(d, {uint32_t(r[0]), uint32_t(r[1]), uint32_t(r[2]), uint32_t(r[3])});
  return d;
}

TEST(MetafileRecords, EmfRegionsFillPaintFrameAndInvert) {
  const uint32_t background = 0x123456, red = 0xFF0000, green = 0x00FF00;
  TEmfBuilder e(2540, 1270);
  e.Rec(39, {1, 0, int32_t(Ref(red)), 0}).Rec(39, {2, 0, int32_t(Ref(green)), 0}).Rec(37, {2});
  const auto two = RgnData({{0, 0, 10, 10}, {20, 0, 30, 10}});
  std::vector<uint8_t> fill;  // EMR_FILLRGN: bounds, cbRgnData, ihBrush, data
  Append(fill, {0, 0, 30, 10, uint32_t(two.size()), 1});
  fill.insert(fill.end(), two.begin(), two.end());
  e.Raw(71, fill);
  const auto one = RgnData({{0, 20, 10, 30}});
  std::vector<uint8_t> paint;  // EMR_PAINTRGN: the selected brush
  Append(paint, {0, 20, 10, 30, uint32_t(one.size())});
  paint.insert(paint.end(), one.begin(), one.end());
  e.Raw(74, paint);
  const auto box = RgnData({{40, 0, 60, 20}});
  std::vector<uint8_t> frame;  // EMR_FRAMERGN: brush 1, 3 x 2 pixels
  Append(frame, {40, 0, 60, 20, uint32_t(box.size()), 1, 3, 2});
  frame.insert(frame.end(), box.begin(), box.end());
  e.Raw(72, frame);
  const auto inv = RgnData({{70, 0, 80, 10}});
  std::vector<uint8_t> invert;  // EMR_INVERTRGN
  Append(invert, {70, 0, 80, 10, uint32_t(inv.size())});
  invert.insert(invert.end(), inv.begin(), inv.end());
  e.Raw(73, invert);
  const auto px = Render(e.Finish(), background);
  EXPECT_EQ(At(px, 5, 5), red);
  EXPECT_EQ(At(px, 25, 5), red);
  EXPECT_EQ(At(px, 15, 5), background);
  EXPECT_EQ(At(px, 5, 25), green);
  EXPECT_EQ(At(px, 40, 10), red);  // left edge, 3 wide
  EXPECT_EQ(At(px, 42, 10), red);
  EXPECT_EQ(At(px, 43, 10), background);
  EXPECT_EQ(At(px, 50, 1), red);   // top edge, 2 high
  EXPECT_EQ(At(px, 50, 2), background);
  EXPECT_EQ(At(px, 50, 17), background);
  EXPECT_EQ(At(px, 50, 18), red);
  EXPECT_EQ(At(px, 60, 10), background);  // the region's right edge is outside it
  EXPECT_EQ(At(px, 75, 5), background ^ 0xFFFFFF);
  EXPECT_EQ(At(px, 80, 5), background);
}

// EXTSELECTCLIPRGN combines a region with the clip in each mode; a filled
// rectangle over the picture then shows the clip.
TEST(MetafileRecords, ClipRegionCombineModes) {
  const uint32_t background = 0x123456, fill = 0xFF8000;
  auto clip = [](uint32_t mode, std::array<int32_t, 4> r) {
    const auto d = RgnData({r});
    std::vector<uint8_t> body;
    Append(body, {uint32_t(d.size()), mode});
    body.insert(body.end(), d.begin(), d.end());
    return body;
  };
  // A = 0..40 x 0..48, B = 20..60 x 0..48; probes in A only, both, B only, neither.
  struct TCase { const char* name; uint32_t mode; bool inA, both, inB, neither; };
  const TCase cases[] = {{"AND", 1, false, true, false, false}, {"OR", 2, true, true, true, false},
                         {"XOR", 3, true, false, true, false},  {"DIFF", 4, true, false, false, false},
                         {"COPY", 5, false, true, true, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEmfBuilder e(2540, 1270);
    e.Raw(75, clip(5, {0, 0, 40, 48})).Raw(75, clip(c.mode, {20, 0, 60, 48}));
    e.Rec(39, {1, 0, int32_t(Ref(fill)), 0}).Rec(37, {1}).Rec(37, {int32_t(0x80000008)});
    e.Rec(43, {0, 0, 97, 49});
    const auto px = Render(e.Finish(), background);
    EXPECT_EQ(At(px, 10, 20) == fill, c.inA);
    EXPECT_EQ(At(px, 30, 20) == fill, c.both);
    EXPECT_EQ(At(px, 50, 20) == fill, c.inB);
    EXPECT_EQ(At(px, 80, 20) == fill, c.neither);
  }
  // OR onto a clip made by a path (an ellipse): read back pixel by pixel.
  TEmfBuilder e(2540, 1270);
  e.Rec(59, {}).Rec(42, {0, 0, 40, 48}).Rec(60, {}).Rec(67, {5});  // BEGINPATH ELLIPSE ENDPATH SELECTCLIPPATH
  e.Raw(75, clip(2, {60, 0, 80, 48}));
  e.Rec(39, {1, 0, int32_t(Ref(fill)), 0}).Rec(37, {1}).Rec(37, {int32_t(0x80000008)});
  e.Rec(43, {0, 0, 97, 49});
  const auto px = Render(e.Finish(), background);
  EXPECT_EQ(At(px, 20, 24), fill);
  EXPECT_EQ(At(px, 1, 1), background);  // outside the ellipse
  EXPECT_EQ(At(px, 70, 1), fill);
  EXPECT_EQ(At(px, 50, 24), background);
  // Removing the clip: RGN_COPY of no region.
  TEmfBuilder r(2540, 1270);
  r.Raw(75, clip(5, {0, 0, 10, 10})).Rec(75, {0, 5});
  r.Rec(39, {1, 0, int32_t(Ref(fill)), 0}).Rec(37, {1}).Rec(37, {int32_t(0x80000008)}).Rec(43, {0, 0, 97, 49});
  EXPECT_EQ(At(Render(r.Finish(), background), 50, 30), fill);
}

// WMF region objects: two scans (the second of two segments), filled,
// framed, inverted, painted and selected as the clip.
TEST(MetafileRecords, WmfRegionObjects) {
  const uint32_t background = 0x123456, red = 0xFF0000, blue = 0x0000FF;
  auto region = [](TWmfBuilder& w) {
    // nextInChain, type 6, object count (32 bits), size, scan count, max scan, bounds l t r b,
    // scans: count, top, bottom, x pairs, count.
    w.Rec(0x06FF, {0, 6, 0, 0, 0, 2, 4, 0, 0, 60, 20, 2, 0, 10, 0, 60, 2, 4, 10, 20, 0, 10, 40, 60, 4});
  };
  {
    TWmfBuilder w(kW, kH, 96);
    w.Rec(0x02FC, {0, int32_t(Ref(red) & 0xFFFF), int32_t(Ref(red) >> 16), 0});  // brush: slot 0
    region(w);                                                                     // slot 1
    w.Rec(0x0228, {1, 0});  // FILLREGION region, brush
    const auto px = Render(w.Finish(), background);
    EXPECT_EQ(At(px, 30, 5), red);
    EXPECT_EQ(At(px, 5, 15), red);
    EXPECT_EQ(At(px, 30, 15), background);  // between the second scan's segments
    EXPECT_EQ(At(px, 50, 15), red);
    EXPECT_EQ(At(px, 30, 25), background);
  }
  {
    TWmfBuilder w(kW, kH, 96);
    region(w);              // slot 0
    w.Rec(0x012A, {0});     // INVERTREGION
    w.Rec(0x012C, {0});     // SELECTCLIPREGION
    w.Rec(0x02FC, {0, int32_t(Ref(blue) & 0xFFFF), int32_t(Ref(blue) >> 16), 0}).Rec(0x012D, {1});
    w.Rec(0x02FA, {5, 0, 0, 0, 0}).Rec(0x012D, {2});  // null pen
    w.Rec(0x041B, {40, 90, 0, 0});                    // RECTANGLE over the region and beyond
    const auto px = Render(w.Finish(), background);
    EXPECT_EQ(At(px, 30, 5), blue);
    EXPECT_EQ(At(px, 30, 15), background);
    EXPECT_EQ(At(px, 70, 5), background);
  }
  {
    TWmfBuilder w(kW, kH, 96);
    region(w);
    w.Rec(0x012A, {0});
    const auto px = Render(w.Finish(), background);
    EXPECT_EQ(At(px, 30, 5), background ^ 0xFFFFFF);
    EXPECT_EQ(At(px, 30, 15), background);
  }
}

// Records whose counts ask for unbounded work: a gradient of 300000 rectangles
// over the whole picture, a frame 30000 pixels wide around a region of
// 20000 rectangles, an OR onto a clip made by a path, a huge shape through a
// raster operation. Drawn in bounded time.
TEST(MetafileRecords, HostileRegionAndGradientCountsStayBounded) {
  TEmfBuilder e(2540, 1270);
  std::vector<uint8_t> grad;
  const uint32_t rects = 300000;
  Append(grad, {0, 0, kW - 1, kH - 1, 2, rects, 0});
  Append(grad, {0, 0, 0xFF000000, 0, 96, 48, 0x0000FF00, 0});  // two TRIVERTEX
  for (uint32_t i = 0; i < rects; ++i) Append(grad, {0, 1});
  e.Raw(118, grad);
  std::vector<uint8_t> data;
  Append(data, {32, 1, 20000, 20000 * 16, 0, 0, kW, kH});
  for (uint32_t i = 0; i < 20000; ++i) Append(data, {i % 96, (i / 96) % 48, i % 96 + 1, (i / 96) % 48 + 1});
  std::vector<uint8_t> frame;
  Append(frame, {0, 0, kW, kH, uint32_t(data.size()), 0x80000004, 30000, 30000});
  frame.insert(frame.end(), data.begin(), data.end());
  e.Raw(72, frame);
  e.Rec(59, {}).Rec(42, {0, 0, 96, 48}).Rec(60, {}).Rec(67, {5});
  std::vector<uint8_t> clip;
  Append(clip, {uint32_t(data.size()), 2});
  clip.insert(clip.end(), data.begin(), data.end());
  e.Raw(75, clip);
  // A rounded rectangle of a billion pixels a side through XOR: its arcs
  // are long paths, measured without tessellating them.
  e.Rec(20, {7}).Rec(44, {-1000000000, -1000000000, 1000000000, 1000000000, 1000000000, 1000000000});
  const auto t0 = std::chrono::steady_clock::now();
  const auto px = Render(e.Finish(), 0x123456);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(At(px, 95, 47), 0xFFFFFFu);  // the frame's black brush, then the XOR of the white stock brush
}

// ------------------------------------------------------------ text

// 8-bit WMF text is read in its font's code page: Cyrillic bytes in a
// RUSSIAN font draw the same pixels as the same words in Unicode in an EMF;
// read as Windows-1252 they would not.
TEST(MetafileRecords, WmfTextUsesTheFontsCodePage) {
  auto wmf = [](uint8_t charset) {
    TWmfBuilder w(kW, kH, 96);
    // CREATEFONTINDIRECT: height -20, width, escapement, orientation, weight, italic/underline,
    // strike/charset, precisions, quality/pitch, face "DejaVu Sans".
    w.Rec(0x02FB, {-20, 0, 0, 0, 400, 0, charset << 8, 0, 0, 'D' | 'e' << 8, 'j' | 'a' << 8, 'V' | 'u' << 8,
                   ' ' | 'S' << 8, 'a' | 'n' << 8, 's', 0});
    w.Rec(0x012D, {0}).Rec(0x0102, {1});  // SELECTOBJECT, SETBKMODE transparent
    // TEXTOUT "Привет" in CP1251 at (4, 4): count, bytes, y, x.
    w.Rec(0x0521, {6, 0xF0CF, 0xE2E8, 0xF2E5, 4, 4});
    return w.Finish();
  };
  TEmfBuilder e(2540, 1270);
  std::vector<uint8_t> font;  // EXTCREATEFONTINDIRECTW: index, LOGFONTW, then the full name fields unused
  Append(font, {1, uint32_t(-20), 0, 0, 0, 400, 0, 0});
  const char16_t face[] = u"DejaVu Sans";
  TBytes f;
  for (int i = 0; i < 32; ++i) f.U16(i < 11 ? face[i] : 0);
  font.insert(font.end(), f.b.begin(), f.b.end());
  font.resize(font.size() + 256, 0);
  e.Raw(82, font).Rec(37, {1}).Rec(18, {1});
  std::vector<uint8_t> text;  // EXTTEXTOUTW: bounds, mode, scales, EMRTEXT (ref, count, offset, options, rect, offDx)
  Append(text, {0, 0, 0, 0, 1, 0x3F800000, 0x3F800000, 4, 4, 6, 76, 0, 0, 0, 0, 0, 0});
  const char16_t word[] = u"Привет";
  TBytes t;
  for (int i = 0; i < 6; ++i) t.U16(word[i]);
  text.insert(text.end(), t.b.begin(), t.b.end());
  e.Raw(84, text);
  const auto unicode = Render(e.Finish(), 0xFFFFFF);
  const auto russian = Render(wmf(204), 0xFFFFFF);
  const auto ansi = Render(wmf(0), 0xFFFFFF);
  size_t inked = 0;
  for (uint32_t p : unicode) inked += p != 0xFFFFFF;
  ASSERT_GT(inked, 50u);
  EXPECT_EQ(russian, unicode);
  EXPECT_NE(ansi, unicode);
}

// Every cut and every byte flipped in metafiles of all the groups above:
// a picture or a failure with a reason, never an access outside a record
// (the sanitizer build runs this too) or a pixel outside the picture.
TEST(MetafileRecords, TruncationsAndByteFlipsOfEveryGroup) {
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::vector<uint8_t>> files;
  {
    TEmfBuilder e(2540, 1270);
    e.Rec(39, {1, 2, 0x00FF00, 3}).Rec(37, {1}).Rec(20, {7});  // hatched brush, R2_XORPEN
    e.Rec(43, {5, 5, 60, 40});
    std::vector<uint8_t> pal;
    Append(pal, {2, 0x00020300, 0x00332211, 0x00665544});
    e.Raw(49, pal).Rec(48, {2});
    TBytes idx;
    idx.I16s({1, 0});
    std::vector<uint8_t> info = InfoHeader(2, 1, 8, 0, 2);
    info.insert(info.end(), idx.b.begin(), idx.b.end());
    e.Raw(81, StretchDib(info, {0, 1, 0, 0}, 2, 1, 0x660046, 1));
    const std::vector<uint8_t> rle = {2, 1, 0, 0, 0, 3, 1, 0, 1, 0, 0, 1};
    std::vector<uint8_t> rinfo = InfoHeader(3, 2, 8, 1, 2, uint32_t(rle.size()));
    Append(rinfo, {0xFF0000, 0x0000FF});
    e.Raw(81, StretchDib(rinfo, rle, 3, 2, 0xB8074A));
    e.Raw(118, Gradient(2, {{0, 0, 0xFFFF, 0, 0}, {96, 0, 0, 0xFFFF, 0}, {0, 48, 0, 0, 0xFFFF}}, {0, 1, 2}));
    const auto d = RgnData({{10, 10, 30, 30}, {40, 5, 50, 45}});
    std::vector<uint8_t> frame;
    Append(frame, {0, 0, 50, 45, uint32_t(d.size()), 1, 2, 2});
    e.Raw(72, cat(frame, d));
    std::vector<uint8_t> clip;
    Append(clip, {uint32_t(d.size()), 3});
    e.Raw(75, cat(clip, d));
    e.Rec(43, {0, 0, 96, 48});
    files.push_back(e.Finish());
  }
  {
    TWmfBuilder w(kW, kH, 96);
    w.Rec(0x00F7, {0x300, 2, 0x2211, 0x0033, 0x5544, 0x0066}).Rec(0x0234, {0});
    w.Rec(0x06FF, {0, 6, 0, 0, 0, 2, 4, 0, 0, 60, 20, 2, 0, 10, 0, 60, 2, 4, 10, 20, 0, 10, 40, 60, 4});
    w.Rec(0x02FC, {2, 0x00FF, 0, 1}).Rec(0x0429, {1, 2, 2, 3}).Rec(0x012A, {1}).Rec(0x012C, {1});
    w.Rec(0x02FB, {-12, 0, 0, 0, 400, 0, 128 << 8, 0, 0, 'A', 0}).Rec(0x012D, {3});
    w.Rec(0x0521, {4, 0xA082, 0xA282, 4, 4});  // Shift-JIS
    // STRETCHDIB of a 2 x 1 8-bit DIB with palette indices: header, 2 indices, 2 bits and padding.
    w.Rec(0x0F43, {0x0020, 0x00CC, 1, 1, 2, 0, 0, 24, 48, 0, 0, 40, 0, 2, 0, 1, 0, 1, 8, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0,
                   0, 0, 1, 0, 0x0100, 0});
    files.push_back(w.Finish());
  }
  // A refusal or a failed walk gives a reason; drawing stays inside the 40 x 30
  // pixels (guards of 64 pixels on each side keep their value).
  auto check = [](const std::vector<uint8_t>& damaged, const std::string& what) {
    std::string error;
    auto mf = LoadMetafile(damaged, error);
    if (!mf) {
      EXPECT_FALSE(error.empty()) << what << ": refused without a reason";
      return;
    }
    constexpr size_t kGuard = 64, kPixels = 40 * 30;
    std::vector<uint32_t> px(kPixels + 2 * kGuard, 0xA5A5A5A5u);
    if (!mf->Render(px.data() + kGuard, 40, 30, error)) {
      EXPECT_FALSE(error.empty()) << what << ": drawing failed without a reason";
    }
    for (size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(px[i], 0xA5A5A5A5u) << what << ": drawn before the pixels";
      ASSERT_EQ(px[kGuard + kPixels + i], 0xA5A5A5A5u) << what << ": drawn after the pixels";
    }
  };
  for (const auto& bytes : files) {
    for (size_t n = 0; n < bytes.size(); n += 2)
      check(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)), "cut at " + std::to_string(n));
    for (size_t at = 0; at < bytes.size(); ++at) {
      for (uint8_t flip : {uint8_t(0x5A), uint8_t(0x80)}) {
        std::vector<uint8_t> flipped = bytes;
        flipped[at] ^= flip;
        check(flipped, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      }
    }
  }
}

// ------------------------------------------------------------ oracle

// Metafiles of the groups above, large enough for a fair comparison, against
// Inkscape's rendering at the same size (both on white). Measure: the share
// of pixels whose channels are all within 40 levels. Inkscape antialiases
// edges; it draws no raster operations, so those are left to the tests above.
TEST(MetafileRecords, GroupsRenderCloseToInkscape) {
  if (!testsupport::HaveTool("inkscape") || !testsupport::HaveTool("convert"))
    GTEST_SKIP() << "inkscape or convert not installed";
  constexpr int32_t w = 384, h = 192;  // frame 10160 x 5080 (0.01 mm) at 96 dpi
  const std::vector<uint8_t> pal8 = [] {
    TBytes b;
    for (uint32_t c : {0x000000u, 0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFF00u, 0x00FFFFu, 0xFF00FFu, 0x808080u}) b.U32(c);
    return b.b;
  }();
  auto dib = [&](std::vector<uint8_t> info, const std::vector<uint8_t>& bits, int32_t sw, int32_t sh, int32_t dx,
                 int32_t dy, int32_t dw, int32_t dh, uint32_t usage = 0) {
    TBytes body;
    body.I32s({dx, dy, dx + dw - 1, dy + dh - 1, dx, dy, 0, 0, sw, sh});
    const uint32_t offBits = 80 + static_cast<uint32_t>(info.size());
    body.I32s({80, int32_t(info.size()), int32_t(offBits), int32_t(bits.size()), int32_t(usage), 0xCC0020, dw, dh});
    body.b.insert(body.b.end(), info.begin(), info.end());
    body.b.insert(body.b.end(), bits.begin(), bits.end());
    while (body.b.size() % 4) body.b.push_back(0);
    return body.b;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct TCase {
    const char* name;
    std::vector<uint8_t> file;
    double minShare;
  };
  std::vector<TCase> cases;
  {
    // Horizontal green to red over the top half, vertical blue to white
    // below. (Inkscape draws no triangle gradients and no region records.)
    TEmfBuilder e(10160, 5080);
    std::vector<uint8_t> g;
    Append(g, {0, 0, w - 1, h / 2 - 1, 2, 1, 0, 0, 0, 0xFF000000, 0, 384, 96, 0x0000FF00, 0, 0, 1});
    e.Raw(118, g);
    std::vector<uint8_t> v;
    Append(v, {0, 96, w - 1, h - 1, 2, 1, 1, 0, 96, 0, 0xFF00, 384, 192, 0xFFFFFFFF, 0xFFFF, 0, 1});
    e.Raw(118, v);
    cases.push_back({"gradient rectangles", e.Finish(), 0.97});
  }
  {
    // Bitmaps drawn at their own size (Inkscape smooths stretched ones):
    // 8-bit bottom-up and 4-bit top-down with colour tables. Inkscape
    // decodes no RLE bitmaps and reads 16-bit BI_BITFIELDS rows at half
    // their width (a 5-6-5 ramp comes out as four small copies), so those
    // are checked against their definition above only.
    constexpr int32_t bw = 192, bh = 96;
    std::vector<uint8_t> b8, b4;
    for (int32_t y = 0; y < bh; ++y) {
      for (int32_t x = 0; x < bw; ++x) {
        const uint8_t idx = static_cast<uint8_t>((x / 8 + y / 8) % 8);
        b8.push_back(idx);
        if (x % 2 == 0) b4.push_back(static_cast<uint8_t>(idx << 4));
        else b4.back() |= idx;
      }
    }
    TEmfBuilder e(10160, 5080);
    e.Raw(81, dib(cat(InfoHeader(bw, bh, 8, 0, 8), pal8), b8, bw, bh, 0, 0, bw, bh));
    e.Raw(81, dib(cat(InfoHeader(bw, -bh, 4, 0, 8), pal8), b4, bw, bh, bw, 0, bw, bh));
    cases.push_back({"bitmaps", e.Finish(), 0.97});
  }
  testsupport::TTempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string emf = dir.File(std::string(c.name) + ".emf"), png = emf + ".png", ppm = emf + ".ppm";
    std::ofstream(emf, std::ios::binary).write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
    testsupport::RunOutput("inkscape '" + emf + "' --export-type=png --export-filename='" + png + "' --export-width=" +
                           std::to_string(w) + " --export-height=" + std::to_string(h) +
                           " --export-background=white --export-background-opacity=1 2>/dev/null");
    testsupport::RunOutput("convert '" + png + "' -background white -flatten -depth 8 '" + ppm + "'");
    platformtest::TRgbImage oracle, ours;
    ASSERT_TRUE(platformtest::ReadNetpbm(ppm, oracle));
    const auto px = Render(c.file, 0xFFFFFF, w, h);
    ours.w = w, ours.h = h;
    for (uint32_t p : px) ours.rgb.insert(ours.rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    const double share = platformtest::ShareWithin(ours, oracle, 40);
    EXPECT_GE(share, c.minShare);
    RecordProperty(c.name, std::to_string(share));
  }
}

}  // namespace
}  // namespace k4i
