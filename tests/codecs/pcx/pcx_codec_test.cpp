/*
 * Checks the PCX reader and writer against in-memory streams, external tools and a corpus of
 * files. Reader tests assemble a file byte by byte with MakePcx, pass it to Read and look at the
 * abort flag, the reported parameters and single pixels. Writer tests draw a small image, pass it
 * to Write, then check header bytes at fixed offsets or feed the result back through Read. The
 * last tests compare with ImageMagick, netpbm and stored reference images, and skip what depends
 * on a missing tool or corpus.
 */
#include "codecs/pcx/pcx_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/last_error.h"
#include "../../support/raster_test_util.h"

namespace k4i {
namespace {

using namespace raster_test;

// A PCX file: header fields, encoded body, optional 256-colour tail.
std::vector<uint8_t> MakePcx(int bits, int planes, int width, int height, int bytesPerLine, int encoding,
                             const std::vector<uint8_t>& body, bool palette256 = false) {
  std::vector<uint8_t> f(128, 0);
  f[0] = 10;
  f[1] = 5;
  f[2] = static_cast<uint8_t>(encoding);
  f[3] = static_cast<uint8_t>(bits);
  // The header holds the last column and row, not the size, low byte first. The minimum corner in
  // bytes 4 to 7 stays zero, so a width of 40 is stored as 39, 0.
  f[8] = static_cast<uint8_t>(width - 1);
  f[9] = static_cast<uint8_t>((width - 1) >> 8);
  f[10] = static_cast<uint8_t>(height - 1);
  f[11] = static_cast<uint8_t>((height - 1) >> 8);
  f[12] = 72;
  f[14] = 72;
  for (int i = 0; i < 16; ++i) {  // header palette: entry i = (16 i, 0, 255 - 16 i)
    f[16 + 3 * i] = static_cast<uint8_t>(16 * i);
    f[18 + 3 * i] = static_cast<uint8_t>(255 - 16 * i);
  }
  f[65] = static_cast<uint8_t>(planes);
  // Counts the bytes of one plane's line: a row of 4 planes at 2 bytes per line takes 8 bytes of
  // body.
  f[66] = static_cast<uint8_t>(bytesPerLine);
  f[67] = static_cast<uint8_t>(bytesPerLine >> 8);
  f.resize(128 + body.size());
  std::copy(body.begin(), body.end(), f.begin() + 128);
  if (palette256) {
    // The marker byte 12 and 256 triples make a tail of 769 bytes. Entry i is (i, 255 - i, i / 2),
    // so index 5 reads as (5, 250, 2).
    f.push_back(12);
    for (int i = 0; i < 256; ++i) f.insert(f.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  }
  return f;
}

// Carries the abort flag out of Read, whose progress object ends with the call. The bitmap is
// present even after an abort, so tests can check that it stayed empty.
struct ReadResult {
  bool aborted;
  std::unique_ptr<TIEBitmap> bitmap;
};

ReadResult Read(const std::vector<uint8_t>& bytes, TIOParamsVals& params, bool paramsOnly = false) {
  TSpanStream s(bytes.data(), bytes.size());
  TLocalProgress progress;
  auto bmp = std::make_unique<TIEBitmap>();
  bmp->SetLocationField(ieMemory);
  ReadPcxStream(s, *bmp, params, static_cast<int32_t>(bytes.size()), progress, paramsOnly);
  return {progress.aborting, std::move(bmp)};
}

// A negative limit means no limit, because 0 is a real one that fails the first byte. Without the
// aborted pointer a failed write is not reported, and the bytes written so far are returned either
// way.
std::vector<uint8_t> Write(TIEBitmap& bmp, TIOParamsVals& params, bool* aborted = nullptr, int64_t limit = -1) {
  TMemoryStream out;
  if (limit >= 0) out.SetWriteLimit(limit);
  TLocalProgress progress;
  WritePcxStream(out, bmp, params, progress);
  if (aborted) *aborted = progress.aborting;
  return out.Data();
}

// Distinct gray levels of a gray image.
size_t GrayLevelCount(TIEBitmap& b) {
  bool seen[256] = {};
  size_t n = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      // Red stands for all three channels, which holds only while the image is gray.
      const uint8_t v = b.PixelAsRgb(x, y).r;
      if (!seen[v]) seen[v] = true, ++n;
    }
  return n;
}

TEST(PcxReader, HeaderChecksRefuseWithoutBitmap) {
  struct Case {
    int bits, planes, encoding, manufacturer;
  } cases[] = {{8, 1, 2, 10}, {16, 1, 1, 10}, {8, 1, 1, 11}};
  // Each case breaks one field and keeps the others valid: encoding 2, 16 bits per sample, then
  // first byte 11.
  for (const Case& c : cases) {
    auto f = MakePcx(c.bits, c.planes, 2, 2, 2, c.encoding, std::vector<uint8_t>(8, 0), true);
    // MakePcx writes 10 here whatever it is given, so the byte is patched afterwards.
    f[0] = static_cast<uint8_t>(c.manufacturer);
    TIOParamsVals params;
    ReadResult r = Read(f, params);
    EXPECT_TRUE(r.aborted) << c.bits << " " << c.encoding;
    EXPECT_TRUE(r.bitmap->Empty());
  }
}

TEST(PcxReader, LayoutsOutsideTheTableAbortInsteadOfLeavingRowsUnfilled) {
  // 2 planes of 8 bits and 3 planes of 2 bits have no decoder; zero planes
  // would make an image out of no data.
  for (auto [bits, planes] : {std::pair{8, 2}, std::pair{2, 3}, std::pair{1, 0}}) {
    auto f = MakePcx(bits, planes, 4, 2, 4, 0, std::vector<uint8_t>(64, 0));
    TIOParamsVals params;
    // An earlier message must go first, or the text left by the previous case would satisfy the
    // search below. The 64-byte body exceeds what these layouts need (at most 24 bytes), so lack
    // of data cannot be the reason for the abort.
    ClearLastErrorText();
    EXPECT_TRUE(Read(f, params).aborted);
    EXPECT_NE(LastErrorText().find("unsupported PCX layout"), std::string::npos);
  }
}

// A byte with its top two bits set holds a run count in the low six: 0xC8 is 0xC0 + 8. A decoder
// that ended runs at the line end would leave the second row without data.
TEST(PcxReader, RunCrossingLineEndContinuesOnNextLine) {
  // 4 x 2, 8 bits: one run of 8 pixels of index 5 covers both rows.
  auto f = MakePcx(8, 1, 4, 2, 4, 1, {0xC8, 5}, true);
  TIOParamsVals params;
  ReadResult r = Read(f, params);
  ASSERT_FALSE(r.aborted);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(r.bitmap->PixelAsRgb(x, y), MakeTriple(5, 250, 2));
}

TEST(PcxReader, FourPlanesReportSixteenColoursAndLoadTrueColour) {
  // 3 x 1, planes 0..3 hold bits of the indices 1, 6, 15: plane k byte = bit k of each pixel, MSB first.
  std::vector<uint8_t> body = {0b10100000, 0, 0b01100000, 0, 0b01100000, 0, 0b00100000, 0};
  // Three pixels fill one byte per plane; the second byte pads the line to 2. Pixel 1 has the bits
  // 0, 1, 1, 0 in planes 0 to 3, which is 2 + 4 = 6.
  auto f = MakePcx(1, 4, 3, 1, 2, 0, body);
  TIOParamsVals params;
  ReadResult r = Read(f, params);
  ASSERT_FALSE(r.aborted);
  // The parameters describe the file, one 4-bit sample with 16 colours, while the bitmap itself is
  // 24-bit.
  EXPECT_EQ(params.BitsPerSample, 4);
  EXPECT_EQ(params.SamplesPerPixel, 1);
  EXPECT_EQ(params.ColorMapCount(), 16);
  EXPECT_EQ(r.bitmap->Format(), ie24Rgb);
  // Colours come from the header palette: index 1 gives (16, 0, 255 - 16).
  EXPECT_EQ(r.bitmap->PixelAsRgb(0, 0), MakeTriple(16, 0, 239));
  EXPECT_EQ(r.bitmap->PixelAsRgb(1, 0), MakeTriple(96, 0, 159));
  EXPECT_EQ(r.bitmap->PixelAsRgb(2, 0), MakeTriple(240, 0, 15));
}

TEST(PcxReader, OddWidthFourBitRowsLoadExactlyWidthPixels) {
  // 3 x 2, packed 4 bits, bytes per line 2: indices 1 2 3 | 4 5 6.
  auto f = MakePcx(4, 1, 3, 2, 2, 0, {0x12, 0x3F, 0x45, 0x6F});
  TIOParamsVals params;
  ReadResult r = Read(f, params);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap->Width(), 3);
  // The low half of each row's second byte is padding set to 15. Taking it for a pixel would shift
  // the second row, whose red values must be 64, 80 and 96.
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(r.bitmap->PixelAsRgb(x, 0).r, 16 * (x + 1));
    EXPECT_EQ(r.bitmap->PixelAsRgb(x, 1).r, 16 * (x + 4));
  }
}

