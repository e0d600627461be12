// WBMP reader and writer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "../../support/codec_test_util.h"
#include "codecs/wbmp/wbmp_codec.h"
#include "platform/last_error.h"

namespace k4i::test {
namespace {

// Holds the outcome of one read. The bitmap starts out empty, so a test can tell a refused file
// from a loaded one by asking Empty() afterwards.
struct TRead {
  std::unique_ptr<TIEBitmap> bmp = MemBitmap();
  TIOParamsVals params;
  bool aborted = false;
  std::string message;
};

// The reader reports failure through the progress object and the last error text, not a return
// value. The text is shared state, so it is cleared first; otherwise a message from an earlier
// read could pass for this one.
void Read(const std::vector<uint8_t>& data, TRead& r) {
  TSpanStream s(data.data(), data.size());
  TLocalProgress p;
  ClearLastErrorText();
  ReadWbmpStream(s, *r.bmp, r.params, false, p);
  r.aborted = p.aborting;
  r.message = LastErrorText();
}

// Returns whatever bytes reached the stream, even after an abort. A negative limit means no limit,
// because 0 is a real case: a stream that refuses its first byte.
std::vector<uint8_t> Write(TIEBitmap& bmp, bool* aborted = nullptr, int64_t limit = -1) {
  TMemoryStream s;
  if (limit >= 0) s.SetWriteLimit(limit);
  TLocalProgress p;
  WriteWbmpStream(s, bmp, p);
  if (aborted) *aborted = p.aborting;
  return s.Data();
}

TEST(WbmpRead, HeaderAndRows) {
  // Ten pixels need two bytes per row, so three rows take the six bytes after the four header
  // bytes. Pixel 9 of row 0 is bit 0x40 of 0xC0, the last one in use.
  std::vector<uint8_t> f = {0, 0, 10, 3, 0xFF, 0xC0, 0x00, 0x00, 0xAA, 0x80};
  TRead r;
  Read(f, r);
  ASSERT_FALSE(r.aborted) << r.message;
  EXPECT_EQ(r.bmp->Width(), 10);
  EXPECT_EQ(r.bmp->Height(), 3);
  EXPECT_EQ(r.bmp->Format(), ie1Bit);
  EXPECT_TRUE(GetBit(r.bmp->GetRow(0), 9));
  EXPECT_FALSE(GetBit(r.bmp->GetRow(1), 0));
  EXPECT_EQ(r.bmp->GetRow(2)[0], 0xAA);
  EXPECT_EQ(r.params.BitsPerSample, 1);
  EXPECT_EQ(r.params.ColorMapCount(), 0);
}

TEST(WbmpRead, MultiByteSizes) {
  // Width 200 = 0x81 0x48, height 1.
  std::vector<uint8_t> f = {0, 0, 0x81, 0x48, 0x01};
  // Each size byte carries seven bits, high group first: 1 x 128 + 0x48 (72) = 200. A row of 200
  // bits is 25 bytes.
  f.resize(f.size() + 25, 0xFF);
  TRead r;
  Read(f, r);
  ASSERT_FALSE(r.aborted) << r.message;
  EXPECT_EQ(r.bmp->Width(), 200);
  EXPECT_EQ(r.bmp->Height(), 1);
}

TEST(WbmpRead, BadFilesAbort) {
  // Each entry breaks a different rule. In the 16M x 16M case both sizes are 24-bit values that
  // fit in 31 bits on their own, so it is their product that has to be refused.
  const std::vector<std::vector<uint8_t>> cases = {
      {1, 0, 1, 1, 0},                          // another type
      {0, 0x80, 1, 1, 0},                       // extension headers
      {0, 0, 8, 2, 0},                          // a row missing
      {0, 0, 0, 3},                             // no pixels
      {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1},  // width beyond 31 bits
      {0, 0, 0x87, 0xFF, 0xFF, 0x7F, 0x87, 0xFF, 0xFF, 0x7F},  // 16M x 16M: refused before allocating
      {0, 0, 0x81},                             // truncated size
  };
  for (const auto& f : cases) {
    TRead r;
    Read(f, r);
    EXPECT_TRUE(r.aborted) << f.size();
    EXPECT_FALSE(r.message.empty());
    // This must hold even for the 8 x 2 file, whose header is valid and whose first row is
    // present.
    EXPECT_TRUE(r.bmp->Empty());
  }
}

TEST(WbmpWrite, WholeImageWithMultiByteSizes) {
  // 600 x 300 is written whole (not cut to 255 x 127).
  auto img = MemBitmap();
  img->AllocImage(600, 300, ie1Bit);
  for (int y = 0; y < 300; ++y)
    for (int i = 0; i < img->RowBytes(); ++i) img->GetRow(y)[i] = static_cast<uint8_t>(y * 7 + i);
  auto data = Write(*img);
  // Stops the test before the six header bytes are copied out of a result that is too short.
  ASSERT_GE(data.size(), 8u);
  const std::vector<uint8_t> head(data.begin(), data.begin() + 6);
  // 600 = 4 x 128 + 88 gives 0x84 0x58, and 300 = 2 x 128 + 44 gives 0x82 0x2C.
  EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0x84, 0x58, 0x82, 0x2C}));
  EXPECT_EQ(data.size(), 6u + 75u * 300u);
  TRead r;
  Read(data, r);
  ASSERT_FALSE(r.aborted);
  for (int y = 0; y < 300; ++y) EXPECT_EQ(std::memcmp(r.bmp->GetRow(y), img->GetRow(y), 75), 0) << y;
}

