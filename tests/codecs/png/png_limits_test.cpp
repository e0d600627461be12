// Sizes, signatures and chunk floods at the edges of what the PNG adapter
// takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../support/test_support.h"
#include "codecs/jpeg/jpeg_codec.h"
#include "kelvra4image.h"
#include "platform/last_error.h"
#include "png_test_util.h"

namespace k4i {
namespace {

using namespace pngtest;

std::vector<uint8_t> Signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

std::vector<uint8_t> Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colorType) {
  return {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
          static_cast<uint8_t>(w),       static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
          static_cast<uint8_t>(h >> 8),  static_cast<uint8_t>(h),       depth,
          colorType,                     0,                             0,
          0};
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw, int level) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> out(n);
  if (compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) return {};
  out.resize(n);
  return out;
}

// An 8-bit gray w x h PNG of zeros, deflated at level 9: the most
// compressible image data there is.
std::vector<uint8_t> ZeroGray(uint32_t w, uint32_t h, const std::vector<std::vector<uint8_t>>& textChunks = {}) {
  std::vector<uint8_t> png = Signature();
  PutChunk(png, "IHDR", Ihdr(w, h, 8, 0));
  for (const auto& t : textChunks) PutChunk(png, "tEXt", t);
  PutChunk(png, "IDAT", Deflate(std::vector<uint8_t>(static_cast<size_t>(w + 1) * h, 0), 9));
  PutChunk(png, "IEND", {});
  return png;
}

// The reader looks at the signature before anything else; files of other
// formats given a .png name say what they are not.
// A JPEG or GIF named .png is loaded by its content; bytes that no content
// test recognises still fail as the PNG reader says.
TEST(PngLimits, OtherFormatsNamedPngLoadByContent) {
  testsupport::TTempDir tmp;
  TIOParamsVals p;
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  b.AllocImage(8, 8, ie24Rgb);
  TMemoryStream jpeg;
  TLocalProgress wp;
  WriteJpegStream(jpeg, b, p, wp);
  const std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0,
                                    0, 2, 2, 0x44, 0x01, 0, 0x3B};
  for (const std::vector<uint8_t>& bytes : {jpeg.Data(), gif}) {
    const std::string in = tmp.File("in.png"), out = tmp.File("out.bmp");
    WriteFileBytes(in, bytes);
    int32_t ok = 0;
    EXPECT_EQ(ConvertFilesWithImageIE(in.c_str(), out.c_str(), nullptr, &ok), K4I_STATUS_OK);
    EXPECT_EQ(ok, -1) << Kelvra4ImageLastError();
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_STREQ(Kelvra4ImageLastError(), "");
    std::filesystem::remove(out);
  }
  const std::string in = tmp.File("text.png"), out = tmp.File("text.bmp");
  WriteFileBytes(in, std::vector<uint8_t>(40, 'x'));
  int32_t ok = 0;
  EXPECT_EQ(ConvertFilesWithImageIE(in.c_str(), out.c_str(), nullptr, &ok), K4I_STATUS_OK);
  EXPECT_EQ(ok, 0);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_NE(std::string(Kelvra4ImageLastError()).find("not a PNG file"), std::string::npos) << Kelvra4ImageLastError();
}

// libpng's own default stops at a million pixels a side; the format allows
// 2^31 - 1, and what we write we read back.
TEST(PngLimits, ImagesWiderOrTallerThanAMillionPixelsWriteAndRead) {
  testsupport::TTempDir tmp;
  for (const auto& [w, h] : {std::pair{1000001, 1}, std::pair{1, 1000001}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    auto b = MemoryBitmap(w, h, ie24Rgb);
    uint8_t* last = h == 1 ? b->GetRow(0) + (w - 1) * 3 : b->GetRow(h - 1);
    last[0] = 10, last[1] = 20, last[2] = 30;
    TIOParamsVals p;
    p.SamplesPerPixel = 3;
    p.BitsPerSample = 8;
    bool aborted = true;
    std::vector<uint8_t> png;
    ASSERT_NO_THROW(png = WritePng(*b, p, nullptr, &aborted));
    ASSERT_FALSE(aborted) << LastErrorText();
    TReadResult r = ReadPngBytes(png);
    ASSERT_FALSE(r.aborted) << LastErrorText();
    ASSERT_EQ(r.bitmap->Width(), w);
    ASSERT_EQ(r.bitmap->Height(), h);
    const uint8_t* got = h == 1 ? r.bitmap->GetRow(0) + (w - 1) * 3 : r.bitmap->GetRow(h - 1);
    EXPECT_EQ(got[0], 10);
    EXPECT_EQ(got[2], 30);
    if (testsupport::HaveTool("pngcheck")) {
      const std::string f = tmp.File("wide.png");
      WriteFileBytes(f, png);
      EXPECT_EQ(std::system(("pngcheck -q '" + f + "' >/dev/null").c_str()), 0);
    }
  }
}

TEST(PngLimits, PixelLimitAndMissingImageDataStopBeforeAllocating) {
  std::vector<uint8_t> png = Signature();
  PutChunk(png, "IHDR", Ihdr(26000, 26000, 8, 2));
  PutChunk(png, "IDAT", Deflate(std::vector<uint8_t>(64, 0), 9));
  PutChunk(png, "IEND", {});
  {
    testsupport::TPixelLimit limit;
    ClearLastErrorText();
    TReadResult r = ReadPngBytes(png);
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(r.bitmap->Empty());
    EXPECT_NE(LastErrorText().find("PNG image of 26000 x 26000 pixels exceeds the limit of 16777216"),
              std::string::npos)
        << LastErrorText();
  }
  ClearLastErrorText();
  TReadResult r = ReadPngBytes(png);
  EXPECT_TRUE(r.aborted);
  EXPECT_TRUE(r.bitmap->Empty());
  EXPECT_NE(LastErrorText().find("truncated PNG file"), std::string::npos) << LastErrorText();
  EXPECT_NE(LastErrorText().find("26000 x 26000"), std::string::npos);
}

// zlib's best ratio (about 1028:1 on zeros) stays inside the deflate bound.
TEST(PngLimits, MostCompressibleImageDataStillReads) {
  const std::vector<uint8_t> png = ZeroGray(2048, 2048);
  ASSERT_LT(png.size(), size_t{8000});
  TReadResult r = ReadPngBytes(png, false, true);
  ASSERT_FALSE(r.aborted) << LastErrorText();
  EXPECT_EQ(r.bitmap->Width(), 2048);
}

// Text is not kept: a flood of text chunks costs a read each and nothing
// more, and the image behind it reads.
TEST(PngLimits, TextChunkFloodReads) {
  std::vector<std::vector<uint8_t>> texts(20000);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string t = "Comment" + std::string(1, '\0') + std::to_string(i);
    texts[i].assign(t.begin(), t.end());
  }
  TReadResult r = ReadPngBytes(ZeroGray(5, 3, texts));
  ASSERT_FALSE(r.aborted) << LastErrorText();
  EXPECT_EQ(r.bitmap->Width(), 5);
}

}  // namespace
}  // namespace k4i
