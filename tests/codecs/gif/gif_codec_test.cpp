/*
 * Tests the GIF stream reader and writer and the file and stream adapters built on them. Input
 * comes from TGifBuilder, which assembles files block by block, or from the writer itself. Read
 * and Write wrap the codec calls with a stream and progress record of their own, and Walk lists
 * the blocks of written files without using the reader, so the writer's output is also judged
 * apart from it. The adapter tests then load whole animations through the component and check the
 * composed canvas, the alpha channel and the error reporting.
 */
#include "codecs/gif/gif.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "gif_builder.h"
#include "gif_test_util.h"
#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {
namespace {

using giftest::Fill;
using giftest::Palette;
using giftest::TGifBuilder;

// Callers set wishes such as GifImageIndex in params before Read, which fills in the rest. The
// count starts at -1, a value no real count has.
struct TReadResult {
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::unique_ptr<TIEMask> mask;
  int32_t count = -1;
  bool aborting = false;
};

void Read(const std::vector<uint8_t>& file, TReadResult& r, bool paramsOnly = false) {
  EnsureLibraryInitialized();  // parameter sets made before it fall back to the defaults
  TMemoryStream s(file);
  TLocalProgress p;
  ReadGifStream(s, r.bitmap, r.count, r.params, p, paramsOnly, r.mask, false);
  r.aborting = p.aborting;
}

// The writer also changes params, for instance GifHasTransparency, so tests can inspect the
// caller's set afterwards.
std::vector<uint8_t> Write(TIEBitmap& b, TIOParamsVals& params, bool* aborting = nullptr) {
  EnsureLibraryInitialized();
  TMemoryStream s;
  TLocalProgress p;
  WriteGifStream(s, b, params, p);
  if (aborting) *aborting = p.aborting;
  return s.Data();
}

// The top-level blocks of a GIF: labels of extensions ('!' + label), ',' for
// images, ';' for the trailer.
struct TBlocks {
  std::vector<std::string> kinds;
  std::vector<std::vector<uint8_t>> gce;          // the four bytes of each graphic control
  std::vector<std::vector<int>> commentBlocks;    // sub-block lengths of each comment
  std::vector<uint8_t> descriptor;                // the first image's nine bytes
};

// Expects a well-formed file with a full header, as indexes are mostly not checked against the
// size. An unknown block type is recorded as "?" and ends the walk, since its length can't be
// known.
TBlocks Walk(const std::vector<uint8_t>& f) {
  TBlocks out;
  // The signature takes 6 bytes and the screen descriptor 7.
  size_t at = 13;
  // The top bit of the packed byte announces a colour table and the low three bits give its size:
  // 3 means 3 << 4 = 48 bytes, or 16 colours.
  if (f[10] & 0x80) at += 3u << ((f[10] & 7) + 1);
  // Follows a chain of length-prefixed sub-blocks and steps past the zero that ends it. With a
  // null argument it only skips.
  auto subBlocks = [&](std::vector<int>* lens) {
    while (at < f.size() && f[at] != 0) {
      if (lens) lens->push_back(f[at]);
      at += f[at] + 1u;
    }
    ++at;
  };
  while (at < f.size()) {
    uint8_t b = f[at++];
    if (b == 0x3B) {
      out.kinds.push_back(";");
      break;
    }
    if (b == 0x21) {
      uint8_t label = f[at++];
      out.kinds.push_back(label == 0xF9 ? "gce" : label == 0xFE ? "comment" : "ext");
      // At this point at is on the sub-block's length byte, so the four data bytes begin one
      // further. It isn't moved here, because subBlocks below walks over the same bytes.
      if (label == 0xF9) out.gce.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                              f.begin() + static_cast<std::ptrdiff_t>(at + 5));
      if (label == 0xFE) {
        out.commentBlocks.emplace_back();
        subBlocks(&out.commentBlocks.back());
      } else {
        subBlocks(nullptr);
      }
    } else if (b == 0x2C) {
      out.kinds.push_back("image");
      if (out.descriptor.empty())
        out.descriptor.assign(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + 9));
      // The packed byte is the last of the nine descriptor bytes, after left, top, width and
      // height of two bytes each. It announces a local colour table the way the header does a
      // global one.
      uint8_t packed = f[at + 8];
      at += 9;
      if (packed & 0x80) at += 3u << ((packed & 7) + 1);
      ++at;  // code size
      subBlocks(nullptr);
    } else {
      out.kinds.push_back("?");
      break;
    }
  }
  return out;
}

