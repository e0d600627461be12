#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "kelvra4image.h"
#include "codec_api/colorspace.h"
#include "codecs/tiff/tiff_codec.h"
#include "codecs/tiff/tiff_lzw.h"
#include "codecs/tiff/tiff_predictor.h"
#include "platform/limits.h"
#include "../../support/codec_test_util.h"
#include "../../support/test_support.h"
#include "tiff_test_file.h"

namespace k4i {
namespace {

using namespace tifftest;
namespace fs = std::filesystem;

// Corpus files we refuse on purpose, with the reason's text; every other
// file libtiff reads must read to the same pixels.
const std::map<std::string, std::string> kRefused = {
    {"12bit.cropped.tif", "12-bit sample data"},
    {"hopper_bigtiff.tif", "BigTIFF"},
    {"seek_too_large.tif", "BigTIFF"},
    {"tiff_wrong_bits_per_sample_2.tiff", "unequal bit depths"},
};

// tiff2rgba converts CIELab with its own display model (L* 100 gives a
// yellowish white); by the format's definition L* 100, a* b* 0 is white, so
// these are compared with ImageMagick and libvips instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool IsLab(const std::string& name) { return name.find("Lab") != std::string::npos || name.rfind("lab", 0) == 0; }

// tiff2rgba's RGB view of a file, or nothing when libtiff refuses it.
bool ReferenceRgb(const std::string& path, const std::string& tmp, std::vector<uint8_t>& rgb, int& w, int& h) {
  int st = 0;
  fs::remove(tmp);  // tiff2rgba may end well without writing
  testsupport::RunOutput("tiff2rgba -n -c none '" + path + "' '" + tmp + "'", &st);
  if (st != 0) return false;
  // The output is plain uncompressed 8-bit RGB, the layout whose reading
  // PlainRgbMatchesImageMagick checks; reading it here keeps the test fast.
  TRead r = ReadTiff(FileBytes(tmp));
  if (r.aborted || r.bitmap->Empty()) return false;
  w = r.bitmap->Width(), h = r.bitmap->Height();
  rgb = RgbOf(r);
  return true;
}

TEST(TiffCorpus, PlainRgbMatchesImageMagick) {
  const std::string path = testsupport::SharedDir() + "/corpus/tiff/sample-rgb24-raw.tiff";
  if (!fs::exists(path) || !testsupport::HaveTool("convert")) GTEST_SKIP();
  TRead r = ReadTiff(FileBytes(path));
  ASSERT_FALSE(r.aborted) << r.error;
  std::string raw = testsupport::RunOutput("convert '" + path + "' -depth 8 rgb:-");
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), RgbOf(r));
}

int TiffOrientationOf(const std::vector<uint8_t>& bytes) {
  TIOParamsVals p;
  ReadTiff(bytes, p, true);
  return p.TiffOrientation();
}

// libtiff's RGBA interface turns images upright by flips only: 2 and 6
// mirror left-right, 3 and 7 both ways, 4 and 8 top-bottom.
void FlipAsLibtiff(std::vector<uint8_t>& rgb, int w, int h, int orientation) {
  const bool hflip = orientation == 2 || orientation == 6 || orientation == 3 || orientation == 7;
  const bool vflip = orientation == 3 || orientation == 7 || orientation == 4 || orientation == 8;
  std::vector<uint8_t> out(rgb.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sx = hflip ? w - 1 - x : x, sy = vflip ? h - 1 - y : y;
      std::copy_n(rgb.begin() + (size_t(sy) * w + sx) * 3, 3, out.begin() + (size_t(y) * w + x) * 3);
    }
  rgb.swap(out);
}

