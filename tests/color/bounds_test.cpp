// Odd sizes and counts through every entry point; run under AddressSanitizer
// this catches any read or write outside rows and palettes.
#include <gtest/gtest.h>

#include "color/image_processing.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "color/resample.h"
#include "../support/color_test_util.h"

namespace k4i {
namespace {

TEST(ColourBounds, OddSizesAndCountsStayInside) {
  const TIEPixelFormat formats[] = {ie1Bit, ie8Palette, ie8Gray, ie16Gray, ie24Rgb, ie32f};
  const TResampleFilter filters[] = {rfNone, rfTriangle, rfLanczos3, rfFastLinear, rfBicubic, rfNearest};
  // A fixed seed lets a failing round be repeated. The shift by 8 drops the lowest bits, which
  // have short periods in a generator of this kind.
  uint32_t seed = 12345;
  auto next = [&](uint32_t mod) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>((seed >> 8) % mod);
  };
  for (int round = 0; round < 150; ++round) {
    int32_t w = next(9), h = next(9);
    // Gives -10 to 309, so negative counts, zero and counts above 256 entries all can occur. Width
    // and height run from 0 to 8.
    int32_t n = next(320) - 10;
    TIEPixelFormat f = formats[next(6)];
    auto b = testing::MakeBitmap(w, h, f, next(2) ? ieFile : ieMemory);
    for (int32_t y = 0; y < h && w > 0; ++y)
      for (int32_t i = 0; i < b->RowBytes(); ++i) b->GetRow(y)[i] = static_cast<uint8_t>(next(256));
    // The palette has exactly n entries, so writing one too many leaves the allocation. For n of
    // zero or less it is empty and null is passed instead.
    std::vector<TRGB> pal(static_cast<size_t>(std::max(n, 0)));
    {
      TIEQuantizer q(*b, pal.empty() ? nullptr : pal.data(), n);
      if (w > 0 && h > 0 && f == ie24Rgb) {
        int32_t i = q.MapColor(testing::Px(*b, 0, 0));
        EXPECT_LE(i, std::max(n, 1));
      }
    }
    ReduceColors(*b, n, pal.empty() ? nullptr : pal.data(), nullptr);
    TRGB c0, c1;
    ReduceToTwoColors(*b, c0, c1);
    int32_t r, g, bl;
    AverageColor(*b, r, g, bl);
    InvertBitmap(*b);
    b->QuantizeColors = n;
    b->BilevelMethod = static_cast<uint8_t>(next(3));
    b->ChangeFormat(formats[next(6)]);
    DIduraDeDara proc(b.get());
    // Gives -1, 0 or 1; the check at the end of the round allows one undo step even when the limit
    // is below 1.
    proc.UndoLimit = next(3) - 1;
    proc.ConvertToGray();
    proc.ConvertTo(next(2) ? 2 : n, next(2) != 0);
    // Target sizes run from -1 to 10, so negative and zero sizes are tried too.
    proc.Resample(next(12) - 1, next(12) - 1, filters[next(6)]);
    EXPECT_LE(proc.UndoCount(), std::max(proc.UndoLimit, 1));
  }
}

}  // namespace
}  // namespace k4i
