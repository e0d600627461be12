// BMP, portable pixmap and WBMP conversions through the export and the
// command line, checked with independent decoders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "../../support/codec_test_util.h"
#include "kelvra4image.h"

namespace k4i::test {
namespace {

// Runs whole conversions between files in a temporary directory and compares the decoded results
// pixel by pixel. Convert calls the exported function with a record built by Record, which zeroes
// the structure first so that unset fields have a known value, or with null to let the source's
// own parameters decide. Results are loaded as TRefImage and compared with SameImages, either
// against the source image, a separately built expectation or another decoder's view. The last
// test drives the same conversions through the command line and checks exit status and output
// size.
TConvertParams Record(int32_t depth, int32_t bmpRle = 0) {
  TConvertParams p;
  std::memset(&p, 0, sizeof p);
  p.JpegQuality = 80;
  p.Jpeg2000Rate = 1;
  p.PcxCompression = 1;
  p.TgaCompression = 1;
  p.BmpCompression = bmpRle;
  p.ColorDepth = depth;
  return p;
}

// Two results are kept apart: the call itself must return 0 even when the conversion fails, and ok
// is -1 only on success. A damaged source thus gives false here without tripping the inner check.
bool Convert(const std::string& src, const std::string& dst, const TConvertParams* p) {
  int32_t ok = 0;
  EXPECT_EQ(ConvertFilesWithImageIE(src.c_str(), dst.c_str(), p, &ok), 0u);
  return ok == -1;
}

// A 31 x 9 PPM of six colours in runs and single pixels.
std::string MakePpm(const TTempDir& tmp) {
  const uint8_t colors[6][3] = {{255, 0, 0}, {0, 200, 0}, {0, 0, 255}, {250, 240, 10}, {0, 0, 0}, {255, 255, 255}};
  std::string data = "P6\n31 9\n255\n";
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 31; ++x) {
      // The first 12 columns repeat one colour per row and give runs. After that the index moves
      // by 5 modulo 6, so neighbours differ: row 0 goes on with 0, 5, 4.
      int k = x < 12 ? y % 6 : (x * 5 + y) % 6;
      // The length is given because the colours contain zero bytes, which would end a C string.
      data.append(reinterpret_cast<const char*>(colors[k]), 3);
    }
  std::string path = tmp.File("src.ppm");
  WriteFileBytes(path, std::vector<uint8_t>(data.begin(), data.end()));
  return path;
}

// An exact match without tolerance. The sizes are compared first, since 2 x 6 and 3 x 4 images
// have equally long pixel arrays.
bool SameImages(const TRefImage& a, const TRefImage& b) {
  if (a.width != b.width || a.height != b.height) return false;
  return a.rgb == b.rgb;
}

TEST(BmpConvert, DepthAndCompressionReachTheFile) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TTempDir tmp;
  const std::string src = MakePpm(tmp);
  TRefImage original;
  ASSERT_TRUE(ReadRefImage(src, original));
  struct Case {
    int depth, rle;
    // What the file must contain, as opposed to what was asked for: a depth of 32 is written as 24
    // bits, and run-length coding is 1 at 8 bits but 2 at 4 bits.
    uint16_t bits;
    uint32_t compression;
  } cases[] = {{24, 0, 24, 0}, {32, 0, 24, 0}, {8, 0, 8, 0}, {8, 1, 8, 1}, {4, 1, 4, 2}, {4, 0, 4, 0}, {1, 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " rle " + std::to_string(c.rle));
    const std::string dst = tmp.File("out.bmp");
    TConvertParams p = Record(c.depth, c.rle);
    ASSERT_TRUE(Convert(src, dst, &p));
    auto f = ReadFileBytes(dst);
    ASSERT_GT(f.size(), 54u);
    // Offset 28 is 14 bytes of file header plus 14 into the info header, where the bit count is;
    // the compression field follows at 30.
    EXPECT_EQ(f[28] | (f[29] << 8), c.bits);
    EXPECT_EQ(f[30], c.compression);
    // ImageMagick sees what we see when we read our file back.
    TRefImage im, ours;
    ASSERT_TRUE(DecodeWithImageMagick(dst, im));
    const std::string back = tmp.File("back.ppm");
    TConvertParams p24 = Record(24);
    ASSERT_TRUE(Convert(dst, back, &p24));
    ASSERT_TRUE(ReadRefImage(back, ours));
    EXPECT_TRUE(SameImages(im, ours));
    // Lower depths may change colours, so there only the agreement of the two decoders is
    // required.
    if (c.depth >= 24) {
      EXPECT_TRUE(SameImages(im, original));
    }
  }
}

