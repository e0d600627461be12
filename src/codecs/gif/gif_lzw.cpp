// GIF LZW decoder and encoder. Both keep their tables in flat arrays that
// live for one call; nothing is allocated per code or per pixel.
#include "codecs/gif/gif_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace k4i {

namespace {

constexpr int32_t kMaxCodes = 4096;
constexpr int32_t kMaxWidth = 12;
constexpr int32_t kChunk = 64 * 1024;

// Walks rows in display order: straight down, or the four interlace passes
// (every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1).
class TRowCursor {
 public:
  TRowCursor(int32_t width, int32_t height, bool interlaced)
      : height_(height), interlaced_(interlaced) {
    done_ = width <= 0 || height <= 0;
  }
  bool Done() const { return done_; }
  int32_t Row() const { return row_; }
  void Next() {
    if (done_) return;
    if (!interlaced_) {
      done_ = ++row_ >= height_;
      return;
    }
    static constexpr int32_t kStep[4] = {8, 8, 4, 2};
    static constexpr int32_t kStart[4] = {0, 4, 2, 1};
    row_ += kStep[pass_];
    while (row_ >= height_) {
      if (++pass_ > 3) {
        done_ = true;
        return;
      }
      row_ = kStart[pass_];
    }
  }

 private:
  int32_t height_;
  bool interlaced_;
  int32_t row_ = 0, pass_ = 0;
  bool done_;
};

enum class TDecodeResult { ok, fail };

// Each table entry is the previous string plus the first byte of the next,
// and both already stand side by side in the output: an entry is kept as the
// offset and length of its bytes there, and expanding it is a copy.
struct TDecodeTables {
  uint32_t offset[kMaxCodes];
  uint16_t length[kMaxCodes];
};

// Decodes into out (n bytes, in decode order); *produced tells how many were
// written. Decoding stops once out is full.
TDecodeResult DecodeCodes(const uint8_t* data, size_t size, int32_t codeSize, uint8_t* out, size_t n,
                          size_t* produced) {
  auto t = std::make_unique<TDecodeTables>();
  const int32_t clear = 1 << codeSize;
  const int32_t eoi = clear + 1;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  uint32_t acc = 0;
  int32_t bits = 0;
  int32_t width = codeSize + 1;
  size_t pos = 0;
  *produced = 0;
  // A code is read only when the data still holds all its bits; the last,
  // partial byte's padding is never taken for a code.
  auto readCode = [&](int32_t& code) -> bool {
    while (bits < width) {
      if (p == end) return false;
      acc |= static_cast<uint32_t>(*p++) << bits;
      bits += 8;
    }
    code = static_cast<int32_t>(acc & ((1u << width) - 1));
    acc >>= width;
    bits -= width;
    return true;
  };
  // Copies len earlier bytes from src to pos (src + len <= pos, so the two
  // never overlap), clipped at the end.
  auto copy = [&](size_t src, size_t len) {
    len = std::min(len, n - pos);
    uint8_t* d = out + pos;
    const uint8_t* s = out + src;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) std::memcpy(d + i, s + i, 8);
    for (; i < len; ++i) d[i] = s[i];
    pos += len;
  };

  int32_t next = eoi + 1;
  int32_t limit = 1 << width;
  bool tableFull = false;
  size_t lastPos = 0, lastLen = 0;  // where the previous code's string went
  int32_t code;
  if (n == 0 || !readCode(code)) return TDecodeResult::ok;
  // A stream that does not start with a clear code decodes as though one
  // preceded it.
  bool afterClear = true;
  for (;;) {
    if (code == clear) {
      width = codeSize + 1;
      next = eoi + 1;
      limit = 1 << width;
      tableFull = false;
      do {
        if (!readCode(code)) {
          *produced = pos;
          return TDecodeResult::ok;
        }
      } while (code == clear);
      afterClear = true;
    }
    const size_t here = pos;
    if (afterClear) {
      afterClear = false;
      if (code == eoi) {
        *produced = pos;
        return p == end ? TDecodeResult::ok : TDecodeResult::fail;
      }
      if (code >= next) code = 0;
      out[pos++] = static_cast<uint8_t>(code);
    } else {
      if (code == eoi) break;
      if (code < next) {
        if (code < clear) out[pos++] = static_cast<uint8_t>(code);
        else copy(t->offset[code], t->length[code]);
        if (!tableFull) {
          t->offset[next] = static_cast<uint32_t>(lastPos);
          t->length[next] = static_cast<uint16_t>(lastLen + 1);
          ++next;
        }
      } else if (code == next && !tableFull) {
        // The new entry is the previous string and its own first byte.
        t->offset[next] = static_cast<uint32_t>(lastPos);
        t->length[next] = static_cast<uint16_t>(lastLen + 1);
        ++next;
        copy(lastPos, lastLen);
        if (pos < n) out[pos++] = out[lastPos];
      } else {
        *produced = pos;
        return TDecodeResult::fail;
      }
      // With 4096 entries the table stays as it is until a clear code
      // comes (encoders may defer the clear).
      if (next == limit) {
        if (width < kMaxWidth) {
          ++width;
          limit <<= 1;
        } else {
          tableFull = true;
        }
      }
    }
    lastPos = here;
    lastLen = pos - here;
    // Codes after the last pixel cannot change the image: trailing data,
    // good or bad, is left unread.
    if (pos >= n || !readCode(code)) break;
  }
  *produced = pos;
  return TDecodeResult::ok;
}

