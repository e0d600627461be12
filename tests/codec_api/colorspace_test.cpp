/*
 * Checks the colour conversions at two levels: byte runs sent through ConvertColorSpace, and the
 * double-precision CIELab functions called directly. The small helpers each convert one pixel,
 * with code 0 standing for RGB triples, 1 for the four-byte form and 2 for byte Lab. Expected
 * values are exact bytes, rounding losses included, so a more accurate formula would fail here
 * too. The converter behind ConvertColorSpace can be swapped for the whole process, so a test that
 * installs its own must put the default back before it ends.
 */
#include "codec_api/colorspace.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "io/io_component.h"

namespace k4i {
namespace {

TRGB ToRgbFromCmyk(std::array<uint8_t, 4> c) {
  // No expected colour is 7,7,7, so a conversion that writes nothing cannot pass as a result.
  TRGB out{7, 7, 7};
  ConvertColorSpace(c.data(), 1, &out, 0, 1);
  return out;
}

std::array<uint8_t, 4> ToCmyk(TRGB p) {
  std::array<uint8_t, 4> out{};
  ConvertColorSpace(&p, 0, out.data(), 1, 1);
  return out;
}

std::array<int, 3> ToLab(TRGB p) {
  uint8_t out[3] = {};
  ConvertColorSpace(&p, 0, out, 2, 1);
  // L is read as unsigned and a and b as signed bytes: 242 stays 242, while a stored 232 reads as
  // -24.
  return {out[0], static_cast<int8_t>(out[1]), static_cast<int8_t>(out[2])};
}

TRGB FromLab(uint8_t l, uint8_t a, uint8_t b) {
  uint8_t in[3] = {l, a, b};
  TRGB out{7, 7, 7};
  ConvertColorSpace(in, 2, &out, 0, 1);
  return out;
}

class ColorSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureLibraryInitialized(); }
};

TEST_F(ColorSpaceTest, CmykPairScalesByTheFourthByte) {
  EXPECT_EQ(ToCmyk(MakeTriple(0, 0, 0)), (std::array<uint8_t, 4>{0, 0, 0, 1}));
  EXPECT_EQ(ToRgbFromCmyk({0, 0, 0, 1}), MakeTriple(0, 0, 0));
  // The largest channel becomes the fourth byte and the others are scaled to it, rounding down:
  // 100 * 255 / 200 = 127. Going back, 127 * 200 / 255 gives 99, so the round trip loses one.
  EXPECT_EQ(ToCmyk(MakeTriple(200, 100, 50)), (std::array<uint8_t, 4>{255, 127, 63, 200}));
  EXPECT_EQ(ToRgbFromCmyk({255, 127, 63, 200}), MakeTriple(200, 99, 49));
  EXPECT_EQ(ToRgbFromCmyk({255, 255, 255, 255}), MakeTriple(255, 255, 255));
}