// Copies just Width() bytes of each row, so row padding never enters the comparison. It suits
// bitmaps of one byte per pixel only.
std::vector<uint8_t> Indices(TIEBitmap& b) {
  std::vector<uint8_t> v;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetRow(y);
    v.insert(v.end(), r, r + b.Width());
  }
  return v;
}

// --- Reading ---------------------------------------------------------------

TEST(GifReader, SelectsAnImageCountsAllAndCollectsEveryComment) {
  auto pal = Palette(8);
  // Three images differ in control block, position and interlacing, so that a value taken from the
  // wrong image shows. The last has rows 5 4 5 and 6 5 7, with index 5 transparent.
  auto file = TGifBuilder()
                  .Header(6, 4, pal, 3)
                  .Comment({"first", std::string("nul\0cut", 7)})
                  .Gce(1, 10)
                  .Image(0, 0, 6, 4, Fill(6, 4, 2), 3)
                  .Image(1, 1, 2, 2, Fill(2, 2, 3), 3)  // no control block of its own
                  .Gce(2, 30, 5)
                  .Image(2, 1, 3, 2, {5, 4, 5, 6, 5, 7}, 3, {}, true)
                  .Comment({std::string(1, '\0'), "last"})  // a NUL-only block gives no line
                  .Trailer()
                  .d;
  {
    TReadResult r;
    r.params.GifImageIndex = 2;
    Read(file, r);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.params.GifImageCount, 3);
    // A comment's text ends at its first NUL, so "nul\0cut" yields "nul". Comments after the
    // selected image are collected too.
    EXPECT_EQ(r.params.GifComments, (std::vector<std::string>{"first", "nul", "last"}));
    EXPECT_EQ(r.params.GifDelay, 30);
    EXPECT_TRUE(r.params.GifHasTransparency);
    EXPECT_EQ(r.params.GifDisposal, 2);
    EXPECT_TRUE(r.params.GifInterlaced);
    EXPECT_EQ(r.params.GifTransparentColor, pal[5]);
    EXPECT_EQ(r.params.GifBackgroundColor, pal[3]);
    EXPECT_EQ(r.params.GifLeft, 2);
    EXPECT_EQ(r.params.GifTop, 1);
    EXPECT_EQ(r.params.GifScreenWidth, 6);
    EXPECT_EQ(r.params.BitsPerSample, 3);
    EXPECT_EQ(r.params.ColorMapCount(), 8);
    EXPECT_EQ(r.params.SamplesPerPixel, 1);
    ASSERT_EQ(r.bitmap.Format(), ie24Rgb);
    ASSERT_EQ(r.bitmap.Width(), 3);
    EXPECT_EQ(r.bitmap.PixelAsRgb(1, 0), pal[4]);
    EXPECT_EQ(r.bitmap.PixelAsRgb(2, 1), pal[7]);
    ASSERT_TRUE(r.mask);
    // The mask is 0 where the index is the transparent 5, at (0, 0) and (1, 1), and 255 where it
    // is 4, at (1, 0).
    EXPECT_EQ(r.mask->GetMaskPixel(0, 0), 0);
    EXPECT_EQ(r.mask->GetMaskPixel(1, 0), 255);
    EXPECT_EQ(r.mask->GetMaskPixel(1, 1), 0);
  }
  {
    // The graphic controls of the images before and after are not this one's.
    TReadResult r;
    r.params.GifImageIndex = 1;
    Read(file, r);
    EXPECT_EQ(r.params.GifDelay, 0);
    EXPECT_FALSE(r.params.GifHasTransparency);
    EXPECT_EQ(r.params.GifDisposal, 0);
    EXPECT_EQ(r.bitmap.PixelAsRgb(1, 1), pal[3]);
  }
  {
    // Parameters only: fields set, bitmap untouched.
    TReadResult r;
    // Size and format differ from the image in the file, so that any write to the bitmap would be
    // noticed.
    r.bitmap.AllocImage(5, 5, ie8Gray);
    r.params.GifImageIndex = 2;
    Read(file, r, true);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.params.Width, 3);
    EXPECT_EQ(r.params.Height, 2);
    EXPECT_EQ(r.params.GifDelay, 30);
    EXPECT_EQ(r.params.ColorMapCount(), 8);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.bitmap.Width(), 5);
    EXPECT_EQ(r.bitmap.Format(), ie8Gray);
  }
  {
    // An index past the last image decodes nothing but still counts.
    TReadResult r;
    r.params.GifImageIndex = 7;
    Read(file, r);
    EXPECT_FALSE(r.aborting);
    EXPECT_EQ(r.count, 3);
    EXPECT_TRUE(r.bitmap.Empty());
  }
}

