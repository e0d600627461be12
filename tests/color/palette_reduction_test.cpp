/*
 * Checks the routines that cut an image down to a few colours: ordered dither, mean threshold,
 * palette mapping and the exact two-colour split, together with the averaging and palette helpers
 * they sit beside. Small bitmaps are built from listed colours, passed to a routine, and read back
 * by bit or by pixel against values worked out by hand. The dither, the threshold and ReduceColors
 * change the bitmap they are given, so a test that needs the original pixels builds a second copy.
 * ReduceToTwoColors instead returns a new bitmap, or null when the image does not have exactly two
 * colours.
 */
#include <gtest/gtest.h>

#include "color/color_internal.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "../support/color_test_util.h"

namespace k4i {
namespace {
using testing::MakeBitmap;
using testing::Photo;
using testing::Px;
using testing::Rgb;

std::unique_ptr<TIEBitmap> Uniform(int32_t w, int32_t h, TRGB c, TIELocation loc = ieMemory) {
  return Rgb(w, h, std::vector<TRGB>(static_cast<size_t>(w) * h, c), loc);
}

// Reads rows as packed bits, so the bitmap must already be ie1Bit; on another format the count
// would mean nothing.
int CountWhite(TIEBitmap& b) {
  int n = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) n += GetBit(b.GetRow(y), x) ? 1 : 0;
  return n;
}

// rec holds the address of event, and event's lambda holds this. A copied or moved Recorder would
// still point into the old object, so it has to stay where it was built.
struct Recorder {
  std::vector<int32_t> seen;
  TIEProgressEvent event = [this](void*, int32_t p) { seen.push_back(p); };
  TProgressRec rec;
  Recorder() { rec.OnProgress = &event; }
};

// A pixel turns white when its gray div 4 exceeds the matrix cell. The cells hold 0 to 63 once
// each, so a uniform 8 x 8 block gets exactly v white pixels, unless all three components are
// above 250, which makes it white throughout.
TEST(OrderedDither, ComparesGrayQuarterWithTheMatrixAndKeepsNearWhite) {
  struct Case {
    TRGB colour;
    int white;  // of 64 pixels in an 8 x 8 block
  } cases[] = {
      {MakeTriple(128, 128, 128), 32},  // v = 32: the 32 cells below it
      {MakeTriple(250, 250, 250), 62},  // v = 62: only 62 and 63 stay black
      {MakeTriple(251, 251, 251), 64},  // all components above 250
      {MakeTriple(255, 255, 250), 63},  // v = 63: M = 63 stays black
      {MakeTriple(0, 0, 0), 0},
      {MakeTriple(3, 3, 3), 0},  // v = 0
      {MakeTriple(4, 4, 4), 1},  // v = 1 > M[0][0] only
  };
  for (const Case& c : cases) {
    auto b = Uniform(8, 8, c.colour);
    DitherToBilevel(*b, nullptr);
    ASSERT_EQ(b->Format(), ie1Bit);
    EXPECT_EQ(CountWhite(*b), c.white) << int(c.colour.r);
  }
  // The matrix is indexed by column first: M[1][0] = 48, M[0][1] = 32.
  auto b = Uniform(2, 2, MakeTriple(160, 160, 160));  // v = 40
  DitherToBilevel(*b, nullptr);
  // With v = 40, pixel (1, 0) meets 48 and stays black while pixel (0, 1) meets 32 and turns
  // white. Swapping the matrix indexes would exchange these two results.
  EXPECT_TRUE(GetBit(b->GetRow(0), 0));
  EXPECT_FALSE(GetBit(b->GetRow(0), 1));
  EXPECT_TRUE(GetBit(b->GetRow(1), 0));
  EXPECT_TRUE(GetBit(b->GetRow(1), 1));  // M[1][1] = 16
  // One pixel: any v above 0 is white.
  auto one = Uniform(1, 1, MakeTriple(5, 5, 5));
  DitherToBilevel(*one, nullptr);
  EXPECT_EQ(CountWhite(*one), 1);
}

TEST(MeanThreshold, ThresholdIsTheGrayOfTheAverageColour) {
  // Row sums are divided by the width first: (0 + 200) div 2 = 100 per row.
  auto b = Rgb(2, 2, {MakeTriple(0, 0, 0), MakeTriple(200, 200, 200), MakeTriple(99, 99, 99),
                      MakeTriple(101, 101, 101)});
  int32_t r, g, bl;
  AverageColor(*b, r, g, bl);
  EXPECT_EQ(r, 100);
  Recorder progress;
  // Both rows average 100, so the threshold is 100: 99 falls below it and 101 reaches it.
  ThresholdToBilevel(*b, &progress.rec);
  ASSERT_EQ(b->Format(), ie1Bit);
  EXPECT_FALSE(GetBit(b->GetRow(0), 0));
  EXPECT_TRUE(GetBit(b->GetRow(0), 1));
  EXPECT_FALSE(GetBit(b->GetRow(1), 0));
  EXPECT_TRUE(GetBit(b->GetRow(1), 1));
  // Two rows give two reports, and the last is 80 rather than 100.
  EXPECT_EQ(progress.seen, (std::vector<int32_t>{40, 80}));
  // Every pixel equal to the threshold is white.
  auto w = Uniform(3, 3, MakeTriple(255, 255, 255));
  // The average is 255 as well, so a strict "greater than" would turn this image black.
  ThresholdToBilevel(*w, nullptr);
  EXPECT_EQ(CountWhite(*w), 9);
}

TEST(MeanThreshold, OtherFormatsAreLeftAlone) {
  auto g = MakeBitmap(4, 1, ie8Gray);
  ThresholdToBilevel(*g, nullptr);
  DitherToBilevel(*g, nullptr);
  ReduceColors(*g, 4, nullptr, nullptr);
  EXPECT_EQ(g->Format(), ie8Gray);
}

TEST(AverageColor, PerRowIntegerMeansAndEdgeCases) {
  // Row 0: (1 + 1 + 2) div 3 = 1; row 1: 255 div 3 = 85; (1 + 85) div 2 = 43.
  auto b = Rgb(3, 2, {MakeTriple(1, 0, 0), MakeTriple(1, 0, 0), MakeTriple(2, 0, 0), MakeTriple(255, 0, 9),
                      MakeTriple(0, 0, 0), MakeTriple(0, 0, 0)});
  int32_t r, g, bl;
  AverageColor(*b, r, g, bl);
  EXPECT_EQ(r, 43);
  EXPECT_EQ(g, 0);
  // Blue follows the same steps: row 0 gives 0, row 1 gives 9 div 3 = 3, and (0 + 3) div 2 = 1.
  EXPECT_EQ(bl, 1);
  auto empty = MakeBitmap(0, 0, ie24Rgb);
  AverageColor(*empty, r, g, bl);
  // With no pixels to divide by, the result is middle gray.
  EXPECT_EQ(r, 128);
  EXPECT_EQ(bl, 128);
  auto bits = MakeBitmap(8, 1, ie1Bit);
  bits->GetRow(0)[0] = 0xF0;
  AverageColor(*bits, r, g, bl);
  EXPECT_EQ(g, 127);  // 4 x 255 div 8
  auto f = MakeBitmap(2, 1, ie32f);
  StoreFloat(f->GetRow(0), 0.5f);
  StoreFloat(f->GetRow(0) + 4, 1.0f);
  AverageColor(*f, r, g, bl);
  // 0.5 x 255 is cut to 127 before the sum, so the mean is 382 div 2 = 191.
  EXPECT_EQ(r, (127 + 255) / 2);
}

TEST(ReduceColors, MapsEveryPixelToItsPaletteEntry) {
  auto img = Photo(32, 24, 5);
  // ReduceColors overwrites its image, so the original colours come from a second photo built with
  // the same arguments. A quantizer built on it must choose the same palette index for each pixel.
  auto copy = Photo(32, 24, 5);
  std::vector<TRGB> pal(16);
  ReduceColors(*img, 16, pal.data(), nullptr);
  TIEQuantizer q(*copy, std::vector<TRGB>(16).data(), 16);
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 32; ++x)
      EXPECT_EQ(Px(*img, x, y), pal[static_cast<size_t>(q.MapColor(Px(*copy, x, y)))]);
  // A gray image: 16 x (g div 16) with 16 levels, unchanged with 256.
  std::vector<TRGB> g;
  for (int v = 0; v < 256; ++v) g.push_back(MakeTriple(v, v, v));
  auto gray = Rgb(256, 1, g);
  // With 256 levels the step is 1 and nothing may change, which also leaves the ramp intact for
  // the 16-level call. There 200 becomes 200 div 16 = 12, then 12 x 16 = 192.
  ReduceColors(*gray, 256, nullptr, nullptr);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(Px(*gray, v, 0).g, v);
  ReduceColors(*gray, 16, nullptr, nullptr);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(Px(*gray, v, 0), MakeTriple(v / 16 * 16, v / 16 * 16, v / 16 * 16));
}

