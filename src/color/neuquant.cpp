/*
 * Trains a row of n_ colours on a sample of the pixels, then serves it as a palette and a
 * nearest-colour search. The constructor fixes the order the rest relies on: gray ramp, Train,
 * scaling back to bytes, then BuildIndex, which sorts the net for Map. Train draws pixels through
 * TSampleSource and hands each to Learn, which asks Contest which neuron to move. While training,
 * colours carry kNetBiasShift fraction bits, so level 255 is held as 4080.
 */
#include "color/neuquant.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "color/color_internal.h"

namespace k4i {

namespace {
constexpr int32_t kNetBiasShift = 4;
constexpr int32_t kBetaShift = 10;
constexpr int32_t kGammaShift = 10;
constexpr int32_t kBeta = 64;
// Equals kBeta << kGammaShift, so the winner's bias change keeps the same scale to its frequency
// gain as the decay step in Contest.
constexpr int32_t kBetaGamma = 65536;
constexpr int32_t kInitAlpha = 1024;
constexpr int32_t kAlphaDivisor = 1024;
constexpr int32_t kRadiusBiasShift = 6;
constexpr int32_t kRadiusDec = 30;
constexpr int32_t kRadPowerBias = 256;
// The product of kAlphaDivisor and kRadPowerBias, the two scales multiplied into weight_.
constexpr int32_t kNeighbourDivisor = 262144;
constexpr int32_t kCycles = 100;

// Pixel access for training: the rows of a bitmap in memory or a system
// bitmap are reached directly; a file-backed image is gathered once into a
// buffer of its samples (in sampling order) so every row is read only once.
class TSampleSource {
 public:
  TSampleSource(TIEBitmap& bmp, int64_t width, int64_t height, int64_t count, int64_t stride)
      : width_(width) {
    if (bmp.Location() != ieFile) {
      rows_.resize(static_cast<size_t>(height));
      for (int64_t y = 0; y < height; ++y) rows_[static_cast<size_t>(y)] = bmp.GetRow(static_cast<int32_t>(y));
      return;
    }
    // Counting sort of the sample positions by row, then one read per row.
    int64_t total = width * height;
    // After the prefix sum below, row y owns entries start[y] up to start[y + 1] of order. With
    // width 10, position 37 counts for row 3 and is stored as column 7.
    std::vector<int64_t> start(static_cast<size_t>(height) + 1, 0);
    int64_t pos = 0;
    // This walk must step exactly as Train's does, or sample i would hold the colour of another
    // position.
    for (int64_t i = 0; i < count; ++i) {
      ++start[static_cast<size_t>(pos / width) + 1];
      pos = (pos + stride) % total;
    }
    for (int64_t y = 0; y < height; ++y) start[static_cast<size_t>(y) + 1] += start[static_cast<size_t>(y)];
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    std::vector<std::pair<int64_t, int64_t>> order(static_cast<size_t>(count));  // (column, sample)
    pos = 0;
    for (int64_t i = 0; i < count; ++i) {
      order[static_cast<size_t>(fill[static_cast<size_t>(pos / width)]++)] = {pos % width, i};
      pos = (pos + stride) % total;
    }
    samples_.resize(static_cast<size_t>(count));
    TAccessScope access(bmp, AccessRead);
    for (int64_t y = 0; y < height; ++y) {
      int64_t a = start[static_cast<size_t>(y)], b = start[static_cast<size_t>(y) + 1];
      if (a == b) continue;
      const uint8_t* row = bmp.GetRow(static_cast<int32_t>(y));
      for (int64_t k = a; k < b; ++k) {
        auto [col, sample] = order[static_cast<size_t>(k)];
        std::memcpy(&samples_[static_cast<size_t>(sample)], row + col * 3, 3);
      }
    }
  }
  // Sample i lies at pixel pos.
  const uint8_t* Pixel(int64_t i, int64_t pos) const {
    // Gathered samples are found by i and direct rows by pos, so the caller has to advance both
    // together.
    if (rows_.empty()) return &samples_[static_cast<size_t>(i)].b;
    return rows_[static_cast<size_t>(pos / width_)] + (pos % width_) * 3;
  }