TEST(GifReader, ChoosesThePixelFormatFromTheColourTable) {
  struct Case {
    std::vector<TRGB> table;
    bool paletteIndexed;
    TIEPixelFormat expect;
  };
  // Only black followed by white gives a 1-bit bitmap, whether or not indexed loading is asked
  // for. The reversed order gives 24-bit colour when it isn't, and one channel at 254 is enough to
  // keep a table from counting as black and white.
  const Case cases[] = {
      {{MakeTriple(0, 0, 0), MakeTriple(255, 255, 255)}, false, ie1Bit},
      {{MakeTriple(0, 0, 0), MakeTriple(255, 255, 255)}, true, ie1Bit},
      {{MakeTriple(255, 255, 255), MakeTriple(0, 0, 0)}, false, ie24Rgb},
      {{MakeTriple(0, 0, 0), MakeTriple(254, 255, 255)}, true, ie8Palette},
      {Palette(16), true, ie8Palette},
  };
  std::vector<uint8_t> px = {0, 1, 1, 0, 1, 1, 1, 1, 1, 0};  // 10x1: the last byte of the row is partial
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.table.size() << " colours, indexed " << c.paletteIndexed);
    auto file = TGifBuilder().Header(10, 1, c.table).Image(0, 0, 10, 1, px, 1).Trailer().d;
    TReadResult r;
    r.params.LoadPaletteIndexed = c.paletteIndexed;
    Read(file, r);
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.bitmap.Format(), c.expect);
    for (int32_t x = 0; x < 10; ++x) EXPECT_EQ(r.bitmap.PixelAsRgb(x, 0), c.table[px[static_cast<size_t>(x)]]) << x;
    if (c.expect == ie1Bit) {
      // The leftmost pixel is the highest bit: 0 1 1 0 1 1 1 1 makes 0x6F, and the remaining 1 0
      // fill the top of the second byte, 0x80.
      EXPECT_EQ(r.bitmap.GetRow(0)[0], 0x6F);
      EXPECT_EQ(r.bitmap.GetRow(0)[1], 0x80) << "padding bits are zero";
    }
    if (c.expect == ie8Palette) {
      EXPECT_EQ(Indices(r.bitmap), px);
      EXPECT_EQ(r.bitmap.QuantizeColors, static_cast<int32_t>(c.table.size()));
    }
  }
}

