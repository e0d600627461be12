// TIFF LZW decoder and encoder.
//
// Decoder: every table entry keeps its string's length and first 8 bytes, so
// a short string (most of them) is written with one 8-byte store. Longer
// strings live in one arena per strip, reset at each clear code; an entry
// that extends the string last added to the arena is extended in place, so
// long runs cost one byte per entry. The row buffer holds a row plus the
// longest string and 8 bytes of slack for the wide stores.
//
// Encoder: greedy LZW with an open-addressing hash of (byte, prefix code)
// keys, 5003 slots; codes are written most significant bit first.
#include "codecs/tiff/tiff_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace k4i {

namespace {

constexpr int32_t kClear = 256;
constexpr int32_t kEoi = 257;
constexpr int32_t kFirstFree = 258;
constexpr int32_t kMaxCodes = 4096;
constexpr int32_t kMinWidth = 9;
constexpr int32_t kMaxWidth = 12;
constexpr size_t kLongestString = 4096;
constexpr size_t kSlack = 8;

struct TDecodeEntry {
  uint8_t head[8];  // the whole string when len <= 8, else its first 8 bytes
  uint32_t off;     // start of a longer string in the arena
  uint32_t len;
};

struct TLzwDecodeState {
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  uint64_t acc = 0;  // pending bits, first bit at bit 63
  int32_t bits = 0;
  size_t rowLength = 0;
  size_t have = 0;  // decoded bytes in buf
  int32_t prev = -1;
  int32_t next = kFirstFree;
  int32_t width = kMinWidth;
  bool error = false;
  std::vector<uint8_t> buf;
  std::vector<uint8_t> arena;
  size_t arenaTop = 0;
  TDecodeEntry table[kMaxCodes];
};

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Adds table[prev] + c as entry next. Returns false when the table is full.
inline bool AddEntry(TLzwDecodeState& s, int32_t prev, uint8_t c) {
  if (s.next >= kMaxCodes) return false;
  const TDecodeEntry& pe = s.table[prev];
  TDecodeEntry& ne = s.table[s.next];
  const uint32_t len = pe.len + 1;
  std::memcpy(ne.head, pe.head, 8);
  ne.len = len;
  if (len <= 8) {
    ne.head[len - 1] = c;
  } else {
    if (pe.len > 8 && pe.off + pe.len == s.arenaTop) {
      ne.off = pe.off;
    } else {
      if (s.arenaTop + len > s.arena.size()) s.arena.resize(std::max(s.arena.size() * 2, s.arenaTop + len));
      ne.off = static_cast<uint32_t>(s.arenaTop);
      const uint8_t* src = pe.len > 8 ? s.arena.data() + pe.off : pe.head;
      std::memcpy(s.arena.data() + s.arenaTop, src, pe.len);
      s.arenaTop += pe.len;
    }
    if (s.arenaTop + 1 > s.arena.size()) s.arena.resize(s.arena.size() * 2 + 1);
    s.arena[s.arenaTop++] = c;
  }
  ++s.next;
  // Early change: the width grows once the next free code is 511, 1023, 2047.
  if (s.next + 1 == (1 << s.width) && s.width < kMaxWidth) ++s.width;
  return true;
}

// Writes the string of code at out (room for its length + 8 bytes).
inline size_t PutString(const TLzwDecodeState& s, int32_t code, uint8_t* out) {
  const TDecodeEntry& e = s.table[code];
  if (e.len <= 8) std::memcpy(out, e.head, 8);
  else std::memcpy(out, s.arena.data() + e.off, e.len);
  return e.len;
}

TLzwDecodeState* NewDecodeState(const uint8_t* data, int64_t dataLength, int32_t rowLength) {
  auto s = std::make_unique<TLzwDecodeState>();
  s->p = data;
  s->end = data + std::max<int64_t>(dataLength, 0);
  s->rowLength = static_cast<size_t>(rowLength);
  s->buf.assign(s->rowLength + kLongestString + kSlack, 0);
  s->arena.resize(16 * 1024);
  for (int32_t i = 0; i < 256; ++i) {
    TDecodeEntry& e = s->table[i];
    std::memset(e.head, 0, 8);
    e.head[0] = static_cast<uint8_t>(i);
    e.off = 0;
    e.len = 1;
  }
  // Codes 256 and 257 never reach PutString or AddEntry's prefix side, but
  // keep them defined.
  for (int32_t i = 256; i < kMaxCodes; ++i) {
    TDecodeEntry& e = s->table[i];
    std::memset(e.head, 0, 8);
    e.off = 0;
    e.len = 0;
  }
  return s.release();
}

// Tops the bit accumulator up without reading past the strip.
inline void Refill(TLzwDecodeState& s) {
  if (s.end - s.p >= 8) {
    s.acc |= LoadBigEndian64(s.p) >> s.bits;
    const int32_t take = (63 - s.bits) >> 3;
    s.p += take;
    s.bits += take * 8;
    return;
  }
  while (s.bits <= 56 && s.p < s.end) {
    s.acc |= static_cast<uint64_t>(*s.p++) << (56 - s.bits);
    s.bits += 8;
  }
}

// Reads one code; false when the strip holds no further whole code.
inline bool ReadCode(TLzwDecodeState& s, int32_t& code) {
  if (s.bits < s.width) {
    Refill(s);
    if (s.bits < s.width) return false;
  }
  code = static_cast<int32_t>(s.acc >> (64 - s.width));
  s.acc <<= s.width;
  s.bits -= s.width;
  return true;
}

// LZW encoder state for one strip.
constexpr int32_t kHashSize = 5003;
constexpr int32_t kHashShift = 4;
constexpr int32_t kOutBlock = 254;

struct TLzwEncodeState {
  uint32_t acc = 0;  // pending bits from bit 31 down
  int32_t accBits = 0;
  int32_t width = kMinWidth;
  int32_t maxCode = (1 << kMinWidth) - 1;
  int32_t freeEnt = kFirstFree;
  bool clearFlag = false;
  int32_t ent = -1;  // current string code; -1 before the first byte
  int32_t outCount = 0;
  uint8_t out[kOutBlock];
  int32_t htab[kHashSize];
  uint16_t codetab[kHashSize];
};

class TCodeWriter {
 public:
  TCodeWriter(TLzwEncodeState& s, TStream& stream, bool& aborting)
      : s_(s), stream_(stream), aborting_(aborting), acc_(s.acc), accBits_(s.accBits), width_(s.width),
        maxCode_(s.maxCode), outCount_(s.outCount) {}
  ~TCodeWriter() {
    s_.acc = acc_;
    s_.accBits = accBits_;
    s_.width = width_;
    s_.maxCode = maxCode_;
    s_.outCount = outCount_;
  }
  TCodeWriter(const TCodeWriter&) = delete;
  TCodeWriter& operator=(const TCodeWriter&) = delete;

