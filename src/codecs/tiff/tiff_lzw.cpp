// TIFF LZW decoder and encoder.
//
// Decoder: a strip's output is one run of bytes, so the string of every code
// past the literals is an earlier slice of it, and a table entry is where
// that slice starts and its length. The output stays in a window from which
// the rows are handed out; when the window needs room, the bytes that are
// handed out and lie before the last clear code (no entry refers to them)
// are dropped. The window keeps room for the longest string and the 16-byte
// copies' overrun past the row being decoded, so no copy needs a bound check.
//
// Encoder: greedy LZW with an open-addressing hash of (byte, prefix code)
// keys; codes are written most significant bit first.
#include "codecs/tiff/tiff_lzw.h"

#include "codecs/tiff/msb_bits.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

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


// Literal strings, with room for the 16-byte loads past the last one.
struct TLiteralBytes {
  uint8_t v[256 + 16];
  constexpr TLiteralBytes() : v() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
  }
};
constexpr TLiteralBytes kLiterals;

// Past the bytes wanted, the window holds the longest string and 16 bytes.
constexpr size_t kRoom = kLongestString + 16;

struct TDecodeEntry {
  const uint8_t* src;
  size_t len;
};

struct TLzwDecodeState {
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  uint64_t acc = 0;  // pending bits, first bit at bit 63
  int32_t bits = 0;
  int32_t width = kMinWidth;
  int32_t next = kFirstFree;
  // The previous code's string, as written; null before the first code of
  // the strip and after a clear, whose code is a single byte.
  const uint8_t* prevSrc = nullptr;
  size_t prevLen = 0;
  bool error = false;
  bool ended = false;  // end of information, or no further whole code
  size_t rowLength = 0;
  // Left uninitialised: every byte is written before it is handed out or
  // copied into a string (the wide copies' overrun is rewritten later).
  std::unique_ptr<uint8_t[]> win;
  size_t winSize = 0;
  size_t have = 0;   // bytes decoded into win
  size_t taken = 0;  // of those, handed out as rows
  size_t keep = 0;   // where the output since the last clear starts
  // Literal entries point into kLiterals; entries from 258 are set before
  // they are read (256 and 257 never are), so they start unset.
  TDecodeEntry table[kMaxCodes];
};

TLzwDecodeState* NewDecodeState(const uint8_t* data, int64_t dataLength, size_t rowLength, size_t winSize) {
  auto* s = new TLzwDecodeState;
  s->p = data;
  s->end = data + std::max<int64_t>(dataLength, 0);
  s->rowLength = rowLength;
  s->win.reset(new uint8_t[winSize]);
  s->winSize = winSize;
  for (int32_t i = 0; i < 256; ++i) s->table[i] = {kLiterals.v + i, 1};
  return s;
}

// Room in the window for bytes up to need (counted from the window's start)
// plus kRoom. Bytes handed out before the last clear are dropped; the window
// grows when that would leave it more than half full, so each byte is moved
// a bounded number of times on average.
void MakeRoom(TLzwDecodeState& s, size_t& need) {
  if (need + kRoom <= s.winSize) return;
  const size_t drop = std::min(s.keep, s.taken);
  const size_t kept = s.have - drop;
  const size_t want = need - drop + kRoom;
  uint8_t* const from = s.win.get() + drop;
  std::unique_ptr<uint8_t[]> old;
  if (2 * want > s.winSize) {
    s.winSize = std::max(2 * s.winSize, 2 * want);
    old = std::exchange(s.win, std::unique_ptr<uint8_t[]>(new uint8_t[s.winSize]));
    std::memcpy(s.win.get(), from, kept);
  } else {
    std::memmove(s.win.get(), from, kept);
  }
  // The entries since the last clear and the previous string move with
  // their bytes; the literals stay.
  uint8_t* const to = s.win.get();
  for (int32_t i = kFirstFree; i < s.next; ++i) s.table[i].src = to + (s.table[i].src - from);
  if (s.prevSrc) s.prevSrc = to + (s.prevSrc - from);
  s.have -= drop;
  s.taken -= drop;
  s.keep -= drop;
  need -= drop;
}

