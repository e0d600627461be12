// Fax row coders on their own: round trips of every coder, hand-made code
// sequences for the modes libtiff never writes, and damaged strips.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codecs/tiff/ccitt_codec.h"
#include "ccitt_test_util.h"

namespace k4i {
namespace {

using testsupport::DecodeFaxStrip;
using testsupport::EncodeFaxStrip;
using testsupport::FaxRowBytes;
using testsupport::InvertRow;
using testsupport::MaskRow;
using testsupport::TFax;
using TRows = std::vector<std::vector<uint8_t>>;

constexpr TFax kAllKinds[] = {TFax::MH, TFax::G3_1D, TFax::G3_2D, TFax::G4};
const char* Name(TFax k) {
  switch (k) {
    case TFax::MH: return "MH";
    case TFax::G3_1D: return "G3-1D";
    case TFax::G3_2D: return "G3-2D";
    case TFax::G4: return "G4";
  }
  return "?";
}

void SetPixel(std::vector<uint8_t>& row, int32_t x) { row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); }

// Rows (1 = black) mixing the shapes that stress coders: random pixels at
// several densities, all white, all black, alternating pixels, runs longer
// than 2560, rows equal to the row above and rows shifted by one pixel.
TRows TestRows(int32_t width, uint32_t seed) {
  std::mt19937 rng(seed);
  TRows rows;
  const size_t n = FaxRowBytes(width);
  auto add = [&](auto fill) {
    std::vector<uint8_t> r(n, 0);
    for (int32_t x = 0; x < width; ++x)
      if (fill(x)) SetPixel(r, x);
    rows.push_back(r);
  };
  add([](int32_t) { return false; });
  add([](int32_t) { return true; });
  add([](int32_t x) { return x % 2 == 1; });
  add([](int32_t x) { return x % 2 == 0; });
  add([&](int32_t x) { return x >= 3 && x < 3 + 3000; });
  add([&](int32_t x) { return x < width - 2; });
  for (int density : {2, 10, 50, 300}) {
    std::uniform_int_distribution<int> d(0, density);
    bool black = false;
    add([&](int32_t) {
      if (d(rng) == 0) black = !black;
      return black;
    });
    rows.push_back(rows.back());
    std::vector<uint8_t> shifted(n, 0);
    for (int32_t x = 1; x < width; ++x)
      if (rows.back()[(x - 1) >> 3] & (0x80 >> ((x - 1) & 7))) SetPixel(shifted, x);
    rows.push_back(shifted);
  }
  add([](int32_t) { return false; });
  return rows;
}

TEST(CcittRoundTrip, EveryCoderGivesBackItsRows) {
  for (int32_t width : {1, 7, 8, 9, 1728, 2560, 2561, 5000}) {
    const TRows rows = TestRows(width, 1234 + width);
    for (TFax kind : kAllKinds) {
      SCOPED_TRACE(std::string(Name(kind)) + " width " + std::to_string(width));
      const std::vector<uint8_t> strip = EncodeFaxStrip(kind, rows, width);
      const TRows got = DecodeFaxStrip(kind, strip, width, static_cast<int32_t>(rows.size()));
      for (size_t y = 0; y < rows.size(); ++y)
        ASSERT_EQ(InvertRow(got[y], width), MaskRow(rows[y], width)) << "row " << y;
    }
  }
}

TEST(CcittRoundTrip, StripsEndOnByteBoundaryWithTheirTerminator) {
  const int32_t width = 37;
  const TRows rows = TestRows(width, 5);
  // G4 ends with EOFB (two EOLs) then zero padding.
  std::vector<uint8_t> g4 = EncodeFaxStrip(TFax::G4, rows, width);
  TMemoryStream s;
  bool aborting = false;
  TCcittEncoderState st;
  for (const auto& r : rows) CcittEncodeG4Row(r.data(), width, s, aborting, st);
  const int32_t pending = st.pendingBits;
  CcittEncodeG4Row(nullptr, width, s, aborting, st);
  EXPECT_EQ(s.Data(), g4);
  EXPECT_EQ(st.pendingBits, 0);
  EXPECT_TRUE(st.refRow.empty());
  // The tail is the pending bits, 24 EOFB bits and padding: its last set bit
  // is the second EOL's 1.
  const int tailBits = pending + 24;
  const int padding = (8 - tailBits % 8) % 8;
  ASSERT_GE(g4.size(), 3u);
  const uint32_t last = uint32_t(g4[g4.size() - 3]) << 16 | g4[g4.size() - 2] << 8 | g4.back();
  EXPECT_EQ(last & ((1u << (padding + 24)) - 1), (0x001001u << padding) & ((1u << (padding + 24)) - 1));
  // Each MH row starts on a byte; decoding reports exactly the bytes used.
  std::vector<uint8_t> mh = EncodeFaxStrip(TFax::MH, TRows{rows[4]}, width);
  std::vector<uint8_t> row(FaxRowBytes(width));
  EXPECT_EQ(CcittDecodeMH(row.data(), mh, 1, width), static_cast<int64_t>(mh.size()));
}

TEST(CcittRoundTrip, FillOrderTwoIsFillOrderOneWithBitsReversed) {
  const int32_t width = 300;
  const TRows rows = TestRows(width, 77);
  for (TFax kind : kAllKinds) {
    std::vector<uint8_t> strip = EncodeFaxStrip(kind, rows, width);
    for (uint8_t& b : strip) {
      uint8_t r = 0;
      for (int i = 0; i < 8; ++i) r |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
      b = r;
    }
    const TRows got = DecodeFaxStrip(kind, strip, width, static_cast<int32_t>(rows.size()), 2);
    for (size_t y = 0; y < rows.size(); ++y) ASSERT_EQ(InvertRow(got[y], width), MaskRow(rows[y], width)) << Name(kind);
  }
}

TEST(CcittEncode, ShortWriteSetsAbortingAndStopsWriting) {
  const int32_t width = 1728;
  const TRows rows = TestRows(width, 9);
  for (TFax kind : kAllKinds) {
    TMemoryStream s;
    s.SetWriteLimit(10);
    bool aborting = false;
    TCcittEncoderState st;
    for (const auto& r : rows) {
      switch (kind) {
        case TFax::MH: CcittEncodeMHRow(r.data(), width, s, aborting); break;
        case TFax::G3_1D: CcittEncodeG3Row1D(r.data(), width, s, aborting, st); break;
        case TFax::G3_2D: CcittEncodeG3Row2D(r.data(), width, s, aborting, st); break;
        case TFax::G4: CcittEncodeG4Row(r.data(), width, s, aborting, st); break;
      }
    }
    EXPECT_TRUE(aborting) << Name(kind);
    EXPECT_LE(s.Size(), 10) << Name(kind);
  }
}

// Bits written as text, most significant first, then padded to a byte.
std::vector<uint8_t> BitsOf(const std::string& text) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}
// A decoded row (1 = white) as text, B for black and . for white.
std::string Pixels(const std::vector<uint8_t>& row, int32_t width) {
  std::string s;
  for (int32_t x = 0; x < width; ++x) s += (row[x >> 3] & (0x80 >> (x & 7))) ? '.' : 'B';
  return s;
}

