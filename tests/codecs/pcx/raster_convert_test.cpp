// PCX, Targa and icon files through the exported conversion and the CLI.
#include <gtest/gtest.h>

#include <cstring>

#include "kelvra4image.h"
#include "../../support/raster_test_util.h"

namespace k4i {
namespace {

using namespace raster_test;

// The header is 18 bytes: type 2 is uncompressed true colour, and 0x28 combines the top-down bit
// 0x20 with 8 alpha bits.
void WriteTestTga(const std::string& path) {
  // 8 x 4, 32-bit top-down: a gradient, transparent left column.
  std::vector<uint8_t> f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 4, 0, 32, 0x28};
  // Targa stores blue, green, red, alpha, so pixel (3, 2) is red 100, green 120, blue 90.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) f.insert(f.end(), {uint8_t(x * 30), uint8_t(y * 60), 100, uint8_t(x ? 255 : 0)});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
}

TConvertParams Record(int depth, int pcxRle, int tgaRle) {
  TConvertParams r;
  // Zeroes the fields not set below, so no conversion depends on leftover memory.
  std::memset(&r, 0, sizeof r);
  r.JpegQuality = 80;
  r.PcxCompression = pcxRle;
  r.TgaCompression = tgaRle;
  r.ColorDepth = depth;
  return r;
}

TEST(RasterConvert, RecordDrivesTheWriters) {
  TempDir dir;
  const std::string tga = dir.File("in.tga");
  WriteTestTga(tga);
  // Sources: the 32-bit Targa (with alpha) and a PCX made from it (without).
  struct Case {
    const char* src;
    const char* dest;
    int depth, pcxRle, tgaRle;
    size_t at;
    int expected;
  } cases[] = {
      {"in.tga", "raw.pcx", 24, 0, 0, 2, 0},   {"in.tga", "rle.pcx", 24, 1, 0, 2, 1},
      {"in.tga", "planes.pcx", 24, 1, 0, 65, 3}, {"in.tga", "eight.pcx", 8, 1, 0, 65, 1},
      {"raw.pcx", "rle.tga", 24, 0, 1, 2, 10},  {"raw.pcx", "raw.tga", 24, 0, 0, 2, 2},
      {"raw.pcx", "map.tga", 8, 0, 1, 2, 9},    {"raw.pcx", "bw.tga", 1, 0, 1, 2, 3},
      {"in.tga", "alpha.tga", 0, 0, 1, 16, 32}, {"in.tga", "alpha.tga", 0, 0, 1, 2, 2},
  };
  for (const Case& c : cases) {
    TConvertParams r = Record(c.depth, c.pcxRle, c.tgaRle);
    int32_t ok = 0;
    const std::string in = dir.File(c.src), out = dir.File(c.dest);
    ASSERT_EQ(ConvertFilesWithImageIE(in.c_str(), out.c_str(), &r, &ok), K4I_STATUS_OK);
    // Success is -1 and failure 0. The returned status stays OK even when a conversion fails, so
    // both need checking.
    ASSERT_EQ(ok, -1) << c.dest << ": " << Kelvra4ImageLastError();
    auto bytes = ReadFileBytes(out);
    ASSERT_GT(bytes.size(), c.at) << c.dest;
    EXPECT_EQ(bytes[c.at], c.expected) << c.dest;
  }
  TIEBitmap alpha;
  ASSERT_TRUE(LoadThroughIO(dir.File("alpha.tga"), alpha));
  ASSERT_TRUE(alpha.HasAlpha());
  EXPECT_EQ(alpha.AlphaAt(0, 2), 0);
  EXPECT_EQ(alpha.AlphaAt(1, 2), 255);
  // The PCX and Targa outputs convert on to an icon of the depth asked for.
  for (const char* src : {"rle.pcx", "alpha.tga"}) {
    TConvertParams r = Record(32, 1, 1);
    int32_t ok = 0;
    const std::string ico = dir.File("out.ico");
    ASSERT_EQ(ConvertFilesWithImageIE(dir.File(src).c_str(), ico.c_str(), &r, &ok), K4I_STATUS_OK);
    ASSERT_EQ(ok, -1) << src << ": " << Kelvra4ImageLastError();
    auto bytes = ReadFileBytes(ico);
    // An icon starts with a 6-byte directory and a 16-byte entry. Byte 4 is the image count, 6 the
    // width and 12 the bits per pixel.
    ASSERT_GT(bytes.size(), 22u);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[6], 64);  // the default size
    EXPECT_EQ(bytes[12], 32);
  }
}

TEST(RasterConvert, DamagedSourceFailsWithAReason) {
  TempDir dir;
  const std::string bad = dir.File("bad.tga");
  // The length is explicit because the literal contains zero bytes. The header declares 64 x 64 at
  // 24 bits (octal 100 and 30), 12288 bytes of pixels, but only 3 follow.
  std::ofstream(bad, std::ios::binary) << std::string("\0\0\2\0\0\0\0\0\0\0\0\0\100\0\100\0\30\0abc", 21);
  const std::string out = dir.File("out.pcx");
  // Starts at the success value, so the 0 below shows that the call stored its result.
  int32_t ok = -1;
  EXPECT_EQ(ConvertFilesWithImageIE(bad.c_str(), out.c_str(), nullptr, &ok), K4I_STATUS_OK);
  EXPECT_EQ(ok, 0);
  EXPECT_NE(std::string(Kelvra4ImageLastError()).find("truncated Targa file: image data ends at byte 21 of"), std::string::npos)
      << Kelvra4ImageLastError();
  EXPECT_FALSE(Exists(out));
}

TEST(RasterConvert, CommandLineWritesRawTarga) {
  const char* cli = std::getenv("K4I_CLI");
  if (!cli || !Exists(cli)) GTEST_SKIP() << "CLI not built";
  TempDir dir;
  const std::string tga = dir.File("in.tga");
  WriteTestTga(tga);
  const std::string pcx = dir.File("mid.pcx"), out = dir.File("out.tga");
  // Both steps run the program named by K4I_CLI, and the second reads what the first wrote.
  ASSERT_EQ(std::system((std::string(cli) + " --pcx-raw " + tga + " " + pcx + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((std::string(cli) + " --tga-raw " + pcx + " " + out + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(ReadFileBytes(pcx)[2], 0);
  auto bytes = ReadFileBytes(out);
  ASSERT_GT(bytes.size(), 18u);
  EXPECT_EQ(bytes[2], 2);
  TIEBitmap back;
  ASSERT_TRUE(LoadThroughIO(out, back));
  // The pixel that WriteTestTga drew at (3, 2) must survive both conversions unchanged.
  EXPECT_EQ(back.PixelAsRgb(3, 2), MakeTriple(100, 120, 90));
}

}  // namespace
}  // namespace k4i
