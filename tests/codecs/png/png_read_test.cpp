/*
 * Decodes PNG bytes and checks what the reader hands back: pixels, alpha mask, recorded
 * parameters, abort flag and stream position. The inputs are mostly fixtures that EncodePng turns
 * into bytes in memory, while the failure cases put damaged or foreign bytes together by hand.
 * ReadPngBytes or ReadPng then runs the reader once and returns the outcome as one TReadResult.
 * Bitmap rows store blue first, so pixel checks list p[2], p[1], p[0] to compare in red, green,
 * blue order.
 */
#include <gtest/gtest.h>

#include <random>

#include "png_test_util.h"
#include "platform/last_error.h"

namespace k4i {
namespace {

using namespace pngtest;

// 3 x 2 RGBA: opaque red, half-transparent green, transparent blue / white,
// black, gray 128 at alpha 255, 0, 64.
TPngFixture RgbaFixture(bool interlaced = false) {
  TPngFixture s;
  s.width = 3;
  s.height = 2;
  s.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  s.interlaced = interlaced;
  s.rows = {{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0}, {255, 255, 255, 255, 0, 0, 0, 0, 128, 128, 128, 64}};
  return s;
}

TEST(PngRead, RgbaWithMaskKeepsColoursAndAlpha) {
  // At 3 x 2 pixels, Adam7 passes 2, 3 and 5 hold no pixels, so the interlaced round also covers
  // empty passes.
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced);
    TReadResult r = ReadPngBytes(EncodePng(RgbaFixture(interlaced)));
    ASSERT_FALSE(r.aborted);
    ASSERT_EQ(r.bitmap->Format(), ie24Rgb);
    ASSERT_TRUE(r.mask);
    EXPECT_FALSE(r.mask->Full);
    const uint8_t* row0 = r.bitmap->GetRow(0);
    EXPECT_EQ(row0[2], 255);  // red, stored blue-green-red
    EXPECT_EQ(row0[0], 0);
    EXPECT_EQ(row0[4], 255);  // green
    EXPECT_EQ(row0[6], 255);  // blue, colour kept under alpha 0
    const uint8_t* m0 = r.mask->MaskRow(0);
    const uint8_t* m1 = r.mask->MaskRow(1);
    EXPECT_EQ((std::vector<int>{m0[0], m0[1], m0[2], m1[0], m1[1], m1[2]}), (std::vector<int>{255, 128, 0, 255, 0, 64}));
    EXPECT_EQ(r.params->SamplesPerPixel, 4);
    EXPECT_EQ(r.params->PngInterlaced, interlaced);
  }
}

TEST(PngRead, NoMaskCompositesOnBkgdOrPngBackground) {
  // Without bKGD: on PngBackground.
  const TRGB bg = MakeTriple(10, 20, 30);
  // The arguments after the bytes are noMask, indexed and background. With no mask to carry it,
  // alpha has to be worked into the colours.
  TReadResult r = ReadPngBytes(EncodePng(RgbaFixture()), true, false, bg);
  ASSERT_FALSE(r.aborted);
  EXPECT_FALSE(r.mask);
  const uint8_t* p = r.bitmap->GetRow(0) + 6;  // transparent blue pixel
  EXPECT_EQ((std::vector<int>{p[2], p[1], p[0]}), (std::vector<int>{10, 20, 30}));
  p = r.bitmap->GetRow(0);  // opaque red stays
  EXPECT_EQ((std::vector<int>{p[2], p[1], p[0]}), (std::vector<int>{255, 0, 0}));

  // With bKGD: on the file's colour, which also becomes PngBackground.
  TPngFixture s = RgbaFixture();
  s.hasBkgd = true;
  s.bkgd.red = 200, s.bkgd.green = 100, s.bkgd.blue = 50;
  r = ReadPngBytes(EncodePng(s), true, false, bg);
  p = r.bitmap->GetRow(0) + 6;
  EXPECT_EQ((std::vector<int>{p[2], p[1], p[0]}), (std::vector<int>{200, 100, 50}));
  EXPECT_EQ(r.params->PngBackground, MakeTriple(200, 100, 50));
}

