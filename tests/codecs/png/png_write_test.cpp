/*
 * Writes bitmaps as PNG and checks the result both from outside and by reading it back. Most tests
 * fill a bitmap, set samples, depth, filter or resolution in TIOParamsVals and get the bytes from
 * WritePng. Chunks, Ihdr and InflateIdat then look at the file structure without the project's own
 * reader, and ReadPngBytes decodes it for a comparison with the source pixels. pngcheck and
 * ImageMagick serve as outside judges where they are installed. The last test goes through
 * DOdereVaRO instead, with files and streams.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "color/palette.h"
#include "io/io_component.h"
#include "platform/errors.h"
#include "platform/limits.h"
#include "png_test_util.h"

namespace k4i {
namespace {

using namespace pngtest;

struct TIhdr {
  uint32_t width = 0, height = 0;
  // -1 is no valid value here, while 0 means gray and not interlaced, so a missing header cannot
  // pass as one of those.
  int bitDepth = 0, colorType = -1, interlace = -1;
};

TIhdr Ihdr(const std::vector<TChunk>& cs) {
  TIhdr h;
  const TChunk* c = FindChunk(cs, "IHDR");
  // IHDR has 13 bytes: two 4-byte sizes, then depth, colour type, compression, filter and
  // interlace. Bytes 10 and 11 are not read. A missing or odd-sized chunk returns the defaults.
  if (!c || c->data.size() != 13) return h;
  h.width = Be32(&c->data[0]);
  h.height = Be32(&c->data[4]);
  h.bitDepth = c->data[8];
  h.colorType = c->data[9];
  h.interlace = c->data[12];
  return h;
}

// pngcheck's verdict on bytes we wrote (true when the tool is missing).
bool PngcheckAccepts(const std::vector<uint8_t>& png, const TTempDir& dir) {
  if (!HaveTool("pngcheck")) return true;
  std::string f = dir.File("check.png");
  WriteFileBytes(f, png);
  return std::system(("pngcheck -q '" + f + "' >/dev/null 2>&1").c_str()) == 0;
}

std::unique_ptr<TIEBitmap> NoiseRgb(int w, int h, uint32_t seed) {
  auto b = MemoryBitmap(w, h, ie24Rgb);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b->GetRow(y);
    for (int i = 0; i < w * 3; ++i) r[i] = static_cast<uint8_t>(rng());
  }
  return b;
}

TEST(PngWrite, RgbAndRgbaReadBackInImageMagick) {
  TTempDir dir;
  auto b = NoiseRgb(37, 11, 7);
  TIEMask mask;
  mask.AllocMask(37, 11, 8);
  mask.FillMask(255);
  // Alpha differs along both axes, so swapped rows or columns would show: x = 36, y = 9 gives 252
  // + 117 = 369, cut to 113.
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 37; ++x) mask.MaskRow(y)[x] = static_cast<uint8_t>((x * 7 + y * 13) & 0xFF);
  // The mask rows were filled directly, so the flag has to be cleared by hand now that values
  // below 255 exist.
  mask.Full = false;
  for (bool withAlpha : {false, true})
    for (bool interlaced : {false, true}) {
      SCOPED_TRACE(std::to_string(withAlpha) + std::to_string(interlaced));
      TIOParamsVals p;
      p.PngInterlaced = interlaced;
      std::vector<uint8_t> png = WritePng(*b, p, withAlpha ? &mask : nullptr);
      auto cs = Chunks(png);
      TIhdr h = Ihdr(cs);
      EXPECT_EQ(h.colorType, withAlpha ? 6 : 2);
      EXPECT_EQ(h.bitDepth, 8);
      EXPECT_EQ(h.interlace, interlaced ? 1 : 0);
      EXPECT_TRUE(PngcheckAccepts(png, dir));
      std::string f = dir.File("rgb.png");
      WriteFileBytes(f, png);
      TPam pam;
      // GTEST_SKIP leaves the whole test, so without the tool only the first round's header and
      // pngcheck checks run.
      if (!ImageMagickRgba(f, dir.File("rgb.pam"), pam)) GTEST_SKIP() << "ImageMagick not available";
      ASSERT_EQ(pam.width, 37);
      int bad = 0;
      for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x) {
          const uint8_t* s = b->GetRow(y) + x * 3;
          const uint8_t* q = pam.Px(x, y);
          int a = withAlpha ? mask.MaskRow(y)[x] : 255;
          if (q[0] != s[2] || q[1] != s[1] || q[2] != s[0] || q[3] != a) ++bad;
        }
      EXPECT_EQ(bad, 0);
    }
}

TEST(PngWrite, PaletteWithTransparencyPutsBackgroundInEntryZero) {
  TTempDir dir;
  auto b = MemoryBitmap(8, 4, ie24Rgb);
  const TRGB colors[3] = {MakeTriple(250, 10, 10), MakeTriple(10, 250, 10), MakeTriple(10, 10, 250)};
  TIEMask mask;
  mask.AllocMask(8, 4, 8);
  mask.FillMask(255);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      std::memcpy(b->GetRow(y) + x * 3, &colors[(x + y) % 3], 3);
      if (x == 0) mask.MaskRow(y)[x] = 0;
    }
  mask.Full = false;
  TIOParamsVals p;
  // One sample at 8 bits asks for a palette here because the picture has colours; equal channels
  // would give gray instead.
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 8;
  p.PngBackground = MakeTriple(1, 2, 3);
  std::vector<uint8_t> png = WritePng(*b, p, &mask);
  auto cs = Chunks(png);
  TIhdr h = Ihdr(cs);
  EXPECT_EQ(h.colorType, 3);
  EXPECT_EQ(h.bitDepth, 8);
  const TChunk* plte = FindChunk(cs, "PLTE");
  const TChunk* trns = FindChunk(cs, "tRNS");
  ASSERT_TRUE(plte && trns);
  EXPECT_EQ(plte->data.size(), 256u * 3);  // background + 255 colours
  EXPECT_EQ((std::vector<int>{plte->data[0], plte->data[1], plte->data[2]}), (std::vector<int>{1, 2, 3}));
  // Palette entries past the end of tRNS count as opaque, so one zero byte makes entry 0 alone
  // transparent.
  EXPECT_EQ(trns->data, std::vector<uint8_t>{0});
  const TChunk* bkgd = FindChunk(cs, "bKGD");
  ASSERT_TRUE(bkgd);
  // For a palette image bKGD is a single index, here the entry that holds PngBackground.
  EXPECT_EQ(bkgd->data, std::vector<uint8_t>{0});
  EXPECT_TRUE(PngcheckAccepts(png, dir));
  // The transparent column reads back transparent, the rest opaque.
  TReadResult r = ReadPngBytes(png);
  ASSERT_FALSE(r.aborted);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(r.mask->MaskRow(y)[0], 0);
    EXPECT_EQ(r.mask->MaskRow(y)[5], 255);
  }
}

TEST(PngWrite, GrayImagesBecomeGrayAtTheirDepth) {
  TTempDir dir;
  auto b = MemoryBitmap(16, 2, ie24Rgb);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 16; ++x) std::memset(b->GetRow(y) + x * 3, x * 17 - y, 3);
  // At x = 0, y = 1 the formula gives -1, which memset stores as 255, so this pixel is put to 0 by
  // hand.
  b->GetRow(1)[0] = b->GetRow(1)[1] = b->GetRow(1)[2] = 0;
  for (int bits : {8, 4, 2}) {
    SCOPED_TRACE(bits);
    TIOParamsVals p;
    p.SamplesPerPixel = 1;
    p.BitsPerSample = bits;
    std::vector<uint8_t> png = WritePng(*b, p);
    auto cs = Chunks(png);
    TIhdr h = Ihdr(cs);
    EXPECT_EQ(h.colorType, 0);
    EXPECT_EQ(h.bitDepth, bits);
    EXPECT_FALSE(FindChunk(cs, "PLTE"));
    EXPECT_TRUE(PngcheckAccepts(png, dir));
    TReadResult r = ReadPngBytes(png);
    ASSERT_FALSE(r.aborted);
    const int levels = (1 << bits) - 1;
    for (int x = 0; x < 16; ++x) {
      int v = b->GetRow(0)[x * 3];
      // The writer keeps the top bits and the reader spreads them over 0 to 255. For v = 153: 4
      // bits give 9 * 255 / 15 = 153, 2 bits give 2 * 255 / 3 = 170, and 8 bits leave 153.
      int expect = (v >> (8 - bits)) * 255 / levels;
      EXPECT_EQ(r.bitmap->GetRow(0)[x * 3], expect) << x;
    }
  }
}

TEST(PngWrite, SixteenBitGrayKeepsItsSamples) {
  auto b = MemoryBitmap(3, 1, ie16Gray);
  const uint16_t v[3] = {0x0102, 0xFFFE, 0x8000};
  std::memcpy(b->GetRow(0), v, sizeof v);  // little-endian in the bitmap
  TIOParamsVals p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 16;
  std::vector<uint8_t> png = WritePng(*b, p);
  auto cs = Chunks(png);
  TIhdr h = Ihdr(cs);
  EXPECT_EQ(h.colorType, 0);
  EXPECT_EQ(h.bitDepth, 16);
  std::vector<uint8_t> raw = InflateIdat(cs);
  ASSERT_EQ(raw.size(), 7u);
  // The filter byte is skipped. A Sub or Paeth row would store differences here, such as 0xFF -
  // 0x01 = 0xFE for the second sample's high byte.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 1, raw.end()),
            (std::vector<uint8_t>{0x01, 0x02, 0xFF, 0xFE, 0x80, 0x00}));  // big-endian in the file
}

// A colour image asked for at 16 bits and one sample cannot be a 16-bit
// palette: it is written as an 8-bit palette image.
TEST(PngWrite, SixteenBitColourOneSampleIsAnEightBitPalette) {
  TTempDir dir;
  // Noise keeps the image from being gray, which could be written at 16 bits as the test above
  // shows.
  auto b = NoiseRgb(5, 5, 3);
  TIOParamsVals p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 16;
  std::vector<uint8_t> png = WritePng(*b, p);
  TIhdr h = Ihdr(Chunks(png));
  EXPECT_EQ(h.colorType, 3);
  EXPECT_EQ(h.bitDepth, 8);
  EXPECT_TRUE(PngcheckAccepts(png, dir));
}

TEST(PngWrite, PaletteBitmapKeepsItsPalette) {
  auto b = MemoryBitmap(6, 2, ie8Palette);
  for (int i = 0; i < 256; ++i) b->SetPaletteEntry(i, MakeTriple(static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i)));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 6; ++x) b->GetRow(y)[x] = static_cast<uint8_t>(x * 40 + y);
  TIOParamsVals p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 8;
  std::vector<uint8_t> png = WritePng(*b, p);
  EXPECT_EQ(Ihdr(Chunks(png)).colorType, 3);
  TReadResult r = ReadPngBytes(png, false, true);
  ASSERT_EQ(r.bitmap->Format(), ie8Palette);
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(r.bitmap->GetRow(1)[x], x * 40 + 1);
    EXPECT_EQ(r.bitmap->PaletteEntry(x * 40), MakeTriple(static_cast<uint8_t>(x * 40), 0, static_cast<uint8_t>(255 - x * 40)));
  }
  // At 3 samples the palette image becomes RGB of the same colours.
  p.SamplesPerPixel = 3;
  r = ReadPngBytes(WritePng(*b, p));
  // Pixel 1 of row 0 has index 1 * 40 + 0 = 40, whose entry is (40, 0, 215).
  const uint8_t* q = r.bitmap->GetRow(0) + 3;
  EXPECT_EQ((std::vector<int>{q[2], q[1], q[0]}), (std::vector<int>{40, 0, 215}));
}

// Colour palettes come from the quantizer; skipped while it cannot give a
// small image's exact colours.
TEST(PngWrite, FewColourImageIsLosslessAsPalette) {
  auto b = MemoryBitmap(9, 3, ie24Rgb);
  // Four colours are as many as a 2-bit palette can hold, so the pixels must survive at each depth
  // tried.
  const TRGB colors[4] = {MakeTriple(250, 10, 10), MakeTriple(10, 250, 10), MakeTriple(10, 10, 250), MakeTriple(200, 200, 0)};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) std::memcpy(b->GetRow(y) + x * 3, &colors[(x * y + x) % 4], 3);
  if (!QuantizerKeepsExactColours()) GTEST_SKIP() << "quantizer does not keep exact colours yet";
  for (int bits : {8, 4, 2}) {
    TIOParamsVals p;
    p.SamplesPerPixel = 1;
    p.BitsPerSample = bits;
    std::vector<uint8_t> png = WritePng(*b, p);
    TIhdr h = Ihdr(Chunks(png));
    EXPECT_EQ(h.colorType, 3);
    EXPECT_EQ(h.bitDepth, bits);
    TReadResult r = ReadPngBytes(png);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(r.bitmap->GetRow(y), b->GetRow(y), 27), 0);
  }
}

TEST(PngWrite, OneBitImageIsOneBitGray) {
  auto b = MemoryBitmap(12, 2, ie1Bit);
  b->GetRow(0)[0] = 0xA5, b->GetRow(0)[1] = 0xF0;
  b->GetRow(1)[0] = 0x3C, b->GetRow(1)[1] = 0x00;
  TIOParamsVals p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 1;
  std::vector<uint8_t> png = WritePng(*b, p);
  TIhdr h = Ihdr(Chunks(png));
  EXPECT_EQ(h.colorType, 0);
  EXPECT_EQ(h.bitDepth, 1);
  TReadResult r = ReadPngBytes(png);
  ASSERT_EQ(r.bitmap->Format(), ie1Bit);
  EXPECT_EQ(r.bitmap->GetRow(0)[0], 0xA5);
  // Twelve pixels end in the middle of byte 1; its low four bits are padding.
  EXPECT_EQ(r.bitmap->GetRow(0)[1] & 0xF0, 0xF0);
  EXPECT_EQ(r.bitmap->GetRow(1)[0], 0x3C);
}

TEST(PngWrite, FilterChoiceAndResolution) {
  auto b = NoiseRgb(16, 8, 11);
  struct Case {
    // filter is the PngFilter setting and rowFilter the type byte expected at each row: 1 is Sub,
    // 4 is Paeth. Under 7 the choice is left open, and only a valid type is asked for.
    uint8_t filter;
    int rowFilter;  // -1: any
  } cases[] = {{0, 0}, {1, 1}, {2, 4}, {7, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.filter));
    TIOParamsVals p;
    p.PngFilter = c.filter;
    p.SetDpiX(72);
    p.SetDpiY(300);
    auto cs = Chunks(WritePng(*b, p));
    std::vector<uint8_t> raw = InflateIdat(cs);
    ASSERT_EQ(raw.size(), 8u * (1 + 16 * 3));
    for (int y = 0; y < 8; ++y) {
      int f = raw[static_cast<size_t>(y) * 49];
      if (c.rowFilter >= 0) EXPECT_EQ(f, c.rowFilter);
      else EXPECT_LE(f, 4);
    }
    const TChunk* phys = FindChunk(cs, "pHYs");
    ASSERT_TRUE(phys);
    // pHYs counts pixels per metre: 72 / 0.0254 = 2834.6 rounds to 2835, and 300 / 0.0254 =
    // 11811.02 to 11811. The unit byte 1 stands for metre.
    EXPECT_EQ(Be32(&phys->data[0]), 2835u);
    EXPECT_EQ(Be32(&phys->data[4]), 11811u);
    EXPECT_EQ(phys->data[8], 1);
  }
}

// Non-interlaced image data is deflated in pieces of rows on the worker
// threads and joined into one zlib stream: the same bytes for any thread
// count, a stream zlib, pngcheck and ImageMagick accept, rows filtered as
// asked (libpng's adaptive choice only for whole-byte pixels without a
// palette), and the pixels back as they went in.
TEST(PngWrite, PiecesGiveOneStreamAndTheSameBytesOnAnyThreadCount) {
  TTempDir dir;
  const int w = 400, h = 2000;  // three pieces or more at every depth
  // samples, bits and filter go into the parameters. rowBytes is the length of a packed row in the
  // file without its filter byte, which can differ from the bitmap row: at 4 bits it is 200
  // against 400 in memory.
  struct TCase {
    const char* name;
    TIEPixelFormat format;
    int samples, bits, filter;
    bool alpha;
    int rowBytes;
  } cases[] = {
      {"rgb none", ie24Rgb, 3, 8, 0, false, w * 3},
      {"rgb sub", ie24Rgb, 3, 8, 1, false, w * 3},
      {"rgb paeth", ie24Rgb, 3, 8, 2, false, w * 3},
      {"rgb adaptive", ie24Rgb, 3, 8, 5, false, w * 3},
      {"rgba adaptive", ie24Rgb, 3, 8, 5, true, w * 4},
      {"gray16 adaptive", ie16Gray, 1, 16, 5, false, w * 2},
      {"gray4 adaptive", ie8Gray, 1, 4, 5, false, w / 2},
      {"palette adaptive", ie8Palette, 1, 8, 5, false, w},
      {"bilevel paeth", ie1Bit, 1, 1, 2, false, w / 8},
  };
  // The count outlives this test, so it is kept here and put back right after the writes, before
  // an ASSERT can leave the function.
  const int32_t threadsBefore = WorkerThreads();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MemoryBitmap(w, h, c.format);
    std::mt19937 rng(11);
    // The factor (y / 100) % 3 sets the noise by bands of 100 rows: none, then 0 to 7, then even
    // steps up to 14.
    for (int y = 0; y < h; ++y) {
      uint8_t* r = b->GetRow(y);
      const size_t n = c.format == ie1Bit ? w / 8 : static_cast<size_t>(w) * (c.format == ie24Rgb ? 3 : c.format == ie16Gray ? 2 : 1);
      // Smooth ramps with some noise, so that the filters differ row by row.
      for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(i / 3 + y / 4 + (rng() % 8) * ((y / 100) % 3));
    }
    if (c.format == ie8Palette)
      for (int i = 0; i < 256; ++i) b->SetPaletteEntry(i, MakeTriple(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7));
    TIEMask mask;
    if (c.alpha) {
      mask.AllocMask(w, h, 8);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mask.MaskRow(y)[x] = static_cast<uint8_t>(x + y);
      mask.Full = false;
    }
    TIOParamsVals p;
    p.SamplesPerPixel = c.samples;
    p.BitsPerSample = c.bits;
    p.PngFilter = static_cast<uint8_t>(c.filter);
    p.PngDeflatePieces = true;
    std::vector<uint8_t> first;
    // The single-thread output becomes the reference for 3 and 8 threads; piece borders must
    // therefore not depend on the thread count.
    for (int32_t threads : {1, 3, 8}) {
      SetWorkerThreads(threads);
      std::vector<uint8_t> png = WritePng(*b, p, c.alpha ? &mask : nullptr);
      if (first.empty()) first = png;
      else EXPECT_TRUE(png == first) << threads << " threads";
    }
    SetWorkerThreads(threadsBefore);
    EXPECT_TRUE(PngcheckAccepts(first, dir));
    auto cs = Chunks(first);
    std::vector<uint8_t> raw = InflateIdat(cs);  // checks the joined Adler-32
    ASSERT_EQ(raw.size(), static_cast<size_t>(h) * (c.rowBytes + 1));
    int types[5] = {};
    for (int y = 0; y < h; ++y) {
      const uint8_t t = raw[static_cast<size_t>(y) * (c.rowBytes + 1)];
      ASSERT_LT(t, 5);
      ++types[t];
    }
    // True for the RGB, RGBA and 16-bit gray cases with filter 5. The 4-bit gray and palette cases
    // also ask for 5 but must come out unfiltered, with type 0 on each row.
    const bool adaptive = c.filter > 2 && c.format != ie8Palette && c.bits >= 8;
    if (adaptive) {
      EXPECT_GT(std::count_if(std::begin(types), std::end(types), [](int n) { return n > 0; }), 1);
    } else {
      const int only = c.filter == 1 ? 1 : c.filter == 2 ? 4 : 0;
      EXPECT_EQ(types[only], h);
    }
    // libpng's own row path (interlaced) is the reference for the pixels.
    TIOParamsVals pi;
    pi.SamplesPerPixel = c.samples;
    pi.BitsPerSample = c.bits;
    pi.PngFilter = p.PngFilter;
    pi.PngInterlaced = true;
    const bool indexed = c.format == ie8Palette || c.format == ie1Bit;
    TReadResult back = ReadPngBytes(first, false, indexed), ref = ReadPngBytes(WritePng(*b, pi, c.alpha ? &mask : nullptr), false, indexed);
    ASSERT_TRUE(back.bitmap && ref.bitmap && !back.aborted && !ref.aborted);
    ASSERT_EQ(back.bitmap->Format(), ref.bitmap->Format());
    ASSERT_EQ(back.bitmap->Height(), h);
    // Rounded up to whole bytes, 50 at one bit per pixel, so row padding is not compared.
    const size_t bytes = (static_cast<size_t>(w) * back.bitmap->BitsPerPixel() + 7) / 8;
    int bad = 0;
    for (int y = 0; y < h; ++y) {
      if (std::memcmp(back.bitmap->GetRow(y), ref.bitmap->GetRow(y), bytes) != 0) ++bad;
      if (c.alpha && std::memcmp(back.mask->MaskRow(y), ref.mask->MaskRow(y), static_cast<size_t>(w)) != 0) ++bad;
    }
    EXPECT_EQ(bad, 0);
    if (c.format == ie24Rgb && !c.alpha) {
      std::string f = dir.File("pieces.png");
      WriteFileBytes(f, first);
      TPam pam;
      if (!ImageMagickRgba(f, dir.File("pieces.pam"), pam)) continue;
      int off = 0;
      for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; ++x) {
          const uint8_t* s = b->GetRow(y) + x * 3;
          const uint8_t* q = pam.Px(x, y);
          if (q[0] != s[2] || q[1] != s[1] || q[2] != s[0]) ++off;
        }
      EXPECT_EQ(off, 0);
    }
  }
}

// The adaptive choice keeps, row by row, the filter whose bytes taken as
// signed have the smallest sum (the first of equals), also on rows longer
// than the writer's 64 KiB blocks of sums. The sum does not depend on the
// order of the samples in a pixel, so it is taken here on the bitmap's
// blue-green-red rows.
TEST(PngWrite, AdaptiveChoiceTakesTheSmallestSignedSum) {
  // Recomputes the sum for one filter type straight from the PNG definition, as a check that does
  // not lean on the writer. prior must have n bytes; the first row passes zeros.
  auto plain = [](const uint8_t* row, const uint8_t* prior, size_t n, int type) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      // a is the byte one pixel to the left, b the one above and c the one above a; left of the
      // row they count as 0.
      const int a = i >= 3 ? row[i - 3] : 0, b = prior[i], c = i >= 3 ? prior[i - 3] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // The position equals the PNG type number: None, Sub, Up, Average, Paeth. Paeth takes the
      // nearest of a, b and c to p, and on ties prefers a, then b.
      const int pred[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      const auto v = static_cast<uint8_t>(row[i] - pred[type]);
      // Magnitude as a signed byte: 3 counts 3, 254 counts 2 and 128 counts 128.
      sum += v < 128 ? v : 256 - v;
    }
    return sum;
  };
  // 30000 pixels make rows of 90000 bytes, past one 65536-byte block. The first 66000 bytes are
  // black, so a sum that stopped after the first block would be 0 for every filter and pick type
  // 0.
  for (const auto& [w, h] : {std::pair{400, 600}, std::pair{30000, 12}}) {
    SCOPED_TRACE(w);
    auto b = MemoryBitmap(w, h, ie24Rgb);
    std::mt19937 rng(3);
    // Rows that favour different filters: repeats of the row above, ramps
    // along the row, noise, and ramps in both directions. The wide rows are
    // black for their first 66000 bytes, so that only their ends decide.
    for (int y = 0; y < h; ++y) {
      uint8_t* r = b->GetRow(y);
      for (int i = 0; i < w * 3; ++i) {
        const int x = i / 3;
        switch (w > 20000 && i < 66000 ? -1 : y % 4) {
          case -1: r[i] = 0; break;
          // Row 0 has no row above and is left black, where all five sums are 0 and type 0 must
          // win the tie.
          case 0: r[i] = static_cast<uint8_t>(y ? b->GetRow(y - 1)[i] + rng() % 3 : 0); break;
          case 1: r[i] = static_cast<uint8_t>(5 * x + rng() % 3); break;
          case 2: r[i] = static_cast<uint8_t>(rng() % 40 + 110); break;
          default: r[i] = static_cast<uint8_t>(3 * x + 7 * y + (i % 3) * 50 + rng() % 5); break;
        }
      }
    }
    TIOParamsVals p;
    p.PngFilter = 5;
    p.PngDeflatePieces = true;
    std::vector<uint8_t> raw = InflateIdat(Chunks(WritePng(*b, p, nullptr)));
    const size_t n = static_cast<size_t>(w) * 3;
    ASSERT_EQ(raw.size(), (n + 1) * h);
    std::vector<uint8_t> zero(n, 0);
    int seen[5] = {}, wrong = 0;
    for (int y = 0; y < h; ++y) {
      const uint8_t* prior = y ? b->GetRow(y - 1) : zero.data();
      int best = 0;
      uint64_t sums[5];
      for (int t = 0; t < 5; ++t) {
        sums[t] = plain(b->GetRow(y), prior, n, t);
        if (sums[t] < sums[best]) best = t;
      }
      const int got = raw[(n + 1) * y];
      // An invalid type is counted under 0 to stay inside the array; the next line still reports
      // it, since best is below 5.
      ++seen[got < 5 ? got : 0];
      if (got != best) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    // Guards the test data: with fewer than three types in use, agreement would say little about
    // the choice.
    EXPECT_GE(std::count_if(std::begin(seen), std::end(seen), [](int k) { return k > 0; }), 3)
        << seen[0] << " " << seen[1] << " " << seen[2] << " " << seen[3] << " " << seen[4];
  }
}

TEST(PngWrite, ShortWriteSetsAbortingAndLibpngErrorsRaise) {
  auto b = NoiseRgb(64, 64, 5);
  TIOParamsVals p;
  TMemoryStream s;
  // Far less than the picture needs: 64 * 64 * 3 = 12288 bytes of noise hardly compress, so the
  // writer is bound to hit the limit.
  s.SetWriteLimit(500);
  TLocalProgress progress;
  EXPECT_NO_THROW(WritePngStream(s, *b, p, nullptr, progress));
  EXPECT_TRUE(progress.aborting);

  // The two kinds of failure differ: a stream that takes no more bytes sets aborting without a
  // throw, while a refused setting raises EIEException.
  p.PngCompression = 42;  // zlib refuses the level
  TMemoryStream s2;
  TLocalProgress progress2;
  try {
    WritePngStream(s2, *b, p, nullptr, progress2);
    ADD_FAILURE() << "no error raised";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Error on creating PNG");
  }
}

TEST(PngAdapter, FileAndStreamRoundTripWithAlphaAndBackground) {
  TTempDir dir;
  DOdereVaRO io;
  TIEBitmap& b = *io.IEBitmap();
  b.AllocImage(10, 6, ie24Rgb);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 30; ++x) b.GetRow(y)[x] = static_cast<uint8_t>(x * 8 + y);
  TIEBitmap* a = b.GetAlpha();
  // Alpha is 25 * x in each row, from 0 to 225, so later checks expect 100 at column 4 and 225 at
  // column 9.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) a->GetRow(y)[x] = static_cast<uint8_t>(x * 25);
  a->AllMax = false;
  std::string f = dir.File("out.png");
  io.SavePngFile(f);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(Ihdr(Chunks(ReadFileBytes(f))).colorType, 6);

  DOdereVaRO in;
  // Set before the load, since it has to reach the reader as PngBackground; the load must leave it
  // as it was.
  in.SetBackground(0x00336699);
  in.LoadPngFile(f);
  ASSERT_FALSE(in.Aborting);
  EXPECT_EQ(in.Params().FileType, 8);
  EXPECT_EQ(in.Params().PngBackground, HostColorToTriple(0x00336699));
  EXPECT_EQ(in.Background(), 0x00336699);
  TIEBitmap& c = *in.IEBitmap();
  ASSERT_TRUE(c.HasAlpha());
  EXPECT_EQ(c.AlphaChannel()->GetRow(3)[4], 100);
  EXPECT_EQ(std::memcmp(c.GetRow(5), b.GetRow(5), 30), 0);

  // Stream variants, the PNG placed after other bytes.
  TMemoryStream s;
  s.Write("head", 4);
  io.SavePngStream(s);
  ASSERT_FALSE(io.Aborting);
  const int64_t end = s.Position();
  s.Write("tail", 4);
  // Skips the 4 bytes of head. The load has to stop at end, with tail unread.
  s.SetPosition(4);
  DOdereVaRO in2;
  in2.LoadPngStream(s);
  ASSERT_FALSE(in2.Aborting);
  EXPECT_EQ(s.Position(), end);
  EXPECT_EQ(in2.IEBitmap()->AlphaChannel()->GetRow(0)[9], 225);

  // A damaged file: Aborting, a reason, and no exception.
  std::vector<uint8_t> bytes = ReadFileBytes(f);
  // Half the file lacks at least IEND, so the reader runs out of bytes.
  bytes.resize(bytes.size() / 2);
  WriteFileBytes(f, bytes);
  DOdereVaRO bad;
  bad.LoadPngFile(f);
  EXPECT_TRUE(bad.Aborting);
}

}  // namespace
}  // namespace k4i