TEST(GifReader, HostileHeadersFailCleanly) {
  auto pal = Palette(4);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* message;
  };
  // Screen and image both claim 65535 x 65535, over four thousand million pixels, backed by two
  // bytes of compressed data.
  std::vector<uint8_t> bomb = TGifBuilder().Header(65535, 65535, pal).d;
  bomb.insert(bomb.end(), {0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 2, 0x4C, 0x01, 0, 0x3B});
  std::vector<uint8_t> zero = TGifBuilder().Header(2, 2, pal).Image(0, 0, 0, 2, {}, 2).Trailer().d;
  const Case cases[] = {
      {"no signature", {'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, "not a GIF"},
      {"header only", TGifBuilder().Header(1, 1, pal).d, "truncated"},
      {"empty", {}, "not a GIF"},
      {"huge image", bomb, "too large"},
      {"zero width", zero, "no pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the text of the previous case, which could otherwise satisfy the search below.
    ClearLastErrorText();
    TReadResult r;
    Read(c.file, r);
    EXPECT_TRUE(r.aborting);
    EXPECT_NE(LastErrorText().find(c.message), std::string::npos) << LastErrorText();
  }
}

TEST(GifReader, IndicesBeyondTheColourTableReadAsBlack) {
  // Code size 8 over a 4-colour table: index 200 has no colour.
  auto file = TGifBuilder().Header(3, 1, Palette(4)).Image(0, 0, 3, 1, {2, 200, 3}, 8).Trailer().d;
  TReadResult r;
  Read(file, r);
  ASSERT_FALSE(r.aborting) << LastErrorText();
  // Index 2 lies inside the table and keeps its colour, so the black of the next pixel comes from
  // its index alone.
  EXPECT_EQ(r.bitmap.PixelAsRgb(0, 0), MakeTriple(255, 0, 0));
  EXPECT_EQ(r.bitmap.PixelAsRgb(1, 0), MakeTriple(0, 0, 0));
}

// --- Writing ---------------------------------------------------------------

TEST(GifWriter, WritesOneImageOneControlBlockOneCommentAndTheTrailer) {
  TIEBitmap b;
  b.AllocImage(5, 3, ie8Palette);
  for (int i = 0; i < 16; ++i) b.SetPaletteEntry(i, Palette(16)[static_cast<size_t>(i)]);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) b.GetRow(y)[x] = static_cast<uint8_t>((x + y) % 16);
  TIOParamsVals params;
  params.BitsPerSample = 4;
  // The two bytes differ, so swapped byte order would be seen.
  params.GifDelay = 0x1234;
  params.GifComments = {std::string(600, 'x'), "", "ok"};
  bool aborting = true;
  auto f = Write(b, params, &aborting);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
  // A table is present, and both the colour resolution and the table size fields hold bits minus
  // one: 4 - 1 = 3, for 16 entries.
  EXPECT_EQ(f[10], 0x80 | (3 << 4) | 3);
  TBlocks blocks = Walk(f);
  EXPECT_EQ(blocks.kinds, (std::vector<std::string>{"gce", "image", "comment", ";"}));
  ASSERT_EQ(blocks.gce.size(), 1u);
  // The disposal method sits in bits 2 to 4; the test never sets one, so 2 is what the writer uses
  // by default.
  EXPECT_EQ(blocks.gce[0][0] & 0x1C, 2 << 2) << "disposal 2";
  EXPECT_EQ(blocks.gce[0][1] | (blocks.gce[0][2] << 8), 0x1234);
  // A long line spans several sub-blocks; an empty one is left out.
  EXPECT_EQ(blocks.commentBlocks[0], (std::vector<int>{255, 255, 90, 2}));

  TReadResult r;
  r.params.LoadPaletteIndexed = true;
  Read(f, r);
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(Indices(r.bitmap), Indices(b));
  // Each sub-block is read back as a comment of its own, so the 600 characters return as three and
  // "ok" is the fourth.
  EXPECT_EQ(r.params.GifComments.size(), 4u);
}

TEST(GifWriter, BitsPerSampleOutsideOneToEightWritesEightBits) {
  for (int32_t bps : {0, -3, 9, 16}) {
    TIEBitmap b;
    b.AllocImage(4, 4, ie24Rgb);
    b.FillAll(0);
    TIOParamsVals params;
    params.BitsPerSample = bps;
    auto f = Write(b, params);
    ASSERT_GT(f.size(), 13u);
    // 0xF7 is the table flag with 7 in both size fields, that is 8 bits and 256 entries.
    EXPECT_EQ(f[10], 0xF7) << bps;
    EXPECT_EQ(Walk(f).kinds.back(), ";");
  }
}

TEST(GifWriter, AlphaReservesTheLastEntryForTransparency) {
  TIEBitmap b;
  b.AllocImage(4, 2, ie24Rgb);
  const TRGB colours[] = {MakeTriple(200, 10, 10), MakeTriple(10, 200, 10), MakeTriple(10, 10, 200),
                          MakeTriple(90, 90, 0)};
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 4; ++x) std::memcpy(b.GetRow(y) + x * 3, &colours[x], 3);
  TIEBitmap* a = b.GetAlpha();
  // One pixel is fully transparent and another only just short of opaque. Both must come out
  // transparent, as GIF has no partial transparency.
  a->GetRow(0)[1] = 0;
  a->GetRow(1)[3] = 254;
  TIOParamsVals params;
  params.BitsPerSample = 8;
  auto f = Write(b, params);
  EXPECT_TRUE(params.GifHasTransparency);
  TBlocks blocks = Walk(f);
  ASSERT_EQ(blocks.gce.size(), 1u);
  // Disposal 2 shifted left by two gives 0x08, and the lowest bit marks the transparent index as
  // valid.
  EXPECT_EQ(blocks.gce[0][0], 0x09);
  EXPECT_EQ(blocks.gce[0][3], 255);
  TReadResult r;
  r.params.LoadPaletteIndexed = true;
  Read(f, r);
  ASSERT_EQ(r.bitmap.Format(), ie8Palette);
  // Entry 255, the last of the 256, stands for transparency; the opaque pixels checked below must
  // not use it.
  EXPECT_EQ(r.bitmap.GetRow(0)[1], 255);
  EXPECT_EQ(r.bitmap.GetRow(1)[3], 255);
  for (int32_t x : {0, 2, 3}) EXPECT_NE(r.bitmap.GetRow(0)[x], 255) << x;
  EXPECT_EQ(r.mask->GetMaskPixel(1, 0), 0);
  EXPECT_EQ(r.mask->GetMaskPixel(0, 0), 255);
}

