// BMP reader and writer: crafted files, edge cases, damaged input, and files
// written here read back by independent decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "../../support/codec_test_util.h"
#include "codecs/bmp/bmp_codec.h"
#include "platform/last_error.h"

namespace k4i::test {
namespace {

// Checks the BMP reader, the run-length encoders and the writer, entirely on data built in memory.
// For reading, a test fills a TBmpSpec, MakeBmp turns it into bytes, sometimes patched afterwards,
// and Read runs the decoder and collects bitmap, parameters, abort flag and message in a TRead.
// For writing, Pattern or PalettePattern gives a bitmap, SetDepth chooses the depth and Write
// returns the encoded bytes, which go back through Read and, where the tools are installed,
// through ImageMagick and netpbm. The last error text is shared between runs, so Read clears it
// before decoding.
void Le16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Le32(std::vector<uint8_t>& v, uint32_t x) {
  Le16(v, x & 0xFFFF);
  Le16(v, x >> 16);
}
// Reads a little-endian field back from a written file. The top byte is cast before the shift
// because as a promoted int a value of 0x80 or more would be shifted into the sign bit; the
// clamped resolution 0x80000000 needs this. The caller must make sure that at + 3 is inside the
// vector.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (static_cast<uint32_t>(v[at + 3]) << 24);
}

// A BMP with a 40-byte (or larger, zero-padded) info header: palette entries
// of 4 bytes, then extra (masks), then the pixel data as given.
struct TBmpSpec {
  // A negative height marks a file whose rows are stored top first.
  int32_t width = 1, height = 1;
  uint16_t bits = 24;
  uint32_t compression = 0;
  // MakeBmp cuts or pads the header to this size, so a value below 40 would drop real fields.
  uint32_t headerSize = 40;
  // Written as given and not tied to palette.size(), so that a test can let the two disagree. With
  // 0 the file means a full palette for its depth.
  uint32_t clrUsed = 0;
  int32_t ppm = 0;
  std::vector<TRGB> palette;
  std::vector<uint8_t> extra;  // written between header and palette (masks)
  // Taken as it stands: the test itself pads each uncompressed row to a multiple of 4 bytes and
  // picks the row order.
  std::vector<uint8_t> pixels;
};

// Builds the headers and palette first, because both the file size and the pixel offset in the
// 14-byte file header depend on their length. A plain 24-bit file has its pixels at 14 + 40 = 54,
// and 16 palette entries move them to 54 + 64 = 118.
std::vector<uint8_t> MakeBmp(const TBmpSpec& s) {
  std::vector<uint8_t> ih;
  Le32(ih, s.headerSize);
  Le32(ih, static_cast<uint32_t>(s.width));
  Le32(ih, static_cast<uint32_t>(s.height));
  Le16(ih, 1);
  Le16(ih, s.bits);
  Le32(ih, s.compression);
  Le32(ih, static_cast<uint32_t>(s.pixels.size()));
  Le32(ih, static_cast<uint32_t>(s.ppm));
  Le32(ih, static_cast<uint32_t>(s.ppm));
  Le32(ih, s.clrUsed);
  Le32(ih, 0);
  // The fields above fill exactly 40 bytes; a size of 56 adds 16 zero bytes, into which a test can
  // patch colour masks.
  ih.resize(s.headerSize, 0);
  std::vector<uint8_t> body = ih;
  body.insert(body.end(), s.extra.begin(), s.extra.end());
  for (const TRGB& c : s.palette) {
    // Palette entries are stored blue, green, red and one reserved byte.
    body.push_back(c.b);
    body.push_back(c.g);
    body.push_back(c.r);
    body.push_back(0);
  }
  std::vector<uint8_t> f = {'B', 'M'};
  Le32(f, static_cast<uint32_t>(14 + body.size() + s.pixels.size()));
  Le32(f, 0);
  Le32(f, static_cast<uint32_t>(14 + body.size()));
  f.insert(f.end(), body.begin(), body.end());
  f.insert(f.end(), s.pixels.begin(), s.pixels.end());
  return f;
}

// Result of one Read. The params also go into the reader, so options such as LoadPaletteIndexed
// have to be set before the call.
struct TRead {
  std::unique_ptr<TIEBitmap> bmp = MemBitmap();
  TIOParamsVals params;
  bool aborted = false;
  std::string message;
};

// Decodes data into r. ReadBmpStream reports failure through the progress object and the last
// error text, so both are copied out here. A negative dataLength stands for the whole buffer.
void Read(const std::vector<uint8_t>& data, TRead& r, bool paramsOnly = false, int32_t dataLength = -1) {
  TSpanStream s(data.data(), data.size());
  TLocalProgress p;
  // Without this, a message left by an earlier read could pass for the reason of this one.
  ClearLastErrorText();
  ReadBmpStream(s, *r.bmp, dataLength < 0 ? static_cast<int32_t>(data.size()) : dataLength, r.params, p, paramsOnly);
  r.aborted = p.aborting;
  r.message = LastErrorText();
}

// Yellow has three different channel values, so swapping any two channels changes it.
const TRGB kRed = MakeTriple(255, 0, 0), kGreen = MakeTriple(0, 200, 0), kBlue = MakeTriple(0, 0, 255),
           kYellow = MakeTriple(250, 240, 10), kBlack{0, 0, 0}, kWhite{255, 255, 255};

// ---- Reader ----

TEST(BmpRead, TopDownEqualsBottomUp) {
  TBmpSpec up;
  up.width = 2;
  up.height = 2;
  // bottom row first: blue, green / red, white
  up.pixels = {255, 0, 0, 0, 200, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
  TBmpSpec down = up;
  // The same two 8-byte rows in the other order (6 bytes of pixels and 2 of padding each), so both
  // files describe one image.
  down.height = -2;
  down.pixels = {0, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0, 0, 200, 0, 0, 0};
  TRead a, b;
  Read(MakeBmp(up), a);
  Read(MakeBmp(down), b);
  ASSERT_FALSE(a.aborted);
  ASSERT_FALSE(b.aborted);
  // The sign of the height only gives the row order and must not reach the parameters.
  ASSERT_EQ(b.params.Height, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(a.bmp->PixelAsRgb(x, y), b.bmp->PixelAsRgb(x, y));
  // Fixed colours are checked too, since two images flipped in the same way would still equal each
  // other.
  EXPECT_EQ(a.bmp->PixelAsRgb(0, 0), kRed);
  EXPECT_EQ(a.bmp->PixelAsRgb(0, 1), kBlue);
}

TEST(BmpRead, OneBitPaletteOrder) {
  // One row 0b10100000: pixels 1,0,1.
  struct Case {
    TRGB c0, c1;
    // True when the loaded bits are the complement of the file's bits: a set bit in an ie1Bit
    // bitmap is white, so a palette with white first has to be flipped.
    bool inverted;
  } cases[] = {{kWhite, kBlack, true}, {kBlack, kWhite, false}, {kRed, kBlue, false}};
  for (const Case& c : cases) {
    TBmpSpec s;
    s.width = 3;
    s.bits = 1;
    s.palette = {c.c0, c.c1};
    s.pixels = {0xA0, 0, 0, 0};
    TRead r;
    Read(MakeBmp(s), r);
    ASSERT_FALSE(r.aborted);
    ASSERT_EQ(r.params.ColorMapCount(), 2);
    if (c.c0 != kWhite && c.c0 != kBlack) {
      // Other colours than black and white are kept as colours.
      EXPECT_NE(r.bmp->Format(), ie1Bit);
      EXPECT_EQ(r.bmp->PixelAsRgb(0, 0), c.c1);
      EXPECT_EQ(r.bmp->PixelAsRgb(1, 0), c.c0);
      EXPECT_EQ(r.bmp->PixelAsRgb(2, 0), c.c1);
      continue;
    }
    ASSERT_EQ(r.bmp->Format(), ie1Bit);
    // Only the top three bits are pixels. 0xA0 is 101 and its complement within the mask is 010,
    // which is 0x40.
    uint8_t bits = r.bmp->GetRow(0)[0] & 0xE0;
    EXPECT_EQ(bits, c.inverted ? 0x40 : 0xA0);
    // The colour map keeps the file's order even when the bits were flipped.
    EXPECT_EQ(r.params.ColorMap[0], c.c0);
  }
}

TEST(BmpRead, SixteenBitMasks) {
  // White pixel 0xFFFF: 5-5-5 by default, 5-6-5 with bit fields.
  TBmpSpec s;
  s.bits = 16;
  // The word is 0x7FFF, all 15 colour bits set. Each 5-bit channel is 31 and widens by a shift of
  // 3 to 248.
  s.pixels = {0xFF, 0x7F, 0, 0};
  TRead a;
  Read(MakeBmp(s), a);
  EXPECT_EQ(a.bmp->PixelAsRgb(0, 0), MakeTriple(248, 248, 248));
  EXPECT_EQ(a.params.BitsPerSample, 5);
  s.compression = 3;
  s.pixels = {0xFF, 0xFF, 0, 0};
  // With compression 3 and a 40-byte header the three masks follow the header directly. Green now
  // has 6 bits, so 63 shifted by 2 gives 252, while red and blue stay at 248.
  Le32(s.extra, 0xF800);
  Le32(s.extra, 0x07E0);
  Le32(s.extra, 0x001F);
  TRead b;
  Read(MakeBmp(s), b);
  EXPECT_EQ(b.bmp->PixelAsRgb(0, 0), MakeTriple(248, 252, 248));
}

TEST(BmpRead, ThirtyTwoBitFieldsAreHonoured) {
  // Masks in a 56-byte header: red in the low byte, blue in the high one.
  TBmpSpec s;
  s.bits = 32;
  s.compression = 3;
  s.headerSize = 56;
  s.pixels = {10, 20, 30, 40};
  auto f = MakeBmp(s);
  const uint32_t masks[3] = {0x000000FF, 0x0000FF00, 0x00FF0000};
  // The masks sit at offsets 54, 58 and 62, inside the larger header. A reader that ignored them
  // would use the usual blue, green, red order and return 30, 20, 10; the fourth byte, 40, belongs
  // to none of the masks.
  for (int i = 0; i < 3; ++i) std::memcpy(&f[14 + 40 + 4 * i], &masks[i], 4);
  TRead r;
  Read(f, r);
  ASSERT_FALSE(r.aborted) << r.message;
  EXPECT_EQ(r.bmp->PixelAsRgb(0, 0), MakeTriple(10, 20, 30));
}

TEST(BmpRead, HeaderFieldsAndPalettes) {
  // 108-byte header: the palette follows it.
  TBmpSpec s;
  s.headerSize = 108;
  s.bits = 8;
  s.width = 2;
  s.clrUsed = 3;
  // 2835 pixels per metre times 0.0254 is 72.009, which reads as 72 dpi.
  s.ppm = 2835;
  s.palette = {kRed, kGreen, kBlue};
  s.pixels = {2, 1, 0, 0};
  TRead r;
  Read(MakeBmp(s), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.params.BmpVersion, 0);
  EXPECT_EQ(r.params.DpiX(), 72);
  EXPECT_EQ(r.bmp->PixelAsRgb(0, 0), kBlue);
  EXPECT_EQ(r.bmp->PixelAsRgb(1, 0), kGreen);

  // A 24-bit file with biClrUsed 16 keeps its 16 colours; no density gives
  // the default resolution; more than 256 colours count as none.
  TBmpSpec t;
  t.clrUsed = 16;
  t.palette.assign(16, kYellow);
  t.pixels = {1, 2, 3, 0};
  TRead a;
  Read(MakeBmp(t), a);
  EXPECT_EQ(a.params.ColorMapCount(), 16);
  EXPECT_EQ(a.params.DpiX(), DefaultDpiX);
  // The file has no room for 300 entries of 4 bytes. The reader has to drop the count without
  // aborting and still find the pixels through the offset in the file header.
  t.clrUsed = 300;
  t.palette.clear();
  TRead b;
  Read(MakeBmp(t), b);
  EXPECT_FALSE(b.aborted);
  EXPECT_EQ(b.params.ColorMapCount(), 0);
  EXPECT_EQ(b.bmp->PixelAsRgb(0, 0), MakeTriple(3, 2, 1));
}

TEST(BmpRead, IndexedLoadKeepsThePalette) {
  TBmpSpec s;
  s.bits = 4;
  s.width = 3;
  s.clrUsed = 2;
  s.palette = {kRed, kBlue};
  // Two pixels per byte, high nibble first: indices 0, 1 and 0, then padding to 4 bytes.
  s.pixels = {0x01, 0x00, 0, 0};
  TRead r;
  r.params.LoadPaletteIndexed = true;
  Read(MakeBmp(s), r);
  ASSERT_EQ(r.bmp->Format(), ie8Palette);
  EXPECT_EQ(r.bmp->GetRow(0)[1], 1);
  EXPECT_EQ(r.bmp->PaletteEntry(1), kBlue);
  // Rows are unpacked to one byte per pixel, yet the parameters go on reporting the depth of the
  // file.
  EXPECT_EQ(r.params.BitsPerSample, 4);
}

TEST(BmpRead, TwoBitRowsAreDecoded) {
  TBmpSpec s;
  s.bits = 2;
  s.width = 5;
  // clrUsed stays 0, so the palette needs all 4 entries that 2 bits can address.
  s.palette = {kBlack, kRed, kGreen, kBlue};
  // The highest bit pair comes first: 0x1B is 00 01 10 11 and 0x40 starts with 01. The fifth pixel
  // checks the step into a second byte.
  s.pixels = {0x1B, 0x40, 0, 0};  // 0,1,2,3,1
  TRead r;
  Read(MakeBmp(s), r);
  ASSERT_FALSE(r.aborted) << r.message;
  const TRGB want[] = {kBlack, kRed, kGreen, kBlue, kRed};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(r.bmp->PixelAsRgb(x, 0), want[x]) << x;
}

TEST(BmpRead, IndicesBeyondTheColourMapReadAsBlack) {
  TBmpSpec s;
  s.bits = 8;
  s.width = 2;
  s.clrUsed = 1;
  s.palette = {kRed};
  // Index 250 has no entry in a map of one colour. It must become black without a lookup past the
  // map and without failing the whole file.
  s.pixels = {0, 250, 0, 0};
  TRead r;
  Read(MakeBmp(s), r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bmp->PixelAsRgb(0, 0), kRed);
  EXPECT_EQ(r.bmp->PixelAsRgb(1, 0), kBlack);
}

TEST(BmpRead, RleRunsAndDeltasStayInsideTheImage) {
  // 4 x 2 RLE8, palette 0 red, 1 green, 2 blue, 3 yellow (bottom row first):
  // a run of 200 pixels of 1 on a 4-pixel row, end of line, delta (1, 0),
  // an absolute run of 5 (past the row end), a delta far below the image.
  TBmpSpec s;
  s.width = 4;
  s.height = 2;
  s.bits = 8;
  s.compression = 1;
  s.palette = {kRed, kGreen, kBlue, kYellow};
  s.clrUsed = 4;
  // The delta moves to x = 1, so of the literals 2, 3, 2, 3, 2 only three fit in pixels 1 to 3 and
  // the other two are dropped; a zero byte then pads the odd run. After the second delta the
  // position lies outside the image, so the last run (5, 1) must write nothing. The data ends
  // without an end-of-bitmap pair, which is accepted as well.
  s.pixels = {200, 1, 0, 0, 0, 2, 1, 0, 0, 5, 2, 3, 2, 3, 2, 0, 0, 2, 255, 255, 5, 1};
  TRead r;
  Read(MakeBmp(s), r);
  ASSERT_FALSE(r.aborted) << r.message;
  const TRGB bottom[] = {kGreen, kGreen, kGreen, kGreen};
  const TRGB top[] = {kRed, kBlue, kYellow, kBlue};  // pixel 0 never written: index 0
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(r.bmp->PixelAsRgb(x, 1), bottom[x]) << x;
    EXPECT_EQ(r.bmp->PixelAsRgb(x, 0), top[x]) << x;
  }
}

TEST(BmpRead, Rle4Nibbles) {
  // 5 x 1 RLE4: run of 3 of 0x12 (1,2,1), absolute 2 pixels... as (0,3) 0x30 0x00 + pad.
  TBmpSpec s;
  s.width = 5;
  s.bits = 4;
  s.compression = 2;
  s.palette = {kBlack, kRed, kGreen, kBlue};
  s.clrUsed = 4;
  // The run of 3 alternates the nibbles of 0x12 into 1, 2, 1. The literal run announces three
  // pixels, 3, 3 and 0, but only two columns are left, so the last one is dropped. Its two data
  // bytes are already an even number and need no padding.
  s.pixels = {3, 0x12, 0, 3, 0x33, 0x00, 0, 1};
  TRead r;
  Read(MakeBmp(s), r);
  ASSERT_FALSE(r.aborted) << r.message;
  const TRGB want[] = {kRed, kGreen, kRed, kBlue, kBlue};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(r.bmp->PixelAsRgb(x, 0), want[x]) << x;
}

TEST(BmpRead, DamagedAndUndecodableFilesAbort) {
  struct Case {
    const char* what;
    // Changes the description before the file is built, so sizes and offsets still agree with each
    // other.
    std::function<void(TBmpSpec&)> edit;
    // Changes finished bytes, for damage that MakeBmp cannot produce. Bytes 10 to 13 hold the
    // pixel offset, so 0x7F in the last turns 54 into 0x7F000036; bytes 14 and 15 are the low half
    // of the header size. Null when the edit is enough.
    std::function<void(std::vector<uint8_t>&)> patch;
  };
  const Case cases[] = {
      {"RLE8 at 4 bits", [](TBmpSpec& s) { s.bits = 4; s.compression = 1; s.pixels = {0, 1}; }, nullptr},
      {"RLE4 at 8 bits", [](TBmpSpec& s) { s.bits = 8; s.compression = 2; s.pixels = {0, 1}; }, nullptr},
      {"1 bit with RLE", [](TBmpSpec& s) { s.bits = 1; s.compression = 1; s.pixels = {0, 1}; }, nullptr},
      {"bit count 7", [](TBmpSpec& s) { s.bits = 7; s.pixels = {0, 0, 0, 0}; }, nullptr},
      {"truncated rows", [](TBmpSpec& s) { s.height = 5; s.pixels = {1, 2, 3, 0}; }, nullptr},
      {"huge image", [](TBmpSpec& s) { s.width = 40000; s.height = 40000; }, nullptr},
      {"negative width", [](TBmpSpec& s) { s.width = -4; }, nullptr},
      {"header beyond the file", [](TBmpSpec&) {}, [](std::vector<uint8_t>& f) { f[14] = 0xF0; f[15] = 0xFF; }},
      {"header size 8", [](TBmpSpec&) {}, [](std::vector<uint8_t>& f) { f[14] = 8; }},
      {"pixel offset beyond the file", [](TBmpSpec&) {}, [](std::vector<uint8_t>& f) { f[13] = 0x7F; }},
      {"palette beyond the file", [](TBmpSpec& s) { s.bits = 8; s.pixels = {0, 0, 0, 0}; }, nullptr},
      {"not BM", [](TBmpSpec&) {}, [](std::vector<uint8_t>& f) { f[0] = 'X'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TBmpSpec s;
    // Four bytes are one padded 24-bit pixel, so the unedited 1 x 1 file is complete and each case
    // fails for its own reason. Height 5, for example, needs 20 bytes of rows and finds 4.
    s.pixels = {0, 0, 0, 0};
    c.edit(s);
    auto f = MakeBmp(s);
    // Calling an empty std::function throws, hence the test for null.
    if (c.patch) c.patch(f);
    TRead r;
    r.params.Width = 77;
    Read(f, r);
    EXPECT_TRUE(r.aborted);
    EXPECT_FALSE(r.message.empty());
    EXPECT_TRUE(r.bmp->Empty());  // nothing allocated
  }
}

TEST(BmpRead, ParamsOnlyReadsNoPixels) {
  TBmpSpec s;
  s.width = 3;
  s.height = 2;
  s.bits = 8;
  s.compression = 1;
  s.palette.assign(256, kRed);
  // Just the end-of-bitmap pair: the parameters have to come from the header and palette alone.
  s.pixels = {0, 1};
  TRead r;
  Read(MakeBmp(s), r, true);
  EXPECT_FALSE(r.aborted);
  EXPECT_TRUE(r.bmp->Empty());
  EXPECT_EQ(r.params.Width, 3);
  EXPECT_EQ(r.params.BmpCompression, 1);
  EXPECT_EQ(r.params.ColorMapCount(), 256);
}

// ---- Encoder ----

TEST(BmpRle, EncodedRows) {
  struct Case {
    bool rle4;
    // Input pixels, one per byte even for RLE4, and the exact bytes expected, including the
    // closing 0, 0 of the row.
    std::vector<uint8_t> row, want;
  };
  std::vector<uint8_t> long_run(300, 7);
  // A count is one byte, so 300 equal pixels split into 255 + 45. Literal runs need at least 3
  // pixels, because 0 followed by 0, 1 or 2 is an escape; two different pixels thus become two
  // runs of one, or in RLE4 a single run of 2 with both nibbles. Literal data is padded to an even
  // length: 1, 2, 3 takes a zero byte in RLE8, but fits 0x12, 0x30 in RLE4.
  const Case cases[] = {
      {false, long_run, {255, 7, 45, 7, 0, 0}},
      {false, {1, 2}, {1, 1, 1, 2, 0, 0}},
      {false, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
      {false, {5, 5, 1, 2, 3, 4}, {2, 5, 0, 4, 1, 2, 3, 4, 0, 0}},
      {true, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
      {true, {4, 4, 4}, {3, 0x44, 0, 0}},
      {true, {1}, {1, 0x10, 0, 0}},
      {true, {1, 2}, {2, 0x12, 0, 0}},
      {true, {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The encoders are given no capacity, so the buffer must cover the worst case beforehand: two
    // bytes per pixel plus the row end. The returned length then trims it.
    std::vector<uint8_t> out(2 * c.row.size() + 16);
    int32_t n = c.rle4 ? EncodeRle4Row(c.row.data(), static_cast<int32_t>(c.row.size()), out.data())
                       : EncodeRle8Row(c.row.data(), static_cast<int32_t>(c.row.size()), out.data());
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, c.want);
  }
}

// ---- Writer ----

// A w x h image of the given colours in a pattern with runs and literals.
std::unique_ptr<TIEBitmap> Pattern(int32_t w, int32_t h, const std::vector<TRGB>& colors) {
  auto b = MemBitmap();
  b->AllocImage(w, h, ie24Rgb);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetRow(y);
    for (int32_t x = 0; x < w; ++x) {
      // The left third has one colour per row and gives runs; to the right the colour changes from
      // pixel to pixel. With 37 columns and five colours, row 1 has twelve pixels of colour 1,
      // then colours 0, 2, 4 and so on. The colour list must not be empty, as its size is the
      // divisor.
      size_t k = (x < w / 3) ? static_cast<size_t>(y) % colors.size() : static_cast<size_t>(x * 7 + y) % colors.size();
      std::memcpy(row + x * 3, &colors[k], 3);
    }
  }
  return b;
}

// The same pattern as an ie8Palette bitmap (at most 16 colours).
std::unique_ptr<TIEBitmap> PalettePattern(int32_t w, int32_t h, const std::vector<TRGB>& colors) {
  auto rgb = Pattern(w, h, colors);
  auto b = MemBitmap();
  b->AllocImage(w, h, ie8Palette);
  for (size_t i = 0; i < colors.size(); ++i) b->SetPaletteEntry(static_cast<int32_t>(i), colors[i]);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      TRGB c = rgb->PixelAsRgb(x, y);
      // The position in the list is also the palette index set above. The search always succeeds
      // because Pattern takes its colours from the same list.
      b->GetRow(y)[x] = static_cast<uint8_t>(std::find(colors.begin(), colors.end(), c) - colors.begin());
    }
  return b;
}

// Encodes bmp into memory and returns the bytes stored, also after an abort. A limit of 0 or more
// goes to the stream to make writes fall short; a negative one leaves it unlimited.
std::vector<uint8_t> Write(TIEBitmap& bmp, TIOParamsVals& params, bool* aborted = nullptr, int64_t limit = -1) {
  TMemoryStream s;
  if (limit >= 0) s.SetWriteLimit(limit);
  TLocalProgress p;
  WriteBmpStream(s, bmp, params, p);
  if (aborted) *aborted = p.aborting;
  return s.Data();
}

// Splits a depth into the two fields the writer takes: 4 becomes one sample of 4 bits, 24 becomes
// three samples of 8 bits.
void SetDepth(TIOParamsVals& p, int depth) {
  p.BitsPerSample = depth <= 8 ? depth : 8;
  p.SamplesPerPixel = depth <= 8 ? 1 : depth / 8;
}

TEST(BmpWrite, ImageMagickAndNetpbmReadEveryDepthAndCompression) {
  if (!HaveTool("identify") || !HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TTempDir tmp;
  struct Case {
    int depth;
    // Compression asked for. It takes effect only at 4 and 8 bits and not with a core header, so
    // the other cases that ask for it expect None.
    int compression;
    int version;
    std::vector<TRGB> colors;
    const char* identify;  // compression and depth as ImageMagick reports them
    int bitsInFile;
  };
  const std::vector<TRGB> five = {kRed, kGreen, kBlue, kYellow, kBlack};
  const std::vector<TRGB> two = {kBlack, kWhite};
  std::vector<TRGB> many;
  // Red rises by 6 up to 234, so the 40 colours all differ; the blue value wraps on purpose.
  for (int i = 0; i < 40; ++i) many.push_back(MakeTriple(static_cast<uint8_t>(i * 6), static_cast<uint8_t>(255 - i * 5), static_cast<uint8_t>(i * i % 256)));
  const Case cases[] = {
      {1, 0, 1, two, "None 1", 1},     {4, 0, 1, five, "None 4", 4},  {4, 1, 1, five, "RLE 4", 4},
      {8, 0, 1, five, "None 8", 8},    {8, 1, 1, five, "RLE 8", 8},   {24, 0, 1, many, "None 8", 24},
      {8, 1, 2, five, "None 8", 8},    {4, 1, 3, five, "RLE 4", 4},   {24, 1, 1, many, "None 8", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " rle " + std::to_string(c.compression) + " version " +
                 std::to_string(c.version));
    // At 4 and 8 bits the bitmap brings its own palette, which allows an exact comparison without
    // the quantizer.
    auto img = c.depth == 4 || c.depth == 8 ? PalettePattern(37, 13, c.colors) : Pattern(37, 13, c.colors);
    TIOParamsVals params;
    SetDepth(params, c.depth);
    params.BmpCompression = static_cast<uint8_t>(c.compression);
    params.BmpVersion = static_cast<uint8_t>(c.version);
    params.SetDpiX(96);
    params.SetDpiY(96);
    bool aborted = true;
    auto data = Write(*img, params, &aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(Get32(data, 2), data.size());  // bfSize
    const std::string path = tmp.File("w.bmp");
    WriteFileBytes(path, data);
    if (c.version != 2) {
      // The bit count is at byte 14 of the info header. The core header has 16-bit width and
      // height, which puts it at byte 10.
      EXPECT_EQ(data[14 + 14], c.bitsInFile);
    } else {
      EXPECT_EQ(data[14 + 10], c.bitsInFile);
      EXPECT_NE(data[data.size() - 1], 1);  // no end-of-bitmap pair in a core file
    }
    EXPECT_EQ(RunTool("identify -format '%C %z %wx%h' '" + path + "'"), std::string(c.identify) + " 37x13");
    TRead back;
    Read(data, back);
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 37; ++x) ASSERT_EQ(back.bmp->PixelAsRgb(x, y), img->PixelAsRgb(x, y)) << x << "," << y;
    // The OS/2 2.x header is misread by ImageMagick (as the corpus shows).
    if (c.version == 3) continue;
    TRefImage ref;
    ASSERT_TRUE(DecodeWithImageMagick(path, ref));
    ASSERT_EQ(ref.width, 37);
    ASSERT_EQ(ref.height, 13);
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 37; ++x) ASSERT_EQ(ref.At(x, y), img->PixelAsRgb(x, y)) << x << "," << y;
    if (HaveTool("bmptopnm") && c.version == 1) {
      std::string ppm = RunTool("bmptopnm '" + path + "' | pnmtopnm");
      TRefImage nref;
      ASSERT_TRUE(ParseNetpbm(std::vector<uint8_t>(ppm.begin(), ppm.end()), nref));
      for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 37; ++x) ASSERT_EQ(nref.At(x, y), img->PixelAsRgb(x, y)) << x << "," << y;
    }
  }
}

// A 24-bit image of few colours at 4 and 8 bits goes through the quantizer:
// whatever palette it builds, other readers must see what our reader sees,
// and with its exact-colour path the original colours.
TEST(BmpWrite, FewColourImageThroughTheQuantizer) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TTempDir tmp;
  const std::vector<TRGB> five = {kRed, kGreen, kBlue, kYellow, kBlack};
  auto img = Pattern(23, 7, five);
  bool exact = true;
  for (int depth : {4, 8})
    for (int rle : {0, 1}) {
      SCOPED_TRACE(depth * 10 + rle);
      TIOParamsVals params;
      SetDepth(params, depth);
      params.BmpCompression = static_cast<uint8_t>(rle);
      auto data = Write(*img, params);
      const std::string path = tmp.File("q.bmp");
      WriteFileBytes(path, data);
      TRead r;
      Read(data, r);
      ASSERT_FALSE(r.aborted);
      TRefImage ref;
      ASSERT_TRUE(DecodeWithImageMagick(path, ref));
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 23; ++x) {
          ASSERT_EQ(ref.At(x, y), r.bmp->PixelAsRgb(x, y));
          exact = exact && r.bmp->PixelAsRgb(x, y) == img->PixelAsRgb(x, y);
        }
    }
  // Inexact colours are no failure as long as both decoders agree, so this is decided only after
  // all four combinations were compared.
  if (!exact) GTEST_SKIP() << "the quantizer did not keep the five colours exactly";
}

TEST(BmpWrite, HeaderFields) {
  auto img = Pattern(3, 2, {kRed, kBlue});
  TIOParamsVals params;
  SetDepth(params, 24);
  params.SetDpiX(72);
  params.SetDpiY(300);
  auto data = Write(*img, params);
  EXPECT_EQ(Get32(data, 14 + 32), 0u);         // biClrUsed
  EXPECT_EQ(Get32(data, 14 + 36), 16777216u);  // biClrImportant
  // 72 / 0.0254 is 2834.6 and 300 / 0.0254 is 11811.02; both are rounded to the nearest integer.
  EXPECT_EQ(Get32(data, 14 + 24), 2835u);
  EXPECT_EQ(Get32(data, 14 + 28), 11811u);
  EXPECT_EQ(Get32(data, 10), 54u);
  // The image size field counts row padding: 3 pixels are 9 bytes, padded to 12, so two rows give
  // 24.
  EXPECT_EQ(Get32(data, 14 + 20), data.size() - 54);
}

// A resolution read from a file can lie just past what the 32-bit
// pixels-per-metre field holds once rounded; it is clamped.
TEST(BmpWrite, ResolutionsAtTheFieldLimitAreClamped) {
  auto img = Pattern(3, 2, {kRed, kBlue});
  TIOParamsVals params;
  SetDepth(params, 24);
  // 54547072 / 0.0254 is about 2147522520, a little above the largest int32_t, 2147483647.
  // Converting such a value to an integer without clamping is undefined.
  params.SetDpiX(54547072);
  params.SetDpiY(-54547072);
  auto data = Write(*img, params);
  EXPECT_EQ(Get32(data, 14 + 24), 0x7FFFFFFFu);
  EXPECT_EQ(Get32(data, 14 + 28), 0x80000000u);
}

TEST(BmpWrite, OnePixelRoundTripsAtEveryDepth) {
  for (int depth : {1, 4, 8, 24}) {
    for (int rle : {0, 1}) {
      SCOPED_TRACE(depth * 10 + rle);
      // One bit with a black and white palette cannot hold yellow.
      TRGB c = depth == 1 ? kWhite : kYellow;
      auto img = depth == 4 || depth == 8 ? PalettePattern(1, 1, {c}) : Pattern(1, 1, {c});
      TIOParamsVals params;
      SetDepth(params, depth);
      params.BmpCompression = static_cast<uint8_t>(rle);
      auto data = Write(*img, params);
      TRead r;
      Read(data, r);
      ASSERT_FALSE(r.aborted) << r.message;
      ASSERT_EQ(r.params.Width, 1);
      EXPECT_EQ(r.bmp->PixelAsRgb(0, 0), c);
    }
  }
}

TEST(BmpWrite, PaletteAndBilevelBitmapsKeepTheirColours) {
  // An ie8Palette bitmap is written with its own palette at 8 and 4 bits.
  auto pal = MemBitmap();
  // The odd width leaves half a byte over when the indices are packed at 4 bits.
  pal->AllocImage(5, 2, ie8Palette);
  const TRGB colors[] = {kRed, kGreen, kBlue, kYellow};
  for (int i = 0; i < 4; ++i) pal->SetPaletteEntry(i, colors[i]);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) pal->GetRow(y)[x] = static_cast<uint8_t>((x + y) % 4);
  for (int depth : {4, 8}) {
    TIOParamsVals params;
    SetDepth(params, depth);
    TRead r;
    Read(Write(*pal, params), r);
    ASSERT_FALSE(r.aborted);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(r.bmp->PixelAsRgb(x, y), colors[(x + y) % 4]);
  }
  // An ie1Bit bitmap at 8 bits stays black and white.
  auto bw = MemBitmap();
  bw->AllocImage(9, 1, ie1Bit);
  // Nine pixels, 10100101 and then 1, so that the last one comes from the second byte.
  bw->GetRow(0)[0] = 0xA5;
  bw->GetRow(0)[1] = 0x80;
  TIOParamsVals params;
  SetDepth(params, 8);
  TRead r;
  Read(Write(*bw, params), r);
  for (int x = 0; x < 9; ++x) EXPECT_EQ(r.bmp->PixelAsRgb(x, 0), bw->PixelAsRgb(x, 0)) << x;
}

TEST(BmpWrite, ShortWriteAborts) {
  auto img = Pattern(20, 20, {kRed, kBlue, kGreen});
  // The full file is 54 + 20 * 60 = 1254 bytes. The limits stop it at the first byte, inside the
  // file header, just after the headers and in the middle of the rows.
  for (int64_t limit : {0, 10, 60, 700}) {
    TIOParamsVals params;
    SetDepth(params, 24);
    bool aborted = false;
    Write(*img, params, &aborted, limit);
    EXPECT_TRUE(aborted) << limit;
  }
}

// Damage to every depth, run-length coding, the core header and bit fields:
// rows of the reader table (tests/support/reader_table.cpp).

}  // namespace
}  // namespace k4i::test
