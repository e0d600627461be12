// The two JPEG 2000 signatures, read with one short bounded read each.
#include <cstdint>

#include "codecs/jp2/jp2_codec.h"

namespace k4i {

namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads up to n bytes at the position and puts the position back; false
// when fewer are there.
bool PeekBytes(TStream& stream, uint8_t* buf, int32_t n) {
  const int64_t pos = stream.Position();
  const bool ok = stream.Read(buf, n) == n;
  stream.SetPosition(pos);
  return ok;
}

}  // namespace

bool IsJp2Stream(TStream& stream) {
  uint8_t b[12];
  if (!PeekBytes(stream, b, 12)) return false;
  return BigEndian32(b) == 12 && BigEndian32(b + 4) == 0x6A502020 && BigEndian32(b + 8) == 0x0D0A870A;
}

bool IsJ2kStream(TStream& stream) {
  uint8_t b[4];
  if (!PeekBytes(stream, b, 4)) return false;
  return b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51;
}

}  // namespace k4i
