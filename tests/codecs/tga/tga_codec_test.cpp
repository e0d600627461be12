/*
 * Exercises the Targa reader, writer and format detection, mostly on byte vectors in memory.
 * Reader tests build a header and payload with MakeTga and decode them through Read, while writer
 * tests encode a bitmap through Write, inspect the raw bytes and often feed them back into Read.
 * Both helpers turn the progress object's abort flag into a plain result, which tests check before
 * trusting pixels. The parameter object passes through both directions: it selects the written
 * format and receives what a decoded file declares. Two further tests compare pixels with
 * ImageMagick and with a reference corpus, and skip when these are absent.
 */
#include "codecs/tga/tga_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "../../support/raster_test_util.h"

namespace k4i {
namespace {

using namespace raster_test;

// An 18-byte header followed by the given bytes.
std::vector<uint8_t> MakeTga(int type, int depth, int width, int height, int descriptor,
                             const std::vector<uint8_t>& rest, int mapType = 0, int mapFirst = 0, int mapLength = 0,
                             int mapBits = 0) {
  // Two-byte fields go low byte first, so a width of 300 is stored as 44, 1. The ID length is 0,
  // so the payload starts right at offset 18: colour map first, if there is one, then pixels.
  std::vector<uint8_t> f = {0, uint8_t(mapType), uint8_t(type), uint8_t(mapFirst), uint8_t(mapFirst >> 8),
                            uint8_t(mapLength), uint8_t(mapLength >> 8), uint8_t(mapBits), 0, 0, 0, 0,
                            uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8),
                            uint8_t(depth), uint8_t(descriptor)};
  // The payload is taken as it is, with no check against the declared size, which lets tests build
  // truncated or contradictory files.
  f.resize(18 + rest.size());
  std::copy(rest.begin(), rest.end(), f.begin() + 18);
  return f;
}

// Outcome of one decode. The bitmap object exists even after an abort, so check aborted before
// looking at its pixels.
struct ReadResult {
  bool aborted;
  std::unique_ptr<TIEBitmap> bitmap;
  // Starts null and is filled in by the reader, so tests that expect alpha assert it before using
  // it.
  std::unique_ptr<TIEMask> mask;
};

// Decodes bytes into a fresh in-memory bitmap. The params are the caller's, so values set
// beforehand can be checked for being overwritten, and the values read from the file are visible
// afterwards.
ReadResult Read(const std::vector<uint8_t>& bytes, TIOParamsVals& params) {
  TSpanStream s(bytes.data(), bytes.size());
  TLocalProgress progress;
  ReadResult r{false, std::make_unique<TIEBitmap>(), nullptr};
  r.bitmap->SetLocationField(ieMemory);
  ReadTgaStream(s, *r.bitmap, params, progress, false, r.mask, false);
  r.aborted = progress.aborting;
  return r;
}

// Encodes into memory and returns whatever was written, even after an abort; pass aborted to tell
// the two apart. A negative limit means unlimited, whereas 0 is a real limit that leaves no room
// for the first byte.
std::vector<uint8_t> Write(TIEBitmap& bmp, TIOParamsVals& params, const TIEMask* mask = nullptr,
                           bool* aborted = nullptr, int64_t limit = -1) {
  TMemoryStream out;
  if (limit >= 0) out.SetWriteLimit(limit);
  TLocalProgress progress;
  WriteTgaStream(out, bmp, params, mask, progress);
  if (aborted) *aborted = progress.aborting;
  return out.Data();
}

// 2 x 2, 24 bits: stored pixels red, green / blue, white.
const std::vector<uint8_t> kQuad = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};

// Distinct gray levels of a gray image.
size_t GrayLevelCount(TIEBitmap& b) {
  // One flag for each possible byte value. Only the red channel is looked at, so the count is
  // right only when red, green and blue are equal.
  bool seen[256] = {};
  size_t n = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const uint8_t v = b.PixelAsRgb(x, y).r;
      if (!seen[v]) seen[v] = true, ++n;
    }
  return n;
}

