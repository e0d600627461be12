// Metafile import: size rules, background and key-colour alpha on small
// metafiles written here, the corpus against other renderers, and damage.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "io/io_component.h"
#include "metafile_builder.h"
#include "platform/last_error.h"
#include "codecs/metafile/metafile_renderer.h"
#include "../../support/platform_test_util.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;
using namespace platformtest;
using namespace metafiletest;
using testsupport::RunOutput;
using testsupport::TTempDir;

constexpr TColor kWhite = 0xFFFFFF;

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct TImported {
  bool aborting = true;
  int32_t fileType = 0, bps = 0, spp = 0, width = 0, height = 0;
  TRgbImage image;
  std::string error;
};

TImported Import(const std::string& path, int32_t w = -1, int32_t h = -1, TColor background = 0, bool alpha = true) {
  EnsureLibraryInitialized();
  ClearLastErrorText();
  DOdereVaRO io;
  io.SetBackground(background);
  if (w == -1 && h == -1 && alpha) io.LoadFile(path);
  else io.ImportMetafile(path, w, h, alpha);
  TImported r;
  r.aborting = io.Aborting;
  r.fileType = io.Params().FileType;
  r.bps = io.Params().BitsPerSample;
  r.spp = io.Params().SamplesPerPixel;
  r.width = io.Params().Width;
  r.height = io.Params().Height;
  r.image = FromBitmap(*io.IEBitmap());
  r.error = LastErrorText();
  return r;
}

const uint8_t* Px(const TRgbImage& img, int x, int y) { return &img.rgb[(static_cast<size_t>(y) * img.w + x) * 3]; }
uint8_t Alpha(const TRgbImage& img, int x, int y) { return img.alpha[static_cast<size_t>(y) * img.w + x]; }

// EMF: 96 x 48 pixels; a red rectangle (no pen) at 10..40 x 10..30 and a
// blue one drawn through a window/viewport mapping that doubles it.
std::vector<uint8_t> ShapesEmf() {
  TEmfBuilder e(2540, 1270);
  e.Rec(39, {1, 0, 0x0000FF, 0})        // CREATEBRUSHINDIRECT red (COLORREF 0x00BBGGRR)
      .Rec(37, {1})                     // SELECTOBJECT brush
      .Rec(37, {int32_t(0x80000008)})   // SELECTOBJECT NULL_PEN
      .Rec(43, {10, 10, 40, 30})        // RECTANGLE
      .Rec(17, {8})                     // SETMAPMODE anisotropic
      .Rec(9, {1, 1})                   // SETWINDOWEXTEX
      .Rec(11, {2, 2})                  // SETVIEWPORTEXTEX: logical x 2
      .Rec(39, {2, 0, 0xFF0000, 0})     // blue brush
      .Rec(37, {2})
      .Rec(43, {25, 5, 45, 20});        // device 50..90 x 10..40
  return e.Finish();
}

TEST(MetafileImport, EmfShapesSizeTypeAndKeyColourAlpha) {
  TTempDir dir;
  const std::string path = dir.File("shapes.emf");
  WriteBytes(path, ShapesEmf());
  TImported r = Import(path, -1, -1, kWhite);
  ASSERT_FALSE(r.aborting) << r.error;
  EXPECT_EQ(r.fileType, 10);
  EXPECT_EQ(r.bps, 8);
  EXPECT_EQ(r.spp, 3);
  ASSERT_EQ(r.image.w, 96);
  ASSERT_EQ(r.image.h, 48);
  EXPECT_EQ(r.width, 96);
  const uint8_t* red = Px(r.image, 20, 20);
  EXPECT_EQ(red[0], 255);
  EXPECT_EQ(red[1], 0);
  EXPECT_EQ(red[2], 0);
  const uint8_t* blue = Px(r.image, 70, 30);
  EXPECT_EQ(blue[0], 0);
  EXPECT_EQ(blue[2], 255);
  const uint8_t* bg = Px(r.image, 5, 40);  // not drawn: the background colour
  EXPECT_EQ(bg[0], 255);
  EXPECT_EQ(bg[1], 255);
  EXPECT_EQ(bg[2], 255);
  ASSERT_EQ(r.image.alpha.size(), size_t{96 * 48});
  EXPECT_EQ(Alpha(r.image, 20, 20), 255);
  EXPECT_EQ(Alpha(r.image, 70, 30), 255);
  EXPECT_EQ(Alpha(r.image, 5, 40), 0);
  // Without alpha the background shows and no alpha channel is made.
  TImported plain = Import(path, -1, -1, 0x0000FF, false);
  ASSERT_FALSE(plain.aborting);
  EXPECT_TRUE(plain.image.alpha.empty());
  EXPECT_EQ(Px(plain.image, 5, 40)[0], 255);  // TColor 0x0000FF is red
  EXPECT_EQ(Px(plain.image, 5, 40)[2], 0);
}