TEST(CcittDecode, HandMadeCodeSequences) {
  struct TCase {
    const char* what;
    TFax kind;
    int32_t width;
    const char* bits;
    const char* rows;  // rows separated by '|'
    bool byteAlignedEol = false;
  };
  const std::string white60(60, '.');
  const TCase cases[] = {
      {"uncompressed mode: 1 = black, 01 = white black, 000001 = 5 white, exit with 1 white, tag white",
       TFax::G4, 16, "0000001111 1 01 000001 00000001 0 1", "B.B............."},
      {"uncompressed mode exit tag black: the next vertical run is black", TFax::G4, 8,
       "0000001111 0000001 1 1", "BBBBBBBB"},
      {"1-D extension also enters uncompressed mode", TFax::G4, 4, "000000001111 0001 000001", "...B"},
      {"G3 2-D row tagged 1 is one-dimensional, the next tagged 0 is two-dimensional", TFax::G3_2D, 8,
       "000000000001 1 0111 11 1011 | 000000000001 0 1 1 1", "..BB....|..BB...."},
      {"EOL with fill zeros before a G3 1-D row is skipped", TFax::G3_1D, 8,
       "0000 000000000001 1000 10 0111 | 000000000001 10011", "...BBB..|........"},
      {"G3 1-D rows without EOLs carry bit positions", TFax::G3_1D, 8, "1000 10 0111 0111 10 1000",
       "...BBB..|..BBB..."},
      {"an EOL after runs ends the row in the current colour and stays for the next row", TFax::G3_1D, 8,
       "0111 000000000001 1000 10 0111", "..BBBBBB|...BBB.."},
      {"a make-up code at the row end still takes its terminating code", TFax::G3_1D, 64,
       "11011 00110101 0111 11 01001011", nullptr},
      {"an unknown mode code skips 12 bits", TFax::G4, 8, "000000100000 001 1000 10 1", "...BBB.."},
      {"byte-aligned EOL flag: fill up to the next 1 counts as EOL", TFax::G3_2D, 8,
       "0000000000000000001 1 1000 10 0111", "...BBB..", true},
      {"G4 horizontal run clipped to the row end", TFax::G4, 8, "001 0111 0000011000", "..BBBBBB"},
      {"data ending inside a row leaves the rest white", TFax::G4, 16, "001 1000 011", "...BBBB........."},
  };
  const std::string makeupRows = std::string(64, '.') + "|..BB" + white60;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = c.rows ? c.rows : makeupRows;
    int32_t rowsCount = 1;
    for (char ch : expected) rowsCount += ch == '|';
    const std::vector<uint8_t> data = BitsOf(c.bits);
    const TRows got = DecodeFaxStrip(c.kind, data, c.width, rowsCount, 1, c.byteAlignedEol);
    std::string text;
    for (int32_t y = 0; y < rowsCount; ++y) {
      if (y) text += "|";
      text += Pixels(got[y], c.width);
    }
    EXPECT_EQ(text, expected);
  }
}