// The same four stored pixels land differently by descriptor bits 0x20 (top row first) and 0x10
// (right to left). With 0x00 the first stored row is the bottom one, so blue, the third pixel, is
// top left; 0x20 puts red there, and 0x30 mirrors the row so that green comes first.
TEST(TgaReader, DescriptorChoosesRowAndPixelOrder) {
  struct Case {
    int descriptor;
    TRGB topLeft;
  } cases[] = {{0x00, MakeTriple(0, 0, 255)}, {0x20, MakeTriple(255, 0, 0)}, {0x30, MakeTriple(0, 255, 0)}};
  for (const Case& c : cases) {
    TIOParamsVals params;
    ReadResult r = Read(MakeTga(2, 24, 2, 2, c.descriptor, kQuad), params);
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.bitmap->PixelAsRgb(0, 0), c.topLeft) << c.descriptor;
  }
}

// In a packet byte the top bit marks a run and the low seven bits hold the count less one: 0x81
// repeats one pixel twice, 0x00 introduces a single literal. Pixels are stored blue, green, red,
// alpha, so 10, 20, 30 must read as red 30, green 20, blue 10.
TEST(TgaReader, RunPacketsWithAlphaFillTheMask) {
  // Type 10, 32 bits, 3 x 1 top-down: a run of two (alpha 0) then one literal (alpha 200).
  auto f = MakeTga(10, 32, 3, 1, 0x28, {0x81, 10, 20, 30, 0, 0x00, 40, 50, 60, 200});
  TIOParamsVals params;
  ReadResult r = Read(f, params);
  ASSERT_FALSE(r.aborted);
  ASSERT_TRUE(r.mask);
  EXPECT_EQ(r.mask->GetMaskPixel(0, 0), 0);
  EXPECT_EQ(r.mask->GetMaskPixel(1, 0), 0);
  EXPECT_EQ(r.mask->GetMaskPixel(2, 0), 200);
  EXPECT_EQ(r.bitmap->PixelAsRgb(1, 0), MakeTriple(30, 20, 10));
  EXPECT_TRUE(params.TgaCompressed);
  EXPECT_EQ(params.SamplesPerPixel, 4);
}

// Both depths take the leftmost pixel from the high bits. Byte 0x1F gives indices 1 and 15, hence
// grays 16 and 240. In the 1-bit row, pixel 9 is the second bit of the second byte, which checks
// that decoding carries on across the byte boundary.
TEST(TgaReader, LowDepthRowsAreDecoded) {
  // 4 bits through a 16-entry colour map (entry i = gray 16 i); 1 bit packed.
  std::vector<uint8_t> map4;
  for (int i = 0; i < 16; ++i) map4.insert(map4.end(), {uint8_t(16 * i), uint8_t(16 * i), uint8_t(16 * i)});
  std::vector<uint8_t> rest4 = map4;
  rest4.insert(rest4.end(), {0x1F, 0x80});  // 3 x 1: indices 1, 15, 8
  TIOParamsVals p4;
  ReadResult r4 = Read(MakeTga(1, 4, 3, 1, 0x20, rest4, 1, 0, 16, 24), p4);
  ASSERT_FALSE(r4.aborted);
  EXPECT_EQ(r4.bitmap->PixelAsRgb(0, 0).g, 16);
  EXPECT_EQ(r4.bitmap->PixelAsRgb(1, 0).g, 240);
  EXPECT_EQ(r4.bitmap->PixelAsRgb(2, 0).g, 128);
  TIOParamsVals p1;
  ReadResult r1 = Read(MakeTga(3, 1, 10, 1, 0x20, {0b10100000, 0b01000000}), p1);
  ASSERT_FALSE(r1.aborted);
  EXPECT_EQ(r1.bitmap->Format(), ie1Bit);
  EXPECT_TRUE(GetBit(r1.bitmap->GetRow(0), 0));
  EXPECT_FALSE(GetBit(r1.bitmap->GetRow(0), 1));
  EXPECT_TRUE(GetBit(r1.bitmap->GetRow(0), 9));
}

