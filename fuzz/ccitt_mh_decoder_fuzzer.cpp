// Modified Huffman rows (TIFF compression 2), byte-aligned one after another.
#include "ccitt_fuzz.h"

using namespace k4i;

// Walks the strip by the byte count each call returns, then puts the collected rows through the
// Group 4 round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TFaxInput in;
  if (!fuzz::ParseFaxInput(data, size, in)) return 0;
  std::vector<std::vector<uint8_t>> rows;
  size_t offset = 0;
  for (int32_t y = 0; y < in.rows; ++y) {
    std::vector<uint8_t> row((static_cast<size_t>(in.width) + 7) / 8);
    const int64_t used = CcittDecodeMH(row.data(), std::span(in.strip).subspan(offset), in.fillOrder, in.width);
    // Keeps offset within the strip, as subspan requires: with 10 bytes and offset 8, a result of
    // 3 aborts.
    if (used < 0 || static_cast<size_t>(used) > in.strip.size() - offset) std::abort();
    offset += static_cast<size_t>(used);
    rows.push_back(std::move(row));
  }
  fuzz::CheckG4RoundTrip(rows, in.width);
  return 0;
}
