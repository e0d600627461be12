// Variance-driven box splitting over a 32 x 32 x 32 colour histogram, for
// palettes of fewer than 128 colours: the box with the largest variance is
// split along the component that leaves the least variance until N boxes
// exist; each box's mean becomes a palette entry.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace k4i {

class TBoxQuantizer {
 public:
  static constexpr int32_t kMaxBoxes = 256;

  // Writes one palette entry per box made (at most min(n, 256); none when n
  // is below 1).
  TBoxQuantizer(TIEBitmap& source, TRGB* palette, int32_t n);
  int32_t Map(uint8_t blue, uint8_t green, uint8_t red) const {
    return table_[(static_cast<uint32_t>(red >> 3) << 10) | (static_cast<uint32_t>(green >> 3) << 5) | (blue >> 3)];
  }
  int32_t BoxCount() const { return boxes_made_; }

  struct Box {
    double variance = 0;
    double mean[3] = {0, 0, 0};  // red, green, blue in cell units
    int64_t count = 0;
    int64_t marginal[3][32] = {};
    int32_t lo[3] = {0, 0, 0};
    int32_t hi[3] = {0, 0, 0};
  };

 private:
  void Statistics(Box& box) const;
  bool SplitAlong(const Box& box, int32_t k, Box& lower, Box& upper) const;
  bool Split(int32_t index, int32_t target);
  int64_t Cell(int32_t r, int32_t g, int32_t b) const { return histogram_[static_cast<size_t>((r << 10) | (g << 5) | b)]; }

  std::vector<int64_t> histogram_;
  std::vector<Box> boxes_;
  std::vector<uint8_t> table_;
  int64_t total_ = 0;
  int32_t boxes_made_ = 0;
};

std::unique_ptr<TBoxQuantizer> BoxQuantCreate(TIEBitmap& source, TRGB* palette, int32_t n);
inline int32_t BoxQuantMap(const TBoxQuantizer& state, uint8_t blue, uint8_t green, uint8_t red) {
  return state.Map(blue, green, red);
}

}  // namespace k4i
