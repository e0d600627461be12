// An 8-bit image held in a system bitmap must become true colour when a
// writer asks for 24-bit rows.
#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "platform/sys_bitmap.h"

using namespace k4i;

// Allocates a 5 x 3 checkerboard of the values 0 and 7 in a wrapped system bitmap, once with a
// palette and once as grey, converts it in place to ie24Rgb and compares each pixel with the
// colour its value stood for.
TEST(SysBitmapChangeFormat, EightBitBecomesTrueColourThroughItsPalette) {
  for (TIEPixelFormat f : {ie8Palette, ie8Gray}) {
    TSysBitmap sys;
    sys.SetBitsPerPixel(24);
    TIEBitmap b;
    b.WrapVclBitmap(&sys, false);
    b.AllocImage(5, 3, f);
    if (f == ie8Palette) {
      b.SetPaletteEntry(0, MakeTriple(10, 20, 30));
      b.SetPaletteEntry(7, MakeTriple(200, 100, 50));
    }
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x) b.GetRow(y)[x] = static_cast<uint8_t>((x + y) % 2 ? 7 : 0);
    b.ChangeFormat(ie24Rgb);
    ASSERT_EQ(b.Format(), ie24Rgb);
    ASSERT_EQ(b.Width(), 5);
    ASSERT_EQ(b.Height(), 3);
    TRGB c0 = f == ie8Palette ? MakeTriple(10, 20, 30) : MakeTriple(0, 0, 0);
    // A grey value is its own level, so 7 becomes (7, 7, 7) there, not the palette's entry 7.
    TRGB c7 = f == ie8Palette ? MakeTriple(200, 100, 50) : MakeTriple(7, 7, 7);
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(b.PixelAsRgb(x, y), (x + y) % 2 ? c7 : c0) << x << "," << y;
  }
}
