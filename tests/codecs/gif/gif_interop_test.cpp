// Files we write, read by independent GIF readers (giflib's gif2rgb and
// giftext, ImageMagick).
#include <gtest/gtest.h>

#include <random>

#include "codecs/gif/gif.h"
#include "gif_test_util.h"
#include "io/io_component.h"

namespace k4i {
namespace {

using giftest::RunOutput;

// The ASSERT returns from this helper only, so after a failed write the calling test marks the
// failure but runs on to its own checks.
void WriteFile(const std::string& path, TIEBitmap& b, TIOParamsVals& params) {
  EnsureLibraryInitialized();
  TLocalProgress p;
  WriteGifFile(path, b, params, p);
  ASSERT_FALSE(p.aborting);
}

// giflib's view: the composed screen as RGB bytes.
std::vector<uint8_t> Gif2Rgb(const std::string& gif, const giftest::TTempDir& tmp) {
  std::string out = tmp.File("giflib.rgb");
  // Every call uses the same output name, so the old file goes first: if gif2rgb fails, the pixels
  // of an earlier case can't be taken for this one's.
  std::remove(out.c_str());
  std::system(("gif2rgb -1 -o '" + out + "' '" + gif + "' >/dev/null 2>&1").c_str());
  return giftest::ReadFileBytes(out);
}

std::vector<uint8_t> MagickRgba(const std::string& gif) {
  // "[0]" picks the first frame. The raw output has no header, just four bytes per pixel, row by
  // row.
  std::string s = RunOutput("convert '" + gif + "[0]' -depth 8 rgba:- 2>/dev/null");
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Parses the first "BitsPerPixel = " in giftext's report; 15 is the length of that label. A
// missing label gives -1, which matches no expected depth.
int GiflibBitsPerPixel(const std::string& gif) {
  std::string t = RunOutput("giftext '" + gif + "' 2>/dev/null");
  size_t at = t.find("BitsPerPixel = ");
  return at == std::string::npos ? -1 : std::atoi(t.c_str() + at + 15);
}

struct TCase {
  const char* name;
  int32_t w, h, colors;  // colors 2 with ie1Bit
  bool interlaced;
  bool bilevel;
};

TEST(GifInterop, IndependentReadersSeeOurPixelsAndPaletteSize) {
  if (!giftest::HaveTool("gif2rgb") || !giftest::HaveTool("convert") || !giftest::HaveTool("giftext"))
    GTEST_SKIP() << "giflib tools or ImageMagick missing";
  const TCase cases[] = {
      {"bilevel", 37, 11, 2, false, true},        {"four colours interlaced", 50, 29, 4, true, false},
      {"sixteen", 64, 64, 16, false, false},      {"256 wide", 701, 263, 256, false, false},
      {"256 interlaced", 300, 301, 256, true, false}, {"one pixel", 1, 1, 8, false, false},
  };
  giftest::TTempDir tmp;
  std::mt19937 rng(77);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The smallest depth that holds all the indexes: 2 colours give 1 bit, 8 give 3, 256 give 8.
    int32_t bits = 1;
    while ((1 << bits) < c.colors) ++bits;
    TIEBitmap b;
    std::vector<TRGB> pal(static_cast<size_t>(c.colors));
    if (c.bilevel) {
      b.AllocImage(c.w, c.h, ie1Bit);
      // No palette is set on a 1-bit image; these two entries are the colours the readers should
      // show for bit 0 and bit 1.
      pal = {MakeTriple(0, 0, 0), MakeTriple(255, 255, 255)};
    } else {
      b.AllocImage(c.w, c.h, ie8Palette);
      for (auto& e : pal) e = MakeTriple(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
      for (int32_t i = 0; i < c.colors; ++i) b.SetPaletteEntry(i, pal[static_cast<size_t>(i)]);
    }
    std::vector<uint8_t> rgb;
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x) {
        // Runs and noise, so codes of every width and table clears occur.
        uint8_t v = static_cast<uint8_t>(((x / 5 + y) % 3 == 0 ? rng() : (x + y / 3)) % c.colors);
        // The modulo keeps v below c.colors, so it is a valid index into pal and, for the bilevel
        // case, a single bit.
        if (c.bilevel) SetBit(b.GetRow(y), x, v);
        else b.GetRow(y)[x] = v;
        const TRGB& e = pal[v];
        rgb.insert(rgb.end(), {e.r, e.g, e.b});
      }
    TIOParamsVals params;
    params.BitsPerSample = bits;
    params.GifInterlaced = c.interlaced;
    params.GifComments = {"written by the tests"};
    std::string path = tmp.File("case.gif");
    WriteFile(path, b, params);
    EXPECT_EQ(GiflibBitsPerPixel(path), bits);
    EXPECT_EQ(Gif2Rgb(path, tmp), rgb) << "giflib";
    auto rgba = MagickRgba(path);
    // Must stop the test on a mismatch, as the loop below indexes rgba by the size of rgb. The 37
    // x 11 case has 407 pixels: 1221 bytes of rgb, 1628 of rgba.
    ASSERT_EQ(rgba.size(), rgb.size() / 3 * 4);
    // Gathered into one flag, so a bad image reports one failure and not one per pixel. Alpha is
    // not compared here.
    bool same = true;
    for (size_t i = 0; i < rgb.size() / 3; ++i)
      same = same && rgba[i * 4] == rgb[i * 3] && rgba[i * 4 + 1] == rgb[i * 3 + 1] && rgba[i * 4 + 2] == rgb[i * 3 + 2];
    EXPECT_TRUE(same) << "ImageMagick";
  }
}

// A true-colour image with transparency: whatever palette the quantizer picks,
// the other reader sees the colours we read back and the same transparent
// pixels.
TEST(GifInterop, TrueColourWithAlphaAgreesWithImageMagick) {
  if (!giftest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TIEBitmap b;
  const int32_t w = 90, h = 40;
  b.AllocImage(w, h, ie24Rgb);
  TIEBitmap* a = b.GetAlpha();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = b.GetRow(y) + x * 3;
      p[0] = static_cast<uint8_t>(x * 2);
      p[1] = static_cast<uint8_t>(y * 6);
      // The product can pass 255 and wraps: x = 88, y = 39 gives 127 * 3 = 381, stored as 125.
      p[2] = static_cast<uint8_t>((x ^ y) * 3);
      // Only 0 and 255 are used, since a GIF pixel is either transparent or opaque.
      a->GetRow(y)[x] = (x + y) % 7 == 0 ? 0 : 255;
    }
  TIOParamsVals params;
  giftest::TTempDir tmp;
  std::string path = tmp.File("alpha.gif");
  WriteFile(path, b, params);
  // Quantizing may change the colours, so the expected ones come from reading the file back, not
  // from b.
  DOdereVaRO io;
  io.LoadGifFile(path);
  ASSERT_FALSE(io.Aborting);
  giftest::TRgba ours = giftest::ToRgba(*io.IEBitmap());
  auto rgba = MagickRgba(path);
  ASSERT_EQ(rgba.size(), ours.px.size());
  int64_t bad = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    bool transparent = ours.px[i + 3] == 0;
    // i counts bytes, so i / 4 is the pixel number: i = 368 is pixel 92, at x = 2, y = 1. This
    // ties our own reading to the mask drawn above.
    EXPECT_EQ(transparent, (i / 4 % w + i / 4 / w) % 7 == 0);
    // Where a pixel is transparent only the alpha must agree; the colour beneath it may differ
    // between readers.
    if (transparent) bad += rgba[i + 3] != 0;
    else bad += rgba[i + 3] != 255 || rgba[i] != ours.px[i] || rgba[i + 1] != ours.px[i + 1] || rgba[i + 2] != ours.px[i + 2];
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace k4i