TEST(PcxReader, MalformedDataStaysInsideBuffers) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      // Data stops in the middle of the first row.
      {"truncated", MakePcx(8, 1, 40, 40, 40, 0, std::vector<uint8_t>(10, 1), false)},
      // Bytes per line smaller than a row.
      {"short lines", MakePcx(8, 3, 40, 2, 2, 0, std::vector<uint8_t>(400, 1), false)},
      // 65536 x 65536 x 24 bits would pass 2 GiB.
      {"huge", MakePcx(8, 3, 65535, 65535, 65535, 1, std::vector<uint8_t>(100, 1), false)},
  };
  // The first file needs 1600 bytes of pixels and has 10. The second declares 2 bytes per line
  // where 40 pixels need 40 in each plane.
  for (const Case& c : cases) {
    TIOParamsVals params;
    EXPECT_TRUE(Read(c.file, params).aborted) << c.what;
  }
  // Runs reaching far past the image end fill it and stop there.
  TIOParamsVals params;
  // Each pair 0xFF 0xFF is a run of 63 bytes of 255. The 20 pairs give 1260 bytes for an image of
  // 4 x 2 x 3 = 24.
  ReadResult r = Read(MakePcx(8, 3, 4, 2, 4, 1, std::vector<uint8_t>(40, 0xFF), false), params);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap->PixelAsRgb(3, 1), MakeTriple(255, 255, 255));
}

