#include "codec_api/zlib_pieces.h"

#include <zlib.h>

#include <algorithm>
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