// The encoder's block writer: 254-byte sub-blocks behind their length byte,
// collected into one buffer so the stream sees few large writes.
class TBlockWriter {
 public:
  explicit TBlockWriter(TStream& s) : s_(s) { buf_.reserve(kChunk + 256); }
  void Byte(uint8_t b) {
    block_[n_++] = b;
    if (n_ == 254) FlushBlock();
  }
  void FlushBlock() {
    if (n_ == 0) return;
    buf_.push_back(static_cast<uint8_t>(n_));
    buf_.insert(buf_.end(), block_, block_ + n_);
    n_ = 0;
    if (buf_.size() >= kChunk) Drain();
  }
  void Raw(uint8_t b) { buf_.push_back(b); }
  void Drain() {
    if (!buf_.empty()) s_.Write(buf_.data(), static_cast<int32_t>(buf_.size()));
    buf_.clear();
  }

 private:
  TStream& s_;
  std::vector<uint8_t> buf_;
  uint8_t block_[254];
  int32_t n_ = 0;
};

constexpr int32_t kHashSize = 5003;
constexpr int32_t kHashShift = 4;

struct TEncodeState {
  int32_t htab[kHashSize];
  uint16_t codetab[kHashSize];
};

}  // namespace

int64_t GifLzwMaxPixels(int64_t dataBytes, int32_t codeSize) {
  if (dataBytes <= 0) return 0;
  const int64_t codes = dataBytes * 8 / (std::clamp(codeSize, 2, 11) + 1);
  // The table holds at most kMaxCodes strings, so no string is longer.
  if (codes <= kMaxCodes) return codes * (codes + 1) / 2;
  return int64_t{kMaxCodes} * (kMaxCodes + 1) / 2 + (codes - kMaxCodes) * kMaxCodes;
}

int64_t GatherGifSubBlocks(TStream& stream, std::vector<uint8_t>* out) {
  // Small images are skipped with small reads; large data doubles the chunk.
  // The buffer is not cleared: only bytes read into it are looked at.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  int32_t chunk = 4096;
  int64_t pos = stream.Position();
  int64_t total = 0;
  int32_t need = 0;  // bytes still owed to the current sub-block
  for (;;) {
    int32_t got = stream.Read(buf.get(), chunk);
    chunk = std::min(chunk * 2, kChunk);
    if (got <= 0) return total;
    int32_t i = 0;
    while (i < got) {
      if (need == 0) {
        need = buf[static_cast<size_t>(i++)];
        if (need == 0) {
          stream.SetPosition(pos + i);
          return total;
        }
        continue;
      }
      int32_t k = std::min(need, got - i);
      if (out) out->insert(out->end(), buf.get() + i, buf.get() + i + k);
      total += k;
      i += k;
      need -= k;
    }
    pos += got;
  }
}