// Palette images come back index for index and colour for colour.
TEST(GifWriter, PaletteImagesRoundTripExactly) {
  struct Case {
    int32_t w, h, colors;
    bool interlaced;
  };
  const Case cases[] = {{1, 1, 2, false}, {17, 5, 4, true}, {64, 33, 16, false}, {300, 120, 256, true}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colors << " colours");
    // Finds the smallest depth that holds the colours: 2 colours need 1 bit, 4 need 2, 16 need 4
    // and 256 need 8.
    int32_t bits = 1;
    while ((1 << bits) < c.colors) ++bits;
    TIEBitmap b;
    b.AllocImage(c.w, c.h, ie8Palette);
    for (int32_t i = 0; i < c.colors; ++i)
      b.SetPaletteEntry(i, MakeTriple(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())));
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x) b.GetRow(y)[x] = static_cast<uint8_t>(rng() % c.colors);
    TIOParamsVals params;
    params.BitsPerSample = bits;
    params.GifInterlaced = c.interlaced;
    auto f = Write(b, params);
    TReadResult r;
    r.params.LoadPaletteIndexed = true;
    Read(f, r);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.params.BitsPerSample, bits);
    EXPECT_EQ(r.params.GifInterlaced, c.interlaced);
    // The stored table may be compared entry by entry because each case's colour count is an exact
    // power of two.
    for (int32_t i = 0; i < c.colors; ++i) EXPECT_EQ(r.params.ColorMap[static_cast<size_t>(i)], b.PaletteEntry(i));
    // Two random colours are not black and white, so the image stays indexed.
    ASSERT_EQ(r.bitmap.Format(), ie8Palette);
    EXPECT_EQ(Indices(r.bitmap), Indices(b));
  }
}

TEST(GifWriter, BilevelImagesUseTwoColours) {
  TIEBitmap b;
  b.AllocImage(11, 3, ie1Bit);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 11; ++x) SetBit(b.GetRow(y), x, (x * 3 + y) % 4 == 0);
  TIOParamsVals params;
  params.BitsPerSample = 1;
  auto f = Write(b, params);
  // The table flag alone: both size fields are 0, meaning one bit and two entries.
  EXPECT_EQ(f[10], 0x80);
  TReadResult r;
  Read(f, r);
  ASSERT_EQ(r.bitmap.Format(), ie1Bit);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 11; ++x) EXPECT_EQ(GetBit(r.bitmap.GetRow(y), x) != 0, (x * 3 + y) % 4 == 0);
}

