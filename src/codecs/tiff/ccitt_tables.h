// Code tables of the fax codes and the lookup tables decoding is driven by,
// plus the bit-row helpers the decoders and encoders share.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/tiff/msb_bits.h"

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


// Changing elements of a row: the positions where a pixel differs from the
// one before it (white before the first), then 4 sentinels at width. Even
// indices start black runs. blackBit is the bit value of black pixels. out
// grows with the changes found and is never shrunk (entries after the
// sentinels are stale); returns the number of changes.
inline size_t RowChanges(const uint8_t* row, int32_t width, bool blackBit, std::vector<int32_t>& out) {
  const uint64_t flip = blackBit ? 0 : ~uint64_t{0};
  const size_t bytes = (static_cast<size_t>(width) + 7) >> 3;
  if (out.size() < 256) out.resize(256);
  int32_t* p = out.data();
  size_t n = 0, capacity = out.size();
  uint64_t prev = 0;  // the last pixel of the word before, as 1 = black
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t v;
    if (i + 8 <= bytes) {
      v = LoadBigEndian64(row + i);
    } else {
      uint8_t tail[8] = {};
      std::memcpy(tail, row + i, bytes - i);
      v = LoadBigEndian64(tail);
    }
    v ^= flip;
    uint64_t t = v ^ ((v >> 1) | (prev << 63));
    prev = v & 1;
    const int64_t base = static_cast<int64_t>(i) * 8;
    if (width - base < 64) t &= ~uint64_t{0} << (64 - (width - base));
    if (!t) continue;
    if (n + 64 + 4 > capacity) {
      out.resize(capacity * 2);
      p = out.data();
      capacity = out.size();
    }
    do {
      const int lz = std::countl_zero(t);
      p[n++] = static_cast<int32_t>(base + lz);
      t ^= uint64_t{1} << (63 - lz);
    } while (t);
  }
  for (int k = 0; k < 4; ++k) p[n + k] = width;
  return n;
}

}  // namespace k4i::ccitt
