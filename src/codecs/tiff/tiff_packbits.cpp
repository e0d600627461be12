// PackBits row decoder and encoder.
#include "codecs/tiff/tiff_packbits.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/bitmap.h"

namespace k4i {

// Converts between raw row bytes and packets. The decoder clips what it writes to the space left
// in the row, never reads past the input, and reports how far it got in both. The encoder keeps
// pending literals as a range of the row and flushes them before a run, so packets stay in row
// order; the stream overload encodes into a temporary buffer first.
TPackBitsDecodeResult PackBitsDecodeRow(const uint8_t* src, size_t srcLength, uint8_t* row, size_t rowLength) {
  size_t i = 0, o = 0;
  while (o < rowLength && i < srcLength) {
    const int32_t n = static_cast<int8_t>(src[i++]);
    if (n >= 0) {
      const size_t count = static_cast<size_t>(n) + 1;
      const size_t avail = std::min(count, srcLength - i);
      const size_t keep = std::min(avail, rowLength - o);
      std::memcpy(row + o, src + i, keep);
      o += keep;
      // Skips the whole packet even if the row took only part of it, so consumed ends between
      // packets unless the input ran out.
      i += avail;
    } else if (n != -128) {
      if (i >= srcLength) break;
      const size_t count = static_cast<size_t>(1 - n);
      const size_t keep = std::min(count, rowLength - o);
      std::memset(row + o, src[i++], keep);
      o += keep;
    }
  }
  return {i, o};
}

size_t PackBitsEncodeRow(const uint8_t* row, size_t length, uint8_t* out) {
  size_t o = 0;
  size_t litStart = 0, litCount = 0;
  auto flushLiterals = [&] {
    if (litCount == 0) return;
    out[o++] = static_cast<uint8_t>(litCount - 1);
    std::memcpy(out + o, row + litStart, litCount);
    o += litCount;
    litCount = 0;
  };
  size_t x = 0;
  while (x < length) {
    const uint8_t b = row[x];
    const size_t limit = std::min<size_t>(length - x, 128);
    size_t run = 1;
    while (run < limit && row[x + run] == b) ++run;
    if (run >= 4) {
      flushLiterals();
      // A run of 4 gives -3; the longest, 128, gives -127.
      out[o++] = static_cast<uint8_t>(1 - static_cast<int32_t>(run));
      out[o++] = b;
      x += run;
      continue;
    }
    // Shorter runs join the literals; a full packet of 128 is sent first.
    if (litCount == 128) flushLiterals();
    if (litCount == 0) litStart = x;
    // With 127 literals pending and a run of 3, one byte fills the packet and the other two are
    // scanned again on the next pass.
    const size_t take = std::min(run, 128 - litCount);
    litCount += take;
    x += take;
  }
  flushLiterals();
  return o;
}

void PackBitsEncodeRow(const uint8_t* row, int32_t length, TStream& stream, bool& aborting) {
  if (length <= 0) return;
  const size_t n = static_cast<size_t>(length);
  std::vector<uint8_t> out(PackBitsMaxEncodedSize(n));
  const size_t written = PackBitsEncodeRow(row, n, out.data());
  SafeWrite(stream, aborting, out.data(), static_cast<int32_t>(written));
}

}  // namespace k4i
