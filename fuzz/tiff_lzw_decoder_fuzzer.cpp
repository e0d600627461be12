// TIFF LZW strip decoder: the first two bytes give the row length, the rest
// is the strip (in an exact-size buffer, so any over-read is caught). The
// whole-strip decoder must agree with the row decoder, and the input is also
// encoded and decoded again, which must give it back.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/tiff/tiff_lzw.h"
#include "platform/stream.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t rowLength = 1 + ((data[0] << 8 | data[1]) & 0x1FFF);
  const std::vector<uint8_t> strip(data + 2, data + size);
  void* state = nullptr;
  static const uint8_t kNone = 0;
  const uint8_t* p = strip.empty() ? &kNone : strip.data();
  for (int r = 0; r < 64; ++r) {
    const uint8_t* row = TiffLzwDecode(p, static_cast<int64_t>(strip.size()), rowLength, state);
    if (!row) break;
    volatile uint8_t sink = row[0] ^ row[rowLength - 1];
    (void)sink;
  }
  TiffLzwDecode(nullptr, 0, 0, state);

  // The whole-strip decoder, into an exact-size buffer, must fail, stop and
  // fill as one row of the row decoder does.
  {
    const int32_t whole = rowLength * 8;
    std::vector<uint8_t> out(static_cast<size_t>(whole), 0);
    const int64_t got = TiffLzwDecodeStrip(p, static_cast<int64_t>(strip.size()), out.data(), out.size());
    const uint8_t* row = TiffLzwDecode(p, static_cast<int64_t>(strip.size()), whole, state);
    if (got > whole || (got < 0) != (row == nullptr)) std::abort();
    if (row && std::memcmp(row, out.data(), out.size()) != 0) std::abort();
    TiffLzwDecode(nullptr, 0, 0, state);
  }

  if (strip.empty()) return 0;
  TMemoryStream coded;
  bool aborting = false;
  const int32_t n = static_cast<int32_t>(strip.size());
  const int32_t w = std::min(rowLength, n);
  for (int32_t at = 0; at + w <= n; at += w) TiffLzwEncode(strip.data() + at, w, coded, aborting, state);
  TiffLzwEncode(nullptr, 0, coded, aborting, state);
  const int32_t rows = n / w;
  const std::vector<uint8_t> bytes = coded.Data();
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = TiffLzwDecode(bytes.data(), static_cast<int64_t>(bytes.size()), w, state);
    if (!row || std::memcmp(row, strip.data() + static_cast<size_t>(r) * w, static_cast<size_t>(w)) != 0) std::abort();
  }
  TiffLzwDecode(nullptr, 0, 0, state);
  return 0;
}
