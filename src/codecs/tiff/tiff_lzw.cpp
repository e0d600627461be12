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
// keys; codes are written most significant bit first.
#include "codecs/tiff/tiff_lzw.h"

#include "codecs/tiff/msb_bits.h"
#include "codecs/tiff/tiff_lzw_defaults.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace k4i {

namespace {

static_assert(std::endian::native == std::endian::little, "string heads are stored little-endian");

constexpr int32_t kClear = 256;
constexpr int32_t kEoi = 257;
constexpr int32_t kFirstFree = 258;
constexpr int32_t kMaxCodes = 4096;
constexpr int32_t kMinWidth = 9;
constexpr int32_t kMaxWidth = 12;
constexpr size_t kLongestString = 4096;
constexpr size_t kSlack = 8;

struct TDecodeEntry {
  // The string's first 8 bytes, byte k in bits 8k..8k+7 (so one store puts
  // them in order on the little-endian hosts we build for); bytes past a
  // short string's length are zero.
  uint64_t head;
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

// Fills entry next (longer than 8 bytes) with table[prev] + c in the arena.
void AddLongEntry(TLzwDecodeState& s, int32_t prev, int32_t next, uint8_t c) {
  const TDecodeEntry& pe = s.table[prev];
  TDecodeEntry& ne = s.table[next];
  const uint32_t len = pe.len + 1;
  ne.head = pe.head;
  ne.len = len;
  if (pe.len > 8 && pe.off + pe.len == s.arenaTop) {
    ne.off = pe.off;
  } else {
    if (s.arenaTop + len > s.arena.size()) s.arena.resize(std::max(s.arena.size() * 2, s.arenaTop + len));
    ne.off = static_cast<uint32_t>(s.arenaTop);
    const uint8_t* src = pe.len > 8 ? s.arena.data() + pe.off : reinterpret_cast<const uint8_t*>(&pe.head);
    std::memcpy(s.arena.data() + s.arenaTop, src, pe.len);
    s.arenaTop += pe.len;
  }
  if (s.arenaTop + 1 > s.arena.size()) s.arena.resize(s.arena.size() * 2 + 1);
  s.arena[s.arenaTop++] = c;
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
    e.head = static_cast<uint64_t>(i);
    e.off = 0;
    e.len = 1;
  }
  // Codes from 258 get their strings as they are defined (256 and 257 never
  // have one); zero them so no entry is ever read uninitialised.
  for (int32_t i = 256; i < kMaxCodes; ++i) {
    TDecodeEntry& e = s->table[i];
    e.head = 0;
    e.off = 0;
    e.len = 0;
  }
  return s.release();
}

// LZW encoder state for one strip.
// 32768 slots keep the table under an eighth full, so a lookup rarely
// probes twice; the codes written do not depend on the table. A clear
// empties only the slots that were taken.
constexpr int32_t kHashBits = 15;
constexpr int32_t kHashSize = 1 << kHashBits;
// Neighbouring slots hold neighbouring prefix codes of one byte, so probes
// step far away; an odd step still visits every slot.
constexpr uint32_t kProbeStep = 0x9E5;
constexpr int32_t kOutBlock = 254;
// A slot packs its key (byte x 4096 + prefix code, 20 bits) above the
// entry's code (12 bits). No key reaches 0xFFFFF, since prefix code 4095 is
// never assigned, so all ones marks a free slot.
constexpr uint32_t kEmpty = 0xFFFFFFFFu;
// Entries are recorded up to 4093; one more string clears the table.
constexpr int32_t kLastEntry = kMaxCodes - 3;

struct TLzwEncodeState {
  uint64_t acc = 0;  // pending bits from bit 63 down, fewer than 8 between codes
  int32_t accBits = 0;
  int32_t width = kMinWidth;
  int32_t maxCode = (1 << kMinWidth) - 1;
  int32_t freeEnt = kFirstFree;
  int32_t ent = -1;  // current string code; -1 before the first byte
  int32_t outCount = 0;
  uint8_t out[kOutBlock + 16];  // room for the 8-byte stores past a full block
  uint32_t htab[kHashSize];
  uint16_t used[kMaxCodes];  // slot of entry 258 + k
};

// The slot of (byte c, prefix ent) is a fixed scramble of c xor ent: one
// xor on the path from one byte to the next.
struct TByteScramble {
  uint32_t v[256];
  constexpr TByteScramble() : v() {
    uint32_t x = 0x2545F491u;
    for (int i = 0; i < 256; ++i) {
      x = x * 1664525u + 1013904223u;
      v[i] = x >> (32 - kHashBits);
    }
  }
};
constexpr TByteScramble kScramble;

inline uint32_t HashSlot(uint32_t c, uint32_t ent) { return kScramble.v[c] ^ ent; }

// Sends one 254-byte block. After a short write the strip is lost; later
// blocks are not sent.
void FlushBlock(TLzwEncodeState& s, TStream& stream, bool& aborting) {
  if (!aborting) SafeWrite(stream, aborting, s.out, kOutBlock);
  s.outCount -= kOutBlock;
  std::memmove(s.out, s.out + kOutBlock, static_cast<size_t>(s.outCount));
}

void PutCode(TLzwEncodeState& s, TStream& stream, bool& aborting, int32_t code) {
  s.acc |= static_cast<uint64_t>(code) << (64 - s.accBits - s.width);
  s.accBits += s.width;
  while (s.accBits >= 8) {
    s.out[s.outCount++] = static_cast<uint8_t>(s.acc >> 56);
    s.acc <<= 8;
    s.accBits -= 8;
    if (s.outCount >= kOutBlock) FlushBlock(s, stream, aborting);
  }
}

void SetWidth(TLzwEncodeState& s, int32_t width) {
  s.width = width;
  s.maxCode = width == kMaxWidth ? kMaxCodes - 1 : (1 << width) - 1;
}

void ClearTable(TLzwEncodeState& s, TStream& stream, bool& aborting) {
  for (int32_t k = 0; k < s.freeEnt - kFirstFree; ++k) s.htab[s.used[k]] = kEmpty;
  s.freeEnt = kFirstFree;
  PutCode(s, stream, aborting, kClear);
  SetWidth(s, kMinWidth);
}

// After a string was recorded as entry freeEnt - 1: the width grows once
// that entry reached the largest code of the width (one code early, so the
// decoder, one entry behind, widens at 511, 1023, 2047); past entry 4093
// the table is cleared instead (the entry just recorded goes with it).
__attribute__((noinline)) void AfterEntry(TLzwEncodeState& s, TStream& stream, bool& aborting) {
  if (s.freeEnt - 1 > kLastEntry) ClearTable(s, stream, aborting);
  else if (s.freeEnt - 1 >= s.maxCode) SetWidth(s, s.width + 1);
}

// freeEnt at or past this calls AfterEntry.
inline int32_t EntryThreshold(const TLzwEncodeState& s) { return std::min(s.maxCode + 1, kLastEntry + 2); }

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
  size_t n = 0;
  if (s.have > want) {
    n = s.have - want;
    std::memmove(out, out + want, n);
  }
  // The hot state lives in locals: stores through out may alias anything.
  const uint8_t* p = s.p;
  const uint8_t* const end = s.end;
  uint64_t acc = s.acc;
  int32_t bits = s.bits;
  int32_t width = s.width;
  int32_t next = s.next;
  int32_t prev = s.prev;
  TDecodeEntry* const table = s.table;
  bool failed = false;
  // Reads one code; false when the strip holds no further whole code.
  auto readCode = [&](int32_t& code) { return ReadMsbCode(p, end, acc, bits, width, code); };
  // The previous code's string head and length, kept out of the table.
  uint64_t prevHead = prev >= 0 ? table[prev].head : 0;
  uint32_t prevLen = prev >= 0 ? table[prev].len : 0;
  auto put = [&](const TDecodeEntry& e, uint64_t head, uint32_t len) {
    if (len <= 8) std::memcpy(out + n, &head, 8);
    else std::memcpy(out + n, s.arena.data() + e.off, len);
    n += len;
  };
  while (n < want) {
    int32_t code;
    if (!readCode(code)) break;
    if (code == kClear) {
      next = kFirstFree;
      width = kMinWidth;
      s.arenaTop = 0;
      prev = -1;
      continue;
    }
    if (code == kEoi) break;
    if (prev < 0) {
      // First code of the strip or after a clear: a single byte.
      if (code >= kClear) {
        failed = true;
        break;
      }
      out[n++] = static_cast<uint8_t>(code);
      prev = code;
      prevHead = static_cast<uint64_t>(code);
      prevLen = 1;
      continue;
    }
    if (code > next || next >= kMaxCodes) {
      failed = true;
      break;
    }
    // The new entry is the previous string plus the first byte of this
    // code's string, or of its own (the code being defined now).
    const TDecodeEntry& e = table[code];
    const uint64_t first = code < next ? (e.head & 0xFF) : (prevHead & 0xFF);
    if (prevLen < 8) {
      TDecodeEntry& ne = table[next];
      ne.head = prevHead | first << (8 * prevLen);
      ne.len = prevLen + 1;
    } else {
      AddLongEntry(s, prev, next, static_cast<uint8_t>(first));
    }
    prevHead = e.head;
    prevLen = e.len;
    put(e, prevHead, prevLen);
    ++next;
    // Early change: the width grows once the next free code is 511, 1023, 2047.
    if (next + 1 == (1 << width) && width < kMaxWidth) ++width;
    prev = code;
  }
  s.p = p;
  s.acc = acc;
  s.bits = bits;
  s.width = width;
  s.next = next;
  s.prev = prev;
  s.have = n;
  if (failed) {
    s.error = true;
    return nullptr;
  }
  return out;
}