// With an alpha channel one bit has no room for transparency: the table
// grows to two bits, and the two colours stay as they were (not a gray ramp).
TEST(GifWriter, BilevelImagesWithAlphaKeepTheirTwoColours) {
  const TRGB red = MakeTriple(220, 0, 0), blue = MakeTriple(0, 0, 90);
  for (TIEPixelFormat f : {ie1Bit, ie24Rgb}) {
    SCOPED_TRACE(f == ie1Bit ? "1-bit" : "two-colour rgb");
    TIEBitmap b;
    b.AllocImage(9, 2, f);
    // Decides both how the bitmap is filled and what is expected back, so the two can't drift
    // apart.
    auto white = [](int32_t x, int32_t y) { return (x + y) % 3 == 0; };
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 9; ++x) {
        if (f == ie1Bit) SetBit(b.GetRow(y), x, white(x, y));
        else std::memcpy(b.GetRow(y) + x * 3, white(x, y) ? &red : &blue, 3);
      }
    // A single transparent pixel is enough to need a third table entry.
    b.GetAlpha()->GetRow(1)[4] = 0;
    TIOParamsVals params;
    params.BitsPerSample = 1;
    auto f2 = Write(b, params);
    ASSERT_GT(f2.size(), 13u);
    // A size field of 1 means 2 << 1 = 4 entries, the smallest table with room for two colours and
    // the transparent one.
    EXPECT_EQ(f2[10] & 7, 1) << "two-bit table";
    TReadResult r;
    Read(f2, r);
    ASSERT_FALSE(r.aborting);
    // In the 1-bit bitmap a set bit stands for white and a clear one for black; the RGB variant
    // must keep red and blue.
    const TRGB light = f == ie1Bit ? MakeTriple(255, 255, 255) : red, dark = f == ie1Bit ? MakeTriple(0, 0, 0) : blue;
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 9; ++x) {
        // The colour under the transparent pixel is not defined by the test, so only its mask is
        // checked.
        if (x == 4 && y == 1) {
          EXPECT_EQ(r.mask->GetMaskPixel(x, y), 0);
          continue;
        }
        EXPECT_EQ(r.bitmap.PixelAsRgb(x, y), white(x, y) ? light : dark) << x << "," << y;
      }
  }
}

// The coders hung on the parameter set are the ones used.
int g_decodes = 0, g_encodes = 0;
// Counts the call and passes it on to the standard decoder, so the file is still read properly.
void CountingDecode(TStream& s, int32_t h, int32_t w, bool i, uint8_t* p) {
  ++g_decodes;
  GifLzwDecode(s, h, w, i, p);
}
void CountingEncode(TStream& s, int32_t h, int32_t w, bool i, const uint8_t* p, int32_t bpp) {
  ++g_encodes;
  GifLzwEncode(s, h, w, i, p, bpp);
}

TEST(GifWriter, UsesTheCodersOfTheParameterSet) {
  TIEBitmap b;
  b.AllocImage(3, 3, ie8Palette);
  TIOParamsVals params;
  // The encoder is set on the writing parameters and the decoder on the reading ones. One image
  // must cause exactly one call of each.
  params.GifLzwEncoder = &CountingEncode;
  auto f = Write(b, params);
  TReadResult r;
  r.params.GifLzwDecoder = &CountingDecode;
  Read(f, r);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(g_encodes, 1);
  EXPECT_EQ(g_decodes, 1);
}

TEST(GifWriter, ShortWritesAbort) {
  TIEBitmap b;
  b.AllocImage(64, 64, ie8Palette);
  TIOParamsVals params;
  // A limit of 0 lets nothing through and 5 stops within the six-byte signature; the larger ones
  // cut the output further on. A failure must be noticed wherever it happens.
  for (int64_t limit : {0, 5, 100, 700, 805, 830}) {
    TMemoryStream s;
    s.SetWriteLimit(limit);
    TLocalProgress p;
    WriteGifStream(s, b, params, p);
    EXPECT_TRUE(p.aborting) << limit;
  }
}

// --- Load and save adapters -----------------------------------------------