// STRETCHDIBITS of a 2 x 1 bitmap (black, white) over the whole picture,
// with each raster operation, onto a white and a black background.
TEST(MetafileImport, BitmapRasterOperations) {
  auto emf = [](uint32_t rop) {
    TBytes body;
    body.I32s({0, 0, 95, 47});                  // bounds
    body.I32s({0, 0, 0, 0, 2, 1});              // dest x, y; src x, y, w, h
    body.I32s({80, 40, 120, 8, 0, int32_t(rop), 96, 48});
    body.I32s({40, 2, 1});                      // BITMAPINFOHEADER
    body.I16s({1, 24});
    body.I32s({0, 8, 0, 0, 0, 0});
    body.b.insert(body.b.end(), {0, 0, 0, 255, 255, 255, 0, 0});  // black, white, padding
    TEmfBuilder e(2540, 1270);
    e.Raw(81, body.b);
    return e.Finish();
  };
  struct TCase { const char* name; uint32_t rop; TColor bg; uint8_t left, right; };
  const TCase cases[] = {
      {"SRCCOPY", 0xCC0020, 0xFFFFFF, 0, 255},     {"SRCAND on white", 0x8800C6, 0xFFFFFF, 0, 255},
      {"SRCAND on black", 0x8800C6, 0, 0, 0},       {"SRCPAINT on white", 0xEE0086, 0xFFFFFF, 255, 255},
      {"SRCPAINT on black", 0xEE0086, 0, 0, 255},   {"SRCINVERT on white", 0x660046, 0xFFFFFF, 255, 0},
      {"SRCINVERT on black", 0x660046, 0, 0, 255},  {"NOTSRCCOPY", 0x330008, 0, 255, 0},
      {"BLACKNESS", 0x000042, 0xFFFFFF, 0, 0},      {"WHITENESS", 0xFF0062, 0, 255, 255},
  };
  TTempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("rop.emf");
    WriteBytes(path, emf(c.rop));
    TImported r = Import(path, -1, -1, c.bg, false);
    ASSERT_FALSE(r.aborting) << r.error;
    ASSERT_EQ(r.image.w, 96);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(Px(r.image, 20, 20)[ch], c.left);
      EXPECT_EQ(Px(r.image, 70, 20)[ch], c.right);
    }
  }
}