TEST(TiffCorpus, ReadsAsLibtiffDoesOrFailsWithAReason) {
  const fs::path dir = fs::path(testsupport::SharedDir()) / "corpus/tiff";
  if (!fs::exists(dir) || !testsupport::HaveTool("tiff2rgba")) GTEST_SKIP() << "corpus or tiff2rgba missing";
  testsupport::TTempDir tmp;
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes = FileBytes(entry.path().string());
    TRead r = ReadTiff(bytes);
    EXPECT_TRUE(!r.aborted || !r.error.empty());
    auto refused = kRefused.find(name);
    if (refused != kRefused.end()) {
      EXPECT_TRUE(r.aborted);
      EXPECT_NE(r.error.find(refused->second), std::string::npos) << r.error;
      continue;
    }
    // Files made to crash other readers hold damaged fax data, on which
    // decoders legitimately differ: they only have to end cleanly.
    if (IsLab(name) || name.rfind("crash-", 0) == 0) continue;
    std::vector<uint8_t> ref;
    int w = 0, h = 0;
    // Sanitizer builds compare the smaller files only, to stay fast; every
    // file is still read above.
    if (kSanitized && int64_t(r.bitmap->Width()) * r.bitmap->Height() > (1 << 20)) continue;
    if (!ReferenceRgb(entry.path().string(), tmp.File("ref.tif"), ref, w, h)) continue;  // libtiff refuses it too
    ASSERT_FALSE(r.aborted) << r.error;
    ASSERT_EQ(r.bitmap->Width(), w);
    ASSERT_EQ(r.bitmap->Height(), h);
    std::vector<uint8_t> ours = RgbOf(r);
    FlipAsLibtiff(ours, w, h, TiffOrientationOf(bytes));
    // JPEG decoders differ in rounding; everything else is exact but for
    // the rounding of 16-bit and premultiplied values (at most 1).
    const bool jpeg = name.find("jpeg") != std::string::npos || name.find("jpg") != std::string::npos;
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      int d = std::abs(int(ours[i]) - int(ref[i]));
      sum += d;
      worst = std::max(worst, d);
    }
    EXPECT_LE(sum / ours.size(), jpeg ? 1.5 : 0.5);
    if (!jpeg) {
      EXPECT_LE(worst, 1);
    }
    ++compared;
  }
  EXPECT_GT(compared, 60);
}