TEST(GifAdapter, ComposesFramesWithDisposalCanvasGrowthAndClipping) {
  // Screen 4x3, background green. Frame 0 red, disposed to background; frame
  // 1 blue 2x1 at (1,1); frame 2 white 3x3 at (3,2), mostly off screen, with
  // transparent index 0; frame 3 far outside; frame 4 wider than the screen.
  auto pal = Palette(8);
  // Frames 3 and 4 have no control block, so they are drawn opaque and without a disposal of their
  // own.
  auto file = TGifBuilder()
                  .Header(4, 3, pal, 3)
                  .Gce(2, 5)
                  .Image(0, 0, 4, 3, Fill(4, 3, 2), 3)
                  .Gce(0, 5)
                  .Image(1, 1, 2, 1, Fill(2, 1, 4), 3)
                  .Gce(0, 5, 0)
                  .Image(3, 2, 3, 3, {1, 0, 0, 0, 0, 0, 0, 0, 0}, 3)
                  .Image(60000, 60000, 2, 2, Fill(2, 2, 1), 3)
                  .Image(0, 0, 6, 1, Fill(6, 1, 4), 3)
                  .Trailer()
                  .d;
  struct Case {
    int32_t index;
    int32_t w, h;
    std::vector<std::pair<std::pair<int, int>, std::pair<TRGB, uint8_t>>> probes;  // (x,y) -> colour, alpha
  };
  const TRGB red = pal[2], green = pal[3], blue = pal[4], white = pal[1];
  // Each probe shows the canvas after the chosen frame. Disposing of frame 0 leaves green with
  // alpha 0, while blue from frame 1 stays beneath frame 2. Of frame 2 only the white pixel at (3,
  // 2) lands on the screen, and frame 3 changes nothing. Frame 4 widens the canvas to 6, and the
  // part added below its row is opaque green, unlike the cleared area at (0, 2).
  const Case cases[] = {
      {0, 4, 3, {{{0, 0}, {red, 255}}, {{3, 2}, {red, 255}}}},
      {1, 4, 3, {{{0, 0}, {green, 0}}, {{1, 1}, {blue, 255}}, {{2, 1}, {blue, 255}}, {{3, 1}, {green, 0}}}},
      {2, 4, 3, {{{3, 2}, {white, 255}}, {{1, 1}, {blue, 255}}, {{2, 2}, {green, 0}}}},
      {3, 4, 3, {{{3, 2}, {white, 255}}}},
      {4, 6, 3, {{{5, 0}, {blue, 255}}, {{5, 2}, {green, 255}}, {{3, 2}, {white, 255}}, {{0, 2}, {green, 0}}}},
  };
  giftest::TTempDir tmp;
  std::string path = tmp.File("anim.gif");
  { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size())); }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    DOdereVaRO io;
    io.Params().GifImageIndex = c.index;
    // The result is the number of images in the file, whichever index is asked for.
    EXPECT_EQ(io.LoadGifFile(path), 5);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().GifImageIndex, c.index);
    EXPECT_EQ(io.Params().FileName, path);
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), c.w);
    ASSERT_EQ(b.Height(), c.h);
    ASSERT_TRUE(b.HasAlpha());
    for (const auto& [xy, expect] : c.probes) {
      EXPECT_EQ(b.PixelAsRgb(xy.first, xy.second), expect.first) << xy.first << "," << xy.second;
      EXPECT_EQ(b.AlphaChannel()->GetRow(xy.second)[xy.first], expect.second) << xy.first << "," << xy.second;
    }
  }
  // The stream loader does the same from the caller's position.
  std::vector<uint8_t> shifted = file;
  // Seven foreign bytes come first, so a loader that went back to the start of the stream would
  // find no signature.
  shifted.insert(shifted.begin(), 7, 0xAA);
  TMemoryStream s(shifted);
  s.SetPosition(7);
  DOdereVaRO io;
  io.Params().GifImageIndex = 1;
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  EXPECT_EQ(io.LoadGifStream(s), 5);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(io.IEBitmap()->PixelAsRgb(1, 1), blue);
  EXPECT_EQ(io.Params().FileType, 2);
  EXPECT_EQ(io.Background(), TripleToHostColor(green));
}

