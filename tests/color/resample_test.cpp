/*
 * Checks resizing at two levels: through the processor, which works out the target size, records
 * undo and reports progress, and through the functions that fill a destination bitmap the caller
 * has already sized. Expected pixels are worked out by hand for nearest and fast linear, while the
 * other filters are held to general properties such as keeping a flat image flat. Resampling may
 * also write to its arguments: a source pixel can be neutralised and a destination can change
 * format, so the tests read both back afterwards.
 */
#include <gtest/gtest.h>

#include "color/image_processing.h"
#include "color/resample.h"
#include "../support/color_test_util.h"

namespace k4i {
namespace {
using testing::MakeBitmap;
using testing::Photo;
using testing::Px;
using testing::Rgb;

// Equal channels let a test follow one number per pixel, and the vertical form sends the same
// numbers through the other axis.
std::unique_ptr<TIEBitmap> GrayRow(const std::vector<uint8_t>& v, bool vertical = false) {
  int32_t n = static_cast<int32_t>(v.size());
  std::vector<TRGB> px;
  for (uint8_t x : v) px.push_back(MakeTriple(x, x, x));
  return vertical ? Rgb(1, n, px) : Rgb(n, 1, px);
}

// Reads row by row, so a strip gives the same list whether it lies flat or stands upright.
std::vector<uint8_t> Greens(TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) out.push_back(Px(b, x, y).g);
  return out;
}

TEST(Resample, SizeRules) {
  struct Case {
    // A -1 beside a positive side follows the 64 x 48 proportions: 32 wide gives 32 x 48 / 64 = 24
    // high, and 3 wide gives 2.25, cut to 2. Zero keeps the source side, and -10 counts as 10.
    int32_t w, h, ew, eh;
  } cases[] = {{32, -1, 32, 24}, {-1, 24, 32, 24}, {0, 0, 64, 48}, {-10, 5, 10, 5}, {-1, 0, 1, 48}, {3, -1, 3, 2}};
  for (const Case& c : cases) {
    auto img = Photo(64, 48);
    DIduraDeDara proc(img.get());
    proc.Resample(c.w, c.h, rfFastLinear);
    EXPECT_EQ(img->Width(), c.ew) << c.w << "," << c.h;
    EXPECT_EQ(img->Height(), c.eh) << c.w << "," << c.h;
    // The caption holds the sizes as requested, not the ones worked out from them.
    EXPECT_EQ(proc.UndoCaption(0), "Resample " + std::to_string(c.w) + "," + std::to_string(c.h));
  }
  auto img = Photo(8, 8);
  DIduraDeDara proc(img.get());
  proc.Resample(-1, -1, rfNone);
  EXPECT_TRUE(img->Empty());
  proc.Resample(4, 4, rfNone);  // nothing to resize
  EXPECT_TRUE(img->Empty());
}

TEST(Resample, NearestHalvingTakesEvenColumnsAndRows) {
  for (TIEPixelFormat f : {ie1Bit, ie8Gray, ie16Gray, ie24Rgb, ie32f}) {
    auto src = MakeBitmap(8, 8, f);
    // One bit per pixel divides to zero bytes, so the floor of 1 keeps the value usable.
    int32_t bytes = std::max(src->BitsPerPixel() / 8, 1);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x) {
        // All bytes of a sample get the same value, even for floats, because nearest copies
        // samples without calculating with them.
        if (f == ie1Bit) SetBit(src->GetRow(y), x, (x + 2 * y) % 3 == 0);
        else std::memset(src->GetRow(y) + x * bytes, y * 8 + x, static_cast<size_t>(bytes));
      }
    auto dst = MakeBitmap(4, 4, f);
    ResampleInto(*src, *dst, rfNone, nullptr);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        // Target (x, y) comes from source (2x, 2y), so the pattern x + 2y turns into 2x + 4y and
        // the fill value 8y + x into 16y + 2x.
        if (f == ie1Bit) EXPECT_EQ(!!GetBit(dst->GetRow(y), x), (2 * x + 4 * y) % 3 == 0);
        else EXPECT_EQ(dst->GetRow(y)[x * bytes], 16 * y + 2 * x) << int(f);
      }
  }
}

TEST(Resample, FastLinearWorkedValues) {
  struct Case {
    std::vector<uint8_t> in;
    int32_t out;
    std::vector<uint8_t> expect;
  } cases[] = {
      {{0, 255}, 4, {0, 127, 255, 255}},  // fractions 0, 0.5, 0, 0.5
      {{255, 0}, 4, {255, 127, 0, 0}},    // the difference shifts toward minus infinity
      {{0, 30, 60, 90}, 2, {30, 60}},     // runs 0..2 and 2..2
      {{10, 20, 30}, 3, {10, 20, 30}},    // same size is a copy
      {{0, 90, 180}, 2, {45, 90}},       // left 1.5 truncates to 1
  };
  for (const Case& c : cases) {
    for (bool vertical : {false, true}) {
      auto src = GrayRow(c.in, vertical);
      auto dst = vertical ? MakeBitmap(1, c.out, ie24Rgb) : MakeBitmap(c.out, 1, ie24Rgb);
      ResampleFastLinear(*src, *dst, nullptr);
      EXPECT_EQ(Greens(*dst), c.expect) << vertical;
    }
  }
}

