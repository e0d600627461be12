// Marker floods, declared sizes the data cannot hold, the pixel limit and
// libjpeg's memory limit.
#include "codecs/jpeg/jpeg_markers.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "jpeg_test_util.h"
#include "platform/last_error.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

using jpegtest::Decode;
using jpegtest::Encode;
using jpegtest::Gradient;
using jpegtest::Solid;

void Put16(std::vector<uint8_t>& d, int v) {
  d.push_back(static_cast<uint8_t>(v >> 8));
  d.push_back(static_cast<uint8_t>(v));
}

void PutMarker(std::vector<uint8_t>& d, int code, const std::vector<uint8_t>& body) {
  d.push_back(0xFF);
  d.push_back(static_cast<uint8_t>(code));
  Put16(d, static_cast<int>(body.size()) + 2);
  d.insert(d.end(), body.begin(), body.end());
}

// The file with what comes between its start-of-image and the rest.
std::vector<uint8_t> WithAfterSoi(const std::vector<uint8_t>& file, const std::vector<uint8_t>& inserted) {
  std::vector<uint8_t> out;
  out.reserve(file.size() + inserted.size());
  out.push_back(file[0]);
  out.push_back(file[1]);
  out.insert(out.end(), inserted.begin(), inserted.end());
  out.insert(out.end(), file.begin() + 2, file.end());
  return out;
}

std::vector<uint8_t> EmptyComments(size_t n) {
  std::vector<uint8_t> d;
  d.reserve(n * 4);
  for (size_t i = 0; i < n; ++i) PutMarker(d, 0xFE, {});
  return d;
}

std::vector<uint8_t> SmallJpeg() {
  TIOParamsVals p;
  auto b = Gradient(40, 24);
  return Encode(*b, p);
}

TEST(JpegMarkers, FloodOfEmptyCommentsIsCappedAndTheImageReads) {
  const std::vector<uint8_t> plain = SmallJpeg();
  const std::vector<uint8_t> flood = WithAfterSoi(plain, EmptyComments(100000));
  TIOParamsVals pp, pf;
  auto a = Decode(plain, pp);
  auto f = Decode(flood, pf);
  ASSERT_FALSE(f.aborting) << LastErrorText();
  EXPECT_EQ(jpegtest::MeanDiff(*a.bitmap, *f.bitmap), 0.0);
  EXPECT_EQ(pf.JpegMarkers.Count(), static_cast<int32_t>(TJpegMarkerStore::kMaxMarkers));
  EXPECT_EQ(pf.JpegWarningCount, pp.JpegWarningCount + 1);
}

TEST(JpegMarkers, KeptMarkersKeepTheirOrderAndBytes) {
  std::vector<uint8_t> extra;
  PutMarker(extra, 0xE1, {'E', 'x', 'i', 'f', 0, 0, 1, 2, 3});
  PutMarker(extra, 0xFE, {'h', 'i'});
  PutMarker(extra, 0xE2, std::vector<uint8_t>(65533, 7));  // the longest a marker can be
  TIOParamsVals p;
  auto d = Decode(WithAfterSoi(SmallJpeg(), extra), p);
  ASSERT_FALSE(d.aborting) << LastErrorText();
  // The writer's own JFIF APP0 comes after ours and is kept; the first
  // marker of the file is not an APP0 here.
  ASSERT_GE(p.JpegMarkers.Count(), 3);
  EXPECT_EQ(p.JpegMarkers.MarkerType(0), 0xE1);
  EXPECT_EQ(p.JpegMarkers.MarkerLength(0), 9);
  EXPECT_EQ(p.JpegMarkers.MarkerData(0)[8], 3);
  EXPECT_EQ(p.JpegMarkers.MarkerType(1), 0xFE);
  EXPECT_EQ(p.JpegMarkers.MarkerType(2), 0xE2);
  EXPECT_EQ(p.JpegMarkers.MarkerLength(2), 65533);
  EXPECT_EQ(p.JpegMarkers.MarkerData(2)[65532], 7);
}

// The JFIF density and the Adobe transform still steer the read when their
// markers come after the cap and are not kept.
TEST(JpegMarkers, SkippedJfifAndAdobeMarkersAreStillExamined) {
  // Our RGB files carry an Adobe marker saying "no transform" and no JFIF
  // marker; without the Adobe marker three components would read as YCbCr.
  TIOParamsVals wp;
  wp.JpegColorSpace = 0;
  auto src = Gradient(32, 16);
  const std::vector<uint8_t> rgb = Encode(*src, wp);
  ASSERT_FALSE(rgb.empty());
  const std::vector<uint8_t> flood = EmptyComments(TJpegMarkerStore::kMaxMarkers);
  TIOParamsVals p;
  auto d = Decode(WithAfterSoi(rgb, flood), p);
  ASSERT_FALSE(d.aborting) << LastErrorText();
  EXPECT_EQ(p.JpegColorSpace, 0);
  EXPECT_LT(jpegtest::MeanDiff(*src, *d.bitmap), 4.0);

  std::vector<uint8_t> extra = flood;
  PutMarker(extra, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 150, 0, 75, 0, 0});
  TIOParamsVals q;
  auto j = Decode(WithAfterSoi(rgb, extra), q);
  ASSERT_FALSE(j.aborting) << LastErrorText();
  EXPECT_EQ(q.DpiX(), 150);
  EXPECT_EQ(q.DpiY(), 75);
  EXPECT_EQ(q.JpegColorSpace, 2);  // JFIF makes three components YCbCr
}

