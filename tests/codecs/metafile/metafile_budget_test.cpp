// Damage of the costly kind: small metafiles whose records would draw far
// more than their picture holds. Each is refused before the expensive step
// (the count of primitives that reached the pixels says so) or drawn at the
// cost of what is visible; a legitimate drawing of many small shapes is not
// held back. The budget tests run on both sides: on Windows GDI plays the
// records, each charged the codec's estimate of it before it plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/metafile/metafile_renderer.h"
#include "../../io/adapters/metafile_builder.h"

namespace k4i {
namespace {

using metafiletest::TEmfBuilder;
using metafiletest::TWmfBuilder;

struct TDrawn {
  bool ok = false;
  std::string error;
  metafile::TDrawWork work;
  std::vector<uint32_t> px;
};

TDrawn Draw(const std::vector<uint8_t>& file, int32_t w, int32_t h) {
  TDrawn d;
  auto mf = LoadMetafile(file, d.error);
  EXPECT_TRUE(mf) << d.error;
  if (!mf) return d;
  d.px.assign(static_cast<size_t>(w) * h, 0xFFFFFF);
  d.ok = mf->Render(d.px.data(), w, h, d.error, &d.work);
  for (uint32_t& p : d.px) p &= 0xFFFFFF;
  return d;
}

// An EMF whose frame is w x h pixels at 96 dpi, so that logical units are
// output pixels.
TEmfBuilder Emf(int32_t w, int32_t h) { return TEmfBuilder(w * 2540 / 96, h * 2540 / 96); }

// n rectangles of w x h at (0, 0), drawn with a red brush and no pen.
std::vector<uint8_t> Rectangles(int32_t canvas, int n, int32_t w, int32_t h) {
  TEmfBuilder e = Emf(canvas, canvas);
  e.Rec(39, {1, 0, 0x0000FF, 0}).Rec(37, {1}).Rec(37, {int32_t(0x80000008)});
  for (int i = 0; i < n; ++i) {
    const int32_t x = (i * w) % canvas, y = ((i * w) / canvas * h) % canvas;
    e.Rec(43, {x, y, x + w, y + h});
  }
  return e.Finish();
}

TEST(MetafileBudget, OverdrawIsRefusedBeforeItIsDrawn) {
  struct TCase {
    const char* name;
    std::vector<uint8_t> file;
    int32_t size;
    const char* reason;
    uint64_t maxPrimitives;
  };
  // A pen a hundred thousand units wide over 10,000 segments that cross
  // the picture: one record covering it ten thousand times, refused whole.
  TEmfBuilder wide = Emf(1024, 1024);
  wide.Rec(38, {1, 0, 100000, 0, 0x0000FF}).Rec(37, {1});
  {
    metafiletest::TBytes b;
    b.I32s({0, 0, 1023, 1023, 10001});
    for (int i = 0; i <= 10000; ++i) b.I32s({i % 2 ? 1023 : 0, (i * 37) % 1024});
    wide.Raw(4, b.b);  // POLYLINE
  }
  TWmfBuilder wmf(1024, 1024, 0);
  wmf.Rec(0x02FC, {0, 0xFF, 0, 0}).Rec(0x012D, {0});
  for (int i = 0; i < 1000; ++i) wmf.Rec(0x041B, {1024, 1024, 0, 0});  // RECTANGLE b, r, t, l
  // EXTTEXTOUTW of no characters with an opaque rectangle over the picture.
  TEmfBuilder text = Emf(1024, 1024);
  for (int i = 0; i < 1000; ++i) text.Rec(84, {0, 0, 1024, 1024, 1, 0, 0, 0, 0, 0, 76, 2, 0, 0, 1024, 1024, 0});
  // 400 clip regions of 100 scattered rectangles each, combined by XOR:
  // the clip grows to tens of thousands of rectangles.
  TEmfBuilder regions = Emf(1024, 1024);
  uint32_t seed = 1;
  auto next = [&](uint32_t n) { return (seed = seed * 1103515245u + 12345u) / 65536 % n; };
  for (int k = 0; k < 400; ++k) {
    metafiletest::TBytes rgn;
    rgn.I32s({32 + 100 * 16, 3, 32, 1, 100, 100 * 16, 0, 0, 1024, 1024});  // cbRgnData, RGN_XOR, RGNDATAHEADER
    for (int i = 0; i < 100; ++i) {
      const int32_t x = int32_t(next(1000)), y = int32_t(next(1000));
      rgn.I32s({x, y, x + 1 + int32_t(next(30)), y + 1 + int32_t(next(30))});
    }
    regions.Raw(75, rgn.b);
  }
  const TCase cases[] = {
      {"400 XOR clip regions", regions.Finish(), 1024, "64 times", 200},
      {"1000 full rectangles at 4096 x 4096", Rectangles(4096, 1000, 4096, 4096), 4096, "64 times", 70},
      {"10,000 full rectangles at 1024 x 1024", Rectangles(1024, 10000, 1024, 1024), 1024, "64 times", 200},
      {"a wide pen", wide.Finish(), 1024, "the record alone", 0},
      {"1000 full WMF rectangles with a pen", wmf.Finish(), 1024, "64 times", 300},
      {"1000 opaque text backgrounds", text.Finish(), 1024, "64 times", 200},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TDrawn d = Draw(c.file, c.size, c.size);
    EXPECT_FALSE(d.ok);
    EXPECT_NE(d.error.find(c.reason), std::string::npos) << d.error;
    EXPECT_NE(d.error.find("drawing stopped at record"), std::string::npos) << d.error;
    EXPECT_LE(d.work.Primitives, c.maxPrimitives);
  }
}

// A dotted pen over 200 segments of 2^22 pixels that cross a 96 x 48
// picture: drawn, each dash pattern costing only the segment's visible part.
TEST(MetafileBudget, FarReachingDashedSegmentsCostTheirVisiblePart) {
  TEmfBuilder e = Emf(96, 48);
  e.Rec(38, {1, 2, 0, 0, 0x0000FF}).Rec(37, {1});  // PS_DOT, red
  metafiletest::TBytes b;
  b.I32s({0, 0, 95, 47, 200});
  for (int i = 0; i < 200; ++i) b.I32s({i % 2 ? 1 << 22 : -(1 << 22), (i * 7) % 48});
  e.Raw(4, b.b);
  const TDrawn d = Draw(e.Finish(), 96, 48);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.work.Primitives, 1u);
  EXPECT_LT(d.work.Pixels, 200.0 * 200);  // each segment's visible length, at most about 100 pixels
  size_t red = 0;
  for (uint32_t p : d.px) red += p == 0xFF0000;
  EXPECT_GT(red, 500u);
  EXPECT_LT(red, 96u * 48 * 3 / 4);  // dotted: not every pixel
}

TEST(MetafileBudget, ManySmallShapesAreAllDrawn) {
  const TDrawn d = Draw(Rectangles(1024, 10000, 8, 8), 1024, 1024);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.work.Primitives, 10000u);
  EXPECT_EQ(d.px[0], 0xFF0000u);
}