// Damaged strips: every truncation and seeded byte flips of each kind, read
// by every decoder in both fill orders. Buffers are exact-size heap copies so
// that the sanitizers see any access past the data or the row; the result
// only has to stay within bounds and end.
void DecodeEveryWay(const std::vector<uint8_t>& data, int32_t width, int32_t rows) {
  const size_t rb = FaxRowBytes(width);
  for (int32_t fill : {1, 2}) {
    for (int way = 0; way < 4; ++way) {
      std::vector<uint8_t> ref(rb, 0xFF);
      int64_t pos = 0;
      size_t offset = 0;
      for (int32_t y = 0; y < rows; ++y) {
        std::vector<uint8_t> row(rb);
        if (way == 0) {
          const int64_t used = CcittDecodeMH(row.data(), std::span(data).subspan(offset), fill, width);
          ASSERT_GE(used, 0);
          ASSERT_LE(static_cast<size_t>(used), data.size() - offset);
          offset += static_cast<size_t>(used);
        } else if (way == 1) {
          pos = CcittDecode1D(row.data(), data, pos, fill, width);
        } else {
          pos = CcittDecode2D(row.data(), data, fill, width, way == 3, pos, ref.data());
        }
        ASSERT_GE(pos, 0);
      }
    }
  }
}

TEST(CcittDamage, TruncatedAndFlippedStripsStayInBounds) {
  const int32_t width = 97;
  TRows rows = TestRows(width, 31);
  rows.resize(14);
  std::mt19937 rng(2024);
  for (TFax kind : kAllKinds) {
    SCOPED_TRACE(Name(kind));
    const std::vector<uint8_t> strip = EncodeFaxStrip(kind, rows, width);
    for (size_t len = 0; len <= strip.size(); ++len)
      DecodeEveryWay(std::vector<uint8_t>(strip.begin(), strip.begin() + len), width, 14);
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<uint8_t> bad = strip;
      const int flips = 1 + trial % 4;
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      DecodeEveryWay(bad, width, 14);
    }
  }
  // Zero fill running to the end of the data is consumed once, not scanned
  // again by every later row (a strip of zeros and many rows would take
  // quadratic time).
  {
    const std::vector<uint8_t> zeros(4096, 0);
    std::vector<uint8_t> row(2), ref(2, 0xFF);
    EXPECT_EQ(CcittDecode2D(row.data(), zeros, 1, 9, true, 0, ref.data()), 4096 * 8);
  }
  // Zeros, ones and noise of any length, and widths the data cannot fill.
  for (size_t len : {0, 1, 3, 7, 8, 64}) {
    DecodeEveryWay(std::vector<uint8_t>(len, 0x00), 9, 4);
    DecodeEveryWay(std::vector<uint8_t>(len, 0xFF), 9, 4);
    std::vector<uint8_t> noise(len);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    DecodeEveryWay(noise, 100000, 2);
  }
}

}  // namespace
}  // namespace k4i
