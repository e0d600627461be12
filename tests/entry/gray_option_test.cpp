/*
 * Applies conversion records with the gray depths -8 and -4 to bitmaps held by a container, then
 * checks the pixels, the output parameters and the undo snapshot. The parameters and the image
 * processor come from the same view, and the processor works on the view's bitmap, so a test first
 * fills that bitmap, then calls ApplyConvertRecord and reads the results back from the view.
 * Separate cases fix the gray weights, a 1-bit source and an icon destination.
 */
#include <gtest/gtest.h>

#include <set>

#include "../support/color_test_util.h"
#include "entry/convert_params.h"
#include "entry/image_container.h"

namespace k4i {
namespace {

// Fills the container's system bitmap with a colourful 24-bit image.
void LoadColour(TZozavIzView& view, int32_t w, int32_t h) {
  TIEBitmap& b = *view.IEBitmap();
  b.AllocImage(w, h, ie24Rgb);
  auto photo = testing::Photo(w, h, 9);
  // Copied row by row, 3 bytes a pixel, because a row may be padded beyond its pixels.
  for (int32_t y = 0; y < h; ++y) std::memcpy(b.GetRow(y), photo->GetRow(y), static_cast<size_t>(w) * 3);
}

TEST(GrayOption, ReducesToGrayLevelsAndAsksForOneSample) {
  struct Case {
    int32_t depth;
    const char* destination;
    int step;          // gray levels are multiples of this
    uint8_t jpegSpace;  // 3 is what the load left
    int32_t bits;
  } cases[] = {
      {-8, "C:/out/OUT.JPEG", 1, 1, 8}, {-8, "out.png", 1, 3, 8}, {-4, "x.jpg", 16, 1, 4},
      {-4, "x.JPE", 16, 1, 4},          {-4, "x.bmp", 16, 3, 4},  {-8, "x.jpeg.gif", 1, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    TZozavIzView view;
    LoadColour(view, 37, 11);
    TIOParamsVals& p = view.IO().Params();
    p.JpegColorSpace = 3;
    TConvertRecord rec{};
    rec.ColorDepth = c.depth;
    ApplyConvertRecord(rec, c.destination, p, &view.Proc());
    TIEBitmap& b = *view.IEBitmap();
    ASSERT_EQ(b.Location(), ieTBitmap);
    ASSERT_EQ(b.Format(), ie24Rgb);
    std::set<int> levels;
    for (int32_t y = 0; y < 11; ++y)
      for (int32_t x = 0; x < 37; ++x) {
        TRGB px = testing::Px(b, x, y);
        ASSERT_EQ(px.r, px.g);
        ASSERT_EQ(px.g, px.b);
        // Depth -4 leaves at most 16 levels, spaced 16 apart from 0 to 240; depth -8 allows all
        // 256.
        ASSERT_EQ(px.r % c.step, 0);
        levels.insert(px.r);
      }
    EXPECT_GT(levels.size(), 4u);
    EXPECT_EQ(p.BitsPerSample, c.bits);
    EXPECT_EQ(p.SamplesPerPixel, 1);
    EXPECT_EQ(p.JpegColorSpace, c.jpegSpace);
    // One snapshot kept (limit 1), the latest, in a temporary file.
    DIduraDeDara& proc = view.Proc();
    ASSERT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(proc.UndoCaption(0), c.depth == -4 ? "ConvertTo 16" : "ConvertTo 256");
    EXPECT_EQ(proc.UndoImage(0)->Location(), ieFile);
  }
}

TEST(GrayOption, GrayWeightsBeforeReduction) {
  TZozavIzView view;
  TIEBitmap& b = *view.IEBitmap();
  b.AllocImage(2, 1, ie24Rgb);
  // Bytes are stored blue, green, red. With weights 21, 71 and 8, red gives 255 * 21 / 100 = 53
  // after truncation.
  std::memcpy(b.GetRow(0), "\x00\x00\xFF\x1E\xC8\x0A", 6);  // red; (10, 200, 30)
  TConvertRecord rec{};
  rec.ColorDepth = -8;
  ApplyConvertRecord(rec, "a.tif", view.IO().Params(), &view.Proc());
  EXPECT_EQ(testing::Px(b, 0, 0), MakeTriple(53, 53, 53));
  EXPECT_EQ(testing::Px(b, 1, 0).r, 146);  // (210 + 14200 + 240) div 100; 256 levels keep it
}

TEST(GrayOption, BilevelSourceStaysAsItIs) {
  TZozavIzView view;
  TIEBitmap& b = *view.IEBitmap();
  b.AllocImage(10, 2, ie1Bit);
  ASSERT_EQ(b.Format(), ie1Bit);
  b.GetRow(0)[0] = 0xA5;
  b.GetRow(1)[1] = 0x40;
  TIOParamsVals& p = view.IO().Params();
  TConvertRecord rec{};
  rec.ColorDepth = -8;
  ApplyConvertRecord(rec, "out.tif", p, &view.Proc());
  EXPECT_EQ(b.Format(), ie1Bit);
  EXPECT_EQ(b.GetRow(0)[0], 0xA5);
  // A row of 10 pixels ends two bits into its second byte, so the mask ignores the padding.
  EXPECT_EQ(b.GetRow(1)[1] & 0xC0, 0x40);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  // No reduction to levels followed, as its caption would be the latest with the limit of one
  // snapshot.
  EXPECT_EQ(view.Proc().UndoCaption(0), "ConvertToGray");
}

TEST(GrayOption, IconDestinationReceivesTheCode) {
  TZozavIzView view;
  LoadColour(view, 8, 8);
  TIOParamsVals& p = view.IO().Params();
  TConvertRecord rec{};
  rec.ColorDepth = -4;
  ApplyConvertRecord(rec, "out.ICO", p, &view.Proc());
  EXPECT_EQ(p.IcoBitCount[0], -4);
  EXPECT_EQ(p.BitsPerSample, 4);
  TRGB px = testing::Px(*view.IEBitmap(), 3, 3);
  EXPECT_EQ(px.r % 16, 0);
}

}  // namespace
}  // namespace k4i
