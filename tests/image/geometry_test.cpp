// Size and canvas changes, rectangle copies, fills, masks, DIB bitmaps and
// the bit helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "image/bitmap.h"
#include "image/dib_bitmap.h"
#include "image/mask.h"
#include "image_test_util.h"

namespace k4i {
namespace {

using testing_image::BitmapIn;
using testing_image::LocName;

// An ie8Gray image whose pixel (x, y) is 10 * y + x.
std::unique_ptr<TIEBitmap> Numbered(TIELocation l, int32_t w, int32_t h, TIEPixelFormat f = ie8Gray) {
  // The loop writes one byte per pixel, so f must be an 8-bit format; a width of at most 10 keeps
  // neighbouring rows from repeating values.
  auto b = BitmapIn(l);
  b->AllocImage(w, h, f);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* r = b->GetRow(y);
    for (int32_t x = 0; x < w; ++x) r[x] = static_cast<uint8_t>(10 * y + x);
  }
  return b;
}

// Copies Width() bytes from each row, so it suits 8-bit formats and leaves the row padding out of
// the comparison.
std::vector<std::vector<int>> Pixels(TIEBitmap& b) {
  std::vector<std::vector<int>> out;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetRow(y);
    out.emplace_back(r, r + b.Width());
  }
  return out;
}

using Grid = std::vector<std::vector<int>>;

TEST(Geometry, SetWidthAndHeightKeepTheTopLeftAndThePalette) {
  for (TIELocation l : {ieMemory, ieFile, ieTBitmap}) {
    auto b = Numbered(l, 4, 3, ie8Palette);
    b->SetPaletteEntry(21, MakeTriple(1, 2, 3));
    b->AlphaAt(0, 0);
    // Pixel (1, 1) lies in the 2 x 2 corner that survives both shrinks, so its alpha must survive
    // too.
    b->AlphaChannel()->GetRow(1)[1] = 7;
    b->SetWidth(2);
    b->SetHeight(2);
    EXPECT_EQ(Pixels(*b), (Grid{{0, 1}, {10, 11}})) << LocName(l);
    // Two 8-bit pixels take 2 bytes, rounded up to a multiple of 4.
    EXPECT_EQ(b->RowBytes(), 4);
    EXPECT_EQ(b->PaletteEntry(21), MakeTriple(1, 2, 3)) << LocName(l);
    ASSERT_TRUE(b->HasAlpha());
    EXPECT_EQ(b->AlphaChannel()->Width(), 2);
    EXPECT_EQ(b->AlphaChannel()->Height(), 2);
    EXPECT_EQ(b->AlphaAt(1, 1), 7) << LocName(l);
    b->SetWidth(6);  // grows: old content stays at the left
    EXPECT_EQ(b->Width(), 6);
    EXPECT_EQ(b->GetRow(1)[1], 11) << LocName(l);
  }
}

TEST(Geometry, SetWidthOfABilevelSystemBitmapKeepsItsContent) {
  auto b = BitmapIn(ieTBitmap);
  b->AllocImage(20, 2, ie1Bit);
  b->FillAll(0);
  SetBit(b->GetRow(1), 3, 1);
  SetBit(b->GetRow(0), 17, 1);
  b->SetWidth(12);
  EXPECT_TRUE(GetBit(b->GetRow(1), 3));
  EXPECT_EQ(b->Width(), 12);
  // Rows of 20 and of 12 bits both round up to 4 bytes, so bit 17 can linger in the padding after
  // the shrink; growing again must not bring it back into view.
  b->SetWidth(40);
  EXPECT_TRUE(GetBit(b->GetRow(1), 3));
  EXPECT_FALSE(GetBit(b->GetRow(0), 17));  // cut off by the shrink
}