// Decodes codes until the window holds need bytes, the data ends or an end
// of information comes; false on a corrupt code or a table overflow.
bool DecodeTo(TLzwDecodeState& s, size_t need) {
  uint8_t* const out = s.win.get();
  // The hot state lives in locals: stores through out may alias anything.
  const uint8_t* p = s.p;
  const uint8_t* const end = s.end;
  uint64_t acc = s.acc;
  int32_t bits = s.bits;
  int32_t width = s.width;
  int32_t next = s.next;
  const uint8_t* prevSrc = s.prevSrc;
  size_t prevLen = s.prevLen;
  size_t n = s.have;
  TDecodeEntry* const table = s.table;
  bool ok = true;
  while (n < need) {
    int32_t code;
    if (!ReadMsbCode(p, end, acc, bits, width, code)) {
      s.ended = true;
      break;
    }
    if (static_cast<uint32_t>(code - kClear) < 2) {
      if (code == kEoi) {
        s.ended = true;
        break;
      }
      next = kFirstFree;
      width = kMinWidth;
      prevSrc = nullptr;
      s.keep = n;
      continue;
    }
    if (!prevSrc) {
      // The first code of the strip (which need not start with a clear) or
      // after a clear: a single byte.
      if (code > 255) {
        ok = false;
        break;
      }
      out[n] = static_cast<uint8_t>(code);
      prevSrc = out + n;
      prevLen = 1;
      ++n;
      continue;
    }
    if (next >= kMaxCodes) {
      ok = false;
      break;
    }
    // The new entry is the previous string plus the first byte of this
    // code's string, which is written right behind it.
    table[next] = {prevSrc, prevLen + 1};
    uint8_t* const dst = out + n;
    size_t len;
    if (code < next) {
      const TDecodeEntry e = table[code];
      len = e.len;
      // The slice ends at or before dst, so every byte it needs is final
      // before the copy starts; bytes past it are rewritten later.
      size_t k = 0;
      do {
        uint8_t chunk[16];
        std::memcpy(chunk, e.src + k, 16);
        std::memcpy(dst + k, chunk, 16);
        k += 16;
      } while (k < len);
    } else if (code == next) {
      // The code being defined: the previous string and its own first byte.
      len = prevLen + 1;
      std::memmove(dst, prevSrc, prevLen);
      dst[prevLen] = prevSrc[0];
    } else {
      ok = false;
      break;
    }
    prevSrc = dst;
    prevLen = len;
    n += len;
    ++next;
    // Early change: the width grows once the next free code is 511, 1023, 2047.
    if (next + 1 == (1 << width) && width < kMaxWidth) ++width;
  }
  s.p = p;
  s.acc = acc;
  s.bits = bits;
  s.width = width;
  s.next = next;
  s.prevSrc = prevSrc;
  s.prevLen = prevLen;
  s.have = n;
  return ok;
}

// The next rowLength bytes of the strip, decoded; bytes past where the data
// ended are 0. Null on a corrupt code or a table overflow.
uint8_t* NextBytes(TLzwDecodeState& s) {
  if (s.error) return nullptr;
  size_t need = s.taken + s.rowLength;
  if (s.have < need) {
    MakeRoom(s, need);
    if (!s.ended && !DecodeTo(s, need)) {
      s.error = true;
      return nullptr;
    }
    // Also clears what the 16-byte copies wrote past the last string.
    if (s.have < need) {
      std::memset(s.win.get() + s.have, 0, need - s.have);
      s.have = need;
    }
  }
  uint8_t* const row = s.win.get() + s.taken;
  s.taken = need;
  return row;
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
    // Room for several rows, so that the entries move with a compaction
    // only every few rows.
    const size_t row = static_cast<size_t>(rowLength);
    state = NewDecodeState(data, dataLength, row, std::max<size_t>(size_t{1} << 18, 4 * (row + kRoom)));
  }
  return NextBytes(*static_cast<TLzwDecodeState*>(state));
}

int64_t TiffLzwDecodeStrip(const uint8_t* data, int64_t dataLength, uint8_t* out, size_t outLength) {
  if (!data || !out) return 0;
  const std::unique_ptr<TLzwDecodeState> s(NewDecodeState(data, dataLength, outLength, outLength + kRoom));
  size_t need = outLength;
  MakeRoom(*s, need);
  if (!DecodeTo(*s, need)) return -1;
  const size_t got = std::min(s->have, outLength);
  std::memcpy(out, s->win.get(), got);
  std::memset(out + got, 0, outLength - got);
  return static_cast<int64_t>(got);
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
}  // namespace k4i
