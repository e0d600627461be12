/*
 * Runs gray and colour-count conversions on small bitmaps and checks the pixels, format, undo list
 * and progress values they leave. The processor gets a raw pointer and changes that bitmap in
 * place, so a test keeps the owning pointer and reads the results straight from it. Undo counts
 * tell calls that took a snapshot from calls that returned early, and later steps of a test depend
 * on the list the earlier ones left.
 */
#include <gtest/gtest.h>

#include <set>

#include "color/image_processing.h"
#include "../support/color_test_util.h"

namespace k4i {
namespace {
using testing::MakeBitmap;
using testing::Photo;
using testing::Px;
using testing::Rgb;

TEST(DIduraDeDara, GrayThenSixteenLevelsLeavesMultiplesOfSixteen) {
  auto img = Photo(40, 30);
  DIduraDeDara proc(img.get());
  proc.ConvertToGray();
  proc.ConvertTo(16, false);
  ASSERT_EQ(img->Format(), ie24Rgb);
  std::set<int> levels;
  for (int32_t y = 0; y < 30; ++y)
    for (int32_t x = 0; x < 40; ++x) {
      TRGB c = Px(*img, x, y);
      ASSERT_EQ(c.r, c.g);
      ASSERT_EQ(c.g, c.b);
      ASSERT_EQ(c.r % 16, 0);
      levels.insert(c.r);
    }
  EXPECT_GT(levels.size(), 8u);
}

TEST(DIduraDeDara, GrayUsesTheIntegerWeights) {
  auto img = Rgb(2, 1, {MakeTriple(255, 0, 0), MakeTriple(10, 200, 30)});
  DIduraDeDara proc(img.get());
  proc.ConvertToGray();
  // Pure red gives 21 x 255 / 100 = 53.55, cut to 53; the second pixel gives 14650 / 100 = 146.
  EXPECT_EQ(Px(*img, 0, 0), MakeTriple(53, 53, 53));
  EXPECT_EQ(Px(*img, 1, 0).g, (21 * 10 + 71 * 200 + 8 * 30) / 100);
}

TEST(DIduraDeDara, UndoSnapshotsLiveInTemporaryFilesWithCaptions) {
  auto img = Photo(16, 8);
  DIduraDeDara proc(img.get());
  EXPECT_TRUE(proc.AutoUndo);
  EXPECT_EQ(proc.UndoLimit, 1);
  proc.ConvertToGray();
  ASSERT_EQ(proc.UndoCount(), 1);
  EXPECT_EQ(proc.UndoCaption(0), "ConvertToGray");
  proc.ConvertTo(16, false);
  ASSERT_EQ(proc.UndoCount(), 1);  // limit 1 keeps the latest only
  EXPECT_EQ(proc.UndoCaption(0), "ConvertTo 16");
  EXPECT_EQ(proc.UndoImage(0)->Location(), ieFile);
  proc.Undo();
  // The list is already empty here; the higher limit lets the next two operations keep a snapshot
  // apiece.
  proc.UndoLimit = 3;
  proc.Undo();  // nothing left
  EXPECT_EQ(proc.UndoCount(), 0);
  // The snapshot was the gray image: undoing gives it back, not the colours.
  TRGB c = Px(*img, 5, 5);
  EXPECT_EQ(c.r, c.b);
  proc.ConvertTo(2, true);
  proc.ConvertToGray();
  EXPECT_EQ(proc.UndoCount(), 2);
  // Index 0 is the oldest snapshot, so the latest operation has the highest index.
  EXPECT_EQ(proc.UndoCaption(1), "ConvertToGray");
  proc.Undo();
  proc.Undo();
  EXPECT_EQ(img->Format(), ie24Rgb);
  EXPECT_EQ(Px(*img, 5, 5), c);
  proc.AutoUndo = false;
  proc.ConvertToGray();
  EXPECT_EQ(proc.UndoCount(), 0);
}

TEST(DIduraDeDara, ConvertToGatesOnTheFormat) {
  for (TIEPixelFormat f : {ie8Palette, ie1Bit}) {
    auto b = MakeBitmap(4, 4, f);
    b->GetRow(1)[0] = 0x5A;
    DIduraDeDara proc(b.get());
    proc.ConvertTo(256, false);
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_EQ(b->Format(), f);
    EXPECT_EQ(b->GetRow(1)[0], 0x5A);
    // Gray conversion changes nothing here either, but takes its snapshot.
    proc.ConvertToGray();
    ASSERT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(proc.UndoCaption(0), "ConvertToGray");
    EXPECT_EQ(b->GetRow(1)[0], 0x5A);
  }
  // A processor without a bitmap must accept both calls and do nothing.
  DIduraDeDara none;
  none.ConvertTo(16, false);
  none.ConvertToGray();
  auto empty = MakeBitmap(0, 0, ie24Rgb);
  DIduraDeDara e(empty.get());
  e.ConvertToGray();
  EXPECT_EQ(e.UndoCount(), 0);
}

TEST(DIduraDeDara, BilevelAndOutOfRangeCounts) {
  auto white = Rgb(9, 3, std::vector<TRGB>(27, MakeTriple(255, 255, 255)));
  auto white2 = Rgb(9, 3, std::vector<TRGB>(27, MakeTriple(255, 255, 255)));
  DIduraDeDara a(white.get()), b(white2.get());
  a.ConvertTo(2, false);
  b.ConvertTo(1, true);
  for (TIEBitmap* r : {white.get(), white2.get()}) {
    ASSERT_EQ(r->Format(), ie1Bit);
    for (int32_t y = 0; y < 3; ++y) {
      // White is a set bit: nine pixels fill byte 0 and the top bit of byte 1, and the mask
      // ignores the seven padding bits.
      EXPECT_EQ(r->GetRow(y)[0], 0xFF);
      EXPECT_EQ(r->GetRow(y)[1] & 0x80, 0x80);
    }
  }
  auto img = Photo(8, 8);
  auto ref = Photo(8, 8);
  DIduraDeDara c(img.get());
  c.ConvertTo(1025, false);
  // A count above 1024 takes its snapshot yet leaves the pixels alone; 24 bytes are the 8 pixels
  // of a row.
  EXPECT_EQ(c.UndoCaption(0), "ConvertTo 1025");
  for (int32_t y = 0; y < 8; ++y) EXPECT_EQ(std::memcmp(img->GetRow(y), ref->GetRow(y), 24), 0);
}

TEST(DIduraDeDara, GrayProgressOvershootsAfterTheLastRow) {
  auto img = Photo(3, 10);
  DIduraDeDara proc(img.get());
  std::vector<int32_t> seen;
  proc.OnProgress = [&](void* sender, int32_t p) {
    EXPECT_EQ(sender, &proc);
    seen.push_back(p);
  };
  proc.ConvertToGray();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0], 10);  // Trunc(100 / 9.5)
  // 10 x 100 / 9.5 = 105.26, so a listener must cope with values above 100.
  EXPECT_EQ(seen.back(), 105);
}

}  // namespace
}  // namespace k4i