TEST(MetafileImport, SizeRules) {
  TTempDir dir;
  const std::string emf = dir.File("shapes.emf");
  WriteBytes(emf, ShapesEmf());
  // A placeable WMF of 30000 x 40 units at 48 units per inch: 60000 x 80 pixels.
  const std::string wide = dir.File("wide.wmf");
  WriteBytes(wide, TWmfBuilder(30000, 40, 48).Finish());
  struct TCase { const char* file; int32_t w, h, wantW, wantH; };
  const TCase cases[] = {
      {"shapes.emf", -1, -1, 96, 48},     // its own size
      {"shapes.emf", 30, 20, 30, 20},     // both given
      {"shapes.emf", -1, 30, 60, 30},     // width from the aspect ratio
      {"shapes.emf", 50, -1, 50, 25},     // height from the aspect ratio
      {"shapes.emf", 32000, 100, 16000, 50},  // the larger side becomes 16000
      {"wide.wmf", -1, -1, 16000, 21},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    TImported r = Import(dir.File(c.file), c.w, c.h, 0, false);
    ASSERT_FALSE(r.aborting) << r.error;
    EXPECT_EQ(r.image.w, c.wantW);
    EXPECT_EQ(r.image.h, c.wantH);
    EXPECT_EQ(r.width, c.wantW);
    EXPECT_EQ(r.height, c.wantH);
  }
  // A zero size argument does nothing and sets no failure.
  TImported none = Import(emf, 0, 10, 0, false);
  EXPECT_FALSE(none.aborting);
  EXPECT_EQ(none.image.w, 0);
}

TEST(MetafileImport, WmfPlaceableAndPlainShapes) {
  TTempDir dir;
  // 200 x 100 units at 192 units per inch: 100 x 50 pixels.
  auto shapes = [](TWmfBuilder& w) {
    w.Rec(0x02FC, {0, 0x00FF, 0x0000, 0})   // CREATEBRUSHINDIRECT solid, COLORREF 0x0000FF (red): slot 0
        .Rec(0x02FA, {5, 0, 0, 0, 0})       // CREATEPENINDIRECT PS_NULL: slot 1
        .Rec(0x012D, {0})
        .Rec(0x012D, {1})
        .Rec(0x041B, {80, 100, 20, 20})     // RECTANGLE bottom, right, top, left
        .Rec(0x01F0, {0})                   // DELETEOBJECT frees slot 0
        .Rec(0x02FC, {0, 0x0000, 0x00FF, 0})  // blue brush takes slot 0 again
        .Rec(0x012D, {0})
        .Rec(0x0324, {3, 120, 20, 180, 20, 150, 80});  // POLYGON triangle
  };
  TWmfBuilder placeable(200, 100, 192);
  shapes(placeable);
  const std::string p = dir.File("placeable.wmf");
  WriteBytes(p, placeable.Finish());
  TWmfBuilder plainB(200, 100, 0);
  shapes(plainB);
  const std::string q = dir.File("plain.wmf");
  WriteBytes(q, plainB.Finish());
  struct TCase { std::string file; int32_t w, h; double scale; };
  for (const TCase& c : {TCase{p, 100, 50, 0.5}, TCase{q, 200, 100, 1.0}}) {
    SCOPED_TRACE(c.file);
    TImported r = Import(c.file, -1, -1, kWhite);
    ASSERT_FALSE(r.aborting) << r.error;
    EXPECT_EQ(r.fileType, 9);
    ASSERT_EQ(r.image.w, c.w);
    ASSERT_EQ(r.image.h, c.h);
    auto at = [&](int x, int y) { return Px(r.image, int(x * c.scale), int(y * c.scale)); };
    EXPECT_EQ(at(60, 50)[0], 255);  // red rectangle
    EXPECT_EQ(at(60, 50)[2], 0);
    EXPECT_EQ(at(150, 40)[2], 255);  // blue triangle
    EXPECT_EQ(at(150, 40)[0], 0);
    EXPECT_EQ(Alpha(r.image, int(190 * c.scale), int(90 * c.scale)), 0);
  }
}

TEST(MetafileImport, DamagedAndEmptyMetafilesFailWithAReason) {
  TTempDir dir;
  const std::vector<uint8_t> good = ShapesEmf();
  struct TCase { const char* name; std::vector<uint8_t> bytes; const char* says; };
  std::vector<uint8_t> zero = TEmfBuilder(0, 0).Finish();
  std::vector<uint8_t> badSig = good;
  badSig[40] ^= 0xFF;
  std::vector<uint8_t> shortHeader(good.begin(), good.begin() + 60);
  const std::vector<uint8_t> zeroWmf = TWmfBuilder(0, 0, 0).Finish();
  const TCase cases[] = {
      {"zero.emf", zero, "size is 0 x 0"},
      {"zero.wmf", zeroWmf, "size is 0 x 0"},
      {"signature.emf", badSig, "not a Windows or enhanced metafile"},
      {"short.emf", shortHeader, "damaged enhanced metafile header"},
      {"empty.emf", {}, "too short"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File(c.name), c.bytes);
    TImported r = Import(dir.File(c.name));
    EXPECT_TRUE(r.aborting);
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
  }
}