void GifLzwDecode(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* pixels) {
  int64_t start = stream.Position();
  uint8_t codeSize = 0;
  if (stream.Read(&codeSize, 1) != 1 || codeSize < 2 || codeSize > 9) {
    stream.SetPosition(start);
    return;
  }
  std::vector<uint8_t> data;
  int64_t left = stream.Size() - stream.Position();
  data.reserve(static_cast<size_t>(std::clamp<int64_t>(left, 0, 64 << 20)));
  GatherGifSubBlocks(stream, &data);
  if (data.empty()) return;
  const size_t n = width > 0 && height > 0 && pixels ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
  // Interlaced rows are decoded in stream order, then put in display order.
  std::vector<uint8_t> linear(interlaced ? n : 0);
  uint8_t* out = interlaced ? linear.data() : pixels;
  size_t produced = 0;
  TDecodeResult r = DecodeCodes(data.data(), data.size(), codeSize, out, n, &produced);
  if (interlaced) {
    size_t at = 0;
    for (TRowCursor rows(width, height, true); !rows.Done() && at < produced; rows.Next()) {
      size_t k = std::min<size_t>(static_cast<size_t>(width), produced - at);
      std::memcpy(pixels + static_cast<size_t>(rows.Row()) * width, linear.data() + at, k);
      at += k;
    }
  }
  if (r == TDecodeResult::fail) stream.SetPosition(start);
}

void GifLzwEncode(TStream& stream, int32_t height, int32_t width, bool interlaced, const uint8_t* pixels,
                  int32_t bitsPerPixel) {
  const int32_t codeSize = std::clamp(bitsPerPixel, 2, 8);
  const uint8_t sizeByte = static_cast<uint8_t>(codeSize);
  stream.Write(&sizeByte, 1);
  const int32_t initWidth = codeSize + 1;
  const int32_t clear = 1 << codeSize;
  const int32_t eoi = clear + 1;
  auto st = std::make_unique<TEncodeState>();
  TBlockWriter out(stream);

  int32_t nBits = initWidth;
  int32_t maxCode = (1 << nBits) - 1;
  int32_t freeEnt = clear + 2;
  bool clearFlag = false;
  uint32_t accum = 0;
  int32_t accBits = 0;

  auto output = [&](int32_t code) {
    accum &= (1u << accBits) - 1;
    accum |= static_cast<uint32_t>(code) << accBits;
    accBits += nBits;
    while (accBits >= 8) {
      out.Byte(static_cast<uint8_t>(accum));
      accum >>= 8;
      accBits -= 8;
    }
    if (freeEnt > maxCode || clearFlag) {
      if (clearFlag) {
        nBits = initWidth;
        maxCode = (1 << nBits) - 1;
        clearFlag = false;
      } else {
        ++nBits;
        maxCode = nBits == kMaxWidth ? kMaxCodes : (1 << nBits) - 1;
      }
    }
    if (code == eoi) {
      while (accBits > 0) {
        out.Byte(static_cast<uint8_t>(accum));
        accum >>= 8;
        accBits -= 8;
      }
      accBits = 0;
      out.FlushBlock();
    }
  };
  auto clearTable = [&] { std::fill(st->htab, st->htab + kHashSize, -1); };

  clearTable();
  output(clear);
  if (width > 0 && height > 0 && pixels) {
    TRowCursor rows(width, height, interlaced);
    const uint8_t mask = static_cast<uint8_t>((1 << codeSize) - 1);
    int32_t ent = pixels[static_cast<size_t>(rows.Row()) * width] & mask;
    int32_t x = 1;
    for (; !rows.Done(); rows.Next(), x = 0) {
      const uint8_t* row = pixels + static_cast<size_t>(rows.Row()) * width;
      for (; x < width; ++x) {
        int32_t c = row[x] & mask;
        int32_t key = (c << kMaxWidth) + ent;
        int32_t i = (c << kHashShift) ^ ent;
        if (st->htab[i] == key) {
          ent = st->codetab[i];
          continue;
        }
        if (st->htab[i] >= 0) {
          int32_t disp = i == 0 ? 1 : kHashSize - i;
          bool found = false;
          do {
            i -= disp;
            if (i < 0) i += kHashSize;
            if (st->htab[i] == key) {
              found = true;
              break;
            }
          } while (st->htab[i] > 0);
          if (found) {
            ent = st->codetab[i];
            continue;
          }
        }
        output(ent);
        if (freeEnt < kMaxCodes) {
          st->codetab[i] = static_cast<uint16_t>(freeEnt++);
          st->htab[i] = key;
        } else {
          clearTable();
          freeEnt = clear + 2;
          clearFlag = true;
          output(clear);
        }
        ent = c;
      }
    }
    output(ent);
  }
  output(eoi);
  out.Raw(0);
  out.Drain();
}

}  // namespace k4i
