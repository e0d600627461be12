// Declared sizes against the data and the pixel limit, comment floods, and
// files cut inside an image descriptor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/gif/gif.h"
#include "gif_builder.h"
#include "gif_test_util.h"
#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {
namespace {

using giftest::Fill;
using giftest::Palette;
using giftest::TGifBuilder;

struct TRead {
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> mask;
  int32_t count = -1;
  bool aborting = false;
};

void Read(const std::vector<uint8_t>& file, TRead& r) {
  EnsureLibraryInitialized();
  ClearLastErrorText();
  r.bitmap.SetLocationField(ieMemory);
  TMemoryStream s(file);
  TLocalProgress p;
  ReadGifStream(s, r.bitmap, r.count, r.params, p, false, r.mask, false);
  r.aborting = p.aborting;
}

// Loads through the adapter (frame composition up to imageIndex included).
std::unique_ptr<DOdereVaRO> Load(const std::vector<uint8_t>& file, int32_t imageIndex = 0) {
  EnsureLibraryInitialized();
  ClearLastErrorText();
  auto io = std::make_unique<DOdereVaRO>();
  io->Params().GifImageIndex = imageIndex;
  TMemoryStream s(file);
  io->LoadGifStream(s);
  return io;
}

// One image declared larger than its data: header, descriptor and codes.
std::vector<uint8_t> Claiming(int w, int h) {
  std::vector<uint8_t> f = TGifBuilder().Header(w, h, Palette(2)).d;
  const uint8_t rest[] = {0x2C, 0, 0, 0, 0, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                          static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 0, 2, 2, 0x44, 0x01, 0, 0x3B};
  f.insert(f.end(), rest, rest + sizeof rest);
  return f;
}

// The bound on what LZW data can decode to holds for the most compressible
// images our encoder makes (runs of one index: each code one pixel longer).
TEST(GifLimits, LzwBoundHoldsForConstantImages) {
  for (int bpp : {2, 8}) {
    for (int side : {1, 64, 700, 3000}) {
      SCOPED_TRACE(std::to_string(bpp) + " bits, " + std::to_string(side));
      TMemoryStream s;
      const std::vector<uint8_t> px = Fill(side, side, 1);
      GifLzwEncode(s, side, side, false, px.data(), bpp);
      const int64_t data = static_cast<int64_t>(s.Data().size()) - 1;  // after the code-size byte
      EXPECT_GE(GifLzwMaxPixels(data, s.Data()[0]), int64_t{side} * side);
    }
  }
  EXPECT_EQ(GifLzwMaxPixels(0, 2), 0);
}

TEST(GifLimits, DeclaredSizeBeyondTheDataFailsBeforeAllocating) {
  TRead r;
  Read(Claiming(26000, 26000), r);
  EXPECT_TRUE(r.aborting);
  EXPECT_TRUE(r.bitmap.Empty());
  EXPECT_NE(LastErrorText().find("truncated GIF file"), std::string::npos) << LastErrorText();
  EXPECT_NE(LastErrorText().find("26000 x 26000"), std::string::npos);
  {
    testsupport::TPixelLimit limit;
    TRead q;
    Read(Claiming(26000, 26000), q);
    EXPECT_TRUE(q.aborting);
    EXPECT_TRUE(q.bitmap.Empty());
    EXPECT_NE(LastErrorText().find("GIF image of 26000 x 26000 pixels exceeds the limit of 16777216"),
              std::string::npos)
        << LastErrorText();
  }
}

// The signature is looked at before the header is read whole.
TEST(GifLimits, ShortFilesSayWhetherTheyAreGifs) {
  const struct {
    std::vector<uint8_t> file;
    const char* message;
  } cases[] = {{{'G', 'I', 'F', '8', '9'}, "truncated GIF file: header ends at byte 5 of 13"},
               {{'G', 'I'}, "not a GIF file"},
               {{'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not a GIF file"}};
  for (const auto& c : cases) {
    TRead r;
    Read(c.file, r);
    EXPECT_TRUE(r.aborting);
    EXPECT_NE(LastErrorText().find(c.message), std::string::npos) << LastErrorText();
  }
}

// Real data cut short still reads at its declared size: the rows that did
// not arrive are index 0.
TEST(GifLimits, TruncatedRealImagesStillRead) {
  std::vector<uint8_t> px(200 * 150);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7 + i / 200) % 256);
  std::vector<uint8_t> file = TGifBuilder().Header(200, 150, Palette(256)).Image(0, 0, 200, 150, px).Trailer().d;
  file.resize(file.size() / 2);
  TRead r;
  Read(file, r);
  ASSERT_FALSE(r.aborting) << LastErrorText();
  EXPECT_EQ(r.bitmap.Width(), 200);
  EXPECT_EQ(r.bitmap.Height(), 150);
}

// A descriptor cut off by the end of the file is no image: the file holds
// one, and the huge logical screen is never allocated.
TEST(GifLimits, CutDescriptorIsNoImage) {
  std::vector<uint8_t> file = TGifBuilder().Header(26000, 26000, Palette(2)).Image(0, 0, 1, 1, {1}, 2).d;
  file.insert(file.end(), {0x2C, 0x00, 0x00});
  auto io = Load(file);
  ASSERT_FALSE(io->Aborting) << LastErrorText();
  EXPECT_EQ(io->Params().GifImageCount, 1);
  EXPECT_EQ(io->IEBitmap()->Width(), 1);
  EXPECT_EQ(io->IEBitmap()->Height(), 1);
}

// The screen of an animation needs no data of its own: only the pixel limit
// bounds the canvas the frames are composed on.
TEST(GifLimits, AnimationCanvasMeetsThePixelLimit) {
  const std::vector<uint8_t> file = TGifBuilder()
                                        .Header(2000, 1000, Palette(4))
                                        .Image(0, 0, 2, 2, Fill(2, 2, 1), 2)
                                        .Image(5, 5, 2, 2, Fill(2, 2, 2), 2)
                                        .Trailer()
                                        .d;
  {
    testsupport::TPixelLimit limit(1000000);
    auto io = Load(file);
    EXPECT_TRUE(io->Aborting);
    EXPECT_NE(LastErrorText().find("GIF image of 2000 x 1000 pixels exceeds the limit of 1000000"),
              std::string::npos)
        << LastErrorText();
  }
  auto io = Load(file);
  ASSERT_FALSE(io->Aborting) << LastErrorText();
  EXPECT_EQ(io->IEBitmap()->Width(), 2000);
  EXPECT_EQ(io->IEBitmap()->Height(), 1000);
}

// Each frame fits the limit on its own, but the canvas grows to hold both:
// a wide frame then a tall one make it 5000 x 5000 (a fuzzer find, where
// 65535 x 1 and 1 x 4646 frames on a 10 x 10 screen took 2 GB).
TEST(GifLimits, CanvasGrownByTwoFramesMeetsThePixelLimit) {
  const std::vector<uint8_t> file = TGifBuilder()
                                        .Header(10, 10, Palette(4))
                                        .Image(0, 0, 5000, 1, Fill(5000, 1, 1), 2)
                                        .Image(0, 0, 1, 5000, Fill(1, 5000, 2), 2)
                                        .Trailer()
                                        .d;
  testsupport::TPixelLimit limit(1000000);
  auto io = Load(file, 1);
  EXPECT_TRUE(io->Aborting);
  EXPECT_NE(LastErrorText().find("GIF image of 5000 x 5000 pixels exceeds the limit of 1000000"), std::string::npos)
      << LastErrorText();
}

TEST(GifLimits, CommentFloodsAreCappedAndTheImageStillReads) {
  TGifBuilder many;
  many.Header(3, 1, Palette(4));
  for (int i = 0; i < 5000; ++i) many.Comment({std::to_string(i)});
  many.Image(0, 0, 3, 1, {1, 2, 3}, 2).Trailer();
  TRead r;
  Read(many.d, r);
  ASSERT_FALSE(r.aborting) << LastErrorText();
  ASSERT_EQ(r.params.GifComments.size(), 4096u);
  EXPECT_EQ(r.params.GifComments.back(), "4095");
  EXPECT_EQ(r.bitmap.PixelAsRgb(2, 0), MakeTriple(0, 255, 0));

  // One extension of 2000 full sub-blocks: kept up to 256 KiB.
  TGifBuilder big;
  big.Header(3, 1, Palette(4)).Comment(std::vector<std::string>(2000, std::string(255, 'x')));
  big.Image(0, 0, 3, 1, {1, 2, 3}, 2).Trailer();
  TRead b;
  Read(big.d, b);
  ASSERT_FALSE(b.aborting) << LastErrorText();
  size_t kept = 0;
  for (const std::string& c : b.params.GifComments) kept += c.size();
  EXPECT_GE(kept, size_t{256} << 10);
  EXPECT_LT(kept, (size_t{256} << 10) + 256);
  EXPECT_EQ(b.bitmap.PixelAsRgb(1, 0), MakeTriple(255, 0, 0));
}

}  // namespace
}  // namespace k4i
