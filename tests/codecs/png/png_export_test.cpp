// PNG to PNG through the export, where the image lives in a system bitmap.
#include <gtest/gtest.h>

#include <random>

#include "kelvra4image.h"
#include "png_test_util.h"

namespace k4i {
namespace {

using namespace pngtest;

// Fixtures without gAMA, so that the reference decoder shows stored samples.
TPngFixture Fixture(int colorType, int bitDepth, bool interlaced, uint32_t seed) {
  TPngFixture s;
  s.width = 23;
  s.height = 9;
  s.colorType = colorType;
  s.bitDepth = bitDepth;
  s.interlaced = interlaced;
  int channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
  size_t rowBytes = (static_cast<size_t>(s.width) * channels * bitDepth + 7) / 8;
  std::mt19937 rng(seed);
  if (colorType == 3) {
    for (int i = 0; i < (1 << bitDepth); ++i)
      s.palette.push_back(png_color{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())});
    s.trnsAlpha = {0, 100, 255, 30};
  }
  for (int y = 0; y < s.height; ++y) {
    std::vector<uint8_t> row(rowBytes);
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    s.rows.push_back(row);
  }
  return s;
}

TEST(PngExport, ConversionKeepsPixelsAndTransparency) {
  if (ConvertTool().empty()) GTEST_SKIP() << "ImageMagick missing";
  TTempDir tmp;
  const struct {
    int colorType, bitDepth;
    bool interlaced;
  } cases[] = {{6, 8, false}, {3, 8, false}, {3, 4, true}, {2, 16, false}, {4, 8, true}, {0, 1, false}, {0, 2, true}};
  if (ConvertTool().empty()) GTEST_SKIP() << "ImageMagick not available";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.colorType) + "/" + std::to_string(c.bitDepth));
    std::string in = tmp.File("in.png"), out = tmp.File("out.png");
    WriteFileBytes(in, EncodePng(Fixture(c.colorType, c.bitDepth, c.interlaced, 99)));
    int32_t ok = 0;
    ASSERT_EQ(ConvertFilesWithImageIE(in.c_str(), out.c_str(), nullptr, &ok), K4I_STATUS_OK)
        << Kelvra4ImageLastError();
    ASSERT_EQ(ok, -1) << Kelvra4ImageLastError();
    if (HaveTool("pngcheck")) {
      EXPECT_EQ(std::system(("pngcheck -q '" + out + "' >/dev/null").c_str()), 0);
    }
    TPam a, b;
    ASSERT_TRUE(ImageMagickRgba(in, tmp.File("a.pam"), a));
    ASSERT_TRUE(ImageMagickRgba(out, tmp.File("b.pam"), b));
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    // A palette image is written as a palette again: one transparent entry,
    // so partial alpha becomes transparent; its colours come from the
    // quantizer, compared only once that keeps a small image's colours.
    const bool palette = c.colorType == 3;
    if (palette) {
      for (size_t i = 3; i < a.data.size(); i += 4) a.data[i] = a.data[i] == 255 ? 255 : 0;
    }
    const bool colours = !palette || QuantizerKeepsExactColours();
    int bad = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const uint8_t* p = a.Px(x, y);
        const uint8_t* q = b.Px(x, y);
        if (p[3] != q[3]) {
          ++bad;
        } else if (p[3] != 0 && colours) {
          for (int k = 0; k < 3; ++k)
            if (std::abs(p[k] - q[k]) > 1) {  // 16-bit samples: rounding against our high byte
              ++bad;
              break;
            }
        }
      }
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
}  // namespace k4i
