/*
 * Counts pixels in cells of 5 bits per channel, cuts that histogram into boxes and flattens them
 * into a lookup table, all inside the constructor. Split tries SplitAlong on red, green and blue
 * and keeps the pair with the least variance. SplitAlong rebuilds the per-channel marginals,
 * Tighten trims the bounds to occupied cells, and Statistics derives the mean and variance that
 * steer the next pick. Box bounds are half-open: lo is inside, hi is not.
 */
#include "color/box_quantizer.h"

#include <algorithm>
#include <cmath>

#include "color/color_internal.h"

namespace k4i {

namespace {
// The score of a component whose split failed; above any real score (the
// variances are in cell units divided by the pixel count).
constexpr double kFailedScore = 17523.6;

inline int32_t RoundHalfEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

// An empty marginal leaves lo 32 and hi 1, so loops from lo to hi do nothing. Counts only at 5 and
// 9 give lo 5 and hi 10.
void Tighten(TBoxQuantizer::Box& box) {
  for (int32_t k = 0; k < 3; ++k) {
    int32_t lo = 32, hi = 1;
    for (int32_t v = 0; v < 32; ++v)
      if (box.marginal[k][v] != 0) {
        if (lo == 32) lo = v;
        hi = v + 1;
      }
    box.lo[k] = lo;
    box.hi[k] = hi;
  }
}
}  // namespace

TBoxQuantizer::TBoxQuantizer(TIEBitmap& source, TRGB* palette, int32_t n)
    : histogram_(32768, 0), table_(32768, 0) {
  // The table is already all zeros here, so Map still answers 0 and BoxCount 0.
  if (n < 1) return;
  int32_t limit = std::min(n, kMaxBoxes);
  int64_t width = std::max(source.Width(), 0), height = std::max(source.Height(), 0);
  total_ = width * height;
  TIEPixelFormat f = source.Format();
  if (total_ > 0 && f != ieNoFormat) {
    TAccessScope access(source, AccessRead);
    std::vector<TRGB> line;
    TRGB pal[256];
    if (f != ie24Rgb) {
      line.resize(static_cast<size_t>(width));
      ReadPalette256(source, pal);
    }
    int64_t* hist = histogram_.data();
    for (int64_t y = 0; y < height; ++y) {
      const uint8_t* row = source.GetRow(static_cast<int32_t>(y));
      if (f != ie24Rgb) {
        RowToRgb(f, row, static_cast<int32_t>(width), pal, line.data());
        row = &line[0].b;
      }
      // Red 255, green 128, blue 8 fall in cells 31, 16 and 1, index 31744 + 512 + 1 = 32257. Map
      // has to build its index the same way.
      for (int64_t x = 0; x < width; ++x, row += 3)
        ++hist[(static_cast<uint32_t>(row[2] >> 3) << 10) | (static_cast<uint32_t>(row[1] >> 3) << 5) | (row[0] >> 3)];
    }
  }
  boxes_.resize(static_cast<size_t>(limit));
  Box& first = boxes_[0];
  for (int32_t r = 0; r < 32; ++r)
    for (int32_t g = 0; g < 32; ++g)
      for (int32_t b = 0; b < 32; ++b) {
        int64_t c = Cell(r, g, b);
        if (c == 0) continue;
        first.marginal[0][r] += c;
        first.marginal[1][g] += c;
        first.marginal[2][b] += c;
      }
  for (int32_t k = 0; k < 3; ++k) {
    first.lo[k] = 0;
    first.hi[k] = 32;
  }
  first.count = total_;
  Statistics(first);

  int32_t i = 1;
  // A failed Split zeroes the picked box's variance and i stays put, so that box is not picked
  // again and the loop ends even if limit cannot be reached.
  while (i < limit) {
    int32_t pick = -1;
    double largest = 0;
    for (int32_t b = 0; b < i; ++b)
      if (boxes_[static_cast<size_t>(b)].variance > largest) {
        largest = boxes_[static_cast<size_t>(b)].variance;
        pick = b;
      }
    if (pick < 0) break;
    if (Split(pick, i)) ++i;
  }
  boxes_made_ = i;
  for (int32_t b = 0; b < i; ++b) {
    const Box& box = boxes_[static_cast<size_t>(b)];
    if (palette)
      palette[b] = TRGB{static_cast<uint8_t>(RoundHalfEven(box.mean[2]) << 3),
                        static_cast<uint8_t>(RoundHalfEven(box.mean[1]) << 3),
                        static_cast<uint8_t>(RoundHalfEven(box.mean[0]) << 3)};
    // Cells trimmed off by Tighten hold no pixels and keep the table's initial 0, so a colour
    // absent from the source can map to entry 0.
    for (int32_t r = box.lo[0]; r < box.hi[0]; ++r)
      for (int32_t g = box.lo[1]; g < box.hi[1]; ++g)
        for (int32_t bl = box.lo[2]; bl < box.hi[2]; ++bl)
          table_[static_cast<size_t>((r << 10) | (g << 5) | bl)] = static_cast<uint8_t>(b);
  }
}

// One pixel each at 2 and 4 gives sum 6, squares 20 and mean 3, leaving 20 - 9 x 2 = 2. Dividing
// by total_ instead of the box's own count weights a box by its share of the image, so variances
// can be added and compared across boxes.
void TBoxQuantizer::Statistics(Box& box) const {
  box.variance = 0;
  if (box.count == 0) return;
  double variance = 0;
  for (int32_t k = 0; k < 3; ++k) {
    int64_t sum = 0, squares = 0;
    for (int32_t v = box.lo[k]; v < box.hi[k]; ++v) {
      sum += v * box.marginal[k][v];
      squares += static_cast<int64_t>(v) * v * box.marginal[k][v];
    }
    double mean = static_cast<double>(sum) / static_cast<double>(box.count);
    box.mean[k] = mean;
    variance += static_cast<double>(squares) - mean * mean * static_cast<double>(box.count);
  }
  box.variance = variance / static_cast<double>(total_);
}

// Tries cuts only from midway between lo and the mean to midway between the mean and hi: with lo
// 0, hi 32 and mean 10, after cells 5 to 21. Returns false with lower and upper untouched when the
// component is one cell wide or no tried cut leaves pixels on both sides.
bool TBoxQuantizer::SplitAlong(const Box& box, int32_t k, Box& lower, Box& upper) const {
  int32_t lo = box.lo[k], hi = box.hi[k];
  if (hi <= lo + 1) return false;
  const int64_t count = box.count;
  const double mu = box.mean[k];
  const int64_t* m = box.marginal[k];
  int32_t cut = std::clamp(RoundHalfEven((lo + mu) * 0.5), 0, 32);
  int64_t s = 0;
  for (int32_t v = lo; v < cut; ++v) s += m[v];
  // The running count reaches the box's count at its last occupied cell, so
  // the walk never passes hi - 1; the bound only guards the marginal array.
  int32_t last = std::min(RoundHalfEven((mu + hi) * 0.5), hi - 1);
  int32_t pos = cut;
  int64_t below = count;
  double best = -1, partial = 0;
  for (int32_t e = cut; e <= last; ++e) {
    s += m[e];
    // Leaves before count - s, the divisor below, becomes zero.
    if (s == count) break;
    partial += static_cast<double>(m[e] * e) / static_cast<double>(count);
    double d = mu - partial;
    double score = static_cast<double>(s) / static_cast<double>(count - s) * (d * d);
    if (score > best) {
      pos = e;
      below = s;
      best = score;
    }
  }
  if (below == 0 || count - below == 0) return false;
  lower = box;
  upper = box;
  lower.count = below;
  upper.count = count - below;
  lower.hi[k] = pos + 1;
  upper.lo[k] = pos + 1;
  // Only the lower half is recounted from the histogram; upper starts with the parent's marginals
  // and has the same cells subtracted.
  for (auto& row : lower.marginal) std::fill(std::begin(row), std::end(row), 0);
  for (int32_t r = lower.lo[0]; r < lower.hi[0]; ++r)
    for (int32_t g = lower.lo[1]; g < lower.hi[1]; ++g)
      for (int32_t b = lower.lo[2]; b < lower.hi[2]; ++b) {
        int64_t n = Cell(r, g, b);
        if (n == 0) continue;
        lower.marginal[0][r] += n;
        lower.marginal[1][g] += n;
        lower.marginal[2][b] += n;
        upper.marginal[0][r] -= n;
        upper.marginal[1][g] -= n;
        upper.marginal[2][b] -= n;
      }
  Tighten(lower);
  Tighten(upper);
  Statistics(lower);
  Statistics(upper);
  return true;
}

// On success the lower half replaces the box at index and the upper half fills target, which must
// be a free slot.
bool TBoxQuantizer::Split(int32_t index, int32_t target) {
  Box& box = boxes_[static_cast<size_t>(index)];
  if (box.variance <= 0 || box.count <= 0) {
    box.variance = 0;
    return false;
  }
  Box pairs[3][2];
  double score[3];
  for (int32_t k = 0; k < 3; ++k)
    score[k] = SplitAlong(box, k, pairs[k][0], pairs[k][1]) ? pairs[k][0].variance + pairs[k][1].variance
                                                             : kFailedScore;
  int32_t k;
  // Ties go to red, then green.
  if (score[0] < kFailedScore && score[0] <= score[1] && score[0] <= score[2]) k = 0;
  else if (score[1] < kFailedScore && score[1] <= score[0] && score[1] <= score[2]) k = 1;
  else if (score[2] < kFailedScore) k = 2;
  else {
    box.variance = 0;
    return false;
  }
  boxes_[static_cast<size_t>(index)] = pairs[k][0];
  boxes_[static_cast<size_t>(target)] = pairs[k][1];
  return true;
}

std::unique_ptr<TBoxQuantizer> BoxQuantCreate(TIEBitmap& source, TRGB* palette, int32_t n) {
  return std::make_unique<TBoxQuantizer>(source, palette, n);
}

}  // namespace k4i
