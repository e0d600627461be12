// Group 3 one-dimensional rows, the bit position carried from row to row.
#include "ccitt_fuzz.h"

using namespace k4i;

// Decodes every row into its own exact-size buffer, then has CheckG4RoundTrip re-encode and
// compare the collected rows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TFaxInput in;
  if (!fuzz::ParseFaxInput(data, size, in)) return 0;
  std::vector<std::vector<uint8_t>> rows;
  int64_t pos = 0;
  for (int32_t y = 0; y < in.rows; ++y) {
    std::vector<uint8_t> row((static_cast<size_t>(in.width) + 7) / 8);
    const int64_t next = CcittDecode1D(row.data(), in.strip, pos, in.fillOrder, in.width);
    // Standing still is allowed, as the row count ends the loop; moving back is not.
    if (next < pos) std::abort();
    pos = next;
    rows.push_back(std::move(row));
  }
  fuzz::CheckG4RoundTrip(rows, in.width);
  return 0;
}
