// Fax decoders. Bits are read through a window of 32 bits at any position;
// bytes beyond the data read as zeros, and every code is checked to end
// within the data before it is taken, so nothing past data.size() is read
// and the end of data ends the row.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "codecs/tiff/ccitt_codec.h"
#include "codecs/tiff/ccitt_tables.h"

namespace k4i {

using namespace ccitt;

namespace {

inline uint64_t ReverseBitsOfBytes(uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
  return v;
}

// The last 64 bits loaded are kept, so that most peeks are a shift of a
// register rather than a load.
template <bool kReverse>
struct TBitReader {
  const uint8_t* data;
  int64_t bytes;
  int64_t bits;
  mutable int64_t base = 0;   // position of acc's first bit
  mutable int64_t valid = 0;  // bits of acc that hold data (or zeros past the end)
  mutable uint64_t acc = 0;

  // 32 bits from pos, most significant first.
  uint32_t Peek(int64_t pos) const {
    const int64_t d = pos - base;
    if (d >= 0 && d <= valid - 32) return static_cast<uint32_t>((acc << d) >> 32);
    Load(pos);
    return static_cast<uint32_t>(acc >> 32);
  }

  void Load(int64_t pos) const {
    const int64_t at = pos >> 3;
    uint64_t v = 0;
    if (at + 8 <= bytes) {
      v = LoadBigEndian64(data + at);
    } else {
      for (int64_t i = 0; i < 8; ++i) v = (v << 8) | (at + i < bytes ? data[at + i] : 0);
    }
    if constexpr (kReverse) v = ReverseBitsOfBytes(v);
    acc = v << (pos & 7);
    base = pos;
    valid = 64 - (pos & 7);
  }
};

enum TRunResult { kReadDone, kReadEol, kReadEnd };

// One code of a colour at pos. Zero prefixes are resolved here: 11 to 31
// zeros and a 1 are an EOL (0 to 20 fill zeros), 9 or 10 zeros and a 1 or
// 32 zeros are consumed without a run.
inline TRunEntry RunCode(const TRunEntry* table, uint32_t w) {
  TRunEntry e = table[w >> (32 - kRunIndexBits)];
  if (e.kind != kRunZeros) return e;
  const int zeros = std::countl_zero(w);
  if (zeros >= 32) return TRunEntry{0, 11, kRunZeros};
  if (zeros >= 11) return TRunEntry{0, static_cast<uint8_t>(zeros + 1), kRunEol};
  return TRunEntry{0, static_cast<uint8_t>(zeros), kRunZeros};
}
inline bool IsEol(const TRunEntry& e) { return e.kind == kRunEol; }

// A horizontal-mode run: make-up codes then a terminating code. Invalid bits
// are skipped; an EOL is left unread.
template <bool kReverse>
TRunResult ReadRun(const TBitReader<kReverse>& br, int64_t& pos, const TRunEntry* table, int64_t& run) {
  run = 0;
  for (;;) {
    if (pos >= br.bits) return kReadEnd;
    const TRunEntry e = RunCode(table, br.Peek(pos));
    if (e.length > br.bits - pos) return kReadEnd;
    if (IsEol(e)) return kReadEol;
    if (e.kind == kRunInvalid) {
      ++pos;
      continue;
    }
    pos += e.length;
    if (e.kind == kRunZeros) continue;
    run += e.run;
    if (e.kind == kRunTerminating) return kReadDone;
  }
}

template <bool kReverse>
int64_t Decode1D(uint8_t* row, const TBitReader<kReverse>& br, int64_t pos, int32_t width) {
  const TTables& t = Tables();
  std::memset(row, 0xFF, (static_cast<size_t>(width) + 7) >> 3);
  int64_t x = 0;
  bool white = true, anyCode = false, makeupPending = false;
  while (x < width || makeupPending) {
    if (pos >= br.bits) break;
    const TRunEntry e = RunCode(white ? t.white : t.black, br.Peek(pos));
    if (e.length > br.bits - pos) break;
    if (IsEol(e)) {
      if (!anyCode) {
        pos += e.length;
        continue;
      }
      if (!white) ClearBits(row, static_cast<int32_t>(x), width);
      return pos;
    }
    if (e.kind == kRunInvalid) {
      ++pos;
      continue;
    }
    pos += e.length;
    if (e.kind == kRunZeros) continue;
    anyCode = true;
    const int64_t end = std::min<int64_t>(x + e.run, width);
    if (!white) ClearBits(row, static_cast<int32_t>(x), static_cast<int32_t>(end));
    x = end;
    makeupPending = e.kind == kRunMakeup;
    if (!makeupPending) white = !white;
  }
  return pos;
}

// Uncompressed mode from pos at x; returns false when the row or data ended
// inside it. On exit sets white to the colour the tag bit gives.
template <bool kReverse>
bool Uncompressed(uint8_t* row, const TBitReader<kReverse>& br, int64_t& pos, int64_t& x, int32_t width,
                  bool& white) {
  for (;;) {
    if (pos >= br.bits) return false;
    const uint32_t w = br.Peek(pos);
    const int zeros = std::countl_zero(w);
    if (zeros <= 5) {
      if (x >= width) return false;  // the row ended inside uncompressed mode
      if (zeros + 1 > br.bits - pos) return false;
      pos += zeros + 1;
      x = std::min<int64_t>(x + zeros, width);
      if (zeros < 5 && x < width) {
        ClearBits(row, static_cast<int32_t>(x), static_cast<int32_t>(x + 1));
        ++x;
      }
    } else if (zeros <= 10) {
      // Exit code, taken also right at the row end so the next row starts clean.
      if (zeros + 2 > br.bits - pos) return false;
      const bool tagBlack = (w >> (30 - zeros)) & 1;
      pos += zeros + 2;
      x = std::min<int64_t>(x + zeros - 6, width);
      white = !tagBlack;
      return x < width;
    } else {
      return x < width;  // not an uncompressed code: back to mode codes
    }
  }
}

constexpr size_t kCachedRowBytes = 1 << 16;

template <bool kReverse>
int64_t Decode2D(uint8_t* row, const TBitReader<kReverse>& br, int64_t pos, int32_t width, bool byteAlignedEol,
                 uint8_t* ref) {
  const TTables& t = Tables();
  const size_t rowBytes = (static_cast<size_t>(width) + 7) >> 3;
  // The changes of the row decoded last on this thread are kept with a copy
  // of its bits: when the caller's reference row is that row (the usual
  // case), its changes need not be found again.
  struct TLastRow {
    int32_t width = -1;
    std::vector<uint8_t> bits;
    std::vector<int32_t> changes;
    std::vector<int32_t> next;
  };
  thread_local TLastRow last;
  if (!(last.width == width && last.bits.size() == rowBytes && std::memcmp(last.bits.data(), ref, rowBytes) == 0))
    RowChanges(ref, width, false, last.changes);
  last.width = -1;
  if (rowBytes > kCachedRowBytes) std::vector<uint8_t>().swap(last.bits);
  // Changes of this row; grown as runs come, so memory follows the data
  // rather than a declared width.
  if (last.next.size() < 4096) last.next.resize(4096);
  int32_t* cur = last.next.data();
  size_t n = 0, capacity = last.next.size();
  bool recorded = true;  // every black run of this row went through paint
  std::memset(row, 0xFF, rowBytes);
  const int32_t* c = last.changes.data();
  size_t i = 0;
  int64_t a0 = -1;
  bool white = true, anyCode = false;
  // b1: first change right of a0 whose pixel has the opposite colour.
  // Steps keep i's parity (even indices start black runs); i never passes
  // the second sentinel.
  auto findB1 = [&]() {
    if ((i & 1) != (white ? 0u : 1u)) i ^= 1;
    while (i >= 2 && c[i - 2] > a0) i -= 2;
    while (c[i] <= a0) i += 2;
    return static_cast<int64_t>(c[i]);
  };
  auto paint = [&](int64_t from, int64_t to, bool isWhite) {
    if (to > width) to = width;
    if (isWhite || from >= to) return;
    ClearBits(row, static_cast<int32_t>(from), static_cast<int32_t>(to));
    if (n + 6 > capacity) {
      last.next.resize(capacity * 2);
      cur = last.next.data();
      capacity = last.next.size();
    }
    if (n && cur[n - 1] == from) --n;
    else cur[n++] = static_cast<int32_t>(from);
    if (to < width) cur[n++] = static_cast<int32_t>(to);
  };
  while (a0 < width) {
    if (pos >= br.bits) break;
    const uint32_t w = br.Peek(pos);
    const TModeEntry m = t.mode[w >> (32 - kModeIndexBits)];
    const int64_t left = br.bits - pos;
    const int64_t start = a0 < 0 ? 0 : a0;
    bool eol = false;
    int64_t eolLength = 0;
    if (m.mode == kModeVertical || m.mode == kModePass || m.mode == kModeHorizontal) {
      if (m.length > left) break;
      pos += m.length;
      anyCode = true;
      if (m.mode == kModeVertical) {
        const int64_t a1 = std::clamp<int64_t>(findB1() + m.offset, start, width);
        paint(start, a1, white);
        a0 = a1;
        white = !white;
      } else if (m.mode == kModePass) {
        findB1();
        const int64_t b2 = c[i + 1];
        paint(start, b2, white);
        a0 = std::max(b2, start);
      } else {
        int64_t r1 = 0, r2 = 0;
        TRunResult res = ReadRun(br, pos, white ? t.white : t.black, r1);
        if (res == kReadDone) {
          const int64_t a1 = std::min<int64_t>(start + r1, width);
          paint(start, a1, white);
          a0 = a1;
          res = ReadRun(br, pos, white ? t.black : t.white, r2);
          if (res == kReadDone) {
            const int64_t a2 = std::min<int64_t>(a1 + r2, width);
            paint(a1, a2, !white);
            a0 = a2;
            continue;
          }
        }
        if (res == kReadEnd) break;
        paint(a0 < 0 ? 0 : a0, width, white);  // EOL inside the row
        a0 = width;
        break;
      }
      continue;
    }
    // Extensions, EOL, fill and unknown codes.
    if (m.mode == kModeExtension2D && left >= 10 && (w >> 22) == 0x00F) {
      pos += 10;
    } else if (m.mode == kModeZeros && left >= 12 && (w >> 20) == 0x00F) {
      pos += 12;
    } else if (left >= 12 && (w >> 20) == 0x001) {
      eol = true;
      eolLength = 12;
    } else if (byteAlignedEol) {
      // Fill: everything up to and including the next 1 bit is the EOL.
      int64_t p = pos;
      bool found = false;
      while (p < br.bits) {
        const uint32_t z = br.Peek(p);
        if (z) {
          p += std::countl_zero(z) + 1;
          found = true;
          break;
        }
        p += 32;
      }
      if (!found) {
        pos = br.bits;  // zeros to the end: consumed, so later rows do not scan them again
        break;
      }
      eol = true;
      eolLength = p - pos;
    } else {
      if (left < 12) break;
      pos += 12;
      continue;
    }
    if (!eol) {
      anyCode = true;
      int64_t x = start;
      recorded = false;
      if (!Uncompressed(row, br, pos, x, width, white)) break;
      a0 = x;
      continue;
    }
    if (anyCode) {
      paint(start, width, white);  // the EOL stays for the next row
      break;
    }
    if (eolLength + 1 > left) break;
    pos += eolLength;
    const bool oneDimensional = (br.Peek(pos) >> 31) != 0;
    ++pos;
    if (oneDimensional) {
      recorded = false;
      pos = Decode1D(row, br, pos, width);
      break;
    }
  }
  std::memcpy(ref, row, rowBytes);
  // The copy kept for the next call stays with the thread: rows of absurd
  // widths go without it and find their changes again.
  if (recorded && rowBytes <= kCachedRowBytes) {
    for (int k = 0; k < 4; ++k) cur[n++] = width;  // entries after them are stale
    std::swap(last.changes, last.next);
    last.bits.assign(row, row + rowBytes);
    last.width = width;
  }
  return pos;
}

// Bits of data; spans beyond 2^60 bytes cannot exist, so this cannot wrap.
inline int64_t BitCount(std::span<const uint8_t> data) { return static_cast<int64_t>(data.size()) * 8; }

}  // namespace

int64_t CcittDecode1D(uint8_t* row, std::span<const uint8_t> data, int64_t bitPos, int32_t fillOrder,
                      int32_t width) {
  if (width <= 0) return bitPos;
  const int64_t bytes = static_cast<int64_t>(data.size());
  if (bitPos < 0) bitPos = 0;
  if (fillOrder == 2) return Decode1D(row, TBitReader<true>{data.data(), bytes, BitCount(data)}, bitPos, width);
  return Decode1D(row, TBitReader<false>{data.data(), bytes, BitCount(data)}, bitPos, width);
}

int64_t CcittDecodeMH(uint8_t* row, std::span<const uint8_t> data, int32_t fillOrder, int32_t width) {
  const int64_t pos = CcittDecode1D(row, data, 0, fillOrder, width);
  return std::min<int64_t>((pos + 7) >> 3, static_cast<int64_t>(data.size()));
}

int64_t CcittDecode2D(uint8_t* row, std::span<const uint8_t> data, int32_t fillOrder, int32_t width,
                      bool byteAlignedEol, int64_t bitPos, uint8_t* refRow) {
  if (width <= 0) return bitPos;
  const int64_t bytes = static_cast<int64_t>(data.size());
  if (bitPos < 0) bitPos = 0;
  if (fillOrder == 2)
    return Decode2D(row, TBitReader<true>{data.data(), bytes, BitCount(data)}, bitPos, width, byteAlignedEol,
                    refRow);
  return Decode2D(row, TBitReader<false>{data.data(), bytes, BitCount(data)}, bitPos, width, byteAlignedEol,
                  refRow);
}

}  // namespace k4i