// ha places the old block left (0), centred (1) or right (2), and va does the same for top, centre
// and bottom. Growing from 5 to 7 columns centred leaves (7 - 5) / 2 = 1 background column on each
// side.
TEST(Geometry, ResizeCanvasAlignments) {
  struct Case {
    int32_t w, h;
    uint8_t ha, va;
    Grid expected;
  } cases[] = {
      // 5 -> 2 wide, centred: columns 1 and 2 ((5 - 2) div 2 = 1).
      {2, 2, 1, 0, {{1, 2}, {11, 12}}},
      {2, 2, 2, 0, {{3, 4}, {13, 14}}},
      {2, 2, 0, 0, {{0, 1}, {10, 11}}},
      {5, 1, 0, 2, {{10, 11, 12, 13, 14}}},
      // Growing fills with the background (99) and places the old block.
      {7, 2, 1, 0, {{99, 0, 1, 2, 3, 4, 99}, {99, 10, 11, 12, 13, 14, 99}}},
      {7, 2, 2, 0, {{99, 99, 0, 1, 2, 3, 4}, {99, 99, 10, 11, 12, 13, 14}}},
      {2, 4, 0, 1, {{99, 99}, {0, 1}, {10, 11}, {99, 99}}},
  };
  for (TIELocation l : {ieMemory, ieFile, ieTBitmap}) {
    for (const Case& c : cases) {
      auto b = Numbered(l, 5, 2);
      b->GetAlpha()->FillAll(200);
      b->ResizeCanvas(c.w, c.h, 99, 5, c.ha, c.va);
      if (l == ieTBitmap) {
        // 8-bit system bitmaps read back as ie8Palette; the bytes are the same.
        EXPECT_EQ(b->Format(), ie8Palette);
      }
      EXPECT_EQ(Pixels(*b), c.expected) << LocName(l) << " " << c.w << "x" << c.h << " " << int(c.ha) << int(c.va);
      // The alpha channel follows, new area with the alpha background.
      ASSERT_EQ(b->AlphaChannel()->Width(), c.w);
      // A 99 in the expected grid doubles as the marker for new area. This works because the
      // source pixels go no higher than 14.
      for (int32_t y = 0; y < c.h; ++y)
        for (int32_t x = 0; x < c.w; ++x)
          ASSERT_EQ(b->AlphaAt(x, y), c.expected[y][x] == 99 ? 5 : 200) << x << "," << y;
    }
  }
}

// The first four arguments are the inclusive corners of the block, the next two its new top left,
// and the last the fill. Here the 2 x 2 block at (0, 0) goes to (2, 1).
TEST(Geometry, MoveAreaFillsWhatItLeaves) {
  auto b = Numbered(ieFile, 4, 3);
  b->MoveArea(0, 0, 1, 1, 2, 1, 50);
  EXPECT_EQ(Pixels(*b), (Grid{{50, 50, 2, 3}, {50, 50, 0, 1}, {20, 21, 10, 11}}));
  // Moving past the edge clips.
  b->MoveArea(2, 1, 3, 2, 3, 2, 60);
  // Just one pixel of the moved block fits, the 0 landing on (3, 2). That spot is also part of the
  // area left behind, so the moved pixel must win over the fill of 60.
  EXPECT_EQ(Pixels(*b), (Grid{{50, 50, 2, 3}, {50, 50, 60, 60}, {20, 21, 60, 0}}));
}