// A polyline of points, as POLYLINE's bounds, count and points.
std::vector<uint8_t> PolylineBody(const std::vector<int32_t>& xy) {
  metafiletest::TBytes b;
  int32_t x0 = xy[0], y0 = xy[1], x1 = x0, y1 = y0;
  for (size_t i = 0; i + 1 < xy.size(); i += 2)
    x0 = std::min(x0, xy[i]), x1 = std::max(x1, xy[i]), y0 = std::min(y0, xy[i + 1]), y1 = std::max(y1, xy[i + 1]);
  b.I32s({x0, y0, x1, y1, int32_t(xy.size() / 2)});
  for (int32_t v : xy) b.U32(static_cast<uint32_t>(v));
  return b.b;
}

// A line chart drawn the way charting programs draw rubber-band series: on
// a gray background, 50 XOR-drawn series of 60 points across a 4096 x 3072
// picture, each drawn and drawn again to erase it, then one more. Each
// series' box is nearly the whole picture, so paying for boxes would spend
// the file's budget; paying for the pixels the lines touch, it draws whole.
TEST(MetafileBudget, XorDrawnLineChartDrawsWhole) {
  constexpr int32_t kW = 4096, kH = 3072;
  TEmfBuilder e = Emf(kW, kH);
  e.Rec(39, {1, 0, 0x808080, 0}).Rec(37, {1}).Rec(37, {int32_t(0x80000008)});  // gray brush, null pen
  e.Rec(43, {0, 0, kW, kH});
  e.Rec(20, {7});  // R2_XORPEN
  e.Rec(38, {2, 0, 1, 0, 0x00FF00FF}).Rec(37, {2});  // a one-pixel magenta pen
  uint32_t seed = 7;
  auto next = [&](uint32_t n) { return (seed = seed * 1103515245u + 12345u) / 65536 % n; };
  std::vector<std::vector<int32_t>> series(51);
  for (auto& xy : series) {
    int32_t y = int32_t(next(kH));
    for (int i = 0; i < 60; ++i) {
      y = std::clamp(y + int32_t(next(2001)) - 1000, 0, kH - 1);
      xy.push_back(i * (kW - 1) / 59), xy.push_back(y);
    }
  }
  for (int pass = 0; pass < 2; ++pass)
    for (size_t k = 0; k < 50; ++k) e.Raw(4, PolylineBody(series[k]));
  e.Raw(4, PolylineBody(series[50]));
  const TDrawn d = Draw(e.Finish(), kW, kH);
  ASSERT_TRUE(d.ok) << d.error;
  // Every pixel is the background or the background XOR the pen: nothing
  // the drawing passed over is left in another colour.
  size_t lit = 0, other = 0;
  for (uint32_t p : d.px) {
    lit += p == (0x808080u ^ 0xFF00FFu);
    other += p != 0x808080u && p != (0x808080u ^ 0xFF00FFu);
  }
  EXPECT_EQ(other, 0u);
  EXPECT_GT(lit, size_t{kW});
  EXPECT_LT(lit, size_t{kW} * 200);
  // The background once and the lines' pixels: far less than the series'
  // boxes (about 80 pictures' worth).
  EXPECT_LT(d.work.Pixels, 2.0 * kW * kH);
}

