// The NeuQuant palette network: a one-dimensional self-organising map of N
// colour neurons trained on a prime-stride sample of a 24-bit image, with a
// green-sorted index that answers nearest-colour queries.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace k4i {

class TNeuQuant {
 public:
  // Trains on source (ie24Rgb) and writes n palette entries (n >= 1).
  // quality -1 chooses the sampling factor from the image size.
  TNeuQuant(TIEBitmap& source, TRGB* palette, int32_t n, int32_t quality);
  int32_t Map(uint8_t blue, uint8_t green, uint8_t red) const;

  static int32_t SamplingFactor(int64_t pixels, int32_t quality);
  static int32_t Stride(int64_t lengthBytes);

 private:
  struct Neuron {
    int32_t b, g, r, index;
  };
  void Train(TIEBitmap& source, int32_t factor);
  int32_t Contest(int32_t b, int32_t g, int32_t r);
  void Learn(int32_t b, int32_t g, int32_t r, int32_t alpha, int32_t rad);
  void BuildIndex();

  int32_t n_;
  std::vector<Neuron> net_;
  std::vector<int32_t> bias_, freq_, weight_;
  std::array<int32_t, 256> green_index_{};
};

// The function interface the quantizer uses.
std::unique_ptr<TNeuQuant> NeuQuantCreate(TIEBitmap& source, TRGB* palette, int32_t n, int32_t quality);
inline int32_t NeuQuantMap(const TNeuQuant& state, uint8_t blue, uint8_t green, uint8_t red) {
  return state.Map(blue, green, red);
}

}  // namespace k4i