TEST(GifAdapter, SingleImagesLoadAsReadWithAlphaAndBackground) {
  auto pal = Palette(4);
  // A 3 x 1 image at (2, 2) on a 9 x 9 screen: a lone image keeps its own size rather than being
  // placed on the canvas. The header names entry 2 as background, while the transparent index is
  // 3.
  auto file = TGifBuilder().Header(9, 9, pal, 2).Gce(0, 0, 3).Image(2, 2, 3, 1, {1, 3, 2}, 2).Trailer().d;
  giftest::TTempDir tmp;
  std::string path = tmp.File("one.gif");
  { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size())); }
  DOdereVaRO io;
  EXPECT_EQ(io.LoadGifFile(path), 1);
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_EQ(b.Width(), 3);
  ASSERT_TRUE(b.HasAlpha());
  EXPECT_EQ(b.AlphaChannel()->GetRow(0)[1], 0);
  EXPECT_EQ(b.AlphaChannel()->GetRow(0)[0], 255);
  EXPECT_EQ(io.Background(), TripleToHostColor(pal[3])) << "the transparent colour when there is one";
  EXPECT_EQ(io.Params().DpiX(), 300);
}

TEST(GifAdapter, FailedLoadsAndSavesReportAndLeaveNoFile) {
  giftest::TTempDir tmp;
  std::string bad = tmp.File("none.gif");
  {
    // The length is given because the text contains NUL bytes, at the first of which a plain
    // literal would end: 6 signature bytes, 7 for the screen and the trailer make 14.
    const std::string noImage("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);  // a screen and the trailer
    std::ofstream(bad, std::ios::binary) << noImage;
  }
  DOdereVaRO io;
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  ClearLastErrorText();
  EXPECT_EQ(io.LoadGifFile(bad), 0);
  EXPECT_TRUE(io.Aborting);
  // The finish event fires once for a failed load too, so a caller waiting for it is not left
  // hanging.
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(LastErrorText().empty());

  // Nothing to write: Aborting, and no destination appears.
  std::string out = tmp.File("out.gif");
  // Emptying the bitmap leaves the save with no image to write.
  io.IEBitmap()->FreeImage();
  io.SaveGifFile(out);
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(std::filesystem::exists(out));

  // A save clears an Aborting left over from before.
  io.IEBitmap()->AllocImage(3, 3, ie24Rgb);
  io.IEBitmap()->FillAll(0);
  io.Aborting = true;
  io.SaveGifFile(out);
  EXPECT_FALSE(io.Aborting);
  EXPECT_TRUE(std::filesystem::exists(out));
}

// Damage to an animation with local tables, interlacing and transparency:
// rows of the reader table (tests/support/reader_table.cpp).

// Every loaded GIF carries an alpha channel; when it is fully opaque a
// re-save must not spend a table entry on transparency.
TEST(GifWriter, OpaqueAlphaWritesNoTransparency) {
  TIEBitmap b;
  b.AllocImage(4, 1, ie24Rgb);
  const TRGB colours[] = {MakeTriple(200, 10, 10), MakeTriple(10, 200, 10), MakeTriple(10, 10, 200),
                          MakeTriple(90, 90, 0)};
  for (int32_t x = 0; x < 4; ++x) std::memcpy(b.GetRow(0) + x * 3, &colours[x], 3);
  // Called for its effect: it gives the bitmap an alpha channel, and no value in it is lowered.
  b.GetAlpha();
  TIOParamsVals params;
  // Two bits give four entries, just enough for the four colours.
  params.BitsPerSample = 2;
  auto f = Write(b, params);
  EXPECT_FALSE(params.GifHasTransparency);
  TBlocks blocks = Walk(f);
  ASSERT_EQ(blocks.gce.size(), 1u);
  EXPECT_EQ(blocks.gce[0][0] & 1, 0) << "no transparency flag";
  TReadResult r;
  Read(f, r);
  // Four colours fit two bits exactly only when no entry goes to transparency.
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(r.bitmap.PixelAsRgb(x, 0), colours[x]) << x;
}

}  // namespace
}  // namespace k4i