// Only the abort flag is compared. Two odd files must still be accepted: a run of 128 pixels in an
// image of two, and a colour map whose entries would reach index 499. The truncated packet
// announces two literal pixels, six bytes, but holds three.
TEST(TgaReader, BadHeadersAndDataFailCleanly) {
  std::vector<uint8_t> longMap(3 * 300, 7);
  longMap.push_back(0);  // one 8-bit pixel after a 300-entry map starting at 200
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool aborts;
  } cases[] = {
      {"type 4", MakeTga(4, 24, 2, 2, 0, kQuad), true},
      {"depth 12", MakeTga(2, 12, 2, 2, 0, kQuad), true},
      {"truncated rows", MakeTga(2, 24, 4, 4, 0, kQuad), true},
      {"run past the image end", MakeTga(10, 24, 2, 1, 0, {0xFF, 1, 2, 3}), false},
      {"truncated packet", MakeTga(10, 24, 2, 1, 0, {0x01, 1, 2, 3}), true},
      {"map beyond 256 entries", MakeTga(1, 8, 1, 1, 0, longMap, 1, 200, 300, 24), false},
      {"map entry size 8", MakeTga(1, 8, 1, 1, 0, {1, 2, 0}, 1, 0, 2, 8), true},
      {"header only", MakeTga(2, 24, 2, 2, 0, {}), true},
      {"too large", MakeTga(2, 32, 65535, 65535, 0, kQuad), true},
  };
  for (const Case& c : cases) {
    TIOParamsVals params;
    EXPECT_EQ(Read(c.file, params).aborted, c.aborts) << c.what;
  }
}

// The starting values differ from the expected defaults on purpose: if the reader left them alone,
// 1.0 and 3.0 would survive and the test would fail.
TEST(TgaReader, MissingFooterKeepsExtensionDefaults) {
  TIOParamsVals params;
  params.TgaGamma = 1.0;
  params.TgaAspectRatio = 3.0;
  ASSERT_FALSE(Read(MakeTga(2, 24, 2, 2, 0, kQuad), params).aborted);
  EXPECT_DOUBLE_EQ(params.TgaGamma, 2.2);
  EXPECT_DOUBLE_EQ(params.TgaAspectRatio, 1.0);
}

// Rows start at offset 19, after the header and the one-byte ID. Row 0 becomes a run of three 5s
// (0x82) and a literal 7 (0x00). Row 1 is 1, 2, 3, 3: a literal packet of two (0x01), then a run
// of two 3s (0x81). Each row opens its own packet.
TEST(TgaWriter, RunLengthPacketsOfEightBitRows) {
  // Gray rows 5,5,5,7 and 1,2,3 written with the gray switch (type 11).
  auto src = MakeRgb(4, 2, [](int x, int y) {
    const uint8_t rows[2][4] = {{5, 5, 5, 7}, {1, 2, 3, 3}};
    uint8_t v = rows[y][x];
    return MakeTriple(v, v, v);
  });
  TIOParamsVals p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 1;
  p.TgaGrayLevel = true;
  auto f = Write(*src, p);
  ASSERT_GT(f.size(), 19u + 8u);
  EXPECT_EQ(f[2], 11);
  EXPECT_EQ(f[0], 1);  // empty ID: length 1 and one zero byte
  EXPECT_EQ(f[18], 0);
  const std::vector<uint8_t> row0(f.begin() + 19, f.begin() + 23);
  EXPECT_EQ(row0, (std::vector<uint8_t>{0x82, 5, 0x00, 7}));
  const std::vector<uint8_t> row1(f.begin() + 23, f.begin() + 28);
  EXPECT_EQ(row1, (std::vector<uint8_t>{0x01, 1, 2, 0x81, 3}));
}

// With no equal neighbours the whole row must fit one literal packet, 0x02 for three pixels. The
// last pixel has no successor to be compared with, and must neither be dropped nor get a packet of
// its own.
TEST(TgaWriter, LiteralPacketTakesTheRowsLastPixel) {
  auto src = MakeRgb(3, 1, [](int x, int) { return MakeTriple(uint8_t(x + 1), uint8_t(x + 1), uint8_t(x + 1)); });
  TIOParamsVals p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 1;
  p.TgaGrayLevel = true;
  auto f = Write(*src, p);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 19, f.begin() + 23), (std::vector<uint8_t>{0x02, 1, 2, 3}));
}