#ifndef _WIN32
// The rest holds cairo's drawing to the pixel; GDI draws its own way (its
// cosmetic polylines, one segment at a time, invert twice where segments
// meet at a sharp angle, and its user styles dash as it sees fit).

// A raster-operation stroke lights the same pixels as the same stroke
// drawn plainly: R2_NOT over white against a black pen, for a thin and a
// wide pen along sharp zigzags, a closed figure and a line that leaves the
// picture.
TEST(MetafileBudget, RasterOperationStrokesCoverWhatPlainStrokesCover) {
  std::vector<int32_t> zigzag;
  for (int i = 0; i < 40; ++i) zigzag.push_back(6 * i + 3), zigzag.push_back(i % 2 ? 180 : 10);
  const struct {
    const char* name;
    uint32_t type;
    std::vector<int32_t> xy;
  } shapes[] = {
      {"zigzag", 4, zigzag},
      {"closed figure", 3, {20, 20, 220, 40, 60, 150}},  // POLYGON, its outline only (null brush)
      {"leaving the picture", 4, {-100000, 95, 200, 60, 100000, 5000}},
  };
  for (const int32_t width : {1, 6})
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + ", width " + std::to_string(width));
      auto picture = [&](int32_t rop2) {
        TEmfBuilder e = Emf(256, 192);
        e.Rec(20, {rop2}).Rec(37, {int32_t(0x80000005)});
        e.Rec(38, {1, 0, width, 0, 0}).Rec(37, {1});
        e.Raw(shape.type, PolylineBody(shape.xy));
        return e.Finish();
      };
      const TDrawn a = Draw(picture(13), 256, 192), b = Draw(picture(6), 256, 192);
      ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
      size_t black = 0, differ = 0;
      for (size_t i = 0; i < a.px.size(); ++i) {
        black += a.px[i] == 0;
        differ += a.px[i] != b.px[i];
      }
      EXPECT_GT(black, 200u);
      EXPECT_EQ(differ, 0u);
    }
}

// PS_USERSTYLE pens: a cosmetic pen's entries are device pixels, a
// geometric pen's logical units (scaled as its width). A line that starts
// far off the picture, a whole number of patterns away, shows the same
// dashes as one that starts at its edge: the clipping keeps the phase.
TEST(MetafileBudget, UserStyledPensDashAndKeepTheirPhaseOffThePicture) {
  struct TCase {
    const char* name;
    int32_t style, width, scale;
    std::vector<int32_t> entries;
    int32_t dash, gap;  // in output pixels
  };
  const TCase cases[] = {
      {"cosmetic 5, 3", 0x7, 1, 1, {5, 3}, 5, 3},
      {"cosmetic 5, 3 at twice the scale", 0x7, 1, 2, {5, 3}, 5, 3},
      {"geometric 4, 4 at twice the scale", 0x10207, 1, 2, {4, 4}, 8, 8},  // flat caps
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEmfBuilder e = Emf(96, 48);
    std::vector<int32_t> pen = {1, 0, 0, 0, 0, c.style, c.width, 0, 0x0000FF, 0, int32_t(c.entries.size())};
    pen.insert(pen.end(), c.entries.begin(), c.entries.end());
    metafiletest::TBytes body;
    for (int32_t v : pen) body.U32(static_cast<uint32_t>(v));
    e.Raw(95, body.b).Rec(37, {1});
    e.Rec(17, {8}).Rec(9, {1, 1}).Rec(11, {c.scale, c.scale});  // logical x scale
    const int32_t period = (c.dash + c.gap) / c.scale, far = -(1 << 20) / period * period;
    e.Rec(27, {0, 10 / c.scale}).Rec(54, {96 / c.scale, 10 / c.scale});
    e.Rec(27, {far, 30 / c.scale}).Rec(54, {96 / c.scale, 30 / c.scale});
    const TDrawn d = Draw(e.Finish(), 96, 48);
    ASSERT_TRUE(d.ok) << d.error;
    auto row = [&](int32_t y) {
      std::string s;
      for (int32_t x = 0; x < 96; ++x) {
        bool on = false;
        for (int32_t dy = -2; dy <= 2; ++dy) on = on || d.px[static_cast<size_t>(y + dy) * 96 + x] == 0xFF0000;
        s += on ? '#' : '.';
      }
      return s;
    };
    const std::string near = row(10), farRow = row(30);
    EXPECT_EQ(near, farRow);
    // Runs of dash and gap pixels, away from the line's ends.
    std::string want;
    for (int32_t x = 0; x < 96; ++x) want += (x % (c.dash + c.gap)) < c.dash ? '#' : '.';
    int differ = 0;
    for (size_t x = 0; x < 96; ++x) differ += near[x] != want[x];
    EXPECT_LE(differ, 96 / (c.dash + c.gap) * 2 + 2) << near << "\n" << want;  // a pixel at each dash's ends
  }
}

#endif

}  // namespace
}  // namespace k4i