  // Emits code at the current width, then adjusts the width for the codes
  // to come (freeEnt is the entry about to be assigned).
  void Put(int32_t code, int32_t freeEnt, bool& clearFlag) {
    acc_ |= static_cast<uint32_t>(code) << (32 - accBits_ - width_);
    accBits_ += width_;
    while (accBits_ >= 8) {
      Byte(static_cast<uint8_t>(acc_ >> 24));
      acc_ <<= 8;
      accBits_ -= 8;
    }
    if (freeEnt >= maxCode_ || clearFlag) {
      if (clearFlag) {
        width_ = kMinWidth;
        maxCode_ = (1 << kMinWidth) - 1;
        clearFlag = false;
      } else {
        ++width_;
        maxCode_ = width_ == kMaxWidth ? kMaxCodes - 1 : (1 << width_) - 1;
      }
    }
  }
  void Finish() {
    if (accBits_ > 0) Byte(static_cast<uint8_t>(acc_ >> 24));
    acc_ = 0;
    accBits_ = 0;
    Flush();
  }

 private:
  void Byte(uint8_t b) {
    s_.out[outCount_++] = b;
    if (outCount_ == kOutBlock) Flush();
  }
  void Flush() {
    // After a short write the strip is lost; later blocks are not sent.
    if (outCount_ > 0 && !aborting_) SafeWrite(stream_, aborting_, s_.out, outCount_);
    outCount_ = 0;
  }

  TLzwEncodeState& s_;
  TStream& stream_;
  bool& aborting_;
  uint32_t acc_;
  int32_t accBits_;
  int32_t width_;
  int32_t maxCode_;
  int32_t outCount_;
};

}  // namespace

uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataLength, int32_t rowLength, void*& state) {
  if (!data) {
    delete static_cast<TLzwDecodeState*>(state);
    state = nullptr;
    return nullptr;
  }
  if (!state) {
    if (rowLength < 0) return nullptr;
    state = NewDecodeState(data, dataLength, rowLength);
  }
  TLzwDecodeState& s = *static_cast<TLzwDecodeState*>(state);
  if (s.error) return nullptr;
  uint8_t* const out = s.buf.data();
  const size_t want = s.rowLength;
  // Bytes of the last string that ran past the previous row start this one.
  if (s.have > want) {
    std::memmove(out, out + want, s.have - want);
    s.have -= want;
  } else {
    s.have = 0;
  }
  size_t n = s.have;
  int32_t code;
  while (n < want) {
    if (!ReadCode(s, code)) break;
    if (code == kClear) {
      do {
        s.next = kFirstFree;
        s.width = kMinWidth;
        s.arenaTop = 0;
        if (!ReadCode(s, code)) {
          code = kEoi;
          break;
        }
      } while (code == kClear);
      if (code == kEoi) break;
      s.prev = -1;
    }
    if (code == kEoi) break;
    if (s.prev < 0) {
      // First code of the strip or after a clear: a single byte.
      if (code >= kClear) {
        s.error = true;
        return nullptr;
      }
      out[n++] = static_cast<uint8_t>(code);
    } else if (code < s.next) {
      const uint8_t first = s.table[code].head[0];
      n += PutString(s, code, out + n);
      if (!AddEntry(s, s.prev, first)) {
        s.error = true;
        return nullptr;
      }
    } else if (code == s.next) {
      // The code being defined now: the previous string plus its own first byte.
      if (!AddEntry(s, s.prev, s.table[s.prev].head[0])) {
        s.error = true;
        return nullptr;
      }
      n += PutString(s, code, out + n);
    } else {
      s.error = true;
      return nullptr;
    }
    s.prev = code;
  }
  s.have = n;
  return out;
}

void TiffLzwEncode(const uint8_t* row, int32_t length, TStream& stream, bool& aborting, void*& state) {
  TLzwEncodeState* sp = static_cast<TLzwEncodeState*>(state);
  if (!sp) {
    if (!row) return;
    sp = new TLzwEncodeState;
    state = sp;
    std::fill(sp->htab, sp->htab + kHashSize, -1);
    TCodeWriter w(*sp, stream, aborting);
    w.Put(kClear, sp->freeEnt, sp->clearFlag);
  }
  TLzwEncodeState& s = *sp;
  if (!row) {
    {
      TCodeWriter w(s, stream, aborting);
      if (s.ent >= 0) w.Put(s.ent, s.freeEnt, s.clearFlag);
      w.Put(kEoi, s.freeEnt, s.clearFlag);
      w.Finish();
    }
    delete sp;
    state = nullptr;
    return;
  }
  if (length <= 0) return;
  TCodeWriter w(s, stream, aborting);
  int32_t ent = s.ent;
  int32_t freeEnt = s.freeEnt;
  int32_t i0 = 0;
  if (ent < 0) {
    ent = row[0];
    i0 = 1;
  }
  int32_t* const htab = s.htab;
  uint16_t* const codetab = s.codetab;
  for (int32_t x = i0; x < length; ++x) {
    const int32_t c = row[x];
    const int32_t key = (c << kMaxWidth) + ent;
    int32_t i = (c << kHashShift) ^ ent;
    if (htab[i] == key) {
      ent = codetab[i];
      continue;
    }
    if (htab[i] >= 0) {
      const int32_t disp = i == 0 ? 1 : kHashSize - i;
      bool found = false;
      do {
        i -= disp;
        if (i < 0) i += kHashSize;
        if (htab[i] == key) {
          found = true;
          break;
        }
      } while (htab[i] >= 0);
      if (found) {
        ent = codetab[i];
        continue;
      }
    }
    w.Put(ent, freeEnt, s.clearFlag);
    ent = c;
    if (freeEnt > kMaxCodes - 3) {
      // Clear before the table passes 4093, so no code ever needs 13 bits.
      std::fill(htab, htab + kHashSize, -1);
      freeEnt = kFirstFree;
      s.clearFlag = true;
      w.Put(kClear, freeEnt, s.clearFlag);
    } else {
      codetab[i] = static_cast<uint16_t>(freeEnt++);
      htab[i] = key;
    }
  }
  s.ent = ent;
  s.freeEnt = freeEnt;
}

void InstallTiffLzwDefaults(TLzwDefaults& d) {
  d.TiffDecoder = &TiffLzwDecode;
  d.TiffEncoder = &TiffLzwEncode;
}

}  // namespace k4i
