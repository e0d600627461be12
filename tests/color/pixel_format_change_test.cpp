/*
 * Checks ChangeFormat between six pixel formats, for bitmaps held in memory, in a file or in a
 * system bitmap. The table-driven test stores one value with OnePixel, converts it, and reads it
 * back with ReadValue to compare it with a table row; the other tests cover whole images, where
 * the dither position, the average or the set of colours matters. ChangeFormat takes its options
 * from the bitmap itself, so BilevelMethod (0 for ordered dither, 1 for mean threshold) and
 * QuantizeColors have to be set before the call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../support/color_test_util.h"
#include "color/box_quantizer.h"
#include "color/color_internal.h"
#include "color/neuquant.h"

namespace k4i {
namespace {
using testing::MakeBitmap;
using testing::Photo;
using testing::Px;
using testing::Rgb;

const TIEPixelFormat kFormats[] = {ie1Bit, ie8Palette, ie8Gray, ie16Gray, ie24Rgb, ie32f};

// Writes "value" into pixel (0, 0) of a fresh 1 x 1 bitmap of format f: a bit,
// a palette index (entry 3 is pure red), a level, or a float.
std::unique_ptr<TIEBitmap> OnePixel(TIEPixelFormat f, double value, TIELocation loc) {
  auto b = MakeBitmap(1, 1, f, loc);
  uint8_t* r = b->GetRow(0);
  // Only the float format takes a NaN; converting it to an integer is undefined.
  auto v = std::isnan(value) ? 0 : static_cast<int32_t>(value);
  switch (f) {
    case ie1Bit: r[0] = v ? 0x80 : 0; break;
    case ie8Palette: r[0] = static_cast<uint8_t>(v); break;
    case ie8Gray: r[0] = static_cast<uint8_t>(v); break;
    // The low byte comes first, and ReadValue puts the two together in the same order.
    case ie16Gray: r[0] = static_cast<uint8_t>(v & 0xFF); r[1] = static_cast<uint8_t>(v >> 8); break;
    // Any nonzero value means white. The length is passed explicitly because the black literal
    // consists of zero bytes.
    case ie24Rgb: std::memcpy(r, v ? "\xFF\xFF\xFF" : "\0\0\0", 3); break;
    case ie32f: StoreFloat(r, static_cast<float>(value)); break;
    default: break;
  }
  b->GetRow(0);
  if (f == ie8Palette) b->SetPaletteEntry(3, MakeTriple(255, 0, 0));
  return b;
}

// The number returned is the stored bit, index, level or float. A 24-bit pixel has no single
// number, so it gives -1 and is compared through colour, which is written only for palette and
// 24-bit bitmaps; the caller must initialise it.
double ReadValue(TIEBitmap& b, TRGB* colour) {
  const uint8_t* r = b.GetRow(0);
  switch (b.Format()) {
    case ie1Bit: return GetBit(r, 0) ? 1 : 0;
    case ie8Palette: *colour = b.PaletteEntry(r[0]); return r[0];
    case ie8Gray: return r[0];
    case ie16Gray: return r[0] | (r[1] << 8);
    case ie24Rgb: *colour = TRGB{r[0], r[1], r[2]}; return -1;
    case ie32f: return LoadFloat(r);
    default: return -2;
  }
}

// Values are doubles so that bits, indexes, 16-bit levels, fractions and NaN fit in one table.
struct Case {
  TIEPixelFormat from;
  double in;
  TIEPixelFormat to;
  double out;       // bit, index, level or float (-1 for 24-bit targets)
  TRGB colour;      // palette entry or 24-bit pixel
};
const TRGB kRed = MakeTriple(255, 0, 0), kWhite = MakeTriple(255, 255, 255), kNone = MakeTriple(0, 0, 0);
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Gray widens by a shift, 200 x 256 = 51200, so an 8-bit white ends at 65280 while a set bit or
// float 1.0 gives 65535. Narrowing keeps the high byte: 0x1234 becomes 0x12. Red gives 13839 in 16
// bits, not 53 x 256 = 13568, so that level is not a widened 8-bit one. Floats are scaled and cut:
// 2.0 x 255 = 510 is 0x1FE, whose low byte is 254, and -0.004 x 255 is cut to -1, which is stored
// as 255.
const Case kCases[] = {
    {ie1Bit, 1, ie8Palette, 1, kWhite},
    {ie1Bit, 1, ie8Gray, 255, kNone},
    {ie1Bit, 1, ie16Gray, 65535, kNone},
    {ie1Bit, 1, ie24Rgb, -1, kWhite},
    {ie1Bit, 0, ie24Rgb, -1, MakeTriple(0, 0, 0)},
    {ie1Bit, 1, ie32f, 1.0, kNone},
    {ie8Palette, 3, ie1Bit, 1, kNone},  // 53 div 4 above M[0][0]
    {ie8Palette, 3, ie8Gray, 53, kNone},
    {ie8Palette, 3, ie16Gray, 13839, kNone},
    {ie8Palette, 3, ie24Rgb, -1, kRed},
    {ie8Palette, 3, ie32f, 0.2126, kNone},
    {ie8Gray, 3, ie1Bit, 0, kNone},  // 3 shr 2 = 0
    {ie8Gray, 200, ie8Palette, 200, MakeTriple(200, 200, 200)},
    {ie8Gray, 200, ie16Gray, 51200, kNone},
    {ie8Gray, 200, ie24Rgb, -1, MakeTriple(200, 200, 200)},
    {ie8Gray, 200, ie32f, 200 / 255.0, kNone},
    {ie16Gray, 0x1234, ie1Bit, 1, kNone},
    {ie16Gray, 0x3FF, ie1Bit, 0, kNone},  // shr 10
    {ie16Gray, 0x1234, ie8Palette, 0x12, MakeTriple(0x12, 0x12, 0x12)},
    {ie16Gray, 65535, ie8Gray, 255, kNone},
    {ie16Gray, 0x1234, ie24Rgb, -1, MakeTriple(0x12, 0x12, 0x12)},
    {ie16Gray, 65535, ie32f, 1.0, kNone},
    {ie24Rgb, 1, ie1Bit, 1, kNone},
    {ie24Rgb, 1, ie8Palette, 255, MakeTriple(255, 255, 255)},  // white is gray: the ramp
    {ie24Rgb, 1, ie8Gray, 255, kNone},
    {ie24Rgb, 1, ie16Gray, 65280, kNone},
    {ie24Rgb, 1, ie32f, 1.0, kNone},
    {ie32f, 0.5, ie1Bit, 1, kNone},
    {ie32f, 0.5, ie8Palette, 127, MakeTriple(127, 127, 127)},
    {ie32f, 0.5, ie8Gray, 127, kNone},
    {ie32f, 0.5, ie16Gray, 32767, kNone},
    {ie32f, 0.5, ie24Rgb, -1, MakeTriple(127, 127, 127)},
    // Out-of-range floats keep their low bits; NaN reads as 0.
    {ie32f, 2.0, ie8Gray, 254, kNone},
    {ie32f, 2.0, ie16Gray, 65534, kNone},
    {ie32f, -0.004, ie8Gray, 255, kNone},
    {ie32f, kNaN, ie8Gray, 0, kNone},
};

TEST(ChangeFormat, PixelRulesOfEveryPair) {
  for (TIELocation loc : {ieMemory, ieFile}) {
    for (const Case& c : kCases) {
      auto b = OnePixel(c.from, c.in, loc);
      // Ordered dither is needed for the rows with a black result: a single pixel always equals
      // its own average, so the mean threshold would turn it white. At (0, 0) the matrix cell is
      // 0, so a reduced level of 1 or more is white.
      b->BilevelMethod = 0;
      b->ChangeFormat(c.to);
      SCOPED_TRACE(::testing::Message() << int(c.from) << " -> " << int(c.to) << " in " << int(loc));
      ASSERT_EQ(b->Format(), c.to);
      ASSERT_EQ(b->Width(), 1);
      TRGB colour{0, 0, 0};
      double v = ReadValue(*b, &colour);
      if (c.to == ie32f) {
        // Fractions such as 0.2126 and 200 / 255 have no exact float, so a few units in the last
        // place are allowed.
        EXPECT_FLOAT_EQ(static_cast<float>(v), static_cast<float>(c.out));
      } else {
        EXPECT_EQ(v, c.out);
      }
      if (c.to == ie24Rgb || c.to == ie8Palette) {
        EXPECT_EQ(colour, c.colour);
      }
    }
  }
}

// The loops also include pairs where both formats are the same. A width of 13 leaves the second
// byte of a bilevel row partly used.
TEST(ChangeFormat, EveryPairKeepsSizeLocationAndAlpha) {
  for (TIELocation loc : {ieMemory, ieFile})
    for (TIEPixelFormat from : kFormats)
      for (TIEPixelFormat to : kFormats)
        for (uint8_t method : {0, 1}) {
          auto b = MakeBitmap(13, 3, ie24Rgb, loc);
          auto photo = Photo(13, 3);
          for (int32_t y = 0; y < 3; ++y) std::memcpy(b->GetRow(y), photo->GetRow(y), 39);
          b->ChangeFormat(from);
          // The alpha value is written after the first conversion, so what the final check sees
          // has come through the second one alone.
          b->GetAlpha()->GetRow(1)[5] = 42;
          b->BilevelMethod = method;
          b->ChangeFormat(to);
          SCOPED_TRACE(::testing::Message() << int(from) << " -> " << int(to));
          EXPECT_EQ(b->Format(), to);
          EXPECT_EQ(b->Width(), 13);
          EXPECT_EQ(b->Height(), 3);
          EXPECT_EQ(b->Location(), loc);
          ASSERT_TRUE(b->HasAlpha());
          EXPECT_EQ(b->AlphaChannel()->GetRow(1)[5], 42);
        }
}

// 255 shr 2 is 63, which does not exceed the cell holding 63, so columns 7 and 15 of row 0 stay
// black. Gray sources do not get the near-white exception that 24-bit images have.
TEST(ChangeFormat, OrderedDitherOfFullWhiteGrayAndUnsetPaletteEntries) {
  auto g = MakeBitmap(16, 8, ie8Gray);
  for (int32_t y = 0; y < 8; ++y) std::memset(g->GetRow(y), 255, 16);
  g->BilevelMethod = 0;
  g->ChangeFormat(ie1Bit);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(!!GetBit(g->GetRow(y), x), !((x & 7) == 7 && y == 0)) << x << "," << y;
  // Bits become indexes 0 and 1, so only the first two palette entries carry meaning; the
  // remaining ones must read as black.
  g->ChangeFormat(ie8Palette);
  EXPECT_EQ(g->PaletteEntry(0), MakeTriple(0, 0, 0));
  EXPECT_EQ(g->PaletteEntry(1), MakeTriple(255, 255, 255));
  for (int i = 2; i < 256; ++i) EXPECT_EQ(g->PaletteEntry(i), MakeTriple(0, 0, 0));
  EXPECT_EQ(g->GetRow(0)[7], 0);
  EXPECT_EQ(g->GetRow(0)[6], 1);
}

TEST(ChangeFormat, MeanThresholdFromEveryFormat) {
  // Levels 0, 100, 200, 250: average 137, so 200 and 250 become white.
  for (TIEPixelFormat from : {ie8Gray, ie16Gray, ie24Rgb, ie8Palette, ie32f}) {
    std::vector<TRGB> px;
    for (uint8_t v : {0, 100, 200, 250}) px.push_back(MakeTriple(v, v, v));
    auto b = Rgb(4, 1, px);
    // Going through 8-bit gray first gives each source format the same four levels to start from.
    b->ChangeFormat(ie8Gray);
    b->ChangeFormat(from);
    // The test never sets the method, so it relies on a new bitmap starting with the mean
    // threshold.
    EXPECT_EQ(b->BilevelMethod, 1);
    b->ChangeFormat(ie1Bit);
    EXPECT_EQ(b->GetRow(0)[0] & 0xF0, 0x30) << int(from);
  }
}

TEST(ChangeFormat, QuantizerPathByCount) {
  // Kept as the untouched source for the reference palettes, since ChangeFormat replaces the
  // pixels of b.
  auto photo = Photo(48, 32, 11);
  for (int32_t n : {16, 256}) {
    auto b = Photo(48, 32, 11);
    b->QuantizeColors = n;
    b->ChangeFormat(ie8Palette);
    std::vector<TRGB> ref(256);
    // A small count is served by the box quantizer and 256 by the neural one. The palette must
    // match what that builder gives when called directly.
    if (n == 16) {
      TBoxQuantizer q(*photo, ref.data(), n);
    } else {
      TNeuQuant q(*photo, ref.data(), n, -1);
    }
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(b->PaletteEntry(i), ref[static_cast<size_t>(i)]) << n << " " << i;
    for (int32_t y = 0; y < 32; ++y)
      for (int32_t x = 0; x < 48; ++x) ASSERT_LT(b->GetRow(y)[x], n);
  }
  // Few colours are kept exactly; counts beyond the palette are held to it.
  std::vector<TRGB> three = {MakeTriple(1, 2, 3), MakeTriple(200, 0, 0), MakeTriple(1, 2, 3), MakeTriple(0, 0, 9)};
  // Entries follow first appearance: (1, 2, 3) is 0, (200, 0, 0) is 1 and (0, 0, 9) is 2, so the
  // last pixel holds index 2. A count of 0 leaves no colours to choose from, and that pixel gets
  // index 0.
  for (int32_t n : {256, 100000, 0}) {
    auto b = Rgb(2, 2, three);
    b->QuantizeColors = n;
    b->ChangeFormat(ie8Palette);
    if (n > 0) {
      EXPECT_EQ(b->PaletteEntry(1), MakeTriple(200, 0, 0));
      EXPECT_EQ(b->GetRow(1)[1], 2);
    } else {
      EXPECT_EQ(b->GetRow(1)[1], 0);
    }
  }
}

TEST(ChangeFormat, SameFormatAndEmptyImagesDoNothing) {
  auto b = Photo(5, 5);
  TRGB before = Px(*b, 2, 2);
  b->ChangeFormat(ie24Rgb);
  EXPECT_EQ(Px(*b, 2, 2), before);
  auto e = MakeBitmap(0, 0, ie24Rgb);
  for (TIEPixelFormat f : kFormats) e->ChangeFormat(f);
  EXPECT_TRUE(e->Empty());
  // With a method that is neither 0 nor 1 the format still changes, but no pixel is set, so the
  // rows come out black.
  b->BilevelMethod = 7;
  b->ChangeFormat(ie1Bit);
  EXPECT_EQ(b->Format(), ie1Bit);
  for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(b->GetRow(y)[0], 0);
}

// bmp works on the pixels of sys through a pointer. Members are destroyed in reverse order, so sys
// has to be declared first to outlive the bitmap wrapped around it.
struct TSysFixture {
  TSysBitmap sys;
  TIEBitmap bmp;
  TSysFixture(int32_t w, int32_t h, TRGB c) {
    sys.SetBitsPerPixel(24);
    sys.SetSize(w, h);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) std::memcpy(sys.ScanLine(y) + x * 3, &c, 3);
    bmp.WrapVclBitmap(&sys, false);
  }
};

TEST(ChangeFormat, SystemBitmapLocation) {
  {
    TSysFixture f(9, 2, MakeTriple(10, 20, 30));
    // A request for 8-bit gray on a system bitmap is ignored: format and pixels stay as they were.
    f.bmp.ChangeFormat(ie8Gray);
    EXPECT_EQ(f.bmp.Format(), ie24Rgb);
    EXPECT_EQ(Px(f.bmp, 3, 1), MakeTriple(10, 20, 30));
  }
  {
    // The dither of the system bitmap keeps near-white white even at M = 63.
    TSysFixture f(8, 1, MakeTriple(252, 252, 252));
    f.bmp.BilevelMethod = 0;
    // 252 div 4 = 63 would lose to the cell holding 63 in column 7; the pixel is white because its
    // three components are above 250.
    f.bmp.ChangeFormat(ie1Bit);
    EXPECT_EQ(f.sys.BitsPerPixel(), 1);
    EXPECT_EQ(f.bmp.Format(), ie1Bit);
    EXPECT_EQ(f.bmp.GetRow(0)[0], 0xFF);
    // The depth of the system bitmap has to follow the wrapper's format in both directions.
    f.bmp.ChangeFormat(ie24Rgb);
    EXPECT_EQ(f.sys.BitsPerPixel(), 24);
    EXPECT_EQ(f.bmp.Format(), ie24Rgb);
    EXPECT_EQ(Px(f.bmp, 7, 0), MakeTriple(255, 255, 255));
  }
  {
    TSysFixture f(4, 1, MakeTriple(0, 0, 0));
    // Byte 6 is where pixel 2 starts, so the last two pixels become gray 200. The average is 100,
    // which leaves the first two black and gives 0x30.
    std::memset(f.sys.ScanLine(0) + 6, 200, 6);
    f.bmp.ChangeFormat(ie1Bit);  // mean threshold
    EXPECT_EQ(f.bmp.GetRow(0)[0] & 0xF0, 0x30);
  }
}

}  // namespace
}  // namespace k4i
