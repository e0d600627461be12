// Drives the TIFF LZW coders over whole strips, and builds test rows.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "codecs/tiff/tiff_lzw.h"
#include "platform/stream.h"

namespace k4i::testsupport {

// Decodes rows of rowLength bytes one call at a time; nullopt when the
// decoder reports failure.
inline std::optional<std::vector<uint8_t>> LzwDecodeRows(const std::vector<uint8_t>& strip, int32_t rowLength,
                                                         int32_t rows) {
  std::vector<uint8_t> out;
  void* state = nullptr;
  // A decoder needs some pointer even for an empty strip.
  static const uint8_t kNone = 0;
  const uint8_t* data = strip.empty() ? &kNone : strip.data();
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = TiffLzwDecode(data, static_cast<int64_t>(strip.size()), rowLength, state);
    if (!row) {
      TiffLzwDecode(nullptr, 0, 0, state);
      return std::nullopt;
    }
    out.insert(out.end(), row, row + rowLength);
  }
  TiffLzwDecode(nullptr, 0, 0, state);
  return out;
}

// Decodes a whole strip of outLength bytes in one call, from and into
// exact-size buffers (so AddressSanitizer sees any access past either);
// bytes past where the data ended stay 0. nullopt on failure.
inline std::optional<std::vector<uint8_t>> LzwDecodeStrip(const std::vector<uint8_t>& strip, size_t outLength) {
  std::vector<uint8_t> out(outLength, 0);
  const std::unique_ptr<uint8_t[]> in(new uint8_t[strip.size() + 1]);
  std::copy(strip.begin(), strip.end(), in.get());
  if (TiffLzwDecodeStrip(in.get(), static_cast<int64_t>(strip.size()), out.data(), out.size()) < 0) return std::nullopt;
  return out;
}

// Encodes rows (each rowLength bytes) into one strip.
inline std::vector<uint8_t> LzwEncodeRows(const std::vector<uint8_t>& pixels, int32_t rowLength) {
  TMemoryStream s;
  bool aborting = false;
  void* state = nullptr;
  const size_t rows = rowLength > 0 ? pixels.size() / static_cast<size_t>(rowLength) : 0;
  for (size_t r = 0; r < rows; ++r) TiffLzwEncode(pixels.data() + r * rowLength, rowLength, s, aborting, state);
  TiffLzwEncode(nullptr, 0, s, aborting, state);
  return s.Data();
}

enum class TRowPattern { white, black, alternating, random, runs };

// rows x width bytes of the pattern; "runs" mixes random runs of 1 to 6000
// equal bytes with random stretches.
inline std::vector<uint8_t> PatternRows(TRowPattern p, int32_t width, int32_t rows, uint32_t seed = 1) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(rows);
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  switch (p) {
    case TRowPattern::white: std::fill(v.begin(), v.end(), 0xFF); break;
    case TRowPattern::black: std::fill(v.begin(), v.end(), 0x00); break;
    case TRowPattern::alternating:
      for (size_t i = 0; i < n; ++i) v[i] = (i & 1) ? 0x55 : 0xAA;
      break;
    case TRowPattern::random:
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      break;
    case TRowPattern::runs:
      for (size_t i = 0; i < n;) {
        size_t len = 1 + rng() % (rng() % 4 == 0 ? 6000 : 8);
        const bool same = rng() & 1;
        const uint8_t b = static_cast<uint8_t>(rng());
        for (; len > 0 && i < n; --len, ++i) v[i] = same ? b : static_cast<uint8_t>(rng());
      }
      break;
  }
  return v;
}

}  // namespace k4i::testsupport