TEST(Geometry, CopyRectClipsToBothBitmaps) {
  struct Case {
    int32_t sx, sy, dx, dy, w, h;
    Grid expected;  // the 4 x 2 target, filled with 0 first
  } cases[] = {
      {0, 0, 0, 0, 2, 1, {{0, 1, 0, 0}, {0, 0, 0, 0}}},
      // DstX -3: starts 3 columns further right in the source, 3 fewer.
      {0, 0, -3, 0, 5, 2, {{3, 4, 0, 0}, {13, 14, 0, 0}}},
      {1, 1, 3, 1, 9, 9, {{0, 0, 0, 0}, {0, 0, 0, 11}}},
      {-2, 0, 0, 0, 1, 1, {{0, 0, 0, 0}, {0, 0, 0, 0}}},  // SrcX clamped to 0
      {4, 2, 2, 0, 9, 9, {{0, 0, 24, 0}, {0, 0, 0, 0}}},
      {0, 0, 9, 9, 9, 9, {{0, 0, 0, 0}, {0, 0, 0, 0}}},   // DstX, DstY clamped to the last pixel
  };
  for (const Case& c : cases) {
    auto s = Numbered(ieMemory, 5, 3);
    auto d = BitmapIn(ieFile);
    d->AllocImage(4, 2, ie8Gray);
    d->FillAll(0);
    // Source pixel (0, 0) is normally 0, the same as the target's background; 77 makes the copy to
    // the clamped position (3, 1) visible.
    if (c.dx == 9) s->GetRow(0)[0] = 77;
    s->CopyRect(*d, c.sx, c.sy, c.dx, c.dy, c.w, c.h);
    Grid e = c.expected;
    if (c.dx == 9) e[1][3] = 77;
    EXPECT_EQ(Pixels(*d), e) << c.sx << "," << c.sy << " -> " << c.dx << "," << c.dy;
  }
}

TEST(Geometry, CopyRectBetweenFormats) {
  auto s = BitmapIn(ieMemory);
  s->AllocImage(20, 1, ie1Bit);
  s->FillAll(0);
  for (int x : {3, 4, 9, 15}) SetBit(s->GetRow(0), x, 1);
  // Bit-exact at unaligned positions.
  auto d = BitmapIn(ieMemory);
  d->AllocImage(20, 1, ie1Bit);
  d->FillAll(1);
  // Source bits 3-15 land on 6-18, so the set bits 3, 4, 9 and 15 appear at 6, 7, 12 and 18. The
  // target starts as all ones, so damage outside that range shows up as a zero.
  s->CopyRect(*d, 3, 0, 6, 0, 13, 1);
  for (int x = 0; x < 20; ++x) {
    bool inside = x >= 6 && x < 19;
    bool expected = inside ? GetBit(s->GetRow(0), x - 3) != 0 : true;
    EXPECT_EQ(GetBit(d->GetRow(0), x) != 0, expected) << x;
  }
  // Bilevel to colour: white and black pixels.
  auto c = BitmapIn(ieMemory);
  c->AllocImage(4, 1, ie24Rgb);
  c->FillAll(0x123456);
  s->CopyRect(*c, 2, 0, 0, 0, 3, 1);
  EXPECT_EQ(c->PixelAsRgb(0, 0), MakeTriple(0, 0, 0));
  EXPECT_EQ(c->PixelAsRgb(1, 0), MakeTriple(255, 255, 255));
  // Pixel 3 lies past the three copied ones and keeps the fill. The lowest byte of the fill value,
  // 0x56, comes back as the first colour component.
  EXPECT_EQ(c->PixelAsRgb(3, 0), MakeTriple(0x56, 0x34, 0x12));
  // Other pairs copy nothing.
  auto g = Numbered(ieMemory, 4, 1);
  g->CopyRect(*c, 0, 0, 0, 0, 4, 1);
  EXPECT_EQ(c->PixelAsRgb(1, 0), MakeTriple(255, 255, 255));
  // 16-bit and float pixels move whole.
  auto a16 = BitmapIn(ieMemory), b16 = BitmapIn(ieFile);
  a16->AllocImage(3, 1, ie16Gray);
  a16->FillAll(0xBEEF);
  b16->AllocImage(3, 1, ie16Gray);
  b16->FillAll(0);
  // Three pixels starting at column 1 of a 3-wide target clip to two, leaving the first pixel
  // zero.
  a16->CopyRect(*b16, 0, 0, 1, 0, 3, 1);
  const uint8_t* r = b16->GetRow(0);
  EXPECT_EQ(r[0] | r[1], 0);
  EXPECT_EQ(r[2] | (r[3] << 8), 0xBEEF);
  EXPECT_EQ(r[4] | (r[5] << 8), 0xBEEF);
}