// Mean and 99th percentile of the differences of two RGB buffers.
struct TDiff {
  double mean = 0;
  int p99 = 0, worst = 0;
};
TDiff DiffOf(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<int> d(a.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d[i] = std::abs(int(a[i]) - int(b[i]));
  TDiff r;
  if (d.empty()) return r;
  for (int v : d) r.mean += v;
  r.mean /= double(d.size());
  std::sort(d.begin(), d.end());
  r.p99 = d[d.size() * 99 / 100];
  r.worst = d.back();
  return r;
}

// CIELab by TIFF's definition: L* 0-100 over 0-255 (or 0-65535), a* and b*
// signed, relative to D65 (TIFF 6.0's white, and what ImageMagick and
// libvips write and read). 8-bit files are compared with ImageMagick:
// libvips reads 8-bit Lab through its packed LabQ form, rounding a* and b*
// once more, and tiff2rgba applies its own display model (a D50 white with
// sRGB's D65 matrix, so white comes out yellowish). One step of an 8-bit a*
// or b* moves a saturated colour by several sRGB levels, which bounds the
// agreement of two exact decoders that round their intermediates apart: a
// mean within 1.5 levels, 99 % of samples within 6.
TEST(TiffCorpus, CielabMatchesImageMagick) {
  if (!testsupport::HaveTool("convert")) GTEST_SKIP();
  int compared = 0;
  for (const char* name : {"hopper.Lab.tif", "lab.tif", "lab-red.tif", "lab-green.tif"}) {
    SCOPED_TRACE(name);
    const std::string path = testsupport::SharedDir() + "/corpus/tiff/" + name;
    if (!fs::exists(path)) continue;
    TRead r = ReadTiff(FileBytes(path));
    ASSERT_FALSE(r.aborted) << r.error;
    std::string raw = testsupport::RunOutput("convert '" + path + "' -colorspace sRGB -depth 8 rgb:-");
    std::vector<uint8_t> ours = RgbOf(r);
    ASSERT_EQ(raw.size(), ours.size());
    const TDiff d = DiffOf(ours, std::vector<uint8_t>(raw.begin(), raw.end()));
    EXPECT_LE(d.mean, 1.5);
    EXPECT_LE(d.p99, 6);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "the shared corpus is not there";
}

// libvips writes 8-bit (from LabQ) and 16-bit CIELab from an sRGB pattern.
// The 16-bit file holds the pattern exactly enough to give it back within a
// level, as libvips' own reading does; the 8-bit one within its
// quantisation: a* and b* in whole steps move a channel near 0, where sRGB's
// curve is steepest, by up to about ten levels (libvips' own reading of
// that file is further off, a mean of 3.5).
TEST(TiffCorpus, CielabWrittenByLibvipsGivesThePatternBack) {
  if (!testsupport::HaveTool("vips")) GTEST_SKIP();
  testsupport::TTempDir tmp;
  const int w = 64, h = 64;
  std::vector<uint8_t> pattern;
  std::string ppm = "P6\n64 64\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int v : {(x * 4) % 256, (y * 4) % 256, ((x + y) * 37) % 256}) pattern.push_back(uint8_t(v));
  ppm.append(pattern.begin(), pattern.end());
  const std::string src = tmp.File("src.ppm");
  test::WriteFileBytes(src, std::vector<uint8_t>(ppm.begin(), ppm.end()));
  struct Case {
    const char* space;
    uint32_t bits;
    double mean;
    int p99;
  };
  for (const Case& c : {Case{"labs", 16, 0.05, 1}, Case{"labq", 8, 1.5, 12}}) {
    SCOPED_TRACE(c.space);
    const std::string v = tmp.File("lab.v"), tif = tmp.File("lab.tif");
    int st = 0;
    testsupport::RunOutput("vips colourspace '" + src + "' '" + v + "' " + c.space + " && vips tiffsave '" + v +
                               "' '" + tif + "'",
                           &st);
    ASSERT_EQ(st, 0);
    TIOParamsVals p;
    TRead r = ReadTiff(FileBytes(tif), p);
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(p.TiffPhotometric, 7);
    EXPECT_EQ(p.BitsPerSample, int32_t(c.bits));
    const TDiff d = DiffOf(RgbOf(r), pattern);
    EXPECT_LE(d.mean, c.mean);
    EXPECT_LE(d.p99, c.p99);
  }
}

// Samples from the format's definitions: TIFF CIELab relative to D65,
// ICCLab (a* and b* offset by 128) relative to D50; sRGB red is L* 53.24,
// a* 80.09, b* 67.20 against D65 and 54.29, 80.80, 69.89 against D50.
TEST(TiffReader, CielabSamplesBecomeSrgb) {
  struct Case {
    const char* what;
    uint16_t photometric, bits;
    std::vector<uint16_t> lab;
    TRGB want;
  };
  auto s16 = [](double v) { return uint16_t(int16_t(std::lround(v * 256))); };
  const Case cases[] = {
      {"white", 8, 8, {255, 0, 0}, {255, 255, 255}},
      {"black", 8, 8, {0, 0, 0}, {0, 0, 0}},
      {"mid gray", 8, 8, {136, 0, 0}, {128, 128, 128}},  // L* 53.33: sRGB 128 is 53.59
      {"red", 8, 8, {136, 80, 67}, {0, 0, 255}},
      {"negative a* and b*: blue", 8, 8, {82, 79, uint16_t(-108 & 0xFF)}, {255, 0, 0}},
      {"16-bit red", 8, 16, {uint16_t(53.24 / 100 * 65535), s16(80.09), s16(67.20)}, {0, 0, 255}},
      {"ICCLab red", 9, 8, {138, 128 + 81, 128 + 70}, {0, 0, 255}},
      {"ICCLab white", 9, 8, {255, 128, 128}, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> px;
    for (uint16_t v : c.lab) {
      px.push_back(uint8_t(v));
      if (c.bits == 16) px.push_back(uint8_t(v >> 8));
    }
    TRead r = ReadTiff(SimpleTiff(1, 1, c.bits, 3, c.photometric, px));
    ASSERT_FALSE(r.aborted) << r.error;
    const TRGB got = reinterpret_cast<const TRGB*>(r.bitmap->GetRow(0))[0];
    // Blue of "blue" is L* 32.30, a* 79.19, b* -107.86: within a level of
    // the rounding to whole a* and b*.
    EXPECT_NEAR(got.r, c.want.r, 3);
    EXPECT_NEAR(got.g, c.want.g, 3);
    EXPECT_NEAR(got.b, c.want.b, 3);
  }
  // A host that installed a conversion of its own keeps having it called.
  static int calls;
  calls = 0;
  SetConvertColorSpace([](const void*, uint8_t from, void* to, uint8_t, int32_t n) {
    if (from == 2) calls += n;
    std::memset(to, 7, size_t(n) * 3);
  });
  TRead hosted = ReadTiff(SimpleTiff(2, 1, 8, 3, 8, {255, 0, 0, 0, 0, 0}));
  SetConvertColorSpace(nullptr);
  ASSERT_FALSE(hosted.aborted) << hosted.error;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(reinterpret_cast<const TRGB*>(hosted.bitmap->GetRow(0))[0].g, 7);
  // 16-bit ICCLab has two encodings a file does not tell apart.
  TRead icc16 = ReadTiff(SimpleTiff(1, 1, 16, 3, 9, std::vector<uint8_t>(6)));
  EXPECT_TRUE(icc16.aborted);
  EXPECT_NE(icc16.error.find("ICCLab image of 16-bit samples is not supported"), std::string::npos) << icc16.error;
}

// Bilevel CMYK (1 bit per ink, as Ghostscript's tiffscaled4 writes it):
// each ink full or none. The reader reports 8 bits per sample, so that a
// writer does not take the image for a bilevel one.
TEST(TiffReader, BilevelCmykGivesItsInkColours) {
  // None, C, M, Y, C+M, M+Y, C+Y, K: 4 bits a pixel, most significant first.
  const std::vector<uint8_t> px = {0x08, 0x42, 0xC6, 0xA1};
  const TRGB want[] = {{255, 255, 255}, {255, 255, 0}, {255, 0, 255}, {0, 255, 255},
                       {255, 0, 0},     {0, 0, 255},   {0, 255, 0},   {0, 0, 0}};
  TIOParamsVals p;
  const std::vector<uint8_t> file = SimpleTiff(8, 1, 1, 4, 5, px);
  TRead r = ReadTiff(file, p);
  ASSERT_FALSE(r.aborted) << r.error;
  ASSERT_EQ(r.bitmap->Format(), ie24Rgb);
  EXPECT_EQ(p.BitsPerSample, 8);
  for (int x = 0; x < 8; ++x) {
    const TRGB got = reinterpret_cast<const TRGB*>(r.bitmap->GetRow(0))[x];
    EXPECT_EQ(got.r, want[x].r) << x;
    EXPECT_EQ(got.g, want[x].g) << x;
    EXPECT_EQ(got.b, want[x].b) << x;
  }
  // Through the export to a BMP, the colours stay: ImageMagick, the one
  // other reader of this layout here (tiff2rgba and libvips refuse it),
  // reads the same colours from the file.
  testsupport::TTempDir tmp;
  const std::string src = tmp.File("cmyk1.tif"), dst = tmp.File("cmyk1.bmp");
  test::WriteFileBytes(src, file);
  int32_t ok = 0;
  ASSERT_EQ(ConvertFilesWithImageIE(src.c_str(), dst.c_str(), nullptr, &ok), K4I_STATUS_OK);
  ASSERT_EQ(ok, -1) << Kelvra4ImageLastError();
  std::vector<uint8_t> wantRgb;
  for (const TRGB& c : want) wantRgb.insert(wantRgb.end(), {c.r, c.g, c.b});
  if (testsupport::HaveTool("convert")) {
    const std::string bmp = testsupport::RunOutput("convert '" + dst + "' -depth 8 rgb:-");
    EXPECT_EQ(std::vector<uint8_t>(bmp.begin(), bmp.end()), wantRgb);
    const std::string im = testsupport::RunOutput("convert '" + src + "' -colorspace sRGB -depth 8 rgb:-");
    EXPECT_EQ(std::vector<uint8_t>(im.begin(), im.end()), wantRgb);
  }
}

TEST(TiffReader, SamplesOfEachLayoutBecomeTheRightColours) {
  struct Case {
    const char* what;
    uint16_t bits, spp, photometric;
    std::vector<uint8_t> pixel;  // one pixel's stored bytes
    bool bigEndian;
    TRGB want;
  };
  const Case cases[] = {
      {"rgb 8", 8, 3, 2, {10, 20, 30}, false, MakeTriple(10, 20, 30)},
      {"rgb 16 takes the high byte", 16, 3, 2, {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A}, false, MakeTriple(0x12, 0x56, 0x9A)},
      {"rgb 16 big-endian", 16, 3, 2, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, true, MakeTriple(0x12, 0x56, 0x9A)},
      {"5-5-5 in the file's byte order", 16, 1, 2, {0x7C, 0x00}, true, MakeTriple(248, 0, 0)},
      {"white is zero", 8, 1, 0, {0x40}, false, MakeTriple(0xBF, 0xBF, 0xBF)},
      {"4-bit gray uses the full range", 4, 1, 1, {0xF0}, false, MakeTriple(255, 255, 255)},
      {"2-bit gray", 2, 1, 1, {0x80}, false, MakeTriple(170, 170, 170)},
      {"cmyk no ink is white", 8, 4, 5, {0, 0, 0, 0}, false, MakeTriple(255, 255, 255)},
      {"cmyk full black", 8, 4, 5, {0, 0, 0, 255}, false, MakeTriple(0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRead r = ReadTiff(SimpleTiff(1, 1, c.bits, c.spp, c.photometric, c.pixel, c.bigEndian));
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(r.bitmap->PixelAsRgb(0, 0), c.want);
  }
}

TEST(TiffReader, PaletteOfOneBitIsUnpackedBeforeTheLookup) {
  TTiffBuilder b;
  uint32_t at = b.Data({0x40});  // pixels 0, 1, 0, ...
  std::vector<uint16_t> cmap = {0xFF00, 0x0000, 0x0000, 0x0000, 0x0000, 0xFF00};  // 0 red, 1 blue
  b.Long(256, 2), b.Long(257, 1), b.Short(258, 1), b.Short(259, 1), b.Short(262, 3);
  b.Long(273, at), b.Short(277, 1), b.Long(279, 1), b.Shorts(320, cmap);
  b.Directory();
  TRead r = ReadTiff(b.Bytes());
  ASSERT_FALSE(r.aborted) << r.error;
  EXPECT_EQ(r.bitmap->PixelAsRgb(0, 0), MakeTriple(255, 0, 0));
  EXPECT_EQ(r.bitmap->PixelAsRgb(1, 0), MakeTriple(0, 0, 255));
}

TEST(TiffReader, SubsampledYCbCrDataUnits) {
  // 3 x 2 pixels in 2 x 2 units: the second unit covers one column and is
  // cut at the image edge. Y 100 with neutral chroma is gray 100; Cr 228
  // pushes red up.
  TTiffBuilder b;
  uint32_t at = b.Data({100, 100, 100, 100, 128, 128, 50, 50, 50, 50, 128, 228});
  b.Long(256, 3), b.Long(257, 2), b.Shorts(258, {8, 8, 8}), b.Short(259, 1), b.Short(262, 6);
  b.Long(273, at), b.Short(277, 3), b.Long(279, 12), b.Shorts(530, {2, 2});
  b.Directory();
  TRead r = ReadTiff(b.Bytes());
  ASSERT_FALSE(r.aborted) << r.error;
  EXPECT_EQ(r.bitmap->PixelAsRgb(1, 1), MakeTriple(100, 100, 100));
  TRGB c = r.bitmap->PixelAsRgb(2, 0);
  EXPECT_GT(c.r, 150);
  EXPECT_LT(c.g, 50);
}

TEST(TiffReader, AlphaGoesToTheMaskUnlessTheCallerSaysNo) {
  std::vector<uint8_t> f = SimpleTiff(1, 1, 8, 4, 2, {1, 2, 3, 77});
  TRead r = ReadTiff(f);
  ASSERT_TRUE(r.mask);
  EXPECT_EQ(r.mask->MaskRow(0)[0], 77);
  TIOParamsVals p;
  TSpanStream s(f.data(), f.size());
  TLocalProgress progress;
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> mask;
  int32_t pages = 0;
  ReadTiffStream(&bmp, s, pages, &p, progress, false, &mask, false, true, false);
  EXPECT_FALSE(mask);
  EXPECT_EQ(bmp.PixelAsRgb(0, 0), MakeTriple(1, 2, 3));
}

TEST(TiffReader, ShortAsciiSitsInTheEntryAndUnitsConvert) {
  TTiffBuilder b;
  uint32_t at = b.Data({0});
  b.Long(256, 1), b.Long(257, 1), b.Short(258, 8), b.Short(262, 1), b.Long(273, at), b.Long(279, 1);
  b.Entry(269, 2, 4, b.FieldFromBytes({'a', 'b', 'c', 0}));  // inside the entry
  b.Rational(282, 11811, 100);                               // 118.11 per cm
  b.Rational(283, 0, 0);                                     // zero denominator: 0, the default
  b.Short(296, 3);
  b.Directory();
  TIOParamsVals p;
  TRead r = ReadTiff(b.Bytes(), p);
  ASSERT_FALSE(r.aborted) << r.error;
  EXPECT_EQ(p.TiffDocumentName, "abc");
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_EQ(p.DpiY(), DefaultDpiY);
}

TEST(TiffReader, DirectoryChainLoopsEndAndPagesCount) {
  std::vector<uint8_t> px = {9};
  TTiffBuilder b;
  uint32_t at = b.Data(px);
  auto page = [&] {
    b.Long(256, 1), b.Long(257, 1), b.Short(258, 8), b.Short(262, 1), b.Long(273, at), b.Long(279, 1);
  };
  page();
  uint32_t d0 = b.Directory();
  page();
  uint32_t d1 = b.Directory(d0);  // points back at the first
  b.SetNext(d0, d1);
  TIOParamsVals p;
  TRead r = ReadTiff(b.Bytes(), p);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.pages, 2);
  EXPECT_EQ(p.TiffImageCount, 2);

  TIOParamsVals beyond;
  beyond.TiffImageIndex = 5;
  beyond.Width = 1234;
  TRead none = ReadTiff(b.Bytes(), beyond);
  EXPECT_FALSE(none.aborted);
  EXPECT_EQ(none.pages, 2);
  EXPECT_TRUE(none.bitmap->Empty());
  EXPECT_EQ(beyond.Width, 1234);
}

TEST(TiffReader, RefusalsNameWhatIsNotDecoded) {
  struct Case {
    const char* what;
    uint16_t tag, value;
    const char* message;
  };
  const Case cases[] = {
      {"unknown compression", 259, 34712, "compression 34712"},
      {"floating point predictor", 317, 3, "floating-point"},
      {"floating point samples", 339, 3, "floating-point"},
      {"unknown photometric", 262, 32844, "photometric interpretation 32844"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTiffBuilder b;
    uint32_t at = b.Data({1, 2, 3});
    b.Long(256, 1), b.Long(257, 1), b.Shorts(258, {8, 8, 8}), b.Long(273, at), b.Short(277, 3), b.Long(279, 3);
    b.Short(c.tag, c.value);
    b.Directory();
    TRead r = ReadTiff(b.Bytes());
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  }
}

TEST(TiffReader, SizesAreCheckedBeforeAllocating) {
  // 100000 x 100000 RGB: past 2 GiB; and the pixel limit when it is lower.
  TTiffBuilder b;
  b.Long(256, 100000), b.Long(257, 100000), b.Shorts(258, {8, 8, 8}), b.Long(273, 8), b.Short(277, 3),
      b.Long(279, 1);
  b.Directory();
  TRead r = ReadTiff(b.Bytes());
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.error.find("2 GiB"), std::string::npos) << r.error;

  const uint64_t old = MaxPixels();
  SetMaxPixels(100);
  TRead limited = ReadTiff(SimpleTiff(20, 20, 8, 1, 1, std::vector<uint8_t>(400)));
  SetMaxPixels(old);
  EXPECT_TRUE(limited.aborted);
  EXPECT_NE(limited.error.find("KELVRA4IMAGE_MAX_PIXELS"), std::string::npos) << limited.error;

  // A tile that would claim gigabytes for a 10 x 10 image.
  TTiffBuilder t;
  t.Long(256, 10), t.Long(257, 10), t.Short(258, 8), t.Short(262, 1), t.Short(259, 8);
  t.Long(322, 20000), t.Long(323, 20000), t.Long(324, 8), t.Long(325, 4);
  t.Directory();
  TRead tile = ReadTiff(t.Bytes());
  EXPECT_TRUE(tile.aborted);
  EXPECT_NE(tile.error.find("far larger"), std::string::npos) << tile.error;

  // A strip that the file does not hold.
  std::vector<uint8_t> f = SimpleTiff(4, 4, 8, 1, 1, std::vector<uint8_t>(16));
  f.resize(f.size());
  TTiffBuilder s;
  s.Long(256, 4), s.Long(257, 4), s.Short(258, 8), s.Short(262, 1), s.Long(273, 1u << 30), s.Long(279, 16);
  s.Directory();
  TRead outside = ReadTiff(s.Bytes());
  EXPECT_TRUE(outside.aborted);
  EXPECT_FALSE(outside.error.empty());
}

TEST(TiffReader, OrientationIsAppliedWhenAsked) {
  // 2 x 1: red, green; orientation 6 (rotate clockwise) gives 1 x 2.
  TTiffBuilder b;
  uint32_t at = b.Data({255, 0, 0, 0, 255, 0});
  b.Long(256, 2), b.Long(257, 1), b.Shorts(258, {8, 8, 8}), b.Long(273, at), b.Short(274, 6), b.Short(277, 3),
      b.Long(279, 6);
  b.Directory();
  TIOParamsVals p;
  p.TiffApplyOrientation = true;
  TRead r = ReadTiff(b.Bytes(), p);
  ASSERT_FALSE(r.aborted) << r.error;
  ASSERT_EQ(r.bitmap->Width(), 1);
  ASSERT_EQ(r.bitmap->Height(), 2);
  EXPECT_EQ(r.bitmap->PixelAsRgb(0, 0), MakeTriple(255, 0, 0));
  EXPECT_EQ(p.TiffOrientation(), 6);
}

TEST(TiffReader, ParametersOnlyReadsNoPixels) {
  TIOParamsVals p;
  TRead r = ReadTiff(SimpleTiff(3, 2, 16, 1, 1, std::vector<uint8_t>(12)), p, true);
  EXPECT_FALSE(r.aborted);
  EXPECT_TRUE(r.bitmap->Empty());
  EXPECT_EQ(p.Width, 3);
  EXPECT_EQ(p.Height, 2);
  EXPECT_EQ(p.BitsPerSample, 16);
}

// Cuts and byte flips of a few real files: rows of the reader table
// (tests/support/reader_table.cpp).

TEST(TiffReader, AnyThreadCountGivesTheSameImage) {
  const std::string path = testsupport::SharedDir() + "/corpus/tiff/gen-lzw-pred2-tiled.tif";
  std::vector<uint8_t> f = FileBytes(path);
  if (f.empty()) GTEST_SKIP();
  const int32_t old = WorkerThreads();
  SetWorkerThreads(1);
  TRead one = ReadTiff(f);
  SetWorkerThreads(7);
  TRead many = ReadTiff(f);
  SetWorkerThreads(old);
  ASSERT_FALSE(one.aborted);
  EXPECT_EQ(RgbOf(one), RgbOf(many));
}

// A decoder hung on the parameter set in place of the library's, which
// inverts what the library's decodes, counting its calls.
std::atomic<int> g_hostDecoderCalls{0};
uint8_t* InvertingLzwDecoder(const uint8_t* data, int64_t dataLength, int32_t rowLength, void*& state) {
  ++g_hostDecoderCalls;
  uint8_t* row = TiffLzwDecode(data, dataLength, rowLength, state);
  if (row)
    for (int32_t i = 0; i < rowLength; ++i) row[i] = uint8_t(~row[i]);
  return row;
}

// The reader decodes LZW strips through the parameter set's decoder: a
// host's decoder is called once a row and once more to end each strip, and
// its rows are the image; a fresh parameter set decodes with the library's.
TEST(TiffReader, LzwStripsDecodeThroughTheParameterSetsDecoder) {
  const int32_t w = 9, h = 6, rps = 2, strips = h / rps;
  std::vector<uint8_t> gray(size_t(w) * h);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = uint8_t(i * 37 % 251);
  TTiffBuilder b;
  std::vector<uint8_t> offsetBytes, countBytes;
  for (int32_t k = 0; k < strips; ++k) {
    TMemoryStream coded;
    bool aborting = false;
    void* state = nullptr;
    for (int32_t y = k * rps; y < (k + 1) * rps; ++y) TiffLzwEncode(gray.data() + y * w, w, coded, aborting, state);
    TiffLzwEncode(nullptr, 0, coded, aborting, state);
    const uint32_t at = b.Data(coded.Data());
    for (int i = 0; i < 4; ++i) offsetBytes.push_back(uint8_t(at >> (8 * i)));
    for (int i = 0; i < 4; ++i) countBytes.push_back(uint8_t(coded.Data().size() >> (8 * i)));
  }
  b.Long(256, w);
  b.Long(257, h);
  b.Short(258, 8);
  b.Short(259, 5);
  b.Short(262, 1);
  b.Entry(273, 4, strips, b.Data(offsetBytes));
  b.Short(277, 1);
  b.Long(278, rps);
  b.Entry(279, 4, strips, b.Data(countBytes));
  b.Directory();
  for (const bool host : {false, true}) {
    SCOPED_TRACE(host ? "host's decoder" : "library's decoder");
    TIOParamsVals p;
    EnsureLibraryInitialized();
    p.SetDefaultParams();
    ASSERT_EQ(p.TiffLzwDecoder, &TiffLzwDecode);
    if (host) p.TiffLzwDecoder = &InvertingLzwDecoder;
    g_hostDecoderCalls = 0;
    TRead r = ReadTiff(b.Bytes(), p);
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(g_hostDecoderCalls, host ? h + strips : 0);
    std::vector<uint8_t> want;
    for (const uint8_t v : gray) want.insert(want.end(), 3, host ? uint8_t(~v) : v);
    EXPECT_EQ(RgbOf(r), want);
  }
}

// Strips of 8-bit RGB with predictor 2 (summed while the rows are stored,
// on the worker threads when there are several), one of them damaged or not:
// every thread count gives the strips before the damaged one and leaves the
// rest as the bitmap started, whatever was decoded beside them.
TEST(TiffReader, StripsDecodeTheSameOnAnyThreadsUpToADamagedOne) {
  const int32_t w = 37, h = 24, rps = 2, strips = h / rps;
  std::mt19937 rng(4);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (auto& v : rgb) v = uint8_t(rng());
  for (int32_t damaged : {-1, 0, 5, strips - 1}) {
    SCOPED_TRACE(damaged);
    TTiffBuilder b;
    std::vector<uint8_t> offsetBytes, countBytes;
    for (int32_t k = 0; k < strips; ++k) {
      TMemoryStream coded;
      bool aborting = false;
      void* state = nullptr;
      for (int32_t y = k * rps; y < (k + 1) * rps; ++y) {
        std::vector<uint8_t> row(rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3);
        TiffPredictorEncodeRow(row.data(), w, 3, 8, false);
        TiffLzwEncode(row.data(), w * 3, coded, aborting, state);
      }
      TiffLzwEncode(nullptr, 0, coded, aborting, state);
      std::vector<uint8_t> data = coded.Data();
      // A clear, a byte, then a code past the next free one.
      if (k == damaged) data = {0x80, 0x18, 0x65, 0x80};
      const uint32_t at = b.Data(data);
      for (int i = 0; i < 4; ++i) offsetBytes.push_back(uint8_t(at >> (8 * i)));
      for (int i = 0; i < 4; ++i) countBytes.push_back(uint8_t(data.size() >> (8 * i)));
    }
    b.Long(256, w);
    b.Long(257, h);
    b.Shorts(258, {8, 8, 8});
    b.Short(259, 5);
    b.Short(262, 2);
    b.Entry(273, 4, strips, b.Data(offsetBytes));
    b.Short(277, 3);
    b.Long(278, rps);
    b.Entry(279, 4, strips, b.Data(countBytes));
    b.Short(317, 2);
    b.Directory();
    const int32_t old = WorkerThreads();
    std::vector<std::vector<uint8_t>> got;
    for (int32_t threads : {1, 3, 16}) {
      SetWorkerThreads(threads);
      TRead r = ReadTiff(b.Bytes());
      EXPECT_EQ(r.aborted, damaged >= 0) << threads;
      got.push_back(RgbOf(r));
    }
    SetWorkerThreads(old);
    std::vector<uint8_t> want = rgb;
    if (damaged >= 0) std::fill(want.begin() + damaged * rps * w * 3, want.end(), 0);
    for (const auto& g : got) EXPECT_EQ(g, want);
  }
}

}  // namespace
}  // namespace k4i