// Few gray levels, so any quantizer reproduces them exactly.
std::unique_ptr<TIEBitmap> GrayBars(int w, int h) {
  return MakeRgb(w, h, [](int x, int y) {
    // Gives the four levels 0, 85, 170 and 255 in diagonal bars, so horizontal neighbours always
    // differ.
    uint8_t v = static_cast<uint8_t>(((x + y) % 4) * 85);
    return MakeTriple(v, v, v);
  });
}

TEST(PcxWriter, RoundTripsAtEveryDepthRawAndCompressed) {
  for (int depth : {1, 4, 8, 24}) {
    for (bool rle : {false, true}) {
      // One bit holds two levels, so depth 1 gets a black and white source. The width of 13 ends
      // rows inside a byte at 1 bit and needs a padding byte at 8 bits, where 13 is odd.
      auto src = depth == 1 ? MakeRgb(13, 5, [](int x, int y) {
        uint8_t v = (x * 3 + y) % 2 ? 255 : 0;
        return MakeTriple(v, v, v);
      })
                            : GrayBars(13, 5);
      TIOParamsVals wp;
      wp.BitsPerSample = depth == 24 ? 8 : depth;
      wp.SamplesPerPixel = depth == 24 ? 3 : 1;
      wp.PcxCompressed = rle;
      auto bytes = Write(*src, wp);
      ASSERT_GE(bytes.size(), 128u);
      EXPECT_EQ(bytes[2], rle ? 1 : 0);
      // The low byte of the line length is enough to tell whether it is even.
      EXPECT_EQ(bytes[66] % 2, 0) << "bytes per line must be even";
      TIOParamsVals rp;
      ReadResult r = Read(bytes, rp);
      ASSERT_FALSE(r.aborted) << depth;
      ASSERT_EQ(r.bitmap->Width(), 13);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) {
          // A gray image of at most 16 levels keeps them at 4 bits; one of more
          // takes the quantizer's ramp of 16.
          TRGB want = src->PixelAsRgb(x, y);
          if (depth == 4 && GrayLevelCount(*src) > 16) want.r = want.g = want.b = static_cast<uint8_t>(want.r / 16 * 16);
          ASSERT_EQ(r.bitmap->PixelAsRgb(x, y), want) << depth << " rle " << rle << " " << x << "," << y;
        }
    }
  }
}

TEST(PcxWriter, TrailingPaletteOnlyAtEightBits) {
  auto src = GrayBars(8, 3);
  TIOParamsVals p8;
  p8.BitsPerSample = 8;
  p8.SamplesPerPixel = 1;
  auto b8 = Write(*src, p8);
  // The tail is 769 bytes, the marker and 256 x 3 colour bytes, so the marker sits exactly that
  // far from the end.
  ASSERT_GT(b8.size(), 128u + 769u);
  EXPECT_EQ(b8[b8.size() - 769], 12);
  EXPECT_EQ(b8[68], 1);
  TIOParamsVals p24;
  auto b24 = Write(*src, p24);
  EXPECT_EQ(b24[65], 3);
  EXPECT_EQ(b24[68], 0);
  // At 24 bits the pixels are 8 x 3 x 3 = 72 bytes, at most twice that when run-length coded, so a
  // file below this size cannot contain the tail.
  EXPECT_LT(b24.size(), 128u + 769u);
}