TEST(Geometry, FillAreaClipsAndLeavesAllMax) {
  auto b = Numbered(ieFile, 4, 3);
  b->AllMax = true;
  // The corners are inclusive and clip to columns 0-1 and rows 1-2, and 7.9 is cut to 7. AllMax
  // keeps its value even though the new pixels are not 255.
  b->FillArea(-5, 1, 1, 9, 7.9);
  EXPECT_EQ(Pixels(*b), (Grid{{0, 1, 2, 3}, {7, 7, 12, 13}, {7, 7, 22, 23}}));
  EXPECT_TRUE(b->AllMax);
  b->FillArea(3, 0, 2, 2, 1);  // empty rectangle
  EXPECT_EQ(b->GetRow(0)[3], 3);

  auto c = BitmapIn(ieMemory);
  c->AllocImage(3, 1, ie24Rgb);
  c->FillAll(0);
  c->FillArea(1, 0, 5, 0, 0x00FF00 /* host green */);
  EXPECT_EQ(c->PixelAsRgb(2, 0), MakeTriple(0, 255, 0));
  EXPECT_EQ(c->PixelAsRgb(0, 0), MakeTriple(0, 0, 0));

  auto bit = BitmapIn(ieMemory);
  bit->AllocImage(10, 1, ie1Bit);
  bit->FillAll(0);
  // Columns 2-8 cross a byte boundary, so the checks look at the last bit on each side of both
  // ends.
  bit->FillArea(2, 0, 8, 0, -1);  // any non-zero value sets
  EXPECT_FALSE(GetBit(bit->GetRow(0), 1));
  EXPECT_TRUE(GetBit(bit->GetRow(0), 2));
  EXPECT_TRUE(GetBit(bit->GetRow(0), 8));
  EXPECT_FALSE(GetBit(bit->GetRow(0), 9));

  auto f = BitmapIn(ieMemory);
  f->AllocImage(2, 1, ie32f);
  f->FillArea(0, 0, 1, 0, 0.7);  // truncated to 0
  float v;
  // Offset 4 is the second float; memcpy reads it without treating the byte pointer as a float
  // pointer.
  std::memcpy(&v, f->GetRow(0) + 4, 4);
  EXPECT_EQ(v, 0.0f);
}

TEST(Mask, BoundingBoxFullAndRows) {
  TIEMask m;
  m.AllocMask(10, 4, 8);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.Full);
  EXPECT_EQ(m.RowBytes(), 12);
  EXPECT_EQ(m.MaskRow(0), m.MaskRow(3) + 3 * 12);  // bottom row first
  m.SetMaskPixel(3, 2, 9);
  m.SetMaskPixel(7, 1, 1);
  m.SetMaskPixel(5, 3, 0);   // zero does not grow the box
  m.SetMaskPixel(10, 0, 5);  // outside: ignored
  m.SetMaskPixel(-1, 0, 5);
  EXPECT_FALSE(m.IsEmpty());
  // The box comes from (3, 2) and (7, 1) alone, with inclusive corners. Had the zero at (5, 3)
  // counted, Y2 would be 3.
  EXPECT_EQ(m.X1, 3);
  EXPECT_EQ(m.Y1, 1);
  EXPECT_EQ(m.X2, 7);
  EXPECT_EQ(m.Y2, 2);
  EXPECT_EQ(m.GetMaskPixel(3, 2), 9);
  EXPECT_EQ(m.GetMaskPixel(10, 0), 0);

  m.FillMask(255);
  EXPECT_TRUE(m.Full);
  m.SetMaskPixel(0, 0, 255);
  EXPECT_TRUE(m.Full);
  m.SetMaskPixel(0, 0, 254);
  // One value below 255 clears Full. Writing 255 back does not set it again, as single-pixel
  // writes do not rescan the mask.
  EXPECT_FALSE(m.Full);
  m.SetMaskPixel(0, 0, 255);
  EXPECT_FALSE(m.Full);  // stays cleared
  m.ClearMask();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.GetMaskPixel(0, 0), 0);

  TIEMask bits;
  bits.AllocMask(9, 2, 1);
  bits.FillMask(0);
  EXPECT_TRUE(bits.Full);  // a 1-bit mask counts as full after any fill
  bits.SetMaskPixel(8, 1, 3);
  EXPECT_TRUE(bits.Full);
  // Pixel 8 is the top bit of the second byte, and the value 3 is stored as a single set bit.
  EXPECT_EQ(bits.MaskRow(1)[1], 0x80);
  EXPECT_NE(bits.GetMaskPixel(8, 1), 0);
  bits.SetMaskPixel(8, 1, 0);
  EXPECT_EQ(bits.GetMaskPixel(8, 1), 0);
}

