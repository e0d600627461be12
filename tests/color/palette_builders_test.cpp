#include <gtest/gtest.h>

#include "color/box_quantizer.h"
#include "color/neuquant.h"
#include "color/quantizer.h"
#include "../support/color_test_util.h"

namespace k4i {
namespace {
using testing::MakeBitmap;
using testing::Photo;
using testing::Rgb;

const TRGB kSentinel = MakeTriple(1, 2, 3);

TEST(BoxQuantizer, SingleColourGivesOneEntryAtTheCellCorner) {
  auto img = Rgb(3, 2, std::vector<TRGB>(6, MakeTriple(100, 50, 205)));
  std::vector<TRGB> pal(8, kSentinel);
  TBoxQuantizer q(*img, pal.data(), 8);
  EXPECT_EQ(q.BoxCount(), 1);
  EXPECT_EQ(pal[0], MakeTriple(96, 48, 200));
  EXPECT_EQ(pal[1], kSentinel);
  EXPECT_EQ(q.Map(205, 50, 100), 0);
}

TEST(BoxQuantizer, TwoColoursSplitOnceWhateverN) {
  auto img = Rgb(2, 1, {MakeTriple(0, 0, 0), MakeTriple(255, 0, 0)});
  for (int32_t n : {2, 5, 100}) {
    std::vector<TRGB> pal(static_cast<size_t>(n) + 1, kSentinel);
    TBoxQuantizer q(*img, pal.data(), n);
    EXPECT_EQ(q.BoxCount(), 2);
    EXPECT_EQ(pal[0], MakeTriple(0, 0, 0));
    EXPECT_EQ(pal[1], MakeTriple(248, 0, 0));
    EXPECT_EQ(pal[2], kSentinel);
    EXPECT_EQ(q.Map(0, 0, 255), 1);
    EXPECT_EQ(q.Map(0, 0, 0), 0);
  }
}

// Worked by hand: red cells 0 (twice), 10 and 20. The split score walks
// from cell 4 to 20 and peaks at 10, so the first split keeps 0 and 10
// together; the second splits them at cell 2 and appends the upper part.
TEST(BoxQuantizer, SplitPositionsAndPaletteOrderFollowTheScore) {
  auto img = Rgb(4, 1, {MakeTriple(0, 0, 0), MakeTriple(0, 0, 0), MakeTriple(80, 0, 0), MakeTriple(160, 0, 0)});
  std::vector<TRGB> pal(4, kSentinel);
  TBoxQuantizer two(*img, pal.data(), 2);
  EXPECT_EQ(pal[0], MakeTriple(24, 0, 0));  // Round(10 / 3) = 3 cells
  EXPECT_EQ(pal[1], MakeTriple(160, 0, 0));
  EXPECT_EQ(two.Map(0, 0, 80), 0);
  EXPECT_EQ(two.Map(0, 0, 160), 1);

  std::fill(pal.begin(), pal.end(), kSentinel);
  TBoxQuantizer three(*img, pal.data(), 3);
  EXPECT_EQ(three.BoxCount(), 3);
  EXPECT_EQ(pal[0], MakeTriple(0, 0, 0));
  EXPECT_EQ(pal[1], MakeTriple(160, 0, 0));
  EXPECT_EQ(pal[2], MakeTriple(80, 0, 0));
  EXPECT_EQ(pal[3], kSentinel);
  EXPECT_EQ(three.Map(0, 0, 80), 2);
}

TEST(BoxQuantizer, StopsWhenNoBoxCanSplitAndStaysOnTheGrid) {
  auto img = Photo(40, 30);
  std::vector<TRGB> pal(256, kSentinel);
  TBoxQuantizer q(*img, pal.data(), 120);
  EXPECT_GT(q.BoxCount(), 20);
  for (int32_t i = 0; i < q.BoxCount(); ++i) {
    EXPECT_EQ(pal[static_cast<size_t>(i)].r % 8, 0);
    EXPECT_EQ(pal[static_cast<size_t>(i)].g % 8, 0);
    EXPECT_EQ(pal[static_cast<size_t>(i)].b % 8, 0);
  }
  EXPECT_EQ(pal[static_cast<size_t>(q.BoxCount())], kSentinel);
  // More colours than occupied cells: splitting ends when variances reach 0.
  auto few = Rgb(3, 1, {MakeTriple(0, 0, 0), MakeTriple(8, 0, 0), MakeTriple(0, 8, 0)});
  TBoxQuantizer f(*few, pal.data(), 100);
  EXPECT_EQ(f.BoxCount(), 3);
}

TEST(BoxQuantizer, DegenerateInputsWriteNothingOutside) {
  auto empty = MakeBitmap(0, 0, ie24Rgb);
  TRGB one[1] = {kSentinel};
  TBoxQuantizer e(*empty, one, 1);
  EXPECT_EQ(e.BoxCount(), 1);
  EXPECT_EQ(one[0], MakeTriple(0, 0, 0));
  TRGB none[1] = {kSentinel};
  TBoxQuantizer z(*Photo(4, 4), none, 0);
  EXPECT_EQ(none[0], kSentinel);
  EXPECT_EQ(z.Map(1, 2, 3), 0);
  // N above the room for boxes is held to 256 boxes.
  std::vector<TRGB> pal(257, kSentinel);
  TBoxQuantizer big(*Photo(64, 64), pal.data(), 100000);
  EXPECT_LE(big.BoxCount(), 256);
  EXPECT_EQ(pal[256], kSentinel);
}

TEST(NeuQuant, SamplingFactorAndStride) {
  EXPECT_EQ(TNeuQuant::SamplingFactor(1999, -1), 1);
  EXPECT_EQ(TNeuQuant::SamplingFactor(1600, -1), 1);
  EXPECT_EQ(TNeuQuant::SamplingFactor(2000, -1), 2);
  EXPECT_EQ(TNeuQuant::SamplingFactor(150000, -1), 15);
  EXPECT_EQ(TNeuQuant::SamplingFactor(330000, -1), 30);
  EXPECT_EQ(TNeuQuant::SamplingFactor(24000000, -1), 30);
  EXPECT_EQ(TNeuQuant::SamplingFactor(10, 100), 1);
  EXPECT_EQ(TNeuQuant::SamplingFactor(10, 0), 30);
  EXPECT_EQ(TNeuQuant::SamplingFactor(10, 50), 15);
  EXPECT_EQ(TNeuQuant::Stride(3 * 1000), 499);
  EXPECT_EQ(TNeuQuant::Stride(3 * 499), 491);
  EXPECT_EQ(TNeuQuant::Stride(3 * 499 * 491), 487);
  EXPECT_EQ(TNeuQuant::Stride(3 * 499 * 491 * 487), 503);
}

TEST(NeuQuant, NoSamplesLeavesTheInitialRamp) {
  // Ten pixels at quality 0 (factor 30) give no sample at all.
  auto img = Photo(5, 2);
  std::vector<TRGB> pal(256);
  TNeuQuant q(*img, pal.data(), 256, 0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(pal[static_cast<size_t>(i)], MakeTriple(i, i, i));
  std::vector<TRGB> half(128);
  TNeuQuant h(*img, half.data(), 128, 0);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(half[static_cast<size_t>(i)], MakeTriple(2 * i, 2 * i, 2 * i));
}

// Worked by hand with two neurons (no neighbourhood): the first sample (white)
// pulls neuron 1 all the way at alpha 1024; alpha then drops to 990 and the
// second sample (gray 100), found nearest to neuron 0 even after the biases,
// moves it to 0 - (0 - 1600) x 990 / 1024 = 1546, that is 96 after unbiasing.
// The stride of 499 wraps past the end of the 2-pixel image to pixel 1.
TEST(NeuQuant, TwoNeuronTrainingWorkedByHand) {
  auto img = Rgb(2, 1, {MakeTriple(255, 255, 255), MakeTriple(100, 100, 100)});
  TRGB pal[2];
  TNeuQuant q(*img, pal, 2, -1);
  EXPECT_EQ(pal[0], MakeTriple(96, 96, 96));
  EXPECT_EQ(pal[1], MakeTriple(255, 255, 255));
  EXPECT_EQ(q.Map(100, 100, 100), 0);
  EXPECT_EQ(q.Map(250, 250, 250), 1);
}

// Sixteen neurons start at 256 x i; one white sample moves neuron 15 all the
// way and its neighbour 14 (weight 1024 x 192 of 2^18) three quarters:
// 3584 + 496 x 3 / 4 = 3956, 247 after unbiasing. Neuron 13 is outside.
TEST(NeuQuant, NeighbourMoveWorkedByHand) {
  auto img = Rgb(1, 1, {MakeTriple(255, 255, 255)});
  TRGB pal[16];
  TNeuQuant q(*img, pal, 16, -1);
  EXPECT_EQ(pal[15], MakeTriple(255, 255, 255));
  EXPECT_EQ(pal[14], MakeTriple(247, 247, 247));
  EXPECT_EQ(pal[13], MakeTriple(208, 208, 208));
  EXPECT_EQ(pal[0], MakeTriple(0, 0, 0));
}

TEST(NeuQuant, FileBackedImageTrainsAlike) {
  auto mem = Photo(300, 200, 3);
  auto file = MakeBitmap(300, 200, ie24Rgb, ieFile);
  ASSERT_EQ(file->Location(), ieFile);
  for (int32_t y = 0; y < 200; ++y) std::memcpy(file->GetRow(y), mem->GetRow(y), 900);
  std::vector<TRGB> a(256), b(256);
  TNeuQuant qa(*mem, a.data(), 256, -1);
  TNeuQuant qb(*file, b.data(), 256, -1);
  EXPECT_EQ(a, b);
}

TEST(NeuQuant, LookupReturnsPaletteIndexNotSortedPosition) {
  // Neuron 0 becomes pure green, greener than neuron 1 (gray 128): the green
  // index sorts them the other way round.
  auto img = Rgb(1, 1, {MakeTriple(0, 255, 0)});
  TRGB pal[2];
  TNeuQuant q(*img, pal, 2, -1);
  EXPECT_EQ(pal[0], MakeTriple(0, 255, 0));
  EXPECT_EQ(pal[1], MakeTriple(128, 128, 128));
  EXPECT_EQ(q.Map(0, 255, 0), 0);
  EXPECT_EQ(q.Map(128, 128, 128), 1);
  EXPECT_EQ(q.Map(120, 140, 120), 1);
}

TEST(NeuQuant, PaletteEntriesMapToThemselves) {
  auto img = Photo(64, 48, 7);
  std::vector<TRGB> pal(256);
  TNeuQuant q(*img, pal.data(), 256, -1);
  for (int32_t i = 0; i < 256; ++i) {
    const TRGB& c = pal[static_cast<size_t>(i)];
    EXPECT_EQ(pal[static_cast<size_t>(q.Map(c.b, c.g, c.r))], c) << i;
  }
}

// --- TIEQuantizer: the four ways, in order ---

std::vector<TRGB> DistinctColours(int n) {
  std::vector<TRGB> c;
  for (int i = 0; i < n; ++i) c.push_back(MakeTriple(static_cast<uint8_t>(i * 37 % 256), static_cast<uint8_t>(i), 200));
  return c;
}

TEST(Quantizer, ExactColoursKeepFirstAppearanceOrder) {
  // Colours repeat and appear out of order; the palette follows the scan.
  std::vector<TRGB> c = DistinctColours(5);
  auto img = Rgb(4, 2, {c[3], c[3], c[1], c[4], c[0], c[1], c[2], c[3]});
  std::vector<TRGB> pal(6, kSentinel);
  TIEQuantizer q(*img, pal.data(), 5);
  EXPECT_FALSE(q.IsGray());
  EXPECT_EQ(pal[0], c[3]);
  EXPECT_EQ(pal[1], c[1]);
  EXPECT_EQ(pal[2], c[4]);
  EXPECT_EQ(pal[3], c[0]);
  EXPECT_EQ(pal[4], c[2]);
  EXPECT_EQ(pal[5], kSentinel);
  EXPECT_EQ(q.MapColor(c[4]), 2);
  EXPECT_EQ(q.MapColor(MakeTriple(9, 9, 8)), -1);
}

TEST(Quantizer, OneColourTooManyGoesToTheBuilderByCount) {
  for (int32_t n : {4, 127, 128, 200}) {
    std::vector<TRGB> c = DistinctColours(n + 1);
    auto img = Rgb(n + 1, 1, c);
    std::vector<TRGB> pal(static_cast<size_t>(n)), ref(static_cast<size_t>(n));
    TIEQuantizer q(*img, pal.data(), n);
    if (n < 128) {
      TBoxQuantizer b(*img, ref.data(), n);
      pal.resize(static_cast<size_t>(b.BoxCount()));
      ref.resize(pal.size());
      EXPECT_EQ(q.MapColor(c[0]), b.Map(c[0].b, c[0].g, c[0].r));
    } else {
      TNeuQuant nq(*img, ref.data(), n, -1);
      EXPECT_EQ(q.MapColor(c[5]), nq.Map(c[5].b, c[5].g, c[5].r));
    }
    EXPECT_EQ(pal, ref) << n;
  }
}

TEST(Quantizer, GrayImagesGetTheArithmeticRamp) {
  std::vector<TRGB> g;
  for (int v = 0; v < 256; ++v) g.push_back(MakeTriple(v, v, v));
  auto gray24 = Rgb(16, 16, g);
  std::vector<TRGB> pal(17, kSentinel);
  TIEQuantizer q(*gray24, pal.data(), 16);
  EXPECT_TRUE(q.IsGray());
  for (int d = 0; d < 16; ++d) EXPECT_EQ(pal[static_cast<size_t>(d)], MakeTriple(16 * d, 16 * d, 16 * d));
  EXPECT_EQ(pal[16], kSentinel);
  EXPECT_EQ(q.MapColor(MakeTriple(200, 200, 200)), 12);
  // Trunc(256 / 3 x d): 0, 85, 170.
  TIEQuantizer three(*gray24, pal.data(), 3);
  EXPECT_EQ(pal[1], MakeTriple(85, 85, 85));
  EXPECT_EQ(pal[2], MakeTriple(170, 170, 170));
  for (TIEPixelFormat f : {ie1Bit, ie8Gray, ie16Gray, ie32f}) {
    auto b = MakeBitmap(3, 3, f);
    TRGB p4[4];
    TIEQuantizer gq(*b, p4, 4);
    EXPECT_TRUE(gq.IsGray()) << int(f);
    EXPECT_EQ(p4[3], MakeTriple(192, 192, 192));
  }
}

TEST(Quantizer, PaletteSourceCopiesItsPaletteAndSearchesIt) {
  auto b = MakeBitmap(2, 2, ie8Palette);
  b->SetPaletteEntry(0, MakeTriple(255, 0, 0));
  b->SetPaletteEntry(1, MakeTriple(0, 255, 0));
  std::vector<TRGB> pal(300, kSentinel);
  TIEQuantizer q(*b, pal.data(), 300);
  EXPECT_FALSE(q.IsGray());
  EXPECT_EQ(pal[0], MakeTriple(255, 0, 0));
  EXPECT_EQ(pal[1], MakeTriple(0, 255, 0));
  // Beyond the bitmap's 256 entries the last one repeats.
  EXPECT_EQ(pal[299], b->PaletteEntry(255));
  EXPECT_EQ(q.MapColor(MakeTriple(0, 255, 0)), 1);
  EXPECT_EQ(q.MapColor(MakeTriple(1, 2, 9)), 256);
}

TEST(Quantizer, NoRoomWritesNothing) {
  auto img = Photo(8, 8);
  TRGB one[1] = {kSentinel};
  TIEQuantizer q(*img, one, 0);
  EXPECT_EQ(one[0], kSentinel);
  EXPECT_EQ(q.MapColor(MakeTriple(1, 2, 3)), 0);
  auto empty = MakeBitmap(0, 0, ie24Rgb);
  TIEQuantizer e(*empty, one, 1);
  EXPECT_EQ(e.MapColor(MakeTriple(1, 2, 3)), 0);
}

}  // namespace
}  // namespace k4i