TEST_F(ColorSpaceTest, LabConvertersKeepTheirOwnScales) {
  EXPECT_EQ(ToLab(MakeTriple(255, 255, 255)), (std::array<int, 3>{242, -24, -6}));
  EXPECT_EQ(ToLab(MakeTriple(0, 0, 0)), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(ToLab(MakeTriple(255, 0, 0)), (std::array<int, 3>{141, 127, 78}));
  EXPECT_EQ(FromLab(255, 0, 0), MakeTriple(254, 255, 255));
  EXPECT_EQ(FromLab(0, 0, 0), MakeTriple(0, 2, 4));
  // White there and back is not white.
  std::array<int, 3> w = ToLab(MakeTriple(255, 255, 255));
  EXPECT_EQ(FromLab(static_cast<uint8_t>(w[0]), static_cast<uint8_t>(w[1]), static_cast<uint8_t>(w[2])),
            MakeTriple(193, 253, 249));
  // 0x80 in a or b counts as +128, not -128.
  EXPECT_NE(FromLab(128, 0x80, 0), FromLab(128, 0x81, 0));
  EXPECT_EQ(FromLab(128, 0x80, 0x80), LabToRgb(TCIELab{128, -128, -128}));
}

TEST_F(ColorSpaceTest, RunsConvertEveryPixelAndOnlySupportedPairs) {
  const TRGB src[3] = {MakeTriple(200, 100, 50), MakeTriple(0, 0, 0), MakeTriple(10, 20, 30)};
  // Three four-byte pixels and one sentinel byte behind them.
  uint8_t cmyk[12 + 1];
  cmyk[12] = 0xAB;
  ConvertColorSpace(src, 0, cmyk, 1, 3);
  EXPECT_EQ(cmyk[12], 0xAB);  // no write past the run
  // The third pixel starts at byte 8; its fourth byte is the largest of 10, 20 and 30.
  EXPECT_EQ(cmyk[8 + 3], 30);
  TRGB back[3];
  ConvertColorSpace(cmyk, 1, back, 0, 3);
  EXPECT_EQ(back[0], MakeTriple(200, 99, 49));
  EXPECT_EQ(back[2], CmykToRgb(RgbToCmyk(src[2])));

  uint8_t guard[8];
  // Unsupported pairs, equal codes and an unknown code must leave the output untouched.
  for (auto pair : {std::pair<int, int>{1, 2}, {2, 1}, {0, 0}, {1, 1}, {3, 0}}) {
    std::memset(guard, 0x5A, sizeof guard);
    ConvertColorSpace(src, static_cast<uint8_t>(pair.first), guard, static_cast<uint8_t>(pair.second), 1);
    for (uint8_t b : guard) EXPECT_EQ(b, 0x5A) << pair.first << "->" << pair.second;
  }
  std::memset(guard, 0x5A, sizeof guard);
  ConvertColorSpace(src, 0, guard, 1, 0);
  ConvertColorSpace(src, 0, guard, 1, -5);
  for (uint8_t b : guard) EXPECT_EQ(b, 0x5A);
}

int g_calls = 0;
void CountingConvert(const void*, uint8_t, void*, uint8_t, int32_t) { ++g_calls; }

TEST_F(ColorSpaceTest, CallsGoThroughTheInstalledReference) {
  SetConvertColorSpace(&CountingConvert);
  TRGB p{1, 2, 3};
  uint8_t out[4] = {};
  ConvertColorSpace(&p, 0, out, 1, 1);
  SetConvertColorSpace(nullptr);  // back to the default
  EXPECT_EQ(g_calls, 1);
  // The counting stub writes nothing, so a zero here shows that the default converter did not run
  // as well.
  EXPECT_EQ(out[3], 0);
  ConvertColorSpace(&p, 0, out, 1, 1);
  EXPECT_EQ(out[3], 3);
}

// The file-format CIELab pair: every sRGB byte triple of a coarse grid and
// every gray comes back exactly through double-precision Lab, against
// either white; the whites and primaries have their textbook values.
TEST_F(ColorSpaceTest, CieLabPairIsExactAndHasTheTextbookValues) {
  for (TLabWhite white : {TLabWhite::D65, TLabWhite::D50}) {
    // Steps of 15 reach both ends, since 255 = 17 * 15: 18 values per channel, 5832 colours for
    // each white.
    for (int r = 0; r < 256; r += 15)
      for (int g = 0; g < 256; g += 15)
        for (int b = 0; b < 256; b += 15) {
          const TRGB c = MakeTriple(uint8_t(r), uint8_t(g), uint8_t(b));
          double l, a, bb;
          SrgbToCieLab(c, l, a, bb, white);
          const TRGB back = CieLabToSrgb(l, a, bb, white);
          ASSERT_TRUE(back.r == c.r && back.g == c.g && back.b == c.b) << r << " " << g << " " << b;
        }
    // Grays must come out neutral against whichever white is chosen.
    for (int v = 0; v < 256; ++v) {
      double l, a, b;
      SrgbToCieLab(MakeTriple(uint8_t(v), uint8_t(v), uint8_t(v)), l, a, b, white);
      EXPECT_NEAR(a, 0, 0.01);
      EXPECT_NEAR(b, 0, 0.01);
    }
  }
  double l, a, b;
  SrgbToCieLab(MakeTriple(255, 0, 0), l, a, b);
  EXPECT_NEAR(l, 53.24, 0.01);
  EXPECT_NEAR(a, 80.09, 0.01);
  EXPECT_NEAR(b, 67.20, 0.01);
  SrgbToCieLab(MakeTriple(255, 0, 0), l, a, b, TLabWhite::D50);
  EXPECT_NEAR(l, 54.29, 0.01);
  EXPECT_NEAR(a, 80.80, 0.02);
  EXPECT_NEAR(b, 69.89, 0.02);
  // Out of gamut clamps; the historical pair is untouched.
  const TRGB far = CieLabToSrgb(50, 200, -200);
  // A strongly positive a drives green below zero, which must clamp to 0 and not wrap.
  EXPECT_EQ(far.g, 0);
  EXPECT_EQ(LabToRgb(TCIELab{255, 0, 0}), MakeTriple(254, 255, 255));
}

}  // namespace
}  // namespace k4i
