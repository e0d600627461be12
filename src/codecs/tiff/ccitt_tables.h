// Code tables of the fax codes and the lookup tables decoding is driven by,
// plus the bit-row helpers the decoders and encoders share.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace k4i::ccitt {

struct TCode {
  uint16_t bits;  // right-aligned
  uint8_t length;
};

// Terminating codes 0-63 then make-up codes 64-1728 (index 64 + n for
// (n + 1) x 64), per colour; extended make-up codes 1792-2560 shared.
extern const TCode kWhiteCodes[91];
extern const TCode kBlackCodes[91];
extern const TCode kExtendedCodes[13];

constexpr TCode kEol{0x001, 12};

// Lookup entries for run codes, indexed by the next 13 bits.
enum TRunKind : uint8_t { kRunInvalid = 0, kRunTerminating, kRunMakeup, kRunZeros, kRunEol };
struct TRunEntry {
  uint16_t run;
  uint8_t length;
  TRunKind kind;
};
constexpr int kRunIndexBits = 13;

// Two-dimensional mode codes, indexed by the next 7 bits.
enum TMode : uint8_t { kModeZeros = 0, kModePass, kModeHorizontal, kModeVertical, kModeExtension2D };
struct TModeEntry {
  TMode mode;
  uint8_t length;
  int8_t offset;  // vertical: a1 - b1
};
constexpr int kModeIndexBits = 7;

struct TTables {
  TRunEntry white[1 << kRunIndexBits];
  TRunEntry black[1 << kRunIndexBits];
  TModeEntry mode[1 << kModeIndexBits];
};
// Built on first use (thread-safe), read-only afterwards.
const TTables& Tables();

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// First x in [from, width) whose bit equals bit, else width.
inline int32_t FindBit(const uint8_t* row, int32_t from, int32_t width, bool bit) {
  if (from >= width) return width;
  const uint8_t flip = bit ? 0 : 0xFF;
  const int32_t bytes = (width + 7) >> 3;
  int32_t i = from >> 3;
  uint32_t b = static_cast<uint8_t>(row[i] ^ flip) & (0xFFu >> (from & 7));
  if (b) {
    const int32_t x = i * 8 + std::countl_zero(static_cast<uint8_t>(b));
    return x < width ? x : width;
  }
  ++i;
  const uint64_t flip64 = bit ? 0 : ~uint64_t{0};
  for (; i + 8 <= bytes; i += 8) {
    const uint64_t v = LoadBigEndian64(row + i) ^ flip64;
    if (v) {
      const int32_t x = i * 8 + std::countl_zero(v);
      return x < width ? x : width;
    }
  }
  for (; i < bytes; ++i) {
    b = static_cast<uint8_t>(row[i] ^ flip);
    if (b) {
      const int32_t x = i * 8 + std::countl_zero(static_cast<uint8_t>(b));
      return x < width ? x : width;
    }
  }
  return width;
}

// Clears bits [from, to) of a row.
inline void ClearBits(uint8_t* row, int32_t from, int32_t to) {
  if (from >= to) return;
  int32_t first = from >> 3;
  const int32_t last = (to - 1) >> 3;
  const uint8_t head = static_cast<uint8_t>(0xFF >> (from & 7));
  const uint8_t tail = static_cast<uint8_t>(0xFF << (7 - ((to - 1) & 7)));
  if (first == last) {
    row[first] &= static_cast<uint8_t>(~(head & tail));
    return;
  }
  row[first] &= static_cast<uint8_t>(~head);
  ++first;
  if (last > first) std::memset(row + first, 0, static_cast<size_t>(last - first));
  row[last] &= static_cast<uint8_t>(~tail);
}

}  // namespace k4i::ccitt