TEST(PcxWriter, DepthsPcxCannotHoldAreWrittenAsTrueColour) {
  auto src = GrayBars(6, 2);
  TIOParamsVals p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 4;  // ColorDepth 32
  auto bytes = Write(*src, p);
  EXPECT_EQ(bytes[3], 8);
  EXPECT_EQ(bytes[65], 3);
  TIOParamsVals rp;
  ReadResult r = Read(bytes, rp);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap->PixelAsRgb(1, 0), src->PixelAsRgb(1, 0));
}

TEST(PcxWriter, ShortWriteSetsAborting) {
  auto src = GrayBars(40, 40);
  // The limits stop the writer at the first byte, inside the 128-byte header and inside the pixel
  // data. The image takes at least 4800 bytes, as its bars leave no runs to shorten.
  for (int64_t limit : {0, 100, 600}) {
    TIOParamsVals p;
    bool aborted = false;
    Write(*src, p, &aborted, limit);
    EXPECT_TRUE(aborted) << limit;
  }
}

// Independent readers: netpbm and ImageMagick see what we wrote, raw and RLE.
TEST(PcxWriter, IndependentReadersAgree) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  // Red changes with each column and green with each row, so swapped planes or shifted rows show
  // up. The largest values, 234 and 180, fit a byte.
  auto src = MakeRgb(19, 7, [](int x, int y) { return MakeTriple(uint8_t(x * 13), uint8_t(y * 30), 200); });
  for (bool rle : {false, true}) {
    TIOParamsVals p;
    p.PcxCompressed = rle;
    auto bytes = Write(*src, p);
    std::string path = dir.File(rle ? "rle.pcx" : "raw.pcx");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string ppm = dir.File("out.ppm");
    ASSERT_EQ(std::system(("convert " + path + " -depth 8 " + ppm + " 2>/dev/null").c_str()), 0);
    Pam ref;
    ASSERT_TRUE(ReadPam(ppm, ref));
    EXPECT_EQ(MaxDifference(*src, ref, false), 0) << (rle ? "rle" : "raw");
  }
}

// Corpus files load to what the reference decoder saw. The reference inverts
// 1-bit files, so those are checked against netpbm instead.
TEST(PcxCorpus, FilesMatchTheReference) {
  if (!Exists(CorpusPath("pcx"))) GTEST_SKIP() << "corpus missing";
  const char* files[] = {"gen-im-24bit.pcx", "gen-im-8bit.pcx", "gen-netpbm-16c-packed4bit.pcx",
                         "gen-netpbm-16c-planes-127x61.pcx", "gen-netpbm-16c-planes.pcx", "gen-netpbm-24bit.pcx",
                         "gen-netpbm-256c.pcx", "gen-netpbm-4c-packed2bit.pcx", "odd_stride.pcx", "p_4_planes.pcx",
                         "test-bpp24.pcx", "test-bpp4.pcx", "test-bpp8.pcx"};
  for (const char* f : files) {
    std::string rel = std::string("pcx/") + f;
    TIEBitmap b;
    ASSERT_TRUE(LoadThroughIO(CorpusPath(rel), b)) << f;
    Pam ref;
    ASSERT_TRUE(ReadPam(RefPath(rel), ref)) << f;
    EXPECT_EQ(MaxDifference(b, ref, false), 0) << f;
  }
  // Without this tool the 1-bit files go unchecked, but the damaged files below are still tried.
  if (HaveTool("pcxtoppm")) {
    TempDir dir;
    for (const char* f : {"gen-netpbm-1bit.pcx", "pil184.pcx"}) {
      std::string ppm = dir.File("ref.ppm");
      ASSERT_EQ(std::system(("pcxtoppm " + CorpusPath(std::string("pcx/") + f) + " > " + ppm + " 2>/dev/null").c_str()), 0);
      Pam ref;
      ASSERT_TRUE(ReadPam(ppm, ref));
      TIEBitmap b;
      ASSERT_TRUE(LoadThroughIO(CorpusPath(std::string("pcx/") + f), b));
      EXPECT_EQ(b.Format(), ie1Bit);
      EXPECT_EQ(MaxDifference(b, ref, false), 0) << f;
    }
  }
  // Damaged: a header whose encoding is 32, and a file shorter than its palette.
  for (const char* f : {"ossfuzz-4836216264589312.pcx", "01r_00.pcx"}) {
    TIEBitmap b;
    EXPECT_FALSE(LoadThroughIO(CorpusPath(std::string("pcx/") + f), b)) << f;
  }
}

}  // namespace
}  // namespace k4i
