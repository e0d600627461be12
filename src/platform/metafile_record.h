// A metafile record's bytes, read little-endian; every read outside them
// yields 0 (walkers check counts against Size before reading arrays).
// Offsets are 64-bit so that sums of counts from a record cannot wrap on a
// 32-bit build.
#pragma once
#include <cstdint>
#include <cstring>

namespace k4i::metafile {

struct TRecord {
  const uint8_t* Data = nullptr;
  uint64_t Size = 0;
  uint32_t U32(uint64_t at) const {
    if (at > Size || Size - at < 4) return 0;
    return Data[at] | (Data[at + 1] << 8) | (Data[at + 2] << 16) | (static_cast<uint32_t>(Data[at + 3]) << 24);
  }
  int32_t I32(uint64_t at) const { return static_cast<int32_t>(U32(at)); }
  uint16_t U16(uint64_t at) const {
    if (at > Size || Size - at < 2) return 0;
    return static_cast<uint16_t>(Data[at] | (Data[at + 1] << 8));
  }
  int16_t I16(uint64_t at) const { return static_cast<int16_t>(U16(at)); }
  uint8_t U8(uint64_t at) const { return at < Size ? Data[at] : 0; }
  float F32(uint64_t at) const {
    const uint32_t u = U32(at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  bool Has(uint64_t at, uint64_t bytes) const { return at <= Size && bytes <= Size - at; }
};

}  // namespace k4i::metafile