// Fields at their limits: text in a font whose escapement is the 32-bit
// minimum, UTF-16 that holds a lone high surrogate, a bitmap whose source
// row is near the 32-bit minimum. Drawn without fault, and the drawing goes
// on (the rectangle after them is still drawn).
TEST(MetafileImport, HostileRecordsDoNotStopLaterRecords) {
  TTempDir dir;
  TBytes blit;
  blit.I32s({0, 0, 95, 47});
  blit.I32s({0, 0, 0, INT32_MIN + 2, 1, 1});  // dest x, y; src x, y, w, h
  blit.I32s({80, 40, 120, 4, 0, 0xCC0020, 96, 48});
  blit.I32s({40, 1, 1});
  blit.I16s({1, 24});
  blit.I32s({0, 4, 0, 0, 0, 0});
  blit.b.insert(blit.b.end(), {0, 0, 0, 0});
  TEmfBuilder e(2540, 1270);
  e.Raw(81, blit.b)
      .Rec(82, {1, -20, 0, INT32_MIN, 0, 400, 0, 0,  // EXTCREATEFONTINDIRECTW: height, width, escapement, ...
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
      .Rec(37, {1})
      .Rec(84, {0, 0, 0, 0, 1, 0, 0,           // EXTTEXTOUTW: bounds, graphics mode, scales
             5, 5, 2, 76, 0, 0, 0, 0, 0, 80,  // reference, 2 chars at 76, options, rectangle, dx at 80
             0x0041D800, 10, 10})             // U+D800 then 'A'; the advances
      .Rec(39, {1, 0, 0x0000FF, 0})
      .Rec(37, {1})
      .Rec(37, {int32_t(0x80000008)})
      .Rec(43, {10, 10, 40, 30});
  const std::string path = dir.File("text.emf");
  WriteBytes(path, e.Finish());
  TImported r = Import(path, -1, -1, kWhite, false);
  ASSERT_FALSE(r.aborting) << r.error;
  const uint8_t* red = Px(r.image, 20, 20);
  EXPECT_EQ(red[0], 255);
  EXPECT_EQ(red[1], 0);
  EXPECT_EQ(red[2], 0);
}

// Areas no record paints show the component's background: the container's
// own (the button face, a system colour) gives white, as metafile viewers
// show such pictures; a system colour is resolved; any other colour is
// kept. EMF and WMF alike, and through the command line, whose container
// sets no background.
TEST(MetafileImport, UnpaintedAreasShowTheBackground) {
  TTempDir dir;
  const std::string emf = dir.File("a.emf"), wmf = dir.File("a.wmf");
  TEmfBuilder e(2540, 1270);
  e.Rec(37, {int32_t(0x80000008)}).Rec(37, {int32_t(0x80000004)}).Rec(43, {10, 10, 40, 30});  // black, no pen
  WriteBytes(emf, e.Finish());
  WriteBytes(wmf, TWmfBuilder(96, 48, 96).Rec(0x012D, {int32_t(0x8004)}).Finish());
  struct TCase {
    TColor background;
    uint8_t r, g, b;
  };
  const TCase cases[] = {{clBtnFace, 255, 255, 255}, {MakeHostColor(0, 200, 0), 0, 200, 0}, {clWhite, 255, 255, 255}};
  for (const std::string& path : {emf, wmf})
    for (const TCase& c : cases) {
      SCOPED_TRACE(path + " " + std::to_string(c.background));
      TImported r = Import(path, -1, -1, c.background, false);
      ASSERT_FALSE(r.aborting) << r.error;
      for (const auto& [x, y] : {std::pair{0, 0}, std::pair{r.image.w - 1, r.image.h - 1}}) {
        const uint8_t* px = Px(r.image, x, y);
        EXPECT_EQ(px[0], c.r) << x << "," << y;
        EXPECT_EQ(px[1], c.g);
        EXPECT_EQ(px[2], c.b);
      }
    }
  TImported painted = Import(emf, -1, -1, clBtnFace, false);
  EXPECT_EQ(Px(painted.image, 20, 20)[0], 0);  // the rectangle itself
#if !defined(_WIN32)
  if (!testsupport::HaveTool("convert")) GTEST_SKIP() << "convert not installed";
  const std::string cli = std::string(K4I_BINARY_DIR) + "/kelvra4image", bmp = dir.File("a.bmp");
  int status = -1;
  RunOutput("'" + cli + "' '" + emf + "' '" + bmp + "'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(RunOutput("convert '" + bmp + "' -format '%[fx:255*p{0,0}.r],%[fx:255*p{0,0}.g],%[fx:255*p{0,0}.b]' info:"),
            "255,255,255");
#endif
}

// A picture larger than one band is drawn band by band into the bitmap:
// pixel for pixel what one pass over the whole picture draws, with shapes,
// hatches, dashes and text across the bands' edges.
TEST(MetafileImport, BandsDrawWhatOnePassDraws) {
  TTempDir dir;
  const std::string path = dir.File("tall.emf");
  TEmfBuilder e(300 * 2540 / 96, 4000 * 2540 / 96);  // 300 x 4000 at 96 dpi, drawn at 1200 x 16000
  e.Rec(39, {1, 2, 0x0000FF, 3})                       // CREATEBRUSHINDIRECT hatched, red, backward diagonal
      .Rec(37, {1})
      .Rec(43, {10, 3000, 290, 3900})                  // RECTANGLE across the band edge (row 13976 of 16000)
      .Rec(39, {2, 0, 0xFF8000, 0})
      .Rec(37, {2})
      .Rec(42, {40, 3300, 260, 3700})                  // ELLIPSE
      .Rec(38, {3, 1, 3, 0, 0x008000})                 // CREATEPEN PS_DASH, 3 wide
      .Rec(37, {3})
      .Rec(27, {-100000, 3400})                        // MOVETO far off the picture
      .Rec(54, {290, 3560});                           // LINETO across the edge
  WriteBytes(path, e.Finish());
  TImported banded = Import(path, 1200, 16000, kWhite, false);
  ASSERT_FALSE(banded.aborting) << banded.error;
  std::string error;
  auto mf = LoadMetafile(testsupport::ReadFileBytes(path), error);
  ASSERT_TRUE(mf) << error;
  std::vector<uint32_t> whole(size_t{1200} * 16000, 0xFFFFFF);
  ASSERT_TRUE(mf->Render(whole.data(), 1200, 16000, error)) << error;
  size_t differ = 0, ink = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    const uint8_t* px = &banded.image.rgb[3 * i];
    const uint32_t v = (uint32_t(px[0]) << 16) | (px[1] << 8) | px[2];
    differ += v != (whole[i] & 0xFFFFFF);
    ink += v != 0xFFFFFF;
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_GT(ink, 1000000u);
}

// A pen millions of units wide covers the picture; it must draw as quickly
// as a narrow one (a system's wide-line code can take minutes on it).
TEST(MetafileImport, HugePenWidthDrawsTheWholePicture) {
  TTempDir dir;
  TEmfBuilder e(2540, 1270);
  e.Rec(38, {1, 0, 12800000, 0, 0x0000FF})  // CREATEPEN solid, 12.8 million units, red
      .Rec(37, {1})
      .Rec(27, {10, 10})                      // MOVETOEX
      .Rec(54, {80, 40});                     // LINETO
  const std::string path = dir.File("pen.emf");
  WriteBytes(path, e.Finish());
  TImported r = Import(path, -1, -1, kWhite, false);
  ASSERT_FALSE(r.aborting) << r.error;
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{95, 0}, std::pair{0, 47}, std::pair{95, 47}}) {
    const uint8_t* px = Px(r.image, x, y);
    EXPECT_EQ(px[0], 255) << x << "," << y;
    EXPECT_EQ(px[1], 0) << x << "," << y;
    EXPECT_EQ(px[2], 0) << x << "," << y;
  }
}