TEST(Resample, TransparentPixelsBlendAsNeutralGray) {
  auto src = Rgb(2, 2, std::vector<TRGB>(4, MakeTriple(250, 0, 0)));
  TIEBitmap* a = src->GetAlpha();
  a->GetRow(0)[0] = 0;
  a->GetRow(1)[1] = 100;
  a->AllMax = false;
  auto dst = MakeBitmap(4, 4, ie24Rgb);
  ResampleInto(*src, *dst, rfFastLinear, nullptr);
  // The source itself is rewritten: its fully transparent pixel loses the red and becomes 128 gray
  // before blending.
  EXPECT_EQ(Px(*src, 0, 0), MakeTriple(128, 128, 128));
  EXPECT_EQ(Px(*dst, 0, 0), MakeTriple(128, 128, 128));
  EXPECT_EQ(Px(*dst, 3, 3), MakeTriple(250, 0, 0));
  ASSERT_TRUE(dst->HasAlpha());
  EXPECT_EQ(dst->AlphaChannel()->Width(), 4);
  EXPECT_EQ(dst->AlphaChannel()->GetRow(0)[0], 0);
  // Halfway between alpha 0 and the neighbour's 255, cut down from 127.5.
  EXPECT_EQ(dst->AlphaChannel()->GetRow(0)[1], 127);
  EXPECT_EQ(dst->AlphaChannel()->GetRow(3)[3], 100);
}

TEST(Resample, BilevelThroughAFilterBecomesColour) {
  auto src = MakeBitmap(4, 4, ie1Bit);
  // 0xC0 sets the two left columns to white, so the first run averages (255 + 255 + 0) / 3 = 170.
  for (int32_t y = 0; y < 4; ++y) src->GetRow(y)[0] = 0xC0;
  auto dst = MakeBitmap(2, 2, ie1Bit);
  ResampleInto(*src, *dst, rfFastLinear, nullptr);
  ASSERT_EQ(dst->Format(), ie24Rgb);
  EXPECT_EQ(Px(*dst, 0, 0), MakeTriple(170, 170, 170));  // run of columns 0..2
  EXPECT_EQ(Px(*dst, 1, 0), MakeTriple(0, 0, 0));
}

TEST(Resample, NamedFiltersKeepFlatImagesFlat) {
  for (TResampleFilter f : {rfTriangle, rfHermite, rfBell, rfBSpline, rfLanczos3, rfMitchell, rfNearest, rfLinear,
                            rfBilinear, rfBicubic}) {
    // The sizes enlarge one axis while shrinking the other, then swap the roles; weights that did
    // not add up to one would shift the flat colour.
    for (auto [w, h] : {std::pair{37, 5}, std::pair{3, 80}, std::pair{1, 1}}) {
      auto src = Rgb(10, 10, std::vector<TRGB>(100, MakeTriple(200, 90, 7)));
      auto dst = MakeBitmap(w, h, ie24Rgb);
      ResampleInto(*src, *dst, f, nullptr);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) ASSERT_EQ(Px(*dst, x, y), MakeTriple(200, 90, 7)) << int(f);
    }
  }
  // A step edge stays ordered and within range through a ringing filter.
  auto edge = GrayRow({0, 0, 0, 0, 255, 255, 255, 255});
  auto out = MakeBitmap(20, 1, ie24Rgb);
  ResampleInto(*edge, *out, rfLanczos3, nullptr);
  std::vector<uint8_t> g = Greens(*out);
  // Lanczos overshoots at an edge; a value below 0 that wrapped round to a high byte would fail
  // here.
  EXPECT_LT(g.front(), 10);
  EXPECT_GT(g.back(), 245);
}

TEST(Resample, MismatchedOrDegenerateBitmapsAreRefused) {
  auto src = Photo(4, 4);
  auto gray = MakeBitmap(2, 2, ie8Gray);
  // A marker value that shows whether a refused call wrote anything.
  gray->GetRow(0)[0] = 77;
  ResampleNearest(*src, *gray, nullptr);
  ResampleFastLinear(*src, *gray, nullptr);
  EXPECT_EQ(gray->GetRow(0)[0], 77);
  auto empty = MakeBitmap(0, 0, ie24Rgb);
  // These three calls have no result to check; they must simply return.
  ResampleInto(*empty, *src, rfFastLinear, nullptr);
  ResampleInto(*src, *empty, rfLanczos3, nullptr);
  ResampleInto(*src, *src, rfNone, nullptr);
  // One pixel up to many and back.
  auto one = Rgb(1, 1, {MakeTriple(9, 8, 7)});
  auto big = MakeBitmap(5, 3, ie24Rgb);
  ResampleInto(*one, *big, rfFastLinear, nullptr);
  EXPECT_EQ(Px(*big, 4, 2), MakeTriple(9, 8, 7));
}

TEST(Resample, ProgressAcrossBothPasses) {
  auto img = Photo(10, 10);
  DIduraDeDara proc(img.get());
  std::vector<int32_t> seen;
  proc.OnProgress = [&](void*, int32_t p) { seen.push_back(p); };
  proc.Resample(5, 5, rfFastLinear);
  // 15 is 10 + 5, the source side and the target side, counted on one scale over both passes.
  ASSERT_EQ(seen.size(), 15u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen.back(), 90);  // Trunc(14 x 100 / 15.5)
}

}  // namespace
}  // namespace k4i