 private:
  int64_t width_;
  std::vector<uint8_t*> rows_;
  std::vector<TRGB> samples_;
};
}  // namespace

// A factor of f trains on one pixel in f. Quality 100 gives 1, 50 gives 15 and 0 gives 30; with -1
// the size decides, so 150000 pixels give 15.
int32_t TNeuQuant::SamplingFactor(int64_t pixels, int32_t quality) {
  if (quality == -1) {
    if (pixels < 2000) return 1;
    double s = std::nearbyint(static_cast<double>(pixels - 2000) * 13.0 / 148000.0 + 2.0);
    return static_cast<int32_t>(std::min(std::max(s, 1.0), 30.0));
  }
  // Qualities outside 0..100 are held to the range the factor is defined on.
  quality = std::clamp(quality, 0, 100);
  return static_cast<int32_t>(std::trunc((100 - quality) / 100.0 * 29.0)) + 1;
}

// The first three candidates are prime, so one that does not divide the length shares no factor
// with the pixel count, and the walk reaches every pixel before repeating. For 1000 pixels the
// stride is 499 and the positions run 0, 499, 998, 497.
int32_t TNeuQuant::Stride(int64_t lengthBytes) {
  if (lengthBytes % 499 != 0) return 499;
  if (lengthBytes % 491 != 0) return 491;
  if (lengthBytes % 487 != 0) return 487;
  return 503;
}

TNeuQuant::TNeuQuant(TIEBitmap& source, TRGB* palette, int32_t n, int32_t quality) : n_(std::max(n, 1)) {
  net_.resize(static_cast<size_t>(n_));
  bias_.assign(static_cast<size_t>(n_), 0);
  freq_.assign(static_cast<size_t>(n_), 65536 / n_);
  weight_.assign(static_cast<size_t>(n_ >> 3) + 1, 0);
  // With n_ = 4 the ramp is 0, 64, 128, 192 in byte levels. It is also the final palette when
  // Train returns early.
  for (int32_t i = 0; i < n_; ++i) {
    int32_t v = static_cast<int32_t>((static_cast<int64_t>(i) << (kNetBiasShift + 8)) / n_);
    net_[static_cast<size_t>(i)] = {v, v, v, 0};
  }
  int64_t pixels = static_cast<int64_t>(std::max(source.Width(), 0)) * std::max(source.Height(), 0);
  Train(source, SamplingFactor(pixels, quality));
  for (int32_t i = 0; i < n_; ++i) {
    Neuron& p = net_[static_cast<size_t>(i)];
    // The clamp matters beyond the palette: BuildIndex uses the green value as an array index.
    p.b = std::clamp(p.b >> kNetBiasShift, 0, 255);
    p.g = std::clamp(p.g >> kNetBiasShift, 0, 255);
    p.r = std::clamp(p.r >> kNetBiasShift, 0, 255);
    // BuildIndex reorders net_, so each neuron carries its palette number for Map to return.
    p.index = i;
    if (palette) palette[i] = TRGB{uint8_t(p.b), uint8_t(p.g), uint8_t(p.r)};
  }
  BuildIndex();
}

// The plainly nearest neuron is charged for the win, but the one nearest after bias is returned,
// so rarely chosen neurons get their turn. With n_ = 16 each frequency starts at 4096, loses 4 and
// adds 4096 to its bias; the nearest then gains 64 and loses 65536, which is one colour level in
// biasdist.
int32_t TNeuQuant::Contest(int32_t b, int32_t g, int32_t r) {
  int32_t bestd = 0x7FFFFFFF, bestbiasd = 0x7FFFFFFF, bestpos = -1, bestbiaspos = -1;
  Neuron* net = net_.data();
  int32_t* bias = bias_.data();
  int32_t* freq = freq_.data();
  for (int32_t i = 0; i < n_; ++i) {
    int32_t dist = std::abs(net[i].b - b) + std::abs(net[i].g - g) + std::abs(net[i].r - r);
    if (dist < bestd) {
      bestd = dist;
      bestpos = i;
    }
    int32_t biasdist = dist - (bias[i] >> (16 - kNetBiasShift));
    if (biasdist < bestbiasd) {
      bestbiasd = biasdist;
      bestbiaspos = i;
    }
    int32_t betafreq = freq[i] >> kBetaShift;
    freq[i] -= betafreq;
    bias[i] += betafreq << kGammaShift;
  }
  freq[bestpos] += kBeta;
  bias[bestpos] -= kBetaGamma;
  return bestbiaspos;
}

// Moves the chosen neuron towards the sample by alpha / 1024, then its neighbours at distances 1
// to rad - 1 by weight_. Both ends, lo and hi, are exclusive and held to the net.
void TNeuQuant::Learn(int32_t b, int32_t g, int32_t r, int32_t alpha, int32_t rad) {
  int32_t j = Contest(b, g, r);
  Neuron& n = net_[static_cast<size_t>(j)];
  n.b -= (n.b - b) * alpha / kAlphaDivisor;
  n.g -= (n.g - g) * alpha / kAlphaDivisor;
  n.r -= (n.r - r) * alpha / kAlphaDivisor;
  if (rad <= 0) return;
  int32_t lo = std::max(j - rad, -1), hi = std::min(j + rad, n_);
  int32_t up = j + 1, down = j - 1, k = 1;
  while (up < hi || down > lo) {
    int64_t a = weight_[static_cast<size_t>(k++)];
    if (up < hi) {
      Neuron& p = net_[static_cast<size_t>(up++)];
      p.b -= static_cast<int32_t>((p.b - b) * a / kNeighbourDivisor);
      p.g -= static_cast<int32_t>((p.g - g) * a / kNeighbourDivisor);
      p.r -= static_cast<int32_t>((p.r - r) * a / kNeighbourDivisor);
    }
    if (down > lo) {
      Neuron& p = net_[static_cast<size_t>(down--)];
      p.b -= static_cast<int32_t>((p.b - b) * a / kNeighbourDivisor);
      p.g -= static_cast<int32_t>((p.g - g) * a / kNeighbourDivisor);
      p.r -= static_cast<int32_t>((p.r - r) * a / kNeighbourDivisor);
    }
  }
}

void TNeuQuant::Train(TIEBitmap& source, int32_t factor) {
  int64_t width = std::max(source.Width(), 0), height = std::max(source.Height(), 0);
  int64_t total = width * height;
  int64_t length = total * 3;
  int32_t alphadec = 30 + (factor - 1) / 3;
  int64_t samples = length / (3 * static_cast<int64_t>(factor));
  // Pixels are read as three bytes each, so another format skips training.
  if (samples <= 0 || source.Format() != ie24Rgb) return;
  int64_t delta = std::max<int64_t>(samples / kCycles, 1);
  int32_t alpha = kInitAlpha;
  int32_t radius = (n_ >> 3) << kRadiusBiasShift;
  // A radius of 1 would reach no neighbour, so anything under 128 becomes 0; fillWeights then does
  // no division by r2.
  int32_t rad = radius >= 128 ? radius >> kRadiusBiasShift : 0;
  // With rad 4 and alpha 1024, distance 1 gets 15 x 256 / 16 = 240, times 1024 = 245760, which
  // moves a neighbour by 0.9375 of the gap.
  auto fillWeights = [&] {
    int64_t r2 = static_cast<int64_t>(rad) * rad;
    for (int32_t k = 0; k < rad; ++k)
      weight_[static_cast<size_t>(k)] =
          alpha * static_cast<int32_t>(((r2 - static_cast<int64_t>(k) * k) * kRadPowerBias) / r2);
  };
  fillWeights();
  int64_t stride = Stride(length);
  TSampleSource pixels(source, width, height, samples, stride);
  int64_t pos = 0;
  for (int64_t i = 0; i < samples;) {
    const uint8_t* p = pixels.Pixel(i, pos);
    Learn(p[0] << kNetBiasShift, p[1] << kNetBiasShift, p[2] << kNetBiasShift, alpha, rad);
    // A stride longer than the image wraps more than once on tiny images.
    pos += stride;
    if (pos >= total) pos %= total;
    ++i;
    if (i % delta == 0) {
      // With n_ = 256 and factor 1, the first step takes alpha from 1024 to 990 and radius from
      // 2048 to 1980, so rad drops from 32 to 30. The weights contain both and must be refilled.
      alpha -= alpha / alphadec;
      radius -= radius / kRadiusDec;
      rad = radius >= 128 ? radius >> kRadiusBiasShift : 0;
      fillWeights();
    }
  }
}

// Selection sort by green that also records where Map should start: the middle of the run for a
// green that occurs, the next higher neuron for one that does not, the last neuron past the end.
// Greens 10, 10, 20 give index 1 for 10 and 2 for 11 to 20.
void TNeuQuant::BuildIndex() {
  int32_t previous = 0, start = 0;
  for (int32_t i = 0; i < n_; ++i) {
    int32_t smallpos = i, smallval = net_[static_cast<size_t>(i)].g;
    for (int32_t j = i + 1; j < n_; ++j)
      if (net_[static_cast<size_t>(j)].g < smallval) {
        smallpos = j;
        smallval = net_[static_cast<size_t>(j)].g;
      }
    if (smallpos != i) std::swap(net_[static_cast<size_t>(i)], net_[static_cast<size_t>(smallpos)]);
    if (smallval != previous) {
      green_index_[static_cast<size_t>(previous)] = (start + i) >> 1;
      for (int32_t k = previous + 1; k < smallval; ++k) green_index_[static_cast<size_t>(k)] = i;
      previous = smallval;
      start = i;
    }
  }
  green_index_[static_cast<size_t>(previous)] = (start + n_ - 1) >> 1;
  for (int32_t k = previous + 1; k < 256; ++k) green_index_[static_cast<size_t>(k)] = n_ - 1;
}

// Searches outwards from the green index in both directions for the smallest sum of channel
// differences. The start value 1000 exceeds the largest possible sum, 765, so the first neuron
// examined is accepted.
int32_t TNeuQuant::Map(uint8_t blue, uint8_t green, uint8_t red) const {
  int32_t bestd = 1000, best = -1;
  int32_t i = green_index_[green], j = i - 1;
  const Neuron* net = net_.data();
  while (i < n_ || j >= 0) {
    if (i < n_) {
      const Neuron& p = net[i];
      int32_t d = p.g - green;
      // Green only grows from here on, so no later neuron this way can beat bestd. With green 100
      // and bestd 30, a neuron at 130 ends the climb.
      if (d >= bestd) {
        i = n_;
      } else {
        ++i;
        d = std::abs(d) + std::abs(p.b - blue);
        if (d < bestd) {
          d += std::abs(p.r - red);
          if (d < bestd) {
            bestd = d;
            best = p.index;
          }
        }
      }
    }
    if (j >= 0) {
      const Neuron& p = net[j];
      int32_t d = green - p.g;
      if (d >= bestd) {
        j = -1;
      } else {
        --j;
        d = std::abs(d) + std::abs(p.b - blue);
        if (d < bestd) {
          d += std::abs(p.r - red);
          if (d < bestd) {
            bestd = d;
            best = p.index;
          }
        }
      }
    }
  }
  return std::max(best, 0);
}

std::unique_ptr<TNeuQuant> NeuQuantCreate(TIEBitmap& source, TRGB* palette, int32_t n, int32_t quality) {
  return std::make_unique<TNeuQuant>(source, palette, n, quality);
}

}  // namespace k4i