TEST(TgaWriter, FooterAndExtensionArea) {
  auto src = MakeRgb(3, 2, [](int x, int y) { return MakeTriple(uint8_t(x * 80), uint8_t(y * 90), 7); });
  TIOParamsVals p;
  p.TgaAuthor = "A. Writer";
  p.TgaImageId = "id";
  auto f = Write(*src, p);
  // Keeps the offsets counted back from the end inside the buffer: a 26-byte footer preceded by a
  // 495-byte extension area.
  ASSERT_GT(f.size(), 26u + 495u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[f.size() - 18]), 17), "TRUEVISION-XFILE.");
  EXPECT_EQ(f.back(), 0);
  // The footer opens with the extension area's offset, low byte first. Three bytes are enough for
  // a file this small.
  uint32_t ext = f[f.size() - 26] | (f[f.size() - 25] << 8) | (f[f.size() - 24] << 16);
  ASSERT_EQ(ext + 495 + 26, f.size());
  // Gamma is stored as a fraction of two 16-bit numbers, 22000 / 10000 = 2.2.
  EXPECT_EQ(f[ext + 478] | (f[ext + 479] << 8), 22000);
  EXPECT_EQ(f[ext + 480] | (f[ext + 481] << 8), 10000);
  TIOParamsVals rp;
  ReadResult r = Read(f, rp);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(rp.TgaAuthor, "A. Writer");
  // The ID comes back with the zero byte the writer appends, so the expected string needs an
  // explicit length; built from the literal alone it would stop at two characters.
  EXPECT_EQ(rp.TgaImageId, std::string("id\0", 3));
  EXPECT_NEAR(rp.TgaGamma, 2.2, 1e-9);
  EXPECT_EQ(r.bitmap->PixelAsRgb(2, 1), src->PixelAsRgb(2, 1));
}

// Black, white and a gray that 16-entry palettes hold exactly.
std::unique_ptr<TIEBitmap> ThreeGrays(int w, int h) {
  // The step (x + 2y) % 3 gives 0, 0x88 = 136, or 272 capped to 255. Neighbours in a row always
  // differ, so these images contain no horizontal runs.
  return MakeRgb(w, h, [](int x, int y) {
    uint8_t v = static_cast<uint8_t>(((x + 2 * y) % 3) * 0x88 > 255 ? 255 : ((x + 2 * y) % 3) * 0x88);
    return MakeTriple(v, v, v);
  });
}

// Checks the type and depth bytes in the header first, then the decoded pixels, so a wrong format
// choice shows up even when the picture survives. At 1 and 4 bits the expected types are the
// uncompressed 3 and 1 although compression is requested.
TEST(TgaWriter, RoundTripsEveryDepthAndType) {
  struct Case {
    int bps, spp;
    bool gray, compressed;
    int type, depth;
  } cases[] = {{1, 1, false, true, 3, 1},   {4, 1, false, true, 1, 4},   {8, 1, false, true, 9, 8},
               {8, 1, false, false, 1, 8},  {8, 1, true, true, 11, 8},   {8, 1, true, false, 3, 8},
               {8, 3, false, true, 10, 24}, {8, 3, false, false, 2, 24}};
  for (const Case& c : cases) {
    // One bit per pixel cannot hold the middle gray, so that case uses a black and white
    // checkerboard.
    auto src = c.bps == 1 ? MakeRgb(9, 4, [](int x, int y) {
      uint8_t v = (x + y) % 2 ? 255 : 0;
      return MakeTriple(v, v, v);
    })
                          : ThreeGrays(9, 4);
    TIOParamsVals p;
    p.BitsPerSample = c.bps;
    p.SamplesPerPixel = c.spp;
    p.TgaGrayLevel = c.gray;
    p.TgaCompressed = c.compressed;
    auto f = Write(*src, p);
    ASSERT_GT(f.size(), 18u);
    EXPECT_EQ(f[2], c.type) << c.bps << " gray " << c.gray;
    EXPECT_EQ(f[16], c.depth);
    TIOParamsVals rp;
    ReadResult r = Read(f, rp);
    ASSERT_FALSE(r.aborted);
    // The gray switch is compared only at 8 bits, where types 3 and 11 have to be told apart from
    // the colour-mapped 1 and 9.
    if (c.depth == 8) {
      EXPECT_EQ(rp.TgaGrayLevel, c.type == 3 || c.type == 11);
    }
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 9; ++x) {
        // A gray image of at most 16 levels keeps them at 4 bits; one of more
        // takes the quantizer's ramp of 16.
        TRGB want = src->PixelAsRgb(x, y);
        if (c.bps == 4 && GrayLevelCount(*src) > 16) want.r = want.g = want.b = static_cast<uint8_t>(want.r / 16 * 16);
        ASSERT_EQ(r.bitmap->PixelAsRgb(x, y), want) << c.type << " " << x;
      }
  }
}

