// The estimate a back-end that plays the records itself charges each EMF
// record before it plays (GDI on Windows), read here through a stand-in
// device context: 100 x 80 pixels, logical units doubled onto the device.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/metafile/metafile_cost.h"
#include "../../io/adapters/metafile_builder.h"

namespace k4i {
namespace {

class TView final : public metafile::TCostView {
 public:
  double Pen = 1, Clip = 0;
  bool Null = false;
  int32_t Width() const override { return 100; }
  int32_t Rows() const override { return 80; }
  void ToDevice(double& x, double& y) const override { x *= 2, y *= 2; }
  double PenWidth() const override { return Pen; }
  bool NullBrush() const override { return Null; }
  void CurrentPoint(double& x, double& y) const override { x = 5, y = 5; }
  double FontHeight() const override { return 10; }
  double ClipRects() const override { return Clip; }
  std::vector<double> PathPoints() const override { return {0, 0, 50, 0, 50, 40, 0, 40}; }
};

std::vector<uint8_t> Record(uint32_t type, const std::vector<int32_t>& fields) {
  metafiletest::TBytes b;
  b.U32(type);
  b.U32(static_cast<uint32_t>(8 + 4 * fields.size()));
  for (int32_t v : fields) b.U32(static_cast<uint32_t>(v));
  return b.b;
}

double Cost(const std::vector<uint8_t>& r, const TView& v) {
  return metafile::EmfRecordCost(r.data(), static_cast<uint32_t>(r.size()), v);
}

TEST(MetafileCost, RecordsCostWhatTheyCoverOfTheBand) {
  TView thin, wide, nothing;
  wide.Pen = 10;
  nothing.Pen = 0;
  nothing.Null = true;
  metafiletest::TBytes text;  // EXTTEXTOUTW, 3 characters, opaque over 0..20 x 0..20 logical
  text.I32s({0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 76, 2, 0, 0, 20, 20, 0, 'a', 'b'});
  std::vector<uint8_t> textRecord = Record(84, {});
  textRecord.insert(textRecord.end(), text.b.begin(), text.b.end());
  textRecord[4] = static_cast<uint8_t>(textRecord.size());
  struct TCase {
    const char* name;
    std::vector<uint8_t> record;
    const TView& view;
    double low, high;
  } cases[] = {
      // A 40 x 30 logical rectangle is 80 x 60 pixels: its box and its outline.
      {"rectangle", Record(43, {0, 0, 40, 30}), thin, 81 * 61 + 280, 81 * 61 + 290},
      {"rectangle, null pen and brush", Record(43, {0, 0, 40, 30}), nothing, 0, 0},
      {"rectangle past the band", Record(43, {-1000, -1000, 1000, 1000}), nothing, 0, 0},
      // Far past the band: each segment costs its visible part, its width wide.
      {"far-reaching polyline", Record(4, {0, 0, 0, 0, 2, -1 << 20, 10, 1 << 20, 10}), thin, 100, 120},
      {"far-reaching polyline, wide pen", Record(4, {0, 0, 0, 0, 2, -1 << 20, 10, 1 << 20, 10}), wide, 2000,
       2100},
      {"16-bit polygon", Record(86, {0, 0, 0, 0, 3, 0 | (0 << 16), 40 | (0 << 16), 40 | (30 << 16)}), thin,
       81 * 61 + 80 + 60 + 100, 81 * 61 + 260},
      {"line from the current point", Record(54, {45, 5}), thin, 80, 90},
      {"fill of the path", Record(62, {0, 0, 0, 0}), thin, 100 * 80, 100 * 80},
      {"one pixel", Record(15, {3, 3, 0}), thin, 1, 1},
      {"opaque text", textRecord, thin, 41 * 41 + 3 * 200, 41 * 41 + 3 * 202},
      {"state record", Record(20, {7}), thin, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double cost = Cost(c.record, c.view);
    EXPECT_GE(cost, c.low);
    EXPECT_LE(cost, c.high);
  }
}

TEST(MetafileCost, RegionsPayForTheirRectanglesAndTheClip) {
  // EXTSELECTCLIPRGN of 10 rectangles, RGN_OR.
  std::vector<int32_t> fields = {32 + 160, 2, 32, 1, 10, 160, 0, 0, 10, 10};
  for (int i = 0; i < 10; ++i) fields.insert(fields.end(), {i, 0, i + 1, 1});
  TView plain, clipped;
  clipped.Clip = 1000;
  EXPECT_DOUBLE_EQ(Cost(Record(75, fields), plain), 256.0 * 10);
  EXPECT_DOUBLE_EQ(Cost(Record(75, fields), clipped), 256.0 * 1010 + 1000);
  // Excluding a rectangle from the clip.
  EXPECT_DOUBLE_EQ(Cost(Record(29, {0, 0, 5, 5}), clipped), 1001);
}

}  // namespace
}  // namespace k4i
