// PackBits row decoder: the first two bytes give the row length, the rest
// is the coded data (in an exact-size buffer). The input is also encoded and
// decoded again, which must give it back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/tiff/tiff_packbits.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t rowLength = 1 + ((data[0] << 8 | data[1]) & 0x1FFF);
  const std::vector<uint8_t> coded(data + 2, data + size);
  std::vector<uint8_t> row(rowLength);
  size_t at = 0;
  for (int r = 0; r < 64 && at < coded.size(); ++r) {
    const TPackBitsDecodeResult res = PackBitsDecodeRow(coded.data() + at, coded.size() - at, row.data(), rowLength);
    if (res.consumed == 0 || res.produced > rowLength) std::abort();
    at += res.consumed;
  }

  std::vector<uint8_t> out(PackBitsMaxEncodedSize(coded.size()));
  out.resize(PackBitsEncodeRow(coded.data(), coded.size(), out.data()));
  std::vector<uint8_t> back(coded.size());
  const TPackBitsDecodeResult res = PackBitsDecodeRow(out.data(), out.size(), back.data(), back.size());
  if (res.produced != coded.size() || res.consumed != out.size() || back != coded) std::abort();
  return 0;
}