namespace {

// Literal strings for the whole-strip decoder, with room for its 16-byte
// loads past the last one.
struct TLiteralBytes {
  uint8_t v[256 + 16];
  constexpr TLiteralBytes() : v() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
  }
};
constexpr TLiteralBytes kLiterals;

// The codes of one strip into out; bytes past the count returned may hold
// the 16-byte copies' overrun.
int64_t DecodeStripCodes(const uint8_t* data, int64_t dataLength, uint8_t* out, size_t outLength) {
  if (!data || !out || dataLength <= 0) return 0;
  const uint8_t* p = data;
  const uint8_t* const end = data + dataLength;
  // The strip's output is contiguous, so the string of every code past the
  // literals is an earlier slice of it: an entry is where that slice starts
  // and its length. Literal entries point into kLiterals, so every code
  // below next is copied the same way. Entries 256 and 257 are never read;
  // entries from 258 are set before they are read.
  struct TEntry {
    const uint8_t* src;
    size_t len;
  };
  TEntry table[kMaxCodes];
  for (int32_t i = 0; i < 256; ++i) table[i] = {kLiterals.v + i, 1};
  uint64_t acc = 0;  // pending bits, first bit at bit 63
  int32_t bits = 0;
  int32_t width = kMinWidth;
  int32_t next = kFirstFree;
  const uint8_t* prevSrc = nullptr;  // the previous code's string, as written
  size_t prevLen = 0;
  size_t n = 0;
  // Below safeEnd any string fits with room for the 16-byte copies' overrun.
  constexpr size_t kRoom = kLongestString + 16;
  const size_t safeEnd = outLength > kRoom ? outLength - kRoom : 0;
  // Reads one code; false when the strip holds no further whole code.
  auto readCode = [&](int32_t& code) { return ReadMsbCode(p, end, acc, bits, width, code); };
  // The first code of the strip and the first after a clear is a single
  // byte (a strip need not start with a clear). 1: go on, 0: end, -1: corrupt.
  auto restart = [&]() -> int {
    int32_t code;
    do {
      if (!readCode(code)) return 0;
    } while (code == kClear);
    if (code == kEoi) return 0;
    if (code > 255) return -1;
    out[n] = static_cast<uint8_t>(code);
    prevSrc = out + n;
    prevLen = 1;
    ++n;
    return 1;
  };
  if (const int r = restart(); r <= 0) return r;
  while (n < outLength) {
    int32_t code;
    if (!readCode(code)) break;
    if (static_cast<uint32_t>(code - kClear) < 2) {
      if (code == kEoi) break;
      next = kFirstFree;
      width = kMinWidth;
      const int r = restart();
      if (r < 0) return -1;
      if (r == 0) break;
      continue;
    }
    if (next >= kMaxCodes) return -1;
    // The new entry is the previous string plus the first byte of this
    // code's string, which is written right behind it.
    table[next] = {prevSrc, prevLen + 1};
    uint8_t* const dst = out + n;
    size_t len;
    if (code < next) {
      const TEntry e = table[code];
      len = e.len;
      if (n < safeEnd) {
        // The slice ends at or before dst, so every byte it needs is final
        // before the copy starts; bytes past it are rewritten later.
        size_t k = 0;
        do {
          uint8_t chunk[16];
          std::memcpy(chunk, e.src + k, 16);
          std::memcpy(dst + k, chunk, 16);
          k += 16;
        } while (k < len);
      } else {
        std::memmove(dst, e.src, std::min(len, outLength - n));
      }
    } else if (code == next) {
      // The code being defined: the previous string and its own first byte.
      len = prevLen + 1;
      std::memmove(dst, prevSrc, std::min(prevLen, outLength - n));
      if (n + prevLen < outLength) dst[prevLen] = prevSrc[0];
    } else {
      return -1;
    }
    prevSrc = dst;
    prevLen = len;
    n += len;
    ++next;
    // Early change: the width grows once the next free code is 511, 1023, 2047.
    if (next + 1 == (1 << width) && width < kMaxWidth) ++width;
  }
  return static_cast<int64_t>(std::min(n, outLength));
}

}  // namespace