// Every cut and a byte flip every few bytes of small metafiles: a frame or a
// clean failure, never a crash (the sanitizer build runs this too).
TEST(MetafileImport, TruncationsAndByteFlipsAreSafe) {
  std::vector<std::vector<uint8_t>> files = {ShapesEmf(), TWmfBuilder(200, 100, 192)
                                                               .Rec(0x02FC, {0, 0xFF, 0, 0})
                                                               .Rec(0x012D, {0})
                                                               .Rec(0x0324, {3, 120, 20, 180, 20, 150, 80})
                                                               .Finish()};
  const fs::path corpus = fs::path(K4I_SHARED_DIR) / "corpus";
  for (const char* f : {"emf/test-007.emf", "emf/gen-inkscape-shapes-bitmap.emf", "wmf/gen-inkscape-shapes-bitmap.wmf"})
    if (fs::exists(corpus / f)) files.push_back(testsupport::ReadFileBytes((corpus / f).string()));
  for (const auto& bytes : files) {
    for (size_t n = 0; n < bytes.size(); n += std::max<size_t>(1, bytes.size() / 97)) {
      std::string error;
      auto mf = LoadMetafile(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)), error);
      if (!mf) {
        EXPECT_FALSE(error.empty());
        continue;
      }
      std::vector<uint32_t> px(40 * 30);
      mf->Render(px.data(), 40, 30, error);
    }
    for (size_t at = 0; at < bytes.size(); at += std::max<size_t>(1, bytes.size() / 211)) {
      std::vector<uint8_t> flipped = bytes;
      flipped[at] ^= 0x5A;
      std::string error;
      auto mf = LoadMetafile(flipped, error);
      if (!mf) continue;
      std::vector<uint32_t> px(40 * 30);
      mf->Render(px.data(), 40, 30, error);
    }
  }
}