// Comparing colours rather than stored values catches a writer that widens the bits 0 and 1 to 4
// or 8 bits without matching palette entries or gray levels.
TEST(TgaWriter, BilevelBitmapAtFourAndEightBitsHoldsTheImage) {
  TIEBitmap bw;
  bw.SetLocationField(ieMemory);
  bw.AllocImage(10, 3, ie1Bit);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 10; ++x) SetBit(bw.GetRow(y), x, (x + y) % 3 == 0);
  for (int bps : {4, 8}) {
    TIOParamsVals p;
    p.BitsPerSample = bps;
    p.SamplesPerPixel = 1;
    auto f = Write(bw, p);
    TIOParamsVals rp;
    ReadResult r = Read(f, rp);
    ASSERT_FALSE(r.aborted) << bps;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 10; ++x) ASSERT_EQ(r.bitmap->PixelAsRgb(x, y), bw.PixelAsRgb(x, y)) << bps;
  }
}

// A mask raises the depth to 32 and gives descriptor 0x28: top row first (0x20) plus 8 alpha bits.
// The single transparent pixel sits in the last row, away from the centre, so a flipped or
// mirrored mask would be noticed.
TEST(TgaWriter, MaskGivesThirtyTwoBitsAndShortWritesAbort) {
  auto src = ThreeGrays(5, 3);
  TIEMask mask;
  mask.AllocMask(5, 3, 8);
  mask.FillMask(255);
  mask.Full = false;
  mask.SetMaskPixel(1, 2, 0);
  TIOParamsVals p;
  auto f = Write(*src, p, &mask);
  EXPECT_EQ(f[16], 32);
  EXPECT_EQ(f[17], 0x28);
  TIOParamsVals rp;
  ReadResult r = Read(f, rp);
  ASSERT_TRUE(r.mask);
  EXPECT_EQ(r.mask->GetMaskPixel(1, 2), 0);
  EXPECT_EQ(r.mask->GetMaskPixel(0, 2), 255);
  // Each limit is below the 521 bytes that the extension area and footer alone take up. They stop
  // the writer at the very first byte, past the header, and later in the file.
  for (int64_t limit : {0, 30, 100}) {
    bool aborted = false;
    TIOParamsVals wp;
    Write(*src, wp, nullptr, &aborted, limit);
    EXPECT_TRUE(aborted) << limit;
  }
}

