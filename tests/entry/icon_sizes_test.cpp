// Icons through the exports: the newer export writes the sizes icon makers
// give (16, 32, 48, and 256 as PNG data), the older one keeps its single
// 64 x 64 image; both keep the image's shape, centred on transparent pixels.
#include <gtest/gtest.h>

#include <cstring>

#include "../support/codec_test_util.h"
#include "kelvra4image.h"

namespace k4i::test {
namespace {

struct TEntry {
  int w, h, bits;
  bool png;
};

// The directory of an icon file, each entry's data checked for a PNG signature.
std::vector<TEntry> Directory(const std::vector<uint8_t>& b) {
  std::vector<TEntry> out;
  if (b.size() < 6) return out;
  const int n = b[4] | b[5] << 8;
  for (int i = 0; i < n && 6 + 16 * (i + 1) <= static_cast<int>(b.size()); ++i) {
    const uint8_t* e = &b[6 + 16 * i];
    const uint32_t off = e[12] | e[13] << 8 | e[14] << 16 | static_cast<uint32_t>(e[15]) << 24;
    const bool png = off + 8 <= b.size() && std::memcmp(&b[off], "\x89PNG\r\n\x1a\n", 8) == 0;
    out.push_back({e[0] ? e[0] : 256, e[1] ? e[1] : 256, e[6] | e[7] << 8, png});
  }
  return out;
}

TEST(IconSizes, NewerExportWritesTheUsualSizesAndTheOlderItsOne) {
  TTempDir dir;
  // 40 x 20, left half blue, right half red.
  std::string ppm = "P6\n40 20\n255\n";
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) ppm += x < 20 ? std::string("\0\0\xff", 3) : std::string("\xff\0\0", 3);
  const std::string src = dir.File("wide.ppm"), ex = dir.File("ex.ico"), old = dir.File("old.ico");
  WriteFileBytes(src, std::vector<uint8_t>(ppm.begin(), ppm.end()));
  K4IConvertOptions o;
  Kelvra4ImageDefaultOptions(&o);
  int32_t ok = 0;
  ASSERT_EQ(Kelvra4ImageConvertEx(src.c_str(), ex.c_str(), nullptr, &o, &ok), K4I_STATUS_OK);
  ASSERT_EQ(ok, -1) << Kelvra4ImageLastError();
  const std::vector<TEntry> e = Directory(ReadFileBytes(ex));
  ASSERT_EQ(e.size(), 4u);
  const int sides[] = {16, 32, 48, 256};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(e[i].w, sides[i]);
    EXPECT_EQ(e[i].h, sides[i]);
    EXPECT_EQ(e[i].bits, 32);
    EXPECT_EQ(e[i].png, sides[i] == 256);
  }
  ASSERT_EQ(ConvertFilesWithImageIE(src.c_str(), old.c_str(), nullptr, &ok), K4I_STATUS_OK);
  ASSERT_EQ(ok, -1);
  const std::vector<TEntry> one = Directory(ReadFileBytes(old));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].w, 64);
  EXPECT_FALSE(one[0].png);

  // ImageMagick sees every entry: the image fitted across the middle (2:1),
  // transparent above and below.
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  for (int i = 0; i < 4; ++i) {
    TRefImage im;
    int st = -1;
    const std::string pam = RunTool("convert '" + ex + "[" + std::to_string(i) + "]' -depth 8 pam:-", &st);
    ASSERT_TRUE(st == 0 && ParseNetpbm(std::vector<uint8_t>(pam.begin(), pam.end()), im)) << i;
    ASSERT_EQ(im.width, sides[i]);
    const int s = sides[i];
    EXPECT_EQ(im.AlphaAt(s / 2, 0), 0) << s;
    EXPECT_EQ(im.AlphaAt(s / 2, s - 1), 0) << s;
    EXPECT_EQ(im.AlphaAt(1, s / 2), 255) << s;
    EXPECT_EQ(im.At(1, s / 2), MakeTriple(0, 0, 255)) << s;
    EXPECT_EQ(im.At(s - 2, s / 2), MakeTriple(255, 0, 0)) << s;
  }
  TRefImage im;
  ASSERT_TRUE(DecodeWithImageMagick(old, im));
  EXPECT_EQ(im.AlphaAt(32, 2), 0);
  EXPECT_EQ(im.At(2, 32), MakeTriple(0, 0, 255));
}

}  // namespace
}  // namespace k4i::test