void Add(std::vector<uint8_t>& d, std::initializer_list<int> bytes) {
  for (int b : bytes) d.push_back(static_cast<uint8_t>(b));
}

// Frame and scan headers (baseline or progressive, 1x1 sampling, one DC
// code of one bit for category 0) around scanBytes of zero data.
std::vector<uint8_t> BareJpeg(int w, int h, size_t scanBytes, bool progressive = false, int components = 1) {
  std::vector<uint8_t> d;
  Add(d, {0xFF, 0xD8});
  std::vector<uint8_t> q(65, 1);
  q[0] = 0;
  PutMarker(d, 0xDB, q);
  std::vector<uint8_t> sof;
  Add(sof, {8, h >> 8, h & 0xFF, w >> 8, w & 0xFF, components});
  for (int c = 0; c < components; ++c) Add(sof, {c + 1, 0x11, 0});
  PutMarker(d, progressive ? 0xC2 : 0xC0, sof);
  std::vector<uint8_t> dht(18, 0);
  dht[1] = 1;
  PutMarker(d, 0xC4, dht);
  std::vector<uint8_t> sos;
  Add(sos, {components});
  for (int c = 0; c < components; ++c) Add(sos, {c + 1, 0});
  Add(sos, {0, progressive ? 0 : 63, 0});
  PutMarker(d, 0xDA, sos);
  d.resize(d.size() + scanBytes, 0);
  Add(d, {0xFF, 0xD9});
  return d;
}

TEST(JpegMarkers, DeclaredSizeBeyondTheDataFailsBeforeDecoding) {
  TIOParamsVals p;
  ClearLastErrorText();
  auto d = Decode(BareJpeg(16000, 16000, 64), p);
  EXPECT_TRUE(d.aborting);
  EXPECT_TRUE(d.bitmap->Empty());
  EXPECT_NE(LastErrorText().find("truncated JPEG file"), std::string::npos) << LastErrorText();
  EXPECT_NE(LastErrorText().find("16000 x 16000"), std::string::npos);
}

// The floor is one bit per block: real encoders of the most compressible
// content stay above it, and a truncated real file still reads.
TEST(JpegMarkers, DataFloorPassesRealFiles) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    TIOParamsVals wp;
    wp.JpegProgressive = progressive;
    wp.JpegQuality = 10;
    wp.JpegColorSpace = 1;
    auto flat = Solid(1024, 1024, TRGB{128, 128, 128});
    const std::vector<uint8_t> file = Encode(*flat, wp);
    ASSERT_FALSE(file.empty());
    TIOParamsVals p;
    auto d = Decode(file, p);
    EXPECT_FALSE(d.aborting) << LastErrorText();
    EXPECT_EQ(d.bitmap->Width(), 1024);
  }
  TIOParamsVals wp;
  auto photo = Gradient(256, 256);
  std::vector<uint8_t> file = Encode(*photo, wp);
  file.resize(file.size() / 2);
  TIOParamsVals p;
  auto d = Decode(file, p);
  EXPECT_FALSE(d.aborting) << LastErrorText();
  EXPECT_GT(p.JpegWarningCount, 0);
}

TEST(JpegMarkers, PixelLimitRefusesTheDeclaredSize) {
  testsupport::TPixelLimit limit;
  TIOParamsVals p;
  ClearLastErrorText();
  auto d = Decode(BareJpeg(5000, 4000, 5000 * 4000 / 64), p);
  EXPECT_TRUE(d.aborting);
  EXPECT_TRUE(d.bitmap->Empty());
  EXPECT_NE(LastErrorText().find("JPEG image of 5000 x 4000 pixels exceeds the limit of 16777216"),
            std::string::npos)
      << LastErrorText();
  // Header-only reads allocate nothing and still give the size.
  TIOParamsVals q;
  auto h = Decode(BareJpeg(5000, 4000, 16), q, true);
  EXPECT_FALSE(h.aborting) << LastErrorText();
  EXPECT_EQ(q.Width, 5000);
}

// Three full-resolution components of a 20000 x 20000 progressive image
// need 2.4 GB of coefficients, past libjpeg's working-memory limit, while
// the bitmap would fit; the data holds one bit per block.
TEST(JpegMarkers, MemoryLimitStopSaysSo) {
  const int side = 20000;
  const size_t blocks = size_t{3} * (side / 8) * (side / 8);
  TIOParamsVals p;
  ClearLastErrorText();
  const std::vector<uint8_t> file = BareJpeg(side, side, blocks / 8 + 16, true, 3);
  auto d = Decode(file, p);
  EXPECT_TRUE(d.aborting);
  EXPECT_NE(LastErrorText().find("working memory"), std::string::npos) << LastErrorText();
  EXPECT_EQ(LastErrorText().find("Backing store"), std::string::npos);
}

}  // namespace
}  // namespace k4i