TEST(WbmpWrite, ColourImageIsConvertedOnACopy) {
  auto img = MemBitmap();
  img->AllocImage(3, 1, ie24Rgb);
  const uint8_t px[9] = {255, 255, 255, 0, 0, 0, 250, 250, 250};
  std::memcpy(img->GetRow(0), px, 9);
  auto data = Write(*img);
  EXPECT_EQ(img->Format(), ie24Rgb);
  // Four header bytes plus one row byte. White, black and near-white become bits 1, 0, 1, which is
  // 0xA0 with the unused bits at zero.
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[4], 0xA0);
}

TEST(WbmpWrite, ShortWriteAborts) {
  auto img = MemBitmap();
  img->AllocImage(64, 64, ie1Bit);
  for (int y = 0; y < 64; ++y) std::memset(img->GetRow(y), 0x55, static_cast<size_t>(img->RowBytes()));
  // The whole file would be 4 + 64 x 8 = 516 bytes. The limits stop the writer at the first byte,
  // inside the header, and after twelve rows.
  for (int64_t limit : {0, 3, 100}) {
    bool aborted = false;
    Write(*img, &aborted, limit);
    EXPECT_TRUE(aborted) << limit;
  }
}

TEST(WbmpWrite, OtherDecodersReadWhatWeWrite) {
  if (!HaveTool("wbmptopbm")) GTEST_SKIP() << "netpbm missing";
  TTempDir tmp;
  // 13 leaves a partly used last byte, 128 is the smallest width that needs two size bytes, and
  // 200 is a larger one of that kind.
  for (int w : {13, 128, 200}) {
    SCOPED_TRACE(w);
    auto img = MemBitmap();
    img->AllocImage(w, 3, ie1Bit);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < w; ++x) SetBit(img->GetRow(y), x, (x * 3 + y) % 5 < 2);
    const std::string path = tmp.File("x.wbmp");
    WriteFileBytes(path, Write(*img));
    std::string pbm = RunTool("wbmptopbm '" + path + "'");
    TRefImage ref;
    ASSERT_TRUE(ParseNetpbm(std::vector<uint8_t>(pbm.begin(), pbm.end()), ref));
    ASSERT_EQ(ref.width, w);
    ASSERT_EQ(ref.height, 3);
    TRefImage im;
    // ImageMagick is an optional second opinion: without it, or if it cannot decode the file, the
    // netpbm comparison still decides.
    bool haveIm = HaveTool("convert") && DecodeWithImageMagick(path, im);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(ref.At(x, y), img->PixelAsRgb(x, y)) << x;
        if (haveIm) {
          ASSERT_EQ(im.At(x, y), img->PixelAsRgb(x, y)) << x;
        }
      }
  }
}

TEST(WbmpCorpus, FilesLoadLikeTheReference) {
  const std::string dir = CorpusDir() + "/wbmp";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no corpus";
  int compared = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    TRead r;
    Read(ReadFileBytes(e.path().string()), r);
    ASSERT_FALSE(r.aborted) << r.message;
    TRefImage ref;
    // The suffix is added to the full file name, so a.wbmp is compared with a.wbmp.pam.
    ASSERT_TRUE(ReadRefImage(SharedDir() + "/corpus-ref/wbmp/" + name + ".pam", ref));
    ASSERT_EQ(ref.width, r.bmp->Width());
    ASSERT_EQ(ref.height, r.bmp->Height());
    for (int y = 0; y < ref.height; ++y)
      for (int x = 0; x < ref.width; ++x) ASSERT_EQ(ref.At(x, y), r.bmp->PixelAsRgb(x, y)) << x << "," << y;
    ++compared;
  }
  // Keeps a nearly empty corpus directory from passing unnoticed.
  EXPECT_GE(compared, 5);
}

}  // namespace
}  // namespace k4i::test
