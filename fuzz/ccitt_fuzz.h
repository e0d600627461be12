// Shared by the fax decoder fuzzers: the first three input bytes choose the
// row width (1-4096), the row count and the options, the rest is the strip,
// copied to an exact-size buffer so that any read past it is reported.
// Decoded rows are re-encoded as Group 4 and decoded again: a coder pair
// that disagrees with itself aborts.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "codecs/tiff/ccitt_codec.h"
#include "platform/stream.h"

namespace k4i::fuzz {

struct TFaxInput {
  int32_t width = 0;
  int32_t rows = 0;
  int32_t fillOrder = 1;
  bool byteAlignedEol = false;
  std::vector<uint8_t> strip;
};

inline bool ParseFaxInput(const uint8_t* data, size_t size, TFaxInput& in) {
  if (size < 3) return false;
  in.width = 1 + ((data[0] | (data[1] & 0x0F) << 8));
  in.rows = 1 + (data[2] & 0x3F);
  in.fillOrder = (data[1] & 0x10) ? 2 : 1;
  in.byteAlignedEol = data[1] & 0x20;
  in.strip.assign(data + 3, data + size);
  return true;
}

// Rows are 1 = white as decoded; the encoder takes 1 = black.
inline void CheckG4RoundTrip(const std::vector<std::vector<uint8_t>>& rows, int32_t width) {
  const size_t rb = (static_cast<size_t>(width) + 7) / 8;
  TMemoryStream s;
  bool aborting = false;
  TCcittEncoderState st;
  std::vector<uint8_t> black(rb);
  for (const auto& r : rows) {
    for (size_t i = 0; i < rb; ++i) black[i] = static_cast<uint8_t>(~r[i]);
    CcittEncodeG4Row(black.data(), width, s, aborting, st);
  }
  CcittEncodeG4Row(nullptr, width, s, aborting, st);
  const std::vector<uint8_t> coded = s.Data();
  std::vector<uint8_t> ref(rb, 0xFF), row(rb);
  int64_t pos = 0;
  const uint8_t tailMask = static_cast<uint8_t>(width % 8 ? 0xFF << (8 - width % 8) : 0xFF);
  for (const auto& r : rows) {
    pos = CcittDecode2D(row.data(), coded, 1, width, false, pos, ref.data());
    if (std::memcmp(row.data(), r.data(), rb - 1) != 0 || ((row[rb - 1] ^ r[rb - 1]) & tailMask)) std::abort();
  }
}

}  // namespace k4i::fuzz
