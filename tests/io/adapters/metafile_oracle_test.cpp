// Corpus metafiles against Inkscape's rendering at the same size.
//
// Measure: the share of pixels whose three channels are all within 40
// levels of Inkscape's, both drawn on white. Inkscape antialiases and we do
// not (GDI does not), so shape edges differ by a pixel; text is drawn with
// whatever fonts fontconfig finds on both sides but placed differently.
//
// Left out, where Inkscape departs from the format: test-007.emf comes out
// all black from Inkscape (its polygons and pens draw a picture here), and
// Inkscape draws test-013.emf smaller than the frame mapping puts it (the
// header's bounds, in device pixels, reach 548 of the frame's 586; so do we).
// The bounds test below checks that mapping on every corpus EMF instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "io/io_component.h"
#include "platform/last_error.h"
#include "../../support/platform_test_util.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;
using namespace platformtest;
using testsupport::RunOutput;
using testsupport::TTempDir;

struct TOracleCase {
  const char* file;
  double minShare;  // at least this share within 40 levels
  const char* note;
};

TEST(MetafileOracle, CorpusRendersCloseToInkscape) {
  const fs::path corpus = fs::path(K4I_SHARED_DIR) / "corpus";
  if (!fs::exists(corpus / "emf")) GTEST_SKIP() << "no corpus";
  if (!testsupport::HaveTool("inkscape")) GTEST_SKIP() << "inkscape not installed";
  const TOracleCase cases[] = {
      {"emf/gen-inkscape-shapes.emf", 0.97, "shapes and a text run"},
      {"emf/gen-inkscape-shapes-bitmap.emf", 0.97, "STRETCHDIBITS"},
      {"emf/drawing.emf", 0.97, "an ellipse"},
      // Text-heavy: the character positions follow the file's advance
      // widths here, Inkscape's own font metrics there.
      {"emf/test-022.emf", 0.90, "a dendrogram: lines and text"},
      {"emf/EA-test-file-003.emf", 0.92, "a diagram: gradient fills are drawn flat here"},
      {"wmf/gen-inkscape-shapes.wmf", 0.97, "shapes and a text run"},
      {"wmf/gen-inkscape-shapes-bitmap.wmf", 0.97, "DIBSTRETCHBLT"},
  };
  TTempDir dir;
  struct TOurs {
    TRgbImage image;
    std::string png;
  };
  std::vector<TOurs> ours;
  std::string cmd;
  for (const TOracleCase& c : cases) {
    EnsureLibraryInitialized();
    ClearLastErrorText();
    DOdereVaRO io;
    io.SetBackground(0xFFFFFF);
    io.ImportMetafile((corpus / c.file).string(), -1, -1, false);
    ASSERT_FALSE(io.Aborting) << c.file << ": " << LastErrorText();
    TOurs o;
    o.image = FromBitmap(*io.IEBitmap());
    o.png = dir.File(fs::path(c.file).filename().string() + ".png");
    cmd += "inkscape '" + (corpus / c.file).string() + "' --export-type=png --export-filename='" + o.png +
           "' --export-width=" + std::to_string(o.image.w) + " --export-height=" + std::to_string(o.image.h) +
           " --export-background=white --export-background-opacity=1 & ";
    ours.push_back(std::move(o));
  }
  RunOutput(cmd + "wait");
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].file) + ": " + cases[i].note);
    const std::string ppm = ours[i].png + ".ppm";
    RunOutput("convert '" + ours[i].png + "' -background white -flatten -depth 8 '" + ppm + "'");
    TRgbImage oracle;
    ASSERT_TRUE(ReadNetpbm(ppm, oracle));
    ASSERT_EQ(oracle.w, ours[i].image.w);
    ASSERT_EQ(oracle.h, ours[i].image.h);
    const double share = ShareWithin(ours[i].image, oracle, 40);
    EXPECT_GE(share, cases[i].minShare);
    RecordProperty(fs::path(cases[i].file).filename().string(), std::to_string(share));
  }
}