TEST(PngRead, PaletteNativeOrExpanded) {
  TPngFixture s;
  s.width = 4;
  s.height = 1;
  s.colorType = PNG_COLOR_TYPE_PALETTE;
  s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}};
  s.rows = {{3, 2, 1, 0}};
  auto bytes = EncodePng(s);
  // indexed sets LoadPaletteIndexed, which keeps the indices; the same bytes read without it
  // further down come out as 24-bit colour.
  TReadResult r = ReadPngBytes(bytes, false, true);
  ASSERT_FALSE(r.aborted);
  ASSERT_EQ(r.bitmap->Format(), ie8Palette);
  EXPECT_EQ(r.bitmap->GetRow(0)[0], 3);
  EXPECT_EQ(r.bitmap->PaletteEntry(3), MakeTriple(9, 8, 7));
  ASSERT_EQ(r.params->ColorMapCount(), 4);
  EXPECT_EQ(r.params->ColorMap[1], MakeTriple(0, 255, 0));
  EXPECT_EQ(r.params->BitsPerSample, 8);
  EXPECT_EQ(r.params->SamplesPerPixel, 1);

  r = ReadPngBytes(bytes);
  ASSERT_EQ(r.bitmap->Format(), ie24Rgb);
  const uint8_t* p = r.bitmap->GetRow(0);
  // Index 3 gives (9, 8, 7) and index 2 gives (0, 0, 255).
  EXPECT_EQ((std::vector<int>{p[2], p[1], p[0], p[5], p[4], p[3]}), (std::vector<int>{9, 8, 7, 0, 0, 255}));
}

TEST(PngRead, OneBitGrayStaysOneBitAndColouredOneBitExpands) {
  TPngFixture s;
  s.width = 10;
  s.height = 2;
  s.colorType = PNG_COLOR_TYPE_GRAY;
  s.bitDepth = 1;
  s.rows = {{0xA5, 0xC0}, {0x0F, 0x40}};
  TReadResult r = ReadPngBytes(EncodePng(s));
  ASSERT_EQ(r.bitmap->Format(), ie1Bit);
  EXPECT_EQ(r.bitmap->GetRow(0)[0], 0xA5);
  EXPECT_EQ(r.bitmap->GetRow(1)[0], 0x0F);
  // Ten pixels use one byte and the top two bits of the next, so the six padding bits are masked
  // off.
  EXPECT_EQ(r.bitmap->GetRow(0)[1] & 0xC0, 0xC0);

  // Two colours that are not black and white must keep their colours.
  s.colorType = PNG_COLOR_TYPE_PALETTE;
  s.palette = {{200, 0, 0}, {0, 0, 90}};
  r = ReadPngBytes(EncodePng(s));
  ASSERT_EQ(r.bitmap->Format(), ie24Rgb);
  const uint8_t* p = r.bitmap->GetRow(0);
  // The rows are unchanged: 0xA5 starts with bits 1 and 0, so entry 1 comes first, then entry 0.
  EXPECT_EQ((std::vector<int>{p[2], p[1], p[0], p[5], p[4], p[3]}), (std::vector<int>{0, 0, 90, 200, 0, 0}));
}

TEST(PngRead, SixteenBitKeepsHighByteAndGrayTransparency) {
  TPngFixture s;
  s.width = 2;
  s.height = 1;
  s.colorType = PNG_COLOR_TYPE_GRAY;
  s.bitDepth = 16;
  s.hasTrnsColor = true;
  // Equals the first sample in all 16 bits, so pixel 0 becomes transparent and 0xABCD stays
  // opaque.
  s.trnsColor.gray = 0x1234;
  s.rows = {{0x12, 0x34, 0xAB, 0xCD}};
  TReadResult r = ReadPngBytes(EncodePng(s));
  ASSERT_FALSE(r.aborted);
  const uint8_t* p = r.bitmap->GetRow(0);
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0x12, 0x12, 0x12, 0xAB}));
  ASSERT_TRUE(r.mask);
  EXPECT_EQ(r.mask->MaskRow(0)[0], 0);
  EXPECT_EQ(r.mask->MaskRow(0)[1], 255);
  EXPECT_EQ(r.params->BitsPerSample, 16);
}

TEST(PngRead, ResolutionFromPhys) {
  TPngFixture s;
  s.width = s.height = 1;
  s.colorType = PNG_COLOR_TYPE_GRAY;
  s.rows = {{7}};
  s.ppmX = 2835;  // 72.009 dpi
  s.ppmY = 11811;  // 299.99 dpi
  TReadResult r = ReadPngBytes(EncodePng(s));
  // Dpi is rounded to the nearest whole number: cutting off 299.99 would give 299.
  EXPECT_EQ(r.params->DpiX(), 72);
  EXPECT_EQ(r.params->DpiY(), 300);
  // EncodePng leaves out pHYs when ppmX is 0, whatever ppmY holds, so the default resolution must
  // apply.
  s.ppmX = 0;
  r = ReadPngBytes(EncodePng(s));
  EXPECT_EQ(r.params->DpiX(), DefaultDpiX);
}