TEST(BmpConvert, FormatsConvertIntoEachOther) {
  TTempDir tmp;
  // 13 x 4 bilevel pattern as a plain PBM.
  std::string pbm = "P1\n13 4\n";
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 13; ++x) pbm += ((x + y) % 3 == 0) ? "1 " : "0 ";
    pbm += "\n";
  }
  const std::string src = tmp.File("a.pbm");
  WriteFileBytes(src, std::vector<uint8_t>(pbm.begin(), pbm.end()));
  TRefImage want;
  {
    std::string raw = "P4\n13 4\n";
    for (int y = 0; y < 4; ++y) {
      // The expected image is the same pattern in raw PBM form, packed with the highest bit first.
      // Row 0 has bits 0, 3, 6, 9 and 12 set, which gives 0x92, 0x48; the last three bits are
      // padding.
      uint8_t b[2] = {0, 0};
      for (int x = 0; x < 13; ++x)
        if ((x + y) % 3 == 0) b[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      raw.append(reinterpret_cast<char*>(b), 2);
    }
    ASSERT_TRUE(ParseNetpbm(std::vector<uint8_t>(raw.begin(), raw.end()), want));
  }
  // pbm -> wbmp -> bmp -> ppm, with the reader's parameters flowing on.
  const std::string wbmp = tmp.File("b.wbmp"), bmp = tmp.File("c.bmp"), ppm = tmp.File("d.ppm");
  ASSERT_TRUE(Convert(src, wbmp, nullptr));
  ASSERT_TRUE(Convert(wbmp, bmp, nullptr));
  ASSERT_TRUE(Convert(bmp, ppm, nullptr));
  auto b = ReadFileBytes(bmp);
  ASSERT_GT(b.size(), 30u);
  EXPECT_EQ(b[28], 1);  // a bilevel source stays 1 bit
  TRefImage out;
  ASSERT_TRUE(ReadRefImage(ppm, out));
  EXPECT_TRUE(SameImages(out, want));
  if (HaveTool("wbmptopbm")) {
    std::string w = RunTool("wbmptopbm '" + wbmp + "'");
    TRefImage nref;
    ASSERT_TRUE(ParseNetpbm(std::vector<uint8_t>(w.begin(), w.end()), nref));
    EXPECT_TRUE(SameImages(nref, want));
  }
  // A colour BMP from elsewhere to a pixmap: 24 bits give P6, and so does
  // the 8-bit reader's one sample per pixel without a record.
  const std::string corpusBmp = CorpusDir() + "/bmp/pal8.bmp";
  TRefImage ref;
  // This part runs only when the reference image can be read; the checks above do not depend on
  // it.
  if (ReadRefImage(SharedDir() + "/corpus-ref/bmp/pal8.bmp.pam", ref)) {
    TConvertParams p24 = Record(24);
    ASSERT_TRUE(Convert(corpusBmp, ppm, &p24));
    ASSERT_TRUE(ReadRefImage(ppm, out));
    EXPECT_TRUE(SameImages(out, ref));
    ASSERT_TRUE(Convert(corpusBmp, ppm, nullptr));
    EXPECT_EQ(ReadFileBytes(ppm)[1], '6');
    ASSERT_TRUE(ReadRefImage(ppm, out));
    EXPECT_TRUE(SameImages(out, ref));
  }
}