// Every corpus metafile, the damaged ones among them, at a small width:
// drawn, or refused with a reason.
TEST(MetafileImport, EveryCorpusMetafileLoadsOrFailsCleanly) {
  const fs::path corpus = fs::path(K4I_SHARED_DIR) / "corpus";
  if (!fs::exists(corpus / "emf")) GTEST_SKIP() << "no corpus";
  int drawn = 0;
  for (const char* sub : {"emf", "wmf"})
    for (const auto& entry : fs::directory_iterator(corpus / sub)) {
      SCOPED_TRACE(entry.path().string());
      TImported r = Import(entry.path().string(), 64, -1, 0, true);
      if (r.aborting) {
        EXPECT_FALSE(r.error.empty());
      } else {
        EXPECT_EQ(r.image.w, 64);
        ++drawn;
      }
    }
  EXPECT_GE(drawn, 30);
}

TEST(MetafileImport, HugePolygonIsBounded) {
  // 3 million points in one POLYGON16 record: skipped, in bounded time.
  TBytes body;
  const uint32_t n = 3000000;
  body.I32s({0, 0, 95, 47});
  body.U32(n);
  for (uint32_t i = 0; i < n; ++i) body.I16s({int32_t(i % 96), int32_t((i * 7) % 48)});
  TEmfBuilder e(2540, 1270);
  e.Raw(86, body.b);
  std::string error;
  auto mf = LoadMetafile(e.Finish(), error);
  ASSERT_TRUE(mf) << error;
  std::vector<uint32_t> px(96 * 48, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(mf->Render(px.data(), 96, 48, error));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
}  // namespace k4i
