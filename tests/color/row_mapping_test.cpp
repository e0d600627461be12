// The fast paths of gray and palette output against the general ones they
// stand in for: row mapping against MapColor, the one-pass gray reduction
// against ConvertToGray then ConvertTo, and the kept IsGray answer.
#include <gtest/gtest.h>

#include "color/color_internal.h"
#include "color/image_processing.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "../support/color_test_util.h"
#include "platform/limits.h"

namespace k4i {
namespace {

using testing::MakeBitmap;
using testing::Photo;
using testing::Px;
using testing::Rgb;

// Every gray level, then a stretch of one level (the memo of the last colour).
std::unique_ptr<TIEBitmap> GrayLevels() {
  std::vector<TRGB> px;
  for (int v = 0; v < 256; ++v) px.push_back(MakeTriple(uint8_t(v), uint8_t(v), uint8_t(v)));
  for (int i = 0; i < 64; ++i) px.push_back(MakeTriple(77, 77, 77));
  return Rgb(64, 5, px);
}

TEST(QuantizerRows, MapRowAnswersAsMapColorOnEveryPath) {
  struct Case {
    const char* path;
    std::unique_ptr<TIEBitmap> image;
    int32_t n;
  };
  std::vector<Case> cases;
  cases.push_back({"gray ramp, 16", GrayLevels(), 16});
  cases.push_back({"gray ramp, 256", GrayLevels(), 256});
  cases.push_back({"gray ramp, 1000", GrayLevels(), 1000});
  cases.push_back({"exact colours", Rgb(3, 2, {MakeTriple(1, 2, 3), MakeTriple(9, 9, 1), MakeTriple(1, 2, 3),
                                               MakeTriple(200, 0, 0), MakeTriple(9, 9, 1), MakeTriple(0, 0, 255)}),
                   16});
  cases.push_back({"box splitting", Photo(61, 23, 3), 16});
  cases.push_back({"NeuQuant", Photo(61, 23, 4), 256});
  auto pal8 = MakeBitmap(4, 2, ie8Palette);
  pal8->SetPaletteEntry(0, MakeTriple(10, 20, 30));
  pal8->SetPaletteEntry(1, MakeTriple(1, 1, 1));
  cases.push_back({"palette source", std::move(pal8), 4});
  for (Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<TRGB> palette(static_cast<size_t>(c.n));
    TIEQuantizer q(*c.image, palette.data(), c.n);
    // A row of the image's own colours plus colours the image lacks.
    std::vector<uint8_t> row;
    TIEBitmap& b = *c.image;
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) {
        TRGB p = b.Format() == ie24Rgb ? Px(b, x, y) : b.PaletteEntry(b.GetRow(y)[x]);
        row.insert(row.end(), {p.b, p.g, p.r});
      }
    row.insert(row.end(), {10, 20, 30, 30, 20, 10, 255, 255, 255, 0, 0, 0});
    const auto w = static_cast<int32_t>(row.size() / 3);
    std::vector<int32_t> got(static_cast<size_t>(w), -7);
    q.MapRow(row.data(), w, got.data());
    for (int32_t x = 0; x < w; ++x)
      ASSERT_EQ(got[static_cast<size_t>(x)], q.MapColor(TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]})) << x;
  }
}

// A large image's network answers come from a table that worker threads fill
// from its pixels; colours it lacks are looked up on the way.
TEST(QuantizerRows, LargeImageAnswersAsTheNetwork) {
  const int32_t saved = WorkerThreads();
  SetWorkerThreads(4);
  auto img = Photo(1024, 1025, 8);
  std::vector<TRGB> palette(256);
  TIEQuantizer rows(*img, palette.data(), 256);
  std::vector<TRGB> palette2(256);
  TIEQuantizer single(*img, palette2.data(), 256);
  ASSERT_EQ(std::memcmp(palette.data(), palette2.data(), 256 * 3), 0);
  std::vector<int32_t> got(1024);
  for (int32_t y = 0; y < 1025; y += 8) {
    const uint8_t* r = img->GetRow(y);
    rows.MapRow(r, 1024, got.data());
    for (int32_t x = 0; x < 1024; ++x)
      ASSERT_EQ(got[static_cast<size_t>(x)], single.MapColor(TRGB{r[3 * x], r[3 * x + 1], r[3 * x + 2]})) << x << "," << y;
  }
  const uint8_t foreign[6] = {1, 255, 0, 255, 0, 1};
  rows.MapRow(foreign, 2, got.data());
  EXPECT_EQ(got[0], single.MapColor(TRGB{1, 255, 0}));
  EXPECT_EQ(got[1], single.MapColor(TRGB{255, 0, 1}));
  SetWorkerThreads(saved);
}

