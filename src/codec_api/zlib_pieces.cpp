#include "codec_api/zlib_pieces.h"

#include <zlib.h>
#ifdef K4I_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace k4i {

namespace {

constexpr size_t kWindow = size_t{1} << 15;

}  // namespace

struct TZlibPieceCoder::TState {
  z_stream z{};
  bool open = false;
};

TZlibPieceCoder::TZlibPieceCoder(int level, int memLevel, int strategy) : state_(std::make_unique<TState>()) {
  // Negative window bits: raw deflate, the zlib header and sum are the
  // joiner's.
  if (deflateInit2(&state_->z, level, Z_DEFLATED, -15, memLevel, strategy) != Z_OK) throw std::bad_alloc();
  state_->open = true;
}

TZlibPieceCoder::~TZlibPieceCoder() {
  if (state_->open) deflateEnd(&state_->z);
}

void TZlibPieceCoder::Code(const uint8_t* dict, size_t dictLen, const uint8_t* data, size_t n, bool last,
                           std::vector<uint8_t>& out) {
  z_stream& z = state_->z;
  if (deflateReset(&z) != Z_OK) throw std::bad_alloc();
  if (dictLen > kWindow) {
    dict += dictLen - kWindow;
    dictLen = kWindow;
  }
  if (dictLen && deflateSetDictionary(&z, dict, static_cast<uInt>(dictLen)) != Z_OK) throw std::bad_alloc();
  const size_t start = out.size();
  // deflateBound covers a finished stream; a sync flush adds at most the
  // empty stored block and its padding.
  out.resize(start + deflateBound(&z, static_cast<uLong>(n)) + 16);
  size_t done = 0, written = 0;
  const size_t chunk = size_t{1} << 30;  // avail_in is 32 bits
  for (;;) {
    const size_t in = std::min(chunk, n - done);
    z.next_in = const_cast<Bytef*>(data + done);
    z.avail_in = static_cast<uInt>(in);
    const bool end = done + in == n;
    const int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    int rc;
    do {
      if (out.size() - start - written < 64) out.resize(out.size() + (size_t{1} << 16));
      const size_t room = std::min(chunk, out.size() - start - written);
      z.next_out = out.data() + start + written;
      z.avail_out = static_cast<uInt>(room);
      rc = deflate(&z, flush);
      written += room - z.avail_out;
      if (rc == Z_STREAM_ERROR) throw std::bad_alloc();
      // Z_BUF_ERROR: no progress possible with this room; more is given.
    } while (z.avail_in > 0 || z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    done += in;
    if (end) break;
  }
  out.resize(start + written);
}

namespace {

// A walk over a raw deflate stream (RFC 1951) that decodes the codes but
// keeps no output: enough to find where its final block starts and where
// its last end-of-block code ends. Bits are taken from the low end of each
// byte. The data must be followed by kWalkPad readable bytes (zeros): the
// bit buffer is filled eight bytes at a time.
constexpr size_t kWalkPad = 16;

class TDeflateWalk {
 public:
  TDeflateWalk(const uint8_t* data, size_t n) : data_(data), n_(n), bits_(static_cast<uint64_t>(n) * 8) {}

  // True with the bit offsets of the final block's header and of the end
  // of the stream's last code.
  bool Run(uint64_t& finalHeader, uint64_t& end) {
    for (;;) {
      Refill();
      const uint64_t header = Pos();
      const uint32_t h = Take(3);
      const bool final = h & 1;
      const uint32_t type = h >> 1;
      if (type == 0) {
        Drop(have_ & 7);  // to the byte boundary
        const uint32_t len = Take(16), nlen = Take(16);
        if ((len ^ nlen) != 0xFFFF) return false;
        // Past the stored bytes: the buffer is emptied and read anew there.
        const uint64_t at = Pos() + uint64_t{len} * 8;
        if (at > bits_) return false;
        next_ = static_cast<size_t>(at >> 3);
        buf_ = 0;
        have_ = 0;
      } else if (type == 1) {
        if (!FixedTables() || !Codes()) return false;
      } else if (type == 2) {
        if (!DynamicTables() || !Codes()) return false;
      } else {
        return false;
      }
      if (Pos() > bits_) return false;
      if (final) {
        finalHeader = header;
        end = Pos();
        return true;
      }
    }
  }

 private:
  static constexpr int kFastBits = 11;
  static constexpr uint32_t kFastMask = (1u << kFastBits) - 1;
  // Kinds of a table entry.
  enum : uint32_t { kLiteral = 0, kLength = 1, kEnd = 2, kLong = 3 };

  // A canonical Huffman code. The table holds the codes up to kFastBits
  // long, indexed by the bits as they arrive: each entry the bits to drop
  // (the code and, for lengths and distances, its extra bits) in bits 0-7,
  // the kind in bits 8-9 and the symbol from bit 16. Longer codes (kind
  // kLong) are decoded bit by bit from the counts.
  struct THuffman {
    uint32_t fast[1u << kFastBits];
    uint16_t count[16];
    uint16_t symbol[288];
    const uint8_t* extra;  // extra bits of each symbol
    uint32_t base;         // symbols from base are lengths (literal/length code)
  };

  // Past the data once a refill would have read beyond the padding: the
  // callers stop on the position after each code.
  uint64_t Pos() const { return bad_ ? bits_ + 1 : static_cast<uint64_t>(next_) * 8 - static_cast<uint64_t>(have_); }
  // At least 56 bits in the buffer.
  void Refill() {
    if (next_ + 8 > n_ + kWalkPad) {
      bad_ = true;
      buf_ = 0;
      have_ = 64;
      return;
    }
    uint64_t v;
    std::memcpy(&v, data_ + next_, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    buf_ |= v << have_;
    next_ += static_cast<size_t>((63 - have_) >> 3);
    have_ |= 56;
  }
  void Drop(int count) {
    buf_ >>= count;
    have_ -= count;
  }
  // count <= 24 bits; refills first.
  uint32_t Take(int count) {
    if (have_ < count) Refill();
    const auto v = static_cast<uint32_t>(buf_ & ((uint64_t{1} << count) - 1));
    Drop(count);
    return v;
  }

  // Builds h from the code lengths of n symbols; false when the lengths
  // over-fill the code. An incomplete code is taken (a single distance
  // code is one).
  static bool Build(THuffman& h, const uint8_t* lengths, int n, const uint8_t* extra, uint32_t base) {
    h.extra = extra;
    h.base = base;
    std::memset(h.count, 0, sizeof h.count);
    for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
    h.count[0] = 0;
    int left = 1;
    for (int len = 1; len < 16; ++len) {
      left = 2 * left - h.count[len];
      if (left < 0) return false;
    }
    uint16_t offset[16];
    offset[1] = 0;
    for (int len = 1; len < 15; ++len) offset[len + 1] = static_cast<uint16_t>(offset[len] + h.count[len]);
    for (int s = 0; s < n; ++s)
      if (lengths[s]) h.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    for (uint32_t& e : h.fast) e = kLong << 8;
    uint32_t code = 0;
    int index = 0;
    for (int len = 1; len <= kFastBits; ++len) {
      for (int k = 0; k < h.count[len]; ++k, ++code, ++index) {
        // Codes are sent from their top bit: the table is indexed by the
        // code reversed.
        uint32_t rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1) << (len - 1 - b);
        const uint32_t entry = Entry(h, h.symbol[index], len);
        for (uint32_t i = rev; i <= kFastMask; i += 1u << len) h.fast[i] = entry;
      }
      code <<= 1;
    }
    return true;
  }
  static uint32_t Entry(const THuffman& h, uint32_t s, int len) {
    if (!h.extra) return s << 16 | kLiteral << 8 | static_cast<uint32_t>(len);
    if (h.base == 0)  // distances; 30 and 31 are no codes
      return s > 29 ? kLong << 8 : s << 16 | kLength << 8 | static_cast<uint32_t>(len + h.extra[s]);
    if (s > 285) return kLong << 8;  // no codes either
    if (s < 256) return s << 16 | kLiteral << 8 | static_cast<uint32_t>(len);
    if (s == 256) return s << 16 | kEnd << 8 | static_cast<uint32_t>(len);
    return s << 16 | kLength << 8 | static_cast<uint32_t>(len + h.extra[s]);
  }

  // The next entry of h, dropping its bits; kind kLong when the bits are no
  // code. Needs 15 + 13 bits in the buffer.
  uint32_t Decode(const THuffman& h) {
    uint32_t e = h.fast[buf_ & kFastMask];
    if ((e >> 8 & 3) != kLong) {
      Drop(static_cast<int>(e & 0xFF));
      return e;
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      code |= static_cast<int>((buf_ >> (len - 1)) & 1);
      const int count = h.count[len];
      if (code - first < count) {
        e = Entry(h, h.symbol[index + code - first], len);
        if ((e >> 8 & 3) != kLong) Drop(static_cast<int>(e & 0xFF));
        return e;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return kLong << 8;
  }

  static const uint8_t* LengthExtra() {
    // Indexed by the literal/length symbol.
    static const std::array<uint8_t, 288> table = [] {
      static const uint8_t e[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
      std::array<uint8_t, 288> t{};
      for (int s = 257; s <= 285; ++s) t[static_cast<size_t>(s)] = e[s - 257];
      return t;
    }();
    return table.data();
  }
  static const uint8_t* DistanceExtra() {
    // As long as the literal/length table, so that any symbol indexes it.
    static const std::array<uint8_t, 288> table = [] {
      std::array<uint8_t, 288> t{};
      for (int s = 4; s < 30; ++s) t[static_cast<size_t>(s)] = static_cast<uint8_t>(s / 2 - 1);
      return t;
    }();
    return table.data();
  }

  bool FixedTables() {
    if (!fixedBuilt_) {
      uint8_t l[288 + 30];
      for (int s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      for (int s = 0; s < 30; ++s) l[288 + s] = 5;
      if (!Build(fixedLit_, l, 288, LengthExtra(), 257) || !Build(fixedDist_, l + 288, 30, DistanceExtra(), 0))
        return false;
      fixedBuilt_ = true;
    }
    lit_ = &fixedLit_;
    dist_ = &fixedDist_;
    return true;
  }

  bool DynamicTables() {
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int nlit = static_cast<int>(Take(5)) + 257, ndist = static_cast<int>(Take(5)) + 1;
    const int ncode = static_cast<int>(Take(4)) + 4;
    if (nlit > 286 || ndist > 30) return false;
    uint8_t l[320] = {};
    for (int i = 0; i < ncode; ++i) l[kOrder[i]] = static_cast<uint8_t>(Take(3));
    if (!Build(lens_, l, 19, nullptr, 0)) return false;
    int i = 0;
    while (i < nlit + ndist) {
      Refill();
      const uint32_t e = Decode(lens_);
      if ((e >> 8 & 3) == kLong || Pos() > bits_) return false;
      const uint32_t s = e >> 16;
      if (s < 16) {
        l[i++] = static_cast<uint8_t>(s);
        continue;
      }
      uint8_t v = 0;
      int repeat;
      if (s == 16) {
        if (i == 0) return false;
        v = l[i - 1];
        repeat = 3 + static_cast<int>(Take(2));
      } else if (s == 17) {
        repeat = 3 + static_cast<int>(Take(3));
      } else {
        repeat = 11 + static_cast<int>(Take(7));
      }
      if (i + repeat > nlit + ndist) return false;
      while (repeat--) l[i++] = v;
    }
    if (l[256] == 0) return false;  // no end-of-block code
    if (!Build(dynLit_, l, nlit, LengthExtra(), 257) || !Build(dynDist_, l + nlit, ndist, DistanceExtra(), 0))
      return false;
    lit_ = &dynLit_;
    dist_ = &dynDist_;
    return true;
  }

  // The codes of one block up to its end-of-block code. One refill covers
  // a length (15 + 5 bits) and its distance (15 + 13).
  bool Codes() {
    for (;;) {
      Refill();
      if (Pos() > bits_) return false;
      const uint32_t e = Decode(*lit_);
      const uint32_t kind = e >> 8 & 3;
      if (kind == kLiteral) continue;
      if (kind == kEnd) return true;
      if (kind == kLong) return false;
      if ((Decode(*dist_) >> 8 & 3) == kLong) return false;
    }
  }

  const uint8_t* data_;
  size_t n_;
  uint64_t bits_;
  uint64_t buf_ = 0;
  int have_ = 0;
  size_t next_ = 0;  // the next byte to load
  bool fixedBuilt_ = false, bad_ = false;
  THuffman fixedLit_, fixedDist_, dynLit_, dynDist_, lens_;
  const THuffman* lit_ = nullptr;
  const THuffman* dist_ = nullptr;
};

}  // namespace

bool UnfinishDeflate(std::vector<uint8_t>& out, size_t start) {
  if (start > out.size()) return false;
  uint64_t header = 0, end = 0;
  const size_t n = out.size() - start;
  out.resize(out.size() + kWalkPad, 0);
  // About 44 KiB of tables: on the heap, for hosts' threads of small stacks.
  std::unique_ptr<TDeflateWalk> walk;
  try {
    walk = std::make_unique<TDeflateWalk>(out.data() + start, n);
  } catch (...) {
    out.resize(start + n);
    throw;
  }
  const bool ok = walk->Run(header, end);
  out.resize(start + n);
  if (!ok) return false;
  uint8_t* d = out.data() + start;
  d[header >> 3] = static_cast<uint8_t>(d[header >> 3] & ~(1u << (header & 7)));
  // The stored block's three header bits (not final, type 0) are zeros
  // from `end` on; its length fields start on the next byte.
  const size_t bytes = static_cast<size_t>((end + 3 + 7) / 8);
  out.resize(start + bytes, 0);
  d = out.data() + start;
  d[end >> 3] = static_cast<uint8_t>(d[end >> 3] & ((1u << (end & 7)) - 1));
  for (size_t i = static_cast<size_t>(end >> 3) + 1; i < bytes; ++i) d[i] = 0;
  const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
  out.insert(out.end(), tail, tail + 4);
  return true;
}

#ifdef K4I_HAVE_LIBDEFLATE

namespace {

// zlib's level to libdeflate's: the lowest that deflated the filtered rows
// of photographs at least as small as zlib at that level (libdeflate's 2
// came under zlib's 3 to 6, at a quarter of zlib's 5's time).
int LibdeflateLevel(int level) {
  static const int kLevels[10] = {0, 1, 2, 2, 2, 2, 3, 4, 5, 6};
  if (level < 0 || level > 9) level = 6;
  return kLevels[level];
}

}  // namespace

struct TDeflatePieceCoder::TState {
  libdeflate_compressor* c = nullptr;
};

TDeflatePieceCoder::TDeflatePieceCoder(int level, int) : state_(std::make_unique<TState>()) {
  state_->c = libdeflate_alloc_compressor(LibdeflateLevel(level));
  if (!state_->c) throw std::bad_alloc();
}

TDeflatePieceCoder::~TDeflatePieceCoder() { libdeflate_free_compressor(state_->c); }

bool TDeflatePieceCoder::TakesDictionary() { return false; }

void TDeflatePieceCoder::Code(const uint8_t*, size_t, const uint8_t* data, size_t n, bool last,
                              std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + libdeflate_deflate_compress_bound(state_->c, n));
  const size_t got = libdeflate_deflate_compress(state_->c, data, n, out.data() + start, out.size() - start);
  if (got == 0) throw std::bad_alloc();  // the bound is always enough
  out.resize(start + got);
  if (!last && !UnfinishDeflate(out, start)) throw std::bad_alloc();
}

#else

struct TDeflatePieceCoder::TState {
  explicit TState(int level, int strategy) : z(level, 9, strategy) {}
  TZlibPieceCoder z;
};

TDeflatePieceCoder::TDeflatePieceCoder(int level, int strategy)
    : state_(std::make_unique<TState>(level, strategy)) {}

TDeflatePieceCoder::~TDeflatePieceCoder() = default;

bool TDeflatePieceCoder::TakesDictionary() { return true; }

void TDeflatePieceCoder::Code(const uint8_t* dict, size_t dictLen, const uint8_t* data, size_t n, bool last,
                              std::vector<uint8_t>& out) {
  state_->z.Code(dict, dictLen, data, n, last, out);
}

#endif

void ZlibHeader(int level, uint8_t header[2]) {
  // The level field as zlib sets it: fastest, fast, default, best.
  const int flevel = level >= 0 && level < 2 ? 0 : level >= 2 && level < 6 ? 1 : level == 6 || level < 0 ? 2 : 3;
  header[0] = 0x78;  // deflate, 32 KiB window
  int flg = flevel << 6;
  flg += (31 - (header[0] * 256 + flg) % 31) % 31;
  header[1] = static_cast<uint8_t>(flg);
}

uint32_t AdlerOf(const uint8_t* data, size_t n) {
  uLong a = adler32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(adler32_z(a, data, n));
}

uint32_t AdlerJoin(uint32_t first, uint32_t second, uint64_t secondLength) {
  // z_off_t is 32 bits on some builds; the sum only needs the length
  // modulo 65521, and that is what is passed.
  return static_cast<uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(secondLength % 65521)));
}

}  // namespace k4i