// An icon stores PNG entries inside its own file: the reader must start at
// the stream's position and stop after IEND.
TEST(PngRead, ReadsAtAnOffsetInsideALargerStream) {
  std::vector<uint8_t> png = EncodePng(RgbaFixture(true));
  std::vector<uint8_t> all(37, 0xEE);
  all.insert(all.end(), png.begin(), png.end());
  all.insert(all.end(), 100, 0x5A);
  TMemoryStream s(all);
  s.SetPosition(37);
  TReadResult r = ReadPng(s);
  ASSERT_FALSE(r.aborted);
  // Any read-ahead left in place after IEND would show here as a larger position.
  EXPECT_EQ(r.endPosition, static_cast<int64_t>(37 + png.size()));
  EXPECT_EQ(r.bitmap->Width(), 3);
  EXPECT_EQ(r.mask->MaskRow(1)[2], 64);
  EXPECT_TRUE(IsPngStream(*std::make_unique<TSpanStream>(all.data() + 37, all.size() - 37)));
  EXPECT_FALSE(IsPngStream(s));  // now at the suffix
  // IsPngStream looks at the bytes ahead and puts the position back.
  EXPECT_EQ(s.Position(), static_cast<int64_t>(37 + png.size()));
}

TEST(PngRead, ParamsOnlyReadsNoPixels) {
  TMemoryStream s(EncodePng(RgbaFixture()));
  TReadResult r = ReadPng(s, false, false, TRGB{0, 0, 0}, true);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.params->Width, 3);
  EXPECT_EQ(r.params->Height, 2);
  EXPECT_TRUE(r.bitmap->Empty());
}

// A header declaring 100000 x 100000 RGB: refused before any allocation.
TEST(PngRead, RefusesImagesPastTheDataModel) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 0x000186A0 is 100000; then come depth 8 and colour type 2. At 3 bytes a pixel that makes
  // 300000 bytes a row and 30000000000 in all.
  PutChunk(png, "IHDR", {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 2, 0, 0, 0});
  // A valid zlib stream of zero bytes, with Adler-32 value 1.
  PutChunk(png, "IDAT", {0x78, 0x9C, 0x03, 0, 0, 0, 0, 1});
  PutChunk(png, "IEND", {});
  ClearLastErrorText();
  TReadResult r = ReadPngBytes(png);
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(LastErrorText().find("too large"), std::string::npos) << LastErrorText();
  // The declared size is still reported after the refusal.
  EXPECT_EQ(r.params->Width, 100000);
}

// An ancillary chunk after the image data that declares 2 GB it does not
// hold is refused before libpng would allocate for it.
TEST(PngRead, ChunkAfterImageDataPastTheStreamEndFails) {
  std::vector<uint8_t> good = EncodePng(RgbaFixture());
  // Proves that the untouched bytes decode, so the failure below comes from the inserted chunk.
  ASSERT_FALSE(ReadPngBytes(good).aborted);
  std::vector<uint8_t> bad(good.begin(), good.end() - 12);  // without IEND
  // The length 0x7FFFFF00 is below the format's limit of 0x7FFFFFFF, so it is the missing data,
  // not the number itself, that makes the chunk wrong.
  const uint8_t text[8] = {0x7F, 0xFF, 0xFF, 0x00, 't', 'E', 'X', 't'};
  bad.insert(bad.end(), text, text + 8);
  bad.insert(bad.end(), good.end() - 12, good.end());
  ClearLastErrorText();
  EXPECT_TRUE(ReadPngBytes(bad).aborted);
  EXPECT_FALSE(LastErrorText().empty());
}

// Cuts and byte flips of an interlaced palette file and an interlaced RGBA
// file (checksums repaired): rows of the reader table (tests/support/reader_table.cpp).

TEST(PngRead, NotAPng) {
  std::vector<uint8_t> junk(64, 'A');
  EXPECT_TRUE(ReadPngBytes(junk).aborted);
  TMemoryStream s(junk);
  EXPECT_FALSE(IsPngStream(s));
  EXPECT_EQ(s.Position(), 0);
  // Two correct signature bytes out of eight: a stream too short for the test must give false.
  TMemoryStream tiny(std::vector<uint8_t>{0x89, 'P'});
  EXPECT_FALSE(IsPngStream(tiny));
}

}  // namespace
}  // namespace k4i
