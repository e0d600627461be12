// Helpers shared by readers and writers: checked image sizes, writes that
// note failure, bit reversal, bit-field masks and host colours.
#include <cstring>

#include "image/bitmap.h"
#include "platform/errors.h"
#include "platform/system.h"

namespace k4i {

namespace {
// Bit b moves to bit 7 - b: 0x06 becomes 0x60.
constexpr uint8_t RevByte(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 8; ++b)
    if (i & (1u << b)) r |= 0x80u >> b;
  return static_cast<uint8_t>(r);
}
}  // namespace

const uint8_t kReverseBitsTable[256] = {
#define R4(i) RevByte(i), RevByte(i + 1), RevByte(i + 2), RevByte(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R4
#undef R16
#undef R64
};

bool CheckedImageSize(int64_t width, int64_t height, int64_t bitsPerPixel, int64_t* rowBytes, int64_t* total) {
  if (width <= 0 || height <= 0 || bitsPerPixel <= 0) return false;
  if (width > kMaxImageBytes || height > kMaxImageBytes) return false;
  // Rows are padded to 32 bits: 10 pixels of 24 bits are 240 bits, 8 words, 32 bytes.
  int64_t rb = ((width * bitsPerPixel + 31) >> 5) * 4;
  if (rb > kMaxImageBytes || rb * height > kMaxImageBytes) return false;
  if (rowBytes) *rowBytes = rb;
  if (total) *total = rb * height;
  return true;
}

bool SafeWrite(TStream& stream, bool& aborting, const void* buffer, int32_t count) {
  if (count <= 0) return true;
  if (stream.Write(buffer, count) < count) {
    // The flag is set but never cleared here, so a series of writes can be checked once at the
    // end.
    aborting = true;
    return false;
  }
  return true;
}

void ReverseBits32(uint32_t& v) {
  // Swapping the bytes and then mirroring each one reverses all 32 bits: 1 becomes 0x01000000,
  // then 0x80000000.
  v = Swap32(v);
  v = static_cast<uint32_t>(kReverseBitsTable[v & 0xFF]) | (static_cast<uint32_t>(kReverseBitsTable[(v >> 8) & 0xFF]) << 8) |
      (static_cast<uint32_t>(kReverseBitsTable[(v >> 16) & 0xFF]) << 16) |
      (static_cast<uint32_t>(kReverseBitsTable[v >> 24]) << 24);
}

// Counts the lowest run of set bits: 0x07E0 starts at bit 5 and gives 6. A zero mask leaves pos at
// 31, where no bit is set, and gives 0.
int32_t MaskWidth(int32_t mask) {
  uint32_t m = static_cast<uint32_t>(mask);
  int pos = 31;
  for (int i = 0; i <= 30; ++i)
    if (m & (1u << i)) { pos = i; break; }
  int32_t n = 0;
  while (pos + n < 32 && (m & (1u << (pos + n)))) ++n;
  return n;
}

int32_t MaskEnd(int32_t mask) {
  uint32_t m = static_cast<uint32_t>(mask);
  if (m == 0) return -1;
  int hi = 31;
  while (!(m & (1u << hi))) --hi;
  // A single bit gives its own index, a wider mask one past its top bit: 0x0400 gives 10, 0x07E0
  // gives 11.
  if ((m & (m - 1)) == 0) return hi;
  return hi + 1;
}

TRGB HostColorToTriple(int32_t color) {
  int32_t c = ColorToRgb(color);
  return TRGB{static_cast<uint8_t>((c >> 16) & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF), static_cast<uint8_t>(c & 0xFF)};
}

int32_t TripleToHostColor(const TRGB& c) { return MakeHostColor(c.r, c.g, c.b); }

}  // namespace k4i