TEST(ReduceToTwoColors, DarkerColourIsZero) {
  TRGB c0, c1;
  auto bw = Rgb(3, 1, {MakeTriple(255, 255, 255), MakeTriple(0, 0, 0), MakeTriple(255, 255, 255)});
  auto r = ReduceToTwoColors(*bw, c0, c1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Format(), ie1Bit);
  EXPECT_EQ(c0, MakeTriple(0, 0, 0));
  EXPECT_EQ(c1, MakeTriple(255, 255, 255));
  // White is met first but is the lighter colour, so it still gets bit 1: the row reads 1, 0, 1.
  // The mask leaves out the five bits past the last pixel.
  EXPECT_EQ(r->GetRow(0)[0] & 0xE0, 0xA0);
  // Dark first needs no inversion.
  auto two = Rgb(2, 2, {MakeTriple(0, 0, 90), MakeTriple(200, 10, 10), MakeTriple(0, 0, 90), MakeTriple(0, 0, 90)});
  r = ReduceToTwoColors(*two, c0, c1);
  ASSERT_TRUE(r);
  EXPECT_EQ(c0, MakeTriple(0, 0, 90));
  EXPECT_EQ(r->GetRow(0)[0] & 0xC0, 0x40);
  EXPECT_EQ(r->GetRow(1)[0] & 0xC0, 0x00);
  // One colour, three colours and no pixels at all each give a null result.
  EXPECT_FALSE(ReduceToTwoColors(*Uniform(4, 4, MakeTriple(7, 7, 7)), c0, c1));
  EXPECT_FALSE(ReduceToTwoColors(*Rgb(3, 1, {MakeTriple(0, 0, 0), MakeTriple(1, 1, 1), MakeTriple(2, 2, 2)}), c0, c1));
  EXPECT_FALSE(ReduceToTwoColors(*MakeBitmap(0, 0, ie24Rgb), c0, c1));
  // A bilevel source reads through its bits.
  auto bits = MakeBitmap(9, 1, ie1Bit);
  // Sets the ninth pixel, the first bit of the second byte; the other eight stay black.
  bits->GetRow(0)[1] = 0x80;
  r = ReduceToTwoColors(*bits, c0, c1);
  ASSERT_TRUE(r);
  EXPECT_EQ(c1, MakeTriple(255, 255, 255));
  EXPECT_EQ(r->GetRow(0)[1] & 0x80, 0x80);
}