// Dashed strokes written by Inkscape (EXTCREATEPEN, PS_USERSTYLE with its
// entries in logical units: 150, 75 for "12 6" at 12.5 units a pixel)
// against Inkscape's own import: along each line, the same pixels are ink
// and gap, but for one pixel at a dash's end (Inkscape antialiases the
// ends and draws a one-pixel line as gray; ink is darker than light gray).
TEST(MetafileOracle, UserStyledPensDashAsInkscapeDrawsThem) {
  if (!testsupport::HaveTool("inkscape") || !testsupport::HaveTool("convert"))
    GTEST_SKIP() << "inkscape or convert not installed";
  TTempDir dir;
  const std::string svg = dir.File("dash.svg"), emf = dir.File("dash.emf"), png = dir.File("dash.png");
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100' viewBox='0 0 200 100'>"
                        "<line x1='10' y1='20' x2='190' y2='20' stroke='black' stroke-width='1' stroke-dasharray='12 6'/>"
                        "<line x1='10' y1='50' x2='190' y2='50' stroke='black' stroke-width='4' stroke-dasharray='12 6'/>"
                        "<line x1='10' y1='80' x2='190' y2='80' stroke='black' stroke-width='2' stroke-dasharray='8 4 2 4'/>"
                        "</svg>";
  RunOutput("inkscape '" + svg + "' --export-type=emf --export-filename='" + emf + "' 2>/dev/null");
  ASSERT_TRUE(fs::exists(emf));
  EnsureLibraryInitialized();
  DOdereVaRO io;
  io.SetBackground(0xFFFFFF);
  io.ImportMetafile(emf, -1, -1, false);
  ASSERT_FALSE(io.Aborting) << LastErrorText();
  const TRgbImage ours = FromBitmap(*io.IEBitmap());
  RunOutput("inkscape '" + emf + "' --export-type=png --export-filename='" + png + "' --export-width=" +
            std::to_string(ours.w) + " --export-height=" + std::to_string(ours.h) +
            " --export-background=white --export-background-opacity=1 2>/dev/null && convert '" + png +
            "' -background white -flatten -depth 8 '" + png + ".ppm'");
  TRgbImage oracle;
  ASSERT_TRUE(ReadNetpbm(png + ".ppm", oracle));
  ASSERT_EQ(oracle.w, ours.w);
  ASSERT_EQ(oracle.h, ours.h);
  // Each line's pixels as ink or not: the darkest of the rows around it.
  auto row = [](const TRgbImage& img, int32_t y) {
    std::string out;
    for (int32_t x = 0; x < img.w; ++x) {
      int dark = 255 * 3;
      for (int32_t dy = -3; dy <= 3; ++dy) {
        const uint8_t* p = &img.rgb[(static_cast<size_t>(y + dy) * img.w + x) * 3];
        dark = std::min(dark, p[0] + p[1] + p[2]);
      }
      out += dark < 3 * 192 ? '#' : '.';
    }
    return out;
  };
  for (int32_t y : {20, 50, 80}) {
    SCOPED_TRACE(y);
    const std::string a = row(ours, y * ours.h / 100), b = row(oracle, y * ours.h / 100);
    int differ = 0, gaps = 0;
    for (size_t x = 0; x < a.size(); ++x) {
      differ += a[x] != b[x];
      gaps += x > 0 && b[x] == '.' && b[x - 1] == '#';
    }
    EXPECT_GE(gaps, 9) << b;  // dashed in Inkscape's picture too
    EXPECT_LE(differ, 2 * gaps + 4) << a << "\n" << b;
  }
}

// The header's bounds rectangle (device pixels) says where the records draw;
// mapped through the frame onto the output, what we draw must lie inside it.
TEST(MetafileOracle, DrawingStaysInsideTheHeaderBounds) {
  const fs::path dir = fs::path(K4I_SHARED_DIR) / "corpus" / "emf";
  if (!fs::exists(dir)) GTEST_SKIP() << "no corpus";
  for (const char* name : {"test-013.emf", "test-022.emf", "drawing.emf", "gen-inkscape-shapes.emf", "test-007.emf"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes((dir / name).string());
    ASSERT_GE(bytes.size(), 88u);
    auto i32 = [&](size_t at) { return static_cast<int32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (uint32_t(bytes[at + 3]) << 24)); };
    const double ppmX = double(i32(72)) / i32(80), ppmY = double(i32(76)) / i32(84);
    const double fl = i32(24) * ppmX / 100, ft = i32(28) * ppmY / 100;
    const double fw = (i32(32) - i32(24)) * ppmX / 100, fh = (i32(36) - i32(28)) * ppmY / 100;
    EnsureLibraryInitialized();
    DOdereVaRO io;
    io.ImportMetafile((dir / name).string(), -1, -1, true);
    ASSERT_FALSE(io.Aborting);
    TRgbImage img = FromBitmap(*io.IEBitmap());
    ASSERT_FALSE(img.alpha.empty());
    int x0 = img.w, y0 = img.h, x1 = -1, y1 = -1;
    for (int y = 0; y < img.h; ++y)
      for (int x = 0; x < img.w; ++x)
        if (img.alpha[size_t(y) * img.w + x]) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    ASSERT_GE(x1, 0) << "nothing drawn";
    const double sx = img.w / fw, sy = img.h / fh;
    EXPECT_GE(x0, (i32(8) - fl) * sx - 3);
    EXPECT_GE(y0, (i32(12) - ft) * sy - 3);
    EXPECT_LE(x1, (i32(16) + 1 - fl) * sx + 3);
    EXPECT_LE(y1, (i32(20) + 1 - ft) * sy + 3);
  }
}

}  // namespace
}  // namespace k4i
