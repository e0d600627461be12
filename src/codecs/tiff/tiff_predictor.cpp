// Predictor 2 on 8- and 16-bit chunky rows.
#include "codecs/tiff/tiff_predictor.h"

#include <cstddef>

namespace k4i {

namespace {

// Adds or subtracts the sample one pixel to the left, in place, leaving the first pixel as stored.
// Both row functions send 8-bit rows of 1, 3 or 4 samples to the templates, which carry the left
// pixel in a local array; other sample counts and 16-bit rows use plain loops. Those loops must
// run left to right when decoding, since each sum needs its restored neighbour. Load16 and Store16
// convert the byte order around the 16-bit arithmetic.
inline uint16_t Load16(const uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

inline void Store16(uint8_t* p, uint16_t v, bool bigEndian) {
  if (bigEndian) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  } else {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
}

// 8-bit rows of N samples per pixel with the running values in registers:
// a loop over bytes that reads the sample it stored N bytes before waits on
// that store every time.
template <int N>
void Decode8(uint8_t* row, size_t pixels) {
  uint8_t v[N];
  // The first pixel seeds the running values, so the row must hold at least one pixel; the callers
  // return early for width 1 or less.
  for (int k = 0; k < N; ++k) v[k] = row[k];
  for (size_t x = 1; x < pixels; ++x) {
    uint8_t* p = row + x * N;
    // The cast wraps the sum: 250 plus a stored 10 gives 4.
    for (int k = 0; k < N; ++k) p[k] = v[k] = static_cast<uint8_t>(v[k] + p[k]);
  }
}

template <int N>
void Encode8(uint8_t* row, size_t pixels) {
  uint8_t prev[N];
  for (int k = 0; k < N; ++k) prev[k] = row[k];
  for (size_t x = 1; x < pixels; ++x) {
    uint8_t* p = row + x * N;
    for (int k = 0; k < N; ++k) {
      // Saved before the overwrite, because the next pixel needs the original value, not the
      // difference; this lets the loop run left to right.
      const uint8_t cur = p[k];
      p[k] = static_cast<uint8_t>(cur - prev[k]);
      prev[k] = cur;
    }
  }
}

}  // namespace

void TiffPredictorDecodeRow(uint8_t* row, int32_t width, int32_t samplesPerPixel, int32_t bitsPerSample,
                            bool bigEndian) {
  if (!row || width <= 1 || samplesPerPixel <= 0) return;
  const size_t spp = static_cast<size_t>(samplesPerPixel);
  const size_t n = static_cast<size_t>(width) * spp;
  if (bitsPerSample == 8) {
    if (spp == 1) return Decode8<1>(row, static_cast<size_t>(width));
    if (spp == 3) return Decode8<3>(row, static_cast<size_t>(width));
    if (spp == 4) return Decode8<4>(row, static_cast<size_t>(width));
    for (size_t i = spp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - spp]);
  } else if (bitsPerSample == 16) {
    for (size_t i = spp; i < n; ++i) {
      // Adding whole samples carries between bytes: 0x00FF plus 0x0001 gives 0x0100 in either byte
      // order.
      const uint16_t v = static_cast<uint16_t>(Load16(row + 2 * i, bigEndian) + Load16(row + 2 * (i - spp), bigEndian));
      Store16(row + 2 * i, v, bigEndian);
    }
  }
}

void TiffPredictorEncodeRow(uint8_t* row, int32_t width, int32_t samplesPerPixel, int32_t bitsPerSample,
                            bool bigEndian) {
  if (!row || width <= 1 || samplesPerPixel <= 0) return;
  const size_t spp = static_cast<size_t>(samplesPerPixel);
  const size_t n = static_cast<size_t>(width) * spp;
  // Right to left, so every difference is taken against an unchanged sample.
  if (bitsPerSample == 8) {
    if (spp == 1) return Encode8<1>(row, static_cast<size_t>(width));
    if (spp == 3) return Encode8<3>(row, static_cast<size_t>(width));
    if (spp == 4) return Encode8<4>(row, static_cast<size_t>(width));
    // spp is at least 1, so the unsigned index stops at spp - 1 without wrapping below zero.
    for (size_t i = n - 1; i >= spp; --i) row[i] = static_cast<uint8_t>(row[i] - row[i - spp]);
  } else if (bitsPerSample == 16) {
    for (size_t i = n - 1; i >= spp; --i) {
      const uint16_t v = static_cast<uint16_t>(Load16(row + 2 * i, bigEndian) - Load16(row + 2 * (i - spp), bigEndian));
      Store16(row + 2 * i, v, bigEndian);
    }
  }
}

}  // namespace k4i
