// Small TIFF files built to cost far more than they hold, and damaged
// strips. Each must read or be refused with a reason; the reader's work
// counters show that a refusal comes before the expensive step (the cost
// itself is measured in bench/tiff_read_bench.cpp, not here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/tiff/tiff_codec.h"
#include "platform/limits.h"
#include "../../support/codec_test_util.h"
#include "../../support/test_support.h"
#include "tiff_test_file.h"

namespace k4i {
namespace {

using namespace tifftest;

constexpr uint64_t kLowLimit = 16u << 20;

// The read with its work counters, under the low pixel limit when asked.
struct TCounted {
  TRead read;
  TTiffReadWork work;
};
TCounted ReadCounted(const std::vector<uint8_t>& bytes, bool lowLimit) {
  testsupport::TPixelLimit limit(lowLimit ? kLowLimit : MaxPixels());
  ResetTiffReadWork();
  TCounted c;
  c.read = ReadTiff(bytes);
  c.work = TiffReadWork();
  return c;
}

std::vector<uint8_t> Longs(size_t n, uint32_t v) {
  std::vector<uint8_t> b;
  b.reserve(n * 4);
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
  return b;
}

std::vector<uint8_t> Jpeg(int w, int h) {
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  b.AllocImage(w, h, ie24Rgb);
  TMemoryStream out;
  TIOParamsVals p;
  TLocalProgress progress;
  WriteJpegStream(out, b, p, progress);
  return out.Data();
}

// A 64 x 64 JPEG-compressed RGB image whose strips (of one row) or tiles
// (16 x 16) all hold the same frame.
std::vector<uint8_t> SharedJpeg(bool tiled, int frameW, int frameH) {
  TTiffBuilder b;
  const std::vector<uint8_t> jpeg = Jpeg(frameW, frameH);
  const uint32_t at = b.Data(jpeg);
  const size_t n = tiled ? 16 : 64;
  b.Long(256, 64), b.Long(257, 64), b.Shorts(258, {8, 8, 8}), b.Short(259, 7), b.Short(262, 2), b.Short(277, 3);
  const uint32_t offsets = b.Data(Longs(n, at)), counts = b.Data(Longs(n, uint32_t(jpeg.size())));
  if (tiled) {
    b.Long(322, 16), b.Long(323, 16);
    b.Entry(324, 4, uint32_t(n), offsets), b.Entry(325, 4, uint32_t(n), counts);
  } else {
    b.Long(278, 1);
    b.Entry(273, 4, uint32_t(n), offsets), b.Entry(279, 4, uint32_t(n), counts);
  }
  b.Directory();
  return b.Bytes();
}

// A frame far larger than its strip or tile (the shape: 4096 strips each
// holding a 4096 x 4096 frame) is refused from its SOF, before any strip is
// decoded; a frame of the segment's own size reads.
TEST(TiffDamage, JpegFrameLargerThanItsSegmentIsRefusedBeforeDecoding) {
  struct Case {
    const char* what;
    bool tiled;
    int frameW, frameH;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {"strips of one row, 1024 x 1024 frames", false, 1024, 1024, "JPEG frame of 1024 x 1024 pixels does not fit its 64 x 1 TIFF strip"},
      {"strips, a frame one row too tall", false, 64, 2, "does not fit its 64 x 1 TIFF strip"},
      {"tiles, 1024 x 1024 frames", true, 1024, 1024, "does not fit its 16 x 16 TIFF tile"},
      {"tiles, a frame one column too wide", true, 17, 16, "does not fit its 16 x 16 TIFF tile"},
      {"strips, frames of the strip's size", false, 64, 1, ""},
      {"tiles, frames of the tile's size", true, 16, 16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TCounted r = ReadCounted(SharedJpeg(c.tiled, c.frameW, c.frameH), true);
    if (*c.error) {
      EXPECT_TRUE(r.read.aborted);
      EXPECT_NE(r.read.error.find(c.error), std::string::npos) << r.read.error;
      EXPECT_EQ(r.work.segmentsDecoded, 0);
    } else {
      EXPECT_FALSE(r.read.aborted) << r.read.error;
      EXPECT_EQ(r.work.segmentsDecoded, c.tiled ? 16 : 64);
    }
  }
}

// One strip of rows of absurd width (the shapes: 2^31 - 1 x 1 modified
// Huffman, the Group 3 2-D variant x 7 rows, Group 4 with EOFB at 131072
// wide, here narrower so that the bitmap stays small) decodes straight into
// the bitmap: no buffer of the segment's size, whatever the width.
TEST(TiffDamage, FaxRowsOfAbsurdWidthNeedNoSegmentBuffer) {
  struct Case {
    const char* what;
    uint16_t compression;
    uint32_t t4, width, height;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"modified Huffman, 2^27 x 1", 2, 0, 1u << 27, 1, std::vector<uint8_t>(40, 0x35)},
      {"Group 3 2-D, 2^26 x 7", 3, 1, 1u << 26, 7, {0x00, 0x10, 0x80, 0x80, 0x80, 0x80}},
      {"Group 4 EOFB, 131072 x 4096", 4, 0, 131072, 4096, {0x00, 0x10, 0x01, 0x00, 0x10, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTiffBuilder b;
    const uint32_t at = b.Data(c.data);
    b.Long(256, c.width), b.Long(257, c.height), b.Short(258, 1), b.Short(259, c.compression), b.Short(262, 0);
    b.Long(273, at), b.Long(278, c.height), b.Long(279, uint32_t(c.data.size()));
    if (c.t4) b.Long(292, c.t4);
    b.Directory();
    const TCounted r = ReadCounted(b.Bytes(), false);
    ASSERT_FALSE(r.read.aborted) << r.read.error;
    EXPECT_EQ(r.read.bitmap->Width(), int32_t(c.width));
    EXPECT_EQ(r.read.bitmap->Height(), int32_t(c.height));
    EXPECT_EQ(r.work.segmentsDecoded, 1);
    EXPECT_EQ(r.work.largestBuffer, 0);
    // After the data every row is white.
    const uint8_t* last = r.read.bitmap->GetRow(int32_t(c.height) - 1);
    EXPECT_EQ(last[c.width / 8 - 1], 0xFF);
  }
}

// A tiled fax image whose right tiles reach past the image goes through a
// row of the tile's width; it must give what libtiff gives.
TEST(TiffDamage, TiledFaxOverTheRightEdgeMatchesLibtiff) {
  if (!testsupport::HaveTool("tiffcp") || !testsupport::HaveTool("tiff2rgba")) GTEST_SKIP();
  testsupport::TTempDir tmp;
  const int w = 40, h = 24;
  std::vector<uint8_t> rows(size_t((w + 7) / 8) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((x / 3 + y / 2) % 3 == 0) rows[size_t(y) * ((w + 7) / 8) + x / 8] |= uint8_t(0x80 >> (x % 8));
  const std::string plain = tmp.File("plain.tif"), tiled = tmp.File("tiled.tif"), ref = tmp.File("ref.tif");
  test::WriteFileBytes(plain, SimpleTiff(w, h, 1, 1, 0, rows));
  for (const char* c : {"g4", "g3:2d"}) {
    SCOPED_TRACE(c);
    int st = 0;
    testsupport::RunOutput(std::string("tiffcp -c ") + c + " -t -w 16 -l 16 '" + plain + "' '" + tiled + "'", &st);
    ASSERT_EQ(st, 0);
    testsupport::RunOutput("tiff2rgba -n -c none '" + tiled + "' '" + ref + "'", &st);
    ASSERT_EQ(st, 0);
    TRead ours = ReadTiff(FileBytes(tiled)), theirs = ReadTiff(FileBytes(ref));
    ASSERT_FALSE(ours.aborted) << ours.error;
    ASSERT_FALSE(theirs.aborted) << theirs.error;
    EXPECT_EQ(RgbOf(ours), RgbOf(theirs));
  }
}

// Strips that all point at one place (the shapes: 1 x 4,000,000 gray, and a
// million strips at offset 0 without byte counts; here 100,000): each strip reads at most what it decodes to, and all of them
// together no more than the file holds.
TEST(TiffDamage, StripsSharingOneOffsetReadNoMoreThanTheFileHolds) {
  constexpr size_t n = 100000;
  struct Case {
    const char* what;
    uint16_t compression;
    bool counts;
    uint32_t offset;
    bool reads;
  };
  const Case cases[] = {
      {"uncompressed, counts of 1 GiB at one offset", 1, true, 0, true},
      {"uncompressed, no counts, offset 0", 1, false, 0, true},
      {"LZW, counts of 1 GiB at one offset", 5, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTiffBuilder b;
    const uint32_t data = b.Data(std::vector<uint8_t>(70000, 0x80));
    const uint32_t offset = c.offset ? c.offset : (c.counts ? data : 0);
    b.Long(256, 1), b.Long(257, uint32_t(n)), b.Short(258, 8), b.Short(259, c.compression), b.Short(262, 1);
    b.Entry(273, 4, uint32_t(n), b.Data(Longs(n, offset)));
    b.Long(278, 1);
    if (c.counts) b.Entry(279, 4, uint32_t(n), b.Data(Longs(n, 1u << 30)));
    b.Directory();
    const std::vector<uint8_t> file = b.Bytes();
    const TCounted r = ReadCounted(file, true);
    if (c.reads) {
      EXPECT_FALSE(r.read.aborted) << r.read.error;
      EXPECT_EQ(r.work.bytesRead, int64_t(n));  // one byte a strip
    } else {
      EXPECT_TRUE(r.read.aborted);
      EXPECT_NE(r.read.error.find("read more than the file holds"), std::string::npos) << r.read.error;
      EXPECT_LE(r.work.bytesRead, int64_t(file.size()) * 2 + (16 << 20));
      EXPECT_LT(r.work.segmentsDecoded, int64_t(n) / 4);
    }
  }
}

// Damaged files whose strips hold nothing (tiffcp -r 9 -c jpeg of a YCbCr
// image with every StripByteCount 0, empty G4 strips of 8-bit samples as
// libvips writes them for a bilevel source) fail as other readers do,
// instead of reading as black.
TEST(TiffDamage, StripsAndTilesWithNoDataAreATruncatedFile) {
  struct Case {
    const char* what;
    uint16_t compression, photometric, bits, spp;
    bool tiled;
    std::vector<uint32_t> counts;
    const char* error;
  };
  const Case cases[] = {
      {"JPEG YCbCr, every count 0", 7, 6, 8, 3, false, {0, 0}, "truncated TIFF file: strip 0 holds no data"},
      {"Group 4 of 8-bit samples, every count 0", 4, 0, 8, 1, false, {0, 0}, "truncated TIFF file: strip 0 holds no data"},
      {"uncompressed gray, the second strip empty", 1, 1, 8, 1, false, {128, 0}, "truncated TIFF file: strip 1 holds no data"},
      {"deflate gray tiles, the first empty", 8, 1, 8, 1, true, {0, 16}, "truncated TIFF file: tile 0 holds no data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTiffBuilder b;
    const uint32_t at = b.Data(std::vector<uint8_t>(16 * 16 * c.spp, 0x40));
    b.Long(256, c.tiled ? 32 : 16), b.Long(257, 16), b.Shorts(258, std::vector<uint16_t>(c.spp, c.bits));
    b.Short(259, c.compression), b.Short(262, c.photometric), b.Short(277, c.spp);
    std::vector<uint8_t> counts;
    for (uint32_t v : c.counts) {
      const std::vector<uint8_t> one = Longs(1, v);
      counts.insert(counts.end(), one.begin(), one.end());
    }
    if (c.tiled) {
      b.Long(322, 16), b.Long(323, 16);
      b.Entry(324, 4, 2, b.Data(Longs(2, at))), b.Entry(325, 4, 2, b.Data(counts));
    } else {
      b.Long(278, 8);
      b.Entry(273, 4, 2, b.Data(Longs(2, at))), b.Entry(279, 4, 2, b.Data(counts));
    }
    b.Directory();
    const TCounted r = ReadCounted(b.Bytes(), true);
    EXPECT_TRUE(r.read.aborted);
    EXPECT_NE(r.read.error.find(c.error), std::string::npos) << r.read.error;
  }
}

}  // namespace
}  // namespace k4i