// Pixels after ConvertToGray then ConvertTo(levels), the operations one at a
// time with their snapshots, against the one-pass reduction without them.
TEST(GrayLevels, OnePassGivesWhatTheTwoOperationsGive) {
  for (int32_t levels : {3, 7, 16, 100, 255, 256, 257, 1024}) {
    SCOPED_TRACE(levels);
    auto a = Photo(83, 17, 5), b = Photo(83, 17, 5);
    DIduraDeDara two(a.get()), one(b.get());
    two.ConvertToGrayLevels(levels);
    one.AutoUndo = false;
    one.ConvertToGrayLevels(levels);
    EXPECT_EQ(two.UndoCaption(0), "ConvertTo " + std::to_string(levels));
    EXPECT_EQ(one.UndoCount(), 0);
    for (int32_t y = 0; y < 17; ++y)
      ASSERT_EQ(std::memcmp(a->GetRow(y), b->GetRow(y), 83 * 3), 0) << "row " << y;
    EXPECT_TRUE(b->IsGray());
  }
  // Outside the reduction's range, and on a bilevel image, nothing is fused.
  for (int32_t levels : {2, 1025}) {
    auto a = Photo(9, 9, 6), b = Photo(9, 9, 6);
    DIduraDeDara two(a.get()), one(b.get());
    two.ConvertToGray();
    two.ConvertTo(levels, false);
    one.AutoUndo = false;
    one.ConvertToGrayLevels(levels);
    ASSERT_EQ(a->Format(), b->Format());
    for (int32_t y = 0; y < 9; ++y) ASSERT_EQ(std::memcmp(a->GetRow(y), b->GetRow(y), a->RowBytes()), 0);
  }
  auto bilevel = MakeBitmap(10, 2, ie1Bit);
  bilevel->GetRow(1)[0] = 0x5A;
  DIduraDeDara p(bilevel.get());
  p.AutoUndo = false;
  p.ConvertToGrayLevels(16);
  EXPECT_EQ(bilevel->Format(), ie1Bit);
  EXPECT_EQ(bilevel->GetRow(1)[0], 0x5A);
}

TEST(GrayLevels, TableMatchesTheQuantizersRamp) {
  for (int32_t n : {3, 16, 200, 256, 1024}) {
    SCOPED_TRACE(n);
    uint8_t table[256];
    const bool identity = GrayLevelTable(n, table);
    auto img = GrayLevels();
    std::vector<TRGB> palette(static_cast<size_t>(n));
    TIEQuantizer q(*img, palette.data(), n);
    bool same = true;
    for (int v = 0; v < 256; ++v) {
      const uint8_t u = static_cast<uint8_t>(v);
      ASSERT_EQ(table[v], palette[static_cast<size_t>(std::clamp(q.MapColor(TRGB{u, u, u}), 0, n - 1))].r) << v;
      same = same && table[v] == v;
    }
    EXPECT_EQ(identity, same);
    EXPECT_EQ(identity, n >= 256);
  }
}

TEST(GrayLevels, ReduceColorsOnAGrayImage) {
  // 16 levels rewrite the pixels, 256 leave them (and report every row).
  for (int32_t n : {16, 256}) {
    auto img = GrayLevels();
    int reports = 0;
    TIEProgressEvent ev = [&](void*, int32_t) { ++reports; };
    TProgressRec progress;
    progress.OnProgress = &ev;
    ReduceColors(*img, n, nullptr, &progress);
    EXPECT_EQ(reports, 5);
    for (int v = 0; v < 256; ++v) {
      const int expect = n == 16 ? v / 16 * 16 : v;
      ASSERT_EQ(Px(*img, v % 64, v / 64), MakeTriple(uint8_t(expect), uint8_t(expect), uint8_t(expect))) << v;
    }
  }
}

TEST(GrayAnswer, KeptUntilAWrite) {
  for (TIELocation loc : {ieMemory, ieFile}) {
    SCOPED_TRACE(loc);
    auto b = Rgb(2, 2, {MakeTriple(5, 5, 5), MakeTriple(9, 9, 9), MakeTriple(0, 0, 0), MakeTriple(7, 7, 7)}, loc);
    EXPECT_TRUE(b->IsGray());
    // Reading rows keeps the answer; fetching one to write drops it.
    b->Access = AccessRead;
    b->GetRow(1);
    b->Access = AccessRead | AccessWrite;
    EXPECT_TRUE(b->IsGray());
    b->GetRow(1)[1] = 99;
    EXPECT_FALSE(b->IsGray());
    b->GetRow(1)[1] = 0;
    EXPECT_TRUE(b->IsGray());
    // A new image of the same size and format is scanned afresh.
    b->AllocImage(2, 2, ie24Rgb);
    std::memcpy(b->GetRow(0), "\x01\x02\x03\x01\x01\x01", 6);
    std::memcpy(b->GetRow(1), "\x00\x00\x00\x00\x00\x00", 6);
    EXPECT_FALSE(b->IsGray());
  }
  // A gray mark holds only until the next write.
  auto c = Photo(4, 4, 2);
  DIduraDeDara p(c.get());
  p.AutoUndo = false;
  p.ConvertToGrayLevels(256);
  EXPECT_TRUE(c->IsGray());
  c->GetRow(2)[0] ^= 1;
  EXPECT_FALSE(c->IsGray());
}

}  // namespace
}  // namespace k4i