int64_t TiffLzwDecodeStrip(const uint8_t* data, int64_t dataLength, uint8_t* out, size_t outLength) {
  const int64_t got = DecodeStripCodes(data, dataLength, out, outLength);
  // Also clears what the 16-byte copies wrote past the last string.
  if (got >= 0 && static_cast<size_t>(got) < outLength) std::memset(out + got, 0, outLength - static_cast<size_t>(got));
  return got;
}



void TiffLzwEncode(const uint8_t* row, int32_t length, TStream& stream, bool& aborting, void*& state) {
  TLzwEncodeState* sp = static_cast<TLzwEncodeState*>(state);
  if (!sp) {
    if (!row) return;
    sp = new TLzwEncodeState;
    state = sp;
    std::fill(sp->htab, sp->htab + kHashSize, kEmpty);
    PutCode(*sp, stream, aborting, kClear);
  }
  TLzwEncodeState& s = *sp;
  if (!row) {
    if (s.ent >= 0) {
      PutCode(s, stream, aborting, s.ent);
      if (s.freeEnt >= s.maxCode) SetWidth(s, s.width + 1);
    }
    PutCode(s, stream, aborting, kEoi);
    if (s.accBits > 0) {
      s.out[s.outCount++] = static_cast<uint8_t>(s.acc >> 56);
      if (s.outCount >= kOutBlock) FlushBlock(s, stream, aborting);
    }
    if (s.outCount > 0 && !aborting) SafeWrite(stream, aborting, s.out, s.outCount);
    delete sp;
    state = nullptr;
    return;
  }
  if (length <= 0) return;
  int32_t x = 0;
  if (s.ent < 0) s.ent = row[x++];
  // The loop has no branch on whether the string was found: a found string
  // and a new one differ only in masked values, since that outcome is close
  // to random on photographs and a mispredicted branch costs more than the
  // few extra operations.
  uint64_t acc = s.acc;
  int32_t accBits = s.accBits;
  int32_t ent = s.ent;
  int32_t freeEnt = s.freeEnt;
  int32_t width = s.width;
  int32_t outCount = s.outCount;
  int32_t threshold = EntryThreshold(s);
  uint32_t* const htab = s.htab;
  uint16_t* const used = s.used;
  uint8_t* const out = s.out;
  auto save = [&] {
    s.acc = acc;
    s.accBits = accBits;
    s.ent = ent;
    s.freeEnt = freeEnt;
    s.outCount = outCount;
  };
  auto load = [&] {
    acc = s.acc;
    accBits = s.accBits;
    freeEnt = s.freeEnt;
    width = s.width;
    outCount = s.outCount;
    threshold = EntryThreshold(s);
  };
  for (; x < length; ++x) {
    const uint32_t c = row[x];
    const uint32_t key = (c << kMaxWidth) + static_cast<uint32_t>(ent);
    uint32_t i = HashSlot(c, static_cast<uint32_t>(ent));
    uint32_t slot = htab[i];
    // Found or free: no branch; only a taken slot of another key probes on.
    uint32_t collide = (slot != kEmpty) & ((slot >> 12) != key);
    asm("" : "+r"(collide));
    if (collide) {
      do {
        i = (i + kProbeStep) & (kHashSize - 1);
        slot = htab[i];
      } while (slot != kEmpty && (slot >> 12) != key);
    }
    // A free slot's key part never equals a key. The barriers keep the
    // compiler from turning the masked code back into two paths.
    uint32_t miss = (slot >> 12) != key;
    asm("" : "+r"(miss));
    const uint64_t mask = 0 - static_cast<uint64_t>(miss);
    acc |= (static_cast<uint64_t>(ent) << (64 - accBits - width)) & mask;
    accBits += width & static_cast<int32_t>(mask);
    const uint32_t m32 = static_cast<uint32_t>(mask);
    htab[i] = slot ^ ((slot ^ (key << 12 | static_cast<uint32_t>(freeEnt))) & m32);
    used[freeEnt - kFirstFree] = static_cast<uint16_t>(i);  // kept only when freeEnt moves on
    freeEnt += static_cast<int32_t>(miss);
    ent = static_cast<int32_t>((c & m32) | (slot & 0xFFF & ~m32));
    // Whole bytes leave by one 8-byte store; the bytes past them are
    // rewritten later.
    const uint64_t be = __builtin_bswap64(acc);
    std::memcpy(out + outCount, &be, 8);
    const int32_t whole = accBits >> 3;
    outCount += whole;
    acc <<= whole * 8;
    accBits &= 7;
    if (outCount >= kOutBlock || freeEnt >= threshold) {
      save();
      if (s.outCount >= kOutBlock) FlushBlock(s, stream, aborting);
      if (s.freeEnt >= threshold) AfterEntry(s, stream, aborting);
      load();
    }
  }
  save();
}

void InstallTiffLzwDefaults(TLzwDefaults& d) {
  d.TiffDecoder = &TiffLzwDecode;
  d.TiffEncoder = &TiffLzwEncode;
}

}  // namespace k4i