TEST(PaletteHelpers, SmallFunctions) {
  // Sum of absolute differences: (35, 0, 0) is nearer to black than (20, 20, 0).
  TRGB pal[] = {MakeTriple(20, 20, 0), MakeTriple(35, 0, 0), MakeTriple(35, 0, 0)};
  // The distances are 40, 35 and 35; on a tie the lower index wins.
  EXPECT_EQ(NearestPaletteIndex(pal, 3, MakeTriple(0, 0, 0)), 1);
  EXPECT_EQ(NearestPaletteIndex(pal, 0, MakeTriple(0, 0, 0)), 0);
  EXPECT_EQ(NearestPaletteIndex(nullptr, 5, MakeTriple(0, 0, 0)), 0);
  // A count of 2 leaves the third entry alone, as the check on pal[2] shows.
  SwapRedBlue(pal, 2);
  EXPECT_EQ(pal[0], MakeTriple(0, 20, 20));
  EXPECT_EQ(pal[2], MakeTriple(35, 0, 0));
  TRGB c = MakeColor(1, 2, 3);
  EXPECT_EQ(c.r, 1);
  EXPECT_EQ(c.b, 3);
  // Red goes into the lowest byte and blue into the third, so (1, 2, 3) becomes 0x030201.
  EXPECT_EQ(TripleToColor(c), 0x030201);
  EXPECT_EQ(ColorToTriple(0x030201), c);
  EXPECT_EQ(GrayOf(MakeTriple(255, 0, 0)), 53);
  EXPECT_EQ(GrayOf(MakeTriple(255, 255, 255)), 255);
  auto b = MakeBitmap(3, 2, ie1Bit);
  b->GetRow(1)[0] = 0x40;
  InvertBitmap(*b);
  // Whole bytes are complemented, including the bits beyond the three pixels of the row.
  for (int32_t i = 0; i < b->RowBytes(); ++i) EXPECT_EQ(b->GetRow(0)[i], 0xFF);
  EXPECT_EQ(b->GetRow(1)[0], 0xBF);
}

}  // namespace
}  // namespace k4i