// The Targa switch gives types 9-11 (or 1-3) to an independent reader, with our pixels.
TEST(TgaWriter, IndependentReaderSeesTypesAndPixels) {
  if (!HaveTool("identify") || !HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  auto src = MakeRgb(17, 6, [](int x, int y) { return MakeTriple(uint8_t(x * 15), uint8_t(y * 40), uint8_t(x < 8 ? 9 : 250)); });
  for (bool rle : {false, true}) {
    TIOParamsVals p;
    p.TgaCompressed = rle;
    auto f = Write(*src, p);
    std::string path = dir.File("a.tga");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the external tools open it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
    std::string comp = RunCapture("identify -format '%C' " + path + " 2>/dev/null");
    EXPECT_EQ(comp, rle ? "RLE" : "None");
    std::string ppm = dir.File("a.ppm");
    ASSERT_EQ(std::system(("convert " + path + " -depth 8 " + ppm + " 2>/dev/null").c_str()), 0);
    Pam ref;
    ASSERT_TRUE(ReadPam(ppm, ref));
    EXPECT_EQ(MaxDifference(*src, ref, false), 0);
  }
}

// The reference decoder keeps rows in stored order, ignores gray-plus-alpha
// and reads the top bit of 16-bit pixels as alpha; those differences are
// accounted for here.
TEST(TgaCorpus, FilesMatchTheReference) {
  if (!Exists(CorpusPath("tga"))) GTEST_SKIP() << "corpus missing";
  struct Case {
    const char* file;
    int tolerance;
    bool alpha;
  } cases[] = {
      {"1x1_l_bl_raw.tga", 0, true},      {"200x32_l_bl_rle.tga", 0, true},   {"200x32_l_tl_raw.tga", 0, true},
      {"200x32_p_bl_raw.tga", 0, true},   {"200x32_p_bl_raw_origin.tga", 0, true},
      {"200x32_p_tl_rle.tga", 0, true},   {"200x32_rgb_bl_rle.tga", 0, true}, {"200x32_rgb_tl_raw.tga", 0, true},
      {"200x32_rgba_bl_raw.tga", 0, true}, {"200x32_rgba_tl_rle.tga", 0, true}, {"b5-cmap.tga", 7, true},
      {"b5-noattrib.tga", 7, true},       {"b5-attrib.tga", 7, false},        {"bottom_left.tga", 0, true},
      {"bottom_right.tga", 0, true},      {"top_right.tga", 0, true},         {"bricks-gray.tga", 0, true},
      {"bricks-nodither.tga", 0, true},   {"cbw8.tga", 0, true},              {"ccm8.tga", 7, true},
      {"cmap_offset.tga", 0, true},       {"cross_scan_line.tga", 0, true},   {"ctc24.tga", 0, true},
      {"font.tga", 0, true},              {"p_16.tga", 7, true},              {"rgb32rle_bottom_right.tga", 0, false},
      {"stopsignsmall.tga", 0, true},     {"stopsignsmallcompressed.tga", 0, true},
      {"tga_id_field.tga", 0, true},      {"ubw8.tga", 0, true},              {"ucm8.tga", 7, true},
      {"utc16.tga", 7, false},            {"utc24.tga", 0, true},             {"utc32.tga", 0, true},
  };
  for (const Case& c : cases) {
    std::string rel = std::string("tga/") + c.file;
    TIEBitmap b;
    ASSERT_TRUE(LoadThroughIO(CorpusPath(rel), b)) << c.file;
    Pam ref;
    ASSERT_TRUE(ReadPam(RefPath(rel), ref)) << c.file;
    auto bytes = ReadFileBytes(CorpusPath(rel));
    // Brings the reference from stored order to display order: flipped vertically when bit 0x20 is
    // clear, since the bottom row is then stored first, and horizontally when bit 0x10 is set.
    ref.Flip(!(bytes[17] & 0x20), bytes[17] & 0x10);
    int d = MaxDifference(b, ref, c.alpha);
    // A negative difference would slip under the tolerance below, so it is ruled out here. The
    // largest tolerance, 7, equals the gap between two common ways of widening a 5-bit channel: 31
    // becomes 248 by shifting, or 255 by repeating its high bits.
    EXPECT_GE(d, 0) << c.file;
    EXPECT_LE(d, c.tolerance) << c.file;
  }
  // The same picture in every layout: gray plus alpha reads as the gray file.
  TIEBitmap gray, grayAlpha, unusedMap, plain;
  ASSERT_TRUE(LoadThroughIO(CorpusPath("tga/200x32_l_tl_raw.tga"), gray));
  ASSERT_TRUE(LoadThroughIO(CorpusPath("tga/200x32_la_bl_rle.tga"), grayAlpha));
  EXPECT_TRUE(grayAlpha.HasAlpha());
  ASSERT_TRUE(LoadThroughIO(CorpusPath("tga/b5-unused-cmap.tga"), unusedMap));
  ASSERT_TRUE(LoadThroughIO(CorpusPath("tga/b5-noattrib.tga"), plain));
  // The second pair shows that a colour map in a file that does not use it is skipped: were its
  // bytes taken for pixels, the picture would shift against the plain file.
  for (auto [a, b] : {std::pair{&gray, &grayAlpha}, std::pair{&unusedMap, &plain}}) {
    ASSERT_EQ(a->Width(), b->Width());
    for (int y = 0; y < a->Height(); ++y)
      for (int x = 0; x < a->Width(); ++x) ASSERT_EQ(a->PixelAsRgb(x, y), b->PixelAsRgb(x, y));
  }
  // Damaged: truncated RLE data; a colour map of 8-bit entries.
  for (const char* f : {"cross_scan_line_truncated.tga", "p_8.tga"}) {
    TIEBitmap b;
    EXPECT_FALSE(LoadThroughIO(CorpusPath(std::string("tga/") + f), b)) << f;
  }
}

// Type 5 and map type 2 must each be enough to refuse a header that is otherwise acceptable. After
// a match the position must be back at 0, so that a reader can start at the header.
TEST(TgaDetect, HeaderTest) {
  auto good = MakeTga(10, 24, 2, 2, 0, kQuad);
  auto badType = MakeTga(5, 24, 2, 2, 0, kQuad);
  auto badMap = MakeTga(2, 24, 2, 2, 0, kQuad, 2);
  TSpanStream a(good.data(), good.size()), b(badType.data(), badType.size()), c(badMap.data(), badMap.size());
  EXPECT_TRUE(IsTgaStream(a));
  EXPECT_EQ(a.Position(), 0);
  EXPECT_FALSE(IsTgaStream(b));
  EXPECT_FALSE(IsTgaStream(c));
}

}  // namespace
}  // namespace k4i
