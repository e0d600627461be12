// Predictor 2 on 8- and 16-bit rows.
#include "codecs/tiff/tiff_predictor.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace k4i {
namespace {

TEST(TiffPredictor, EightBitDifferencesPerSample) {
  // Two RGB pixels and a third: each sample minus the same sample to the left.
  std::vector<uint8_t> row = {10, 20, 30, 15, 10, 40, 0, 0, 0, 0xAB};
  TiffPredictorEncodeRow(row.data(), 3, 3, 8, false);
  EXPECT_EQ(row, (std::vector<uint8_t>{10, 20, 30, 5, 0xF6, 10, 0xF1, 0xF6, 0xD8, 0xAB}));
  TiffPredictorDecodeRow(row.data(), 3, 3, 8, false);
  EXPECT_EQ(row, (std::vector<uint8_t>{10, 20, 30, 15, 10, 40, 0, 0, 0, 0xAB}));
}

TEST(TiffPredictor, SixteenBitHonoursByteOrder) {
  // Samples 0x0100 then 0x00FF: the difference 0xFFFF needs the carry.
  std::vector<uint8_t> le = {0x00, 0x01, 0xFF, 0x00};
  std::vector<uint8_t> be = {0x01, 0x00, 0x00, 0xFF};
  TiffPredictorEncodeRow(le.data(), 2, 1, 16, false);
  TiffPredictorEncodeRow(be.data(), 2, 1, 16, true);
  EXPECT_EQ(le, (std::vector<uint8_t>{0x00, 0x01, 0xFF, 0xFF}));
  EXPECT_EQ(be, (std::vector<uint8_t>{0x01, 0x00, 0xFF, 0xFF}));
}

TEST(TiffPredictor, RoundTrips) {
  std::mt19937 rng(5);
  for (int bits : {8, 16}) {
    for (int spp : {1, 2, 3, 4}) {
      for (bool big : {false, true}) {
        const int width = 257;
        std::vector<uint8_t> row(static_cast<size_t>(width * spp * bits / 8));
        for (auto& b : row) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> work = row;
        TiffPredictorEncodeRow(work.data(), width, spp, bits, big);
        EXPECT_NE(work, row);
        TiffPredictorDecodeRow(work.data(), width, spp, bits, big);
        EXPECT_EQ(work, row) << bits << " " << spp << " " << big;
      }
    }
  }
}

}  // namespace
}  // namespace k4i