// An 8-bit palette BMP leaves one 8-bit sample per pixel: a pixmap written
// from it holds gray samples only when the image is gray.
TEST(BmpConvert, PaletteBmpToPixmapKeepsColours) {
  TTempDir tmp;
  const std::string colourPpm = MakePpm(tmp), grayPgm = tmp.File("gray.pgm");
  std::string pgm = "P5\n9 4\n255\n";
  // 36 different gray levels, the highest 35 * 7 = 245, so none wraps around.
  for (int i = 0; i < 36; ++i) pgm.push_back(static_cast<char>(i * 7));
  WriteFileBytes(grayPgm, std::vector<uint8_t>(pgm.begin(), pgm.end()));
  TRefImage colour, gray;
  ASSERT_TRUE(ReadRefImage(colourPpm, colour));
  ASSERT_TRUE(ReadRefImage(grayPgm, gray));
  TRefImage grayOfColour = colour;
  // Integer weights that add up to 100 keep white at 255, and the division truncates: pure red
  // gives 5355 / 100 = 53. The converter has to match this exactly.
  for (auto& c : grayOfColour.rgb) c.r = c.g = c.b = static_cast<uint8_t>((21 * c.r + 71 * c.g + 8 * c.b) / 100);
  // A depth of -8 asks for gray levels, so a .ppm written with it keeps its P6 form but holds gray
  // pixels.
  const TConvertParams p8 = Record(8), gray256 = Record(-8);
  struct TCase {
    std::string source, dest;
    // Applies to the second step only; the palette BMP in between is always made with the 8-bit
    // record.
    const TConvertParams* rec;
    char magic;
    const TRefImage* want;
  } cases[] = {
      // The name picks the kind (.pbm bitmap, .pgm graymap, .ppm pixmap);
      // .pxm and .pnm follow the image. Null: black and white only.
      {colourPpm, "colour.ppm", nullptr, '6', &colour},    {colourPpm, "colour.pgm", nullptr, '5', &grayOfColour},
      {colourPpm, "colour.pbm", nullptr, '4', nullptr},    {colourPpm, "colour.pxm", nullptr, '6', &colour},
      {colourPpm, "colour.pnm", nullptr, '6', &colour},    {grayPgm, "gray.pnm", nullptr, '5', &gray},
      {grayPgm, "gray.ppm", nullptr, '6', &gray},          {colourPpm, "gray256.ppm", &gray256, '6', &grayOfColour},
      {colourPpm, "gray256.pgm", &gray256, '5', &grayOfColour},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.dest);
    const std::string bmp = tmp.File("pal.bmp"), dst = tmp.File(c.dest);
    // The exact comparison below also requires that going down to 8 bits keeps the six colours, or
    // the 36 grays, unchanged.
    ASSERT_TRUE(Convert(c.source, bmp, &p8));
    ASSERT_EQ(ReadFileBytes(bmp)[28], 8);
    ASSERT_TRUE(Convert(bmp, dst, c.rec));
    const auto bytes = ReadFileBytes(dst);
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(bytes[1], c.magic);
    TRefImage out;
    ASSERT_TRUE(ReadRefImage(dst, out));
    if (c.want) {
      EXPECT_TRUE(SameImages(out, *c.want));
    } else {
      // For the bitmap case the choice between black and white is left open; only other colours
      // are ruled out.
      for (const TRGB& p : out.rgb) EXPECT_TRUE(p == (TRGB{0, 0, 0}) || p == (TRGB{255, 255, 255}));
    }
    // Our reader takes every kind under every one of the names.
    for (const char* name : {"any.pbm", "any.pgm", "any.ppm", "any.pnm"}) {
      const std::string renamed = tmp.File(name), back = tmp.File("back.ppm");
      // The same bytes under a different extension: the reader has to go by the magic number
      // inside the file and not by its name.
      WriteFileBytes(renamed, bytes);
      ASSERT_TRUE(Convert(renamed, back, nullptr)) << name;
      TRefImage again;
      ASSERT_TRUE(ReadRefImage(back, again));
      EXPECT_TRUE(SameImages(again, out)) << name;
    }
  }
}

TEST(BmpConvert, DamagedSourceFailsCleanly) {
  TTempDir tmp;
  const std::string src = tmp.File("bad.bmp");
  // The header announces 40 bytes, but the file ends after 32, right behind the start of the
  // compression field.
  WriteFileBytes(src, {'B', 'M', 1, 2, 3, 4, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 1, 0, 8, 0, 1, 0});
  const std::string dst = tmp.File("out.wbmp");
  EXPECT_FALSE(Convert(src, dst, nullptr));
  // A failed conversion must not leave an empty or partial destination behind.
  EXPECT_FALSE(std::filesystem::exists(dst));
  EXPECT_STRNE(Kelvra4ImageLastError(), "");
}

TEST(BmpConvert, CommandLine) {
  const char* cli = std::getenv("K4I_CLI");
  if (!cli || !std::filesystem::exists(cli)) GTEST_SKIP() << "K4I_CLI not set";
  K4I_SKIP_UNLESS_POSIX("runs the command line through a POSIX shell");
  TTempDir tmp;
  const std::string src = MakePpm(tmp), dst = tmp.File("out.bmp"), wb = tmp.File("out.wbmp");
  // Starts at a failing value, so the check for 0 passes only if RunTool stored a status.
  int st = -1;
  RunTool(std::string(cli) + " --bmp-rle --depth 8 '" + src + "' '" + dst + "'", &st);
  ASSERT_EQ(st, 0);
  auto f = ReadFileBytes(dst);
  ASSERT_GT(f.size(), 54u);
  EXPECT_EQ(f[28], 8);
  EXPECT_EQ(f[30], 1);  // RLE8
  if (HaveTool("identify")) {
    EXPECT_EQ(RunTool("identify -format '%C %wx%h' '" + dst + "'"), "RLE 31x9");
  }
  RunTool(std::string(cli) + " '" + dst + "' '" + wb + "'", &st);
  EXPECT_EQ(st, 0);
  // 31 pixels take 4 bytes per row, for 9 rows, after 4 header bytes: type, fixed header, width
  // and height, which are one byte each as both are below 128.
  EXPECT_EQ(ReadFileBytes(wb).size(), 4u + 4u * 9u);
  // A missing source: failure exit and no destination.
  const std::string none = tmp.File("none.wbmp");
  RunTool(std::string(cli) + " '" + tmp.File("missing.ppm") + "' '" + none + "'", &st);
  EXPECT_NE(st, 0);
  EXPECT_FALSE(std::filesystem::exists(none));
}

}  // namespace
}  // namespace k4i::test
