// Bits taken most significant first from a byte string, as TIFF's LZW and
// fax coders store them.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace k4i {

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Takes the next width-bit code (width <= 32) from acc, which holds bits
// pending from bit 63 down, refilling from [p, end). While 8 bytes remain
// each call tops acc up with one load, so the bytes before end are read a
// whole word at a time; false when the data holds no further whole code.
// p, acc and bits may be kept between calls.
inline bool ReadMsbCode(const uint8_t*& p, const uint8_t* end, uint64_t& acc, int32_t& bits, int32_t width,
                        int32_t& code) {
  if (end - p >= 8) {
    acc |= LoadBigEndian64(p) >> bits;
    const int32_t take = (63 - bits) >> 3;
    p += take;
    bits += take * 8;
  } else if (bits < width) {
    while (bits <= 56 && p < end) {
      acc |= static_cast<uint64_t>(*p++) << (56 - bits);
      bits += 8;
    }
    if (bits < width) return false;
  }
  code = static_cast<int32_t>(acc >> (64 - width));
  acc <<= width;
  bits -= width;
  return true;
}

}  // namespace k4i
