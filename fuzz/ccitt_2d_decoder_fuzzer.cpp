// Two-dimensional rows (Group 3 2-D and Group 4) against the previous row.
#include "ccitt_fuzz.h"

using namespace k4i;

// Collects the decoded rows for the closing round trip; the loop never writes ref, so the decoder
// itself must leave each row there for the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TFaxInput in;
  if (!fuzz::ParseFaxInput(data, size, in)) return 0;
  const size_t rb = (static_cast<size_t>(in.width) + 7) / 8;
  std::vector<std::vector<uint8_t>> rows;
  // One bits are white: the first row has a blank line above it.
  std::vector<uint8_t> ref(rb, 0xFF);
  int64_t pos = 0;
  for (int32_t y = 0; y < in.rows; ++y) {
    std::vector<uint8_t> row(rb);
    const int64_t next = CcittDecode2D(row.data(), in.strip, in.fillOrder, in.width, in.byteAlignedEol, pos, ref.data());
    if (next < pos) std::abort();
    pos = next;
    rows.push_back(std::move(row));
  }
  fuzz::CheckG4RoundTrip(rows, in.width);
  return 0;
}