TEST(Mask, AlphaFromAndToMask) {
  auto b = BitmapIn(ieMemory);
  b->AllocImage(9, 2, ie24Rgb);
  TIEBitmap* a = b->GetAlpha();
  a->FillAll(0);
  // A null mask means fully opaque: each pixel becomes 255 and AllMax is set, which the recount
  // from the pixels then confirms.
  a->AlphaFromMask(nullptr);
  EXPECT_EQ(a->AlphaAt(8, 1), 255);
  EXPECT_TRUE(a->AllMax);
  EXPECT_TRUE(a->RecheckAllMax());

  TIEMask m8;
  m8.AllocMask(9, 2, 8);
  m8.FillMask(255);
  m8.SetMaskPixel(4, 1, 30);
  // The alpha bitmap takes its format from the mask, ie8Gray for 8 bits and ie1Bit for 1 bit
  // below. The single 30 is enough to make AllMax false.
  a->AlphaFromMask(&m8);
  EXPECT_EQ(a->Format(), ie8Gray);
  EXPECT_EQ(a->AlphaAt(4, 1), 30);
  EXPECT_EQ(a->AlphaAt(3, 1), 255);
  EXPECT_FALSE(a->AllMax);

  TIEMask m1;
  m1.AllocMask(9, 2, 1);
  m1.SetMaskPixel(8, 0, 1);
  a->AlphaFromMask(&m1);
  EXPECT_EQ(a->Format(), ie1Bit);
  EXPECT_TRUE(GetBit(a->GetRow(0), 8));
  EXPECT_FALSE(GetBit(a->GetRow(0), 7));

  TIEMask back;
  // Set by hand to show that AlphaToMask hands the flag on as the mask's Full instead of working
  // it out from the bits.
  a->AllMax = true;
  a->AlphaToMask(back);
  EXPECT_EQ(back.BitsPerPixel(), 1);
  EXPECT_EQ(back.Width(), 9);
  EXPECT_NE(back.GetMaskPixel(8, 0), 0);
  EXPECT_TRUE(back.Full);
  auto rgb = BitmapIn(ieMemory);
  rgb->AllocImage(2, 2, ie24Rgb);
  TIEMask untouched;
  rgb->AlphaToMask(untouched);  // other formats: nothing
  EXPECT_EQ(untouched.Width(), 0);
}

TEST(Dib, RowsAndLoadFromDib) {
  TIEDibbitmap d;
  d.AllocImage(3, 2, ie8Gray);  // refused
  EXPECT_EQ(d.Format(), ieNoFormat);
  d.AllocImage(3, 2, ie24Rgb);
  EXPECT_EQ(d.Format(), ie24Rgb);
  EXPECT_EQ(d.RowBytes(), 12);
  // Rows are stored bottom up, so row 0 sits 12 bytes after row 1: 3 pixels of 3 bytes make 9,
  // padded to 12.
  EXPECT_EQ(d.GetRow(0), d.GetRow(1) + 12);
  // Bytes 3-5 are pixel 1 in blue, green, red order, which is why it reads back as (30, 20, 10)
  // after loading.
  d.GetRow(0)[3] = 10, d.GetRow(0)[4] = 20, d.GetRow(0)[5] = 30;
  d.AllocImage(0, 2, ie1Bit);  // ignored
  EXPECT_EQ(d.Width(), 3);

  TIEDibbitmap copy;
  copy.CopyFrom(d);
  EXPECT_EQ(copy.GetRow(0)[5], 30);

  for (TIELocation l : {ieMemory, ieFile, ieTBitmap}) {
    auto b = BitmapIn(l);
    b->LoadFromDib(copy);
    EXPECT_EQ(b->Format(), ie24Rgb) << LocName(l);
    EXPECT_EQ(b->PixelAsRgb(1, 0), MakeTriple(30, 20, 10)) << LocName(l);
  }
  TIEDibbitmap bits;
  bits.AllocImage(9, 1, ie1Bit);
  SetBit(bits.GetRow(0), 8, 1);
  auto b = BitmapIn(ieTBitmap);
  b->LoadFromDib(bits);
  EXPECT_EQ(b->Format(), ie1Bit);
  EXPECT_TRUE(GetBit(b->GetRow(0), 8));
}

