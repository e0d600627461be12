// PackBits rows: the packet choices of the encoder, the decoder's limits,
// and round trips.
#include "codecs/tiff/tiff_packbits.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tiff_lzw_test_util.h"

namespace k4i {
namespace {

// Allocates the worst-case size first because the encoder writes straight into the buffer, then
// trims to the length it returns.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out(PackBitsMaxEncodedSize(row.size()));
  out.resize(PackBitsEncodeRow(row.data(), row.size(), out.data()));
  return out;
}

std::vector<uint8_t> Repeat(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Neighbours differ by 3 modulo 256, so no two adjacent bytes are equal and no run can form.
// Values first repeat after 256 entries, since 3 shares no factor with 256.
std::vector<uint8_t> Distinct(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 3 + 1);
  return v;
}

TEST(PackBits, EncoderPacketChoices) {
  struct TCase {
    const char* what;
    std::vector<uint8_t> row, coded;
  };
  // A header from 0 to 127 announces header + 1 literal bytes; one from 129 to 255 repeats the
  // next byte 257 - header times. So 0xFD (253) means 4 copies, 0x81 (129) the maximum of 128, and
  // 0xD5 (213) the 44 left from 300 after two full runs.
  const std::vector<TCase> cases = {
      {"three equal bytes stay literals", {7, 7, 7}, {0x02, 7, 7, 7}},
      {"four equal bytes make a run", {7, 7, 7, 7}, {0xFD, 7}},
      {"300 equal bytes: runs of 128, 128, 44", Repeat(300, 9), {0x81, 9, 0x81, 9, 0xD5, 9}},
      {"literals, run, literals", {1, 2, 5, 5, 5, 5, 5, 3}, {0x01, 1, 2, 0xFC, 5, 0x00, 3}},
      {"129 distinct bytes: 128 literals then 1", Distinct(129), Cat({{0x7F}, Distinct(128), {0x00, Distinct(129)[128]}})},
      {"a single byte", {42}, {0x00, 42}},
      {"empty row", {}, {}},
  };
  for (const TCase& c : cases) EXPECT_EQ(Encode(c.row), c.coded) << c.what;
}

TEST(PackBits, DecoderLimits) {
  struct TCase {
    const char* what;
    std::vector<uint8_t> coded;
    size_t rowLength;
    std::vector<uint8_t> row;  // produced bytes
    // Counts header bytes too, and the whole of a literal packet whose tail did not fit the row.
    size_t consumed;
  };
  // In the second case header 0x03 covers 4 literals: 2 fit, yet 1 + 4 = 5 bytes are consumed, so
  // the next row would start at the following header. 0xF0 (240) asks for 17 copies, of which 3
  // fit.
  const std::vector<TCase> cases = {
      {"-128 is no operation", {0x80, 0x01, 4, 5}, 2, {4, 5}, 4},
      {"literal past the row end is dropped but consumed", {0x03, 1, 2, 3, 4, 0x00, 9}, 2, {1, 2}, 5},
      {"run past the row end is clipped", {0xF0, 6}, 3, {6, 6, 6}, 2},
      {"stops at the row end", {0x00, 1, 0x00, 2}, 1, {1}, 2},
      {"literal cut short by the data", {0x05, 1, 2}, 6, {1, 2}, 3},
      {"run with no byte", {0xFE}, 4, {}, 1},
      {"no data", {}, 4, {}, 0},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> row(c.rowLength, 0xEE);
    const TPackBitsDecodeResult r = PackBitsDecodeRow(c.coded.data(), c.coded.size(), row.data(), row.size());
    EXPECT_EQ(r.produced, c.row.size()) << c.what;
    EXPECT_EQ(r.consumed, c.consumed) << c.what;
    // Compares only the expected bytes, so an expected row must not be longer than rowLength.
    EXPECT_TRUE(std::equal(c.row.begin(), c.row.end(), row.begin())) << c.what;
  }
}

TEST(PackBits, RoundTripsAtAllWidths) {
  using testsupport::TRowPattern;
  // The widths lie on both sides of the 128-byte packet limit, so long rows need several packets.
  for (int32_t width : {1, 7, 8, 9, 1728, 2560, 2561, 5000}) {
    for (TRowPattern p : {TRowPattern::white, TRowPattern::black, TRowPattern::alternating, TRowPattern::random,
                          TRowPattern::runs}) {
      const std::vector<uint8_t> row = testsupport::PatternRows(p, width, 1, static_cast<uint32_t>(width));
      const std::vector<uint8_t> coded = Encode(row);
      EXPECT_LE(coded.size(), PackBitsMaxEncodedSize(row.size()));
      std::vector<uint8_t> back(row.size());
      const TPackBitsDecodeResult r = PackBitsDecodeRow(coded.data(), coded.size(), back.data(), back.size());
      // The decoder stops once the row is full, so a surplus packet from the encoder would show up
      // here as unread bytes.
      EXPECT_EQ(r.consumed, coded.size()) << width;
      EXPECT_EQ(back, row) << width << " pattern " << static_cast<int>(p);
    }
  }
}

// Exact-size truncated and flipped inputs: AddressSanitizer checks the reads.
TEST(PackBits, DamagedDataStaysInBounds) {
  const std::vector<uint8_t> row = testsupport::PatternRows(testsupport::TRowPattern::runs, 700, 1, 4);
  const std::vector<uint8_t> coded = Encode(row);
  std::vector<uint8_t> out(row.size());
  // Runs from no data up to the complete row; only the complete one has to fill the output. The
  // buffer is reused between rounds, so just the counts are checked.
  for (size_t len = 0; len <= coded.size(); ++len) {
    const std::vector<uint8_t> cut(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(len));
    const TPackBitsDecodeResult r = PackBitsDecodeRow(cut.data(), cut.size(), out.data(), out.size());
    EXPECT_LE(r.consumed, len);
    if (len == coded.size()) {
      EXPECT_EQ(r.produced, out.size());
    }
  }
  std::mt19937 rng(2);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bad = coded;
    // Hitting a header changes how every later byte is parsed, so only the limits can be asserted,
    // not the contents.
    bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    const TPackBitsDecodeResult r = PackBitsDecodeRow(bad.data(), bad.size(), out.data(), out.size());
    EXPECT_LE(r.consumed, bad.size());
    EXPECT_LE(r.produced, out.size());
  }
}

TEST(PackBits, StreamEncoderShortWriteSetsAborting) {
  // Encodes to 202 bytes, packets of 128 and 72 literals with a header each, far above the write
  // limit of 10 used below.
  const std::vector<uint8_t> row = Distinct(200);
  TMemoryStream ok;
  bool aborting = false;
  PackBitsEncodeRow(row.data(), 200, ok, aborting);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(ok.Data(), Encode(row));
  TMemoryStream full;
  full.SetWriteLimit(10);
  // The flag is still false from the first call, so a true value afterwards can come only from
  // this write.
  PackBitsEncodeRow(row.data(), 200, full, aborting);
  EXPECT_TRUE(aborting);
}

}  // namespace
}  // namespace k4i