TEST(BitHelpers, MasksBitsAndBytes) {
  EXPECT_EQ(MaskWidth(0x0000FF00), 8);
  // The lowest run is bits 4-7; the gap at bits 8-11 ends the count, so the upper run adds
  // nothing.
  EXPECT_EQ(MaskWidth(0xF0F0), 4);  // consecutive from the lowest set bit
  EXPECT_EQ(MaskWidth(0), 0);
  EXPECT_EQ(MaskWidth(static_cast<int32_t>(0x80000000u)), 1);
  EXPECT_EQ(MaskWidth(static_cast<int32_t>(0xFFFFFFFFu)), 32);
  EXPECT_EQ(MaskEnd(0), -1);
  EXPECT_EQ(MaskEnd(0x10), 4);  // a single bit: its position
  EXPECT_EQ(MaskEnd(0x30), 6);  // else one past the highest
  EXPECT_EQ(MaskEnd(0x7C00), 15);
  EXPECT_EQ(MaskEnd(static_cast<int32_t>(0x80000000u)), 31);

  uint8_t b = 0x01;
  ReverseBits8(b);
  EXPECT_EQ(b, 0x80);
  // 0xB4 is 10110100, which read backwards is 00101101, or 0x2D.
  b = 0xB4;
  ReverseBits8(b);
  EXPECT_EQ(b, 0x2D);
  for (int i = 0; i < 256; ++i) {
    uint8_t v = static_cast<uint8_t>(i);
    ReverseBits8(v);
    ReverseBits8(v);
    ASSERT_EQ(v, i);
  }
  uint32_t v = 1;
  ReverseBits32(v);
  EXPECT_EQ(v, 0x80000000u);
  v = 0x12345678;
  ReverseBits32(v);
  // Each hex digit is mirrored and their order reversed: the last digit 8 (1000) becomes the
  // leading 1, and 7 (0111) becomes E.
  EXPECT_EQ(v, 0x1E6A2C48u);
  EXPECT_EQ(Swap16(0x1234), 0x3412);
  EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);

  uint8_t row[2] = {0, 0};
  SetBit(row, 0, 1);
  SetBit(row, 9, 5);
  EXPECT_EQ(row[0], 0x80);
  EXPECT_EQ(row[1], 0x40);
  // GetBit returns the masked byte, not 1, so callers must compare with zero. Bit 9 is the second
  // highest bit of byte 1, hence 0x40.
  EXPECT_EQ(GetBit(row, 9), 0x40);
  EXPECT_EQ(GetBit(row, 8), 0);
  SetBit(row, 0, 0);
  EXPECT_EQ(row[0], 0);
}

TEST(BitHelpers, SafeWriteReportsShortWrites) {
  TMemoryStream s;
  s.SetWriteLimit(3);
  bool aborting = false;
  EXPECT_TRUE(SafeWrite(s, aborting, "ab", 2));
  EXPECT_FALSE(aborting);
  // The first write used 2 of the 3 bytes allowed, so just one of these two fits. The short write
  // returns false and raises the aborting flag, which a complete write left alone.
  EXPECT_FALSE(SafeWrite(s, aborting, "cd", 2));
  EXPECT_TRUE(aborting);
}

}  // namespace
}  // namespace k4i
