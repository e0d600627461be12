// TIFF LZW coders on their own: round trips, row-at-a-time decoding, the
// code-width rules, damaged and truncated strips, short writes.
#include "codecs/tiff/tiff_lzw.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "io/io_component.h"
#include "codec_api/lzw_functions.h"
#include "tiff_lzw_test_util.h"

namespace k4i {
namespace {

using testsupport::LzwDecodeRows;
using testsupport::LzwDecodeStrip;
using testsupport::LzwEncodeRows;
using testsupport::PatternRows;
using testsupport::TRowPattern;

// Packs codes most significant bit first, each at its given width.
class TCodePacker {
 public:
  void Put(uint32_t code, int width) {
    for (int b = width - 1; b >= 0; --b) {
      if (bits_ == 0) bytes.push_back(0);
      if ((code >> b) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> bits_);
      bits_ = (bits_ + 1) & 7;
    }
  }
  std::vector<uint8_t> bytes;

 private:
  int bits_ = 0;
};

// Walks an encoded strip the way a decoder must (early change) and records
// the widest code width and the largest next-free code the stream relied on.
struct TStreamShape {
  int maxWidth = 0;
  int maxNext = 0;
  int clears = 0;
  bool endsWithEoi = false;
};

TStreamShape ShapeOf(const std::vector<uint8_t>& s) {
  TStreamShape shape;
  size_t bit = 0;
  int width = 9, next = 258;
  bool first = true;
  while (bit + width <= s.size() * 8) {
    uint32_t code = 0;
    for (int i = 0; i < width; ++i, ++bit) code = code << 1 | ((s[bit >> 3] >> (7 - (bit & 7))) & 1);
    shape.maxWidth = std::max(shape.maxWidth, width);
    if (code == 256) {
      ++shape.clears;
      width = 9;
      next = 258;
      first = true;
      continue;
    }
    if (code == 257) {
      shape.endsWithEoi = s.size() * 8 - bit < 8;
      break;
    }
    if (!first) ++next;
    first = false;
    shape.maxNext = std::max(shape.maxNext, next);
    if (next + 1 == (1 << width) && width < 12) ++width;
  }
  return shape;
}

constexpr int32_t kWidths[] = {1, 7, 8, 9, 1728, 2560, 2561, 5000};
constexpr TRowPattern kPatterns[] = {TRowPattern::white, TRowPattern::black, TRowPattern::alternating,
                                     TRowPattern::random, TRowPattern::runs};

class TiffLzwRoundTrip : public ::testing::TestWithParam<std::tuple<int32_t, TRowPattern>> {};

// Row-at-a-time decoding must match both the input and a decode of the whole
// strip as one row; long strings carry their overshoot into the next row.
TEST_P(TiffLzwRoundTrip, RowsComeBackAndMatchWholeStripDecode) {
  const auto [width, pattern] = GetParam();
  const int32_t rows = width < 100 ? 200 : 12;
  const std::vector<uint8_t> pixels = PatternRows(pattern, width, rows, static_cast<uint32_t>(width));
  const std::vector<uint8_t> strip = LzwEncodeRows(pixels, width);
  const TStreamShape shape = ShapeOf(strip);
  EXPECT_LE(shape.maxWidth, 12);
  EXPECT_LE(shape.maxNext, 4094);
  EXPECT_TRUE(shape.endsWithEoi);

  auto byRow = LzwDecodeRows(strip, width, rows);
  ASSERT_TRUE(byRow);
  EXPECT_EQ(*byRow, pixels);
  auto whole = LzwDecodeRows(strip, width * rows, 1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, pixels);
  EXPECT_EQ(LzwDecodeStrip(strip, pixels.size()), pixels);
  // A segment shorter than the data (the last strip of an image) is cut
  // mid-string without writing past it.
  auto cut = LzwDecodeStrip(strip, pixels.size() - 1 - pixels.size() / 3);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(std::equal(cut->begin(), cut->end(), pixels.begin()));
  // Data that ends early leaves the rest 0, wide copies included.
  const std::vector<uint8_t> half(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(strip.size() / 2));
  EXPECT_EQ(LzwDecodeStrip(half, pixels.size()), LzwDecodeRows(half, width * rows, 1));
}

std::string RoundTripName(const ::testing::TestParamInfo<std::tuple<int32_t, TRowPattern>>& info) {
  static const char* const kNames[] = {"white", "black", "alternating", "random", "runs"};
  return std::to_string(std::get<0>(info.param)) + "_" + kNames[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(WidthsAndPatterns, TiffLzwRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kWidths), ::testing::ValuesIn(kPatterns)),
                         RoundTripName);

// Strips far longer than the decoder keeps at once: clears every few
// thousand bytes (random), long strings and no clear for megabytes (white),
// a mix (runs); rows of one byte, of thousands and of more than 100 000.
TEST(TiffLzw, StripsLongerThanTheDecodersWindowDecodeRowByRow) {
  struct TCase {
    TRowPattern pattern;
    int32_t width, rows;
  };
  const TCase cases[] = {{TRowPattern::random, 3001, 200}, {TRowPattern::white, 5000, 400},
                         {TRowPattern::runs, 4093, 300},   {TRowPattern::random, 1, 700000},
                         {TRowPattern::runs, 100003, 9}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.rows));
    const std::vector<uint8_t> pixels = PatternRows(c.pattern, c.width, c.rows, 5);
    const std::vector<uint8_t> strip = LzwEncodeRows(pixels, c.width);
    EXPECT_EQ(LzwDecodeRows(strip, c.width, c.rows), pixels);
    EXPECT_EQ(LzwDecodeStrip(strip, pixels.size()), pixels);
  }
}

// Long random data passes many table clears; the stream never needs a
// 13-bit code, and the table never reaches 4095 before a clear.
TEST(TiffLzw, EncoderClearsBeforeTheTableFills) {
  const std::vector<uint8_t> pixels = PatternRows(TRowPattern::random, 4000, 50, 7);
  const std::vector<uint8_t> strip = LzwEncodeRows(pixels, 4000);
  const TStreamShape shape = ShapeOf(strip);
  EXPECT_GT(shape.clears, 20);
  EXPECT_EQ(shape.maxWidth, 12);
  EXPECT_LE(shape.maxNext, 4094);
  auto back = LzwDecodeRows(strip, 4000, 50);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pixels);
}

// The width grows one code early: after codes 510, 1022 and 2046 have been
// assigned. A stream of single-byte codes written at exactly those widths
// must decode to its bytes.
TEST(TiffLzw, DecoderWidensOneCodeEarly) {
  TCodePacker p;
  p.Put(256, 9);
  std::vector<uint8_t> expect;
  int next = 258;
  int width = 9;
  for (int j = 0; j < 2100; ++j) {
    const uint8_t b = static_cast<uint8_t>((j * 7 + j / 256) & 0xFF);
    p.Put(b, width);
    expect.push_back(b);
    if (j > 0) ++next;
    if (next + 1 == (1 << width) && width < 12) ++width;
  }
  EXPECT_EQ(width, 12);
  p.Put(257, width);
  const int32_t n = static_cast<int32_t>(expect.size());
  auto got = LzwDecodeRows(p.bytes, n, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expect);
  EXPECT_EQ(LzwDecodeStrip(p.bytes, expect.size()), expect);
}

// The code being defined (KwKwK) and a clear in the middle of a row.
TEST(TiffLzw, SelfReferenceAndClearMidStream) {
  TCodePacker p;
  p.Put(256, 9);
  p.Put('a', 9);
  p.Put(258, 9);  // "aa", defined by this very code
  p.Put(256, 9);
  p.Put('b', 9);
  p.Put(258, 9);  // "bb" in the fresh table
  p.Put(257, 9);
  auto got = LzwDecodeRows(p.bytes, 6, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "aaabbb");
  EXPECT_EQ(LzwDecodeStrip(p.bytes, 6), got);
}

// Each stream is damaged in one way the decoder must report.
TEST(TiffLzw, BadCodesFailAndKeepFailing) {
  struct TCase {
    const char* what;
    std::vector<std::pair<uint32_t, int>> codes;
  };
  std::vector<TCase> cases = {
      {"code past the next free one", {{256, 9}, {'a', 9}, {300, 9}}},
      {"table reference right after a clear", {{256, 9}, {258, 9}}},
      {"table reference as the first code", {{259, 9}}},
  };
  // 4000 single-byte codes without a clear overflow the table.
  TCase overflow{"table overflow", {{256, 9}}};
  int next = 258, width = 9;
  for (int j = 0; j < 4000; ++j) {
    overflow.codes.push_back({static_cast<uint32_t>(j & 0xFF), width});
    if (j > 0) ++next;
    if (next + 1 == (1 << width) && width < 12) ++width;
  }
  cases.push_back(overflow);
  for (const TCase& c : cases) {
    TCodePacker p;
    for (auto [code, w] : c.codes) p.Put(code, w);
    EXPECT_FALSE(LzwDecodeRows(p.bytes, 5000, 1)) << c.what;
    EXPECT_FALSE(LzwDecodeStrip(p.bytes, 5000)) << c.what;
    void* state = nullptr;
    EXPECT_EQ(TiffLzwDecode(p.bytes.data(), static_cast<int64_t>(p.bytes.size()), 5000, state), nullptr) << c.what;
    EXPECT_EQ(TiffLzwDecode(p.bytes.data(), static_cast<int64_t>(p.bytes.size()), 5000, state), nullptr) << c.what;
    TiffLzwDecode(nullptr, 0, 0, state);
    EXPECT_EQ(state, nullptr);
  }
}

// An early end of information ends the strip: the rest of the row and the
// later rows are 0, even where codes follow it; an empty strip is all 0.
TEST(TiffLzw, EndOfInformationAndEndOfDataEndTheRow) {
  TCodePacker p;
  p.Put(256, 9);
  p.Put('x', 9);
  p.Put('y', 9);
  p.Put(257, 9);
  p.Put('z', 9);
  auto got = LzwDecodeRows(p.bytes, 4, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<uint8_t>({'x', 'y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto empty = LzwDecodeRows({}, 4, 2);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::vector<uint8_t>(8, 0));
}

// Every truncation of a strip and many seeded byte flips: the decoder reads
// only the bytes it was given (the copies are exact-size, so AddressSanitizer
// sees any over-read), stops, and gives back what the data held.
TEST(TiffLzw, TruncatedAndFlippedStripsStayInBounds) {
  const int32_t width = 97, rows = 30;
  std::vector<uint8_t> pixels = PatternRows(TRowPattern::runs, width, rows, 3);
  const std::vector<uint8_t> strip = LzwEncodeRows(pixels, width);
  for (size_t len = 0; len <= strip.size(); ++len) {
    const std::vector<uint8_t> cut(strip.begin(), strip.begin() + static_cast<std::ptrdiff_t>(len));
    auto got = LzwDecodeRows(cut, width, rows);
    ASSERT_TRUE(got) << len;  // a cut never makes a bad code, only a short strip
    auto whole = LzwDecodeStrip(cut, pixels.size());
    ASSERT_TRUE(whole) << len;
    EXPECT_EQ(*whole, *LzwDecodeRows(cut, width * rows, 1)) << len;
    if (len == strip.size()) {
      EXPECT_EQ(*got, pixels);
    }
  }
  std::mt19937 rng(12);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bad = strip;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    (void)LzwDecodeRows(bad, width, rows);
    (void)LzwDecodeRows(bad, 1, width * rows);
    // The whole-strip decoder fails, stops and fills exactly as one row of
    // the row decoder does.
    EXPECT_EQ(LzwDecodeStrip(bad, pixels.size()), LzwDecodeRows(bad, width * rows, 1)) << round;
  }
}

TEST(TiffLzw, ShortWriteSetsAborting) {
  const std::vector<uint8_t> pixels = PatternRows(TRowPattern::random, 1000, 4, 5);
  TMemoryStream s;
  s.SetWriteLimit(300);
  bool aborting = false;
  void* state = nullptr;
  for (int r = 0; r < 4; ++r) TiffLzwEncode(pixels.data() + r * 1000, 1000, s, aborting, state);
  TiffLzwEncode(nullptr, 0, s, aborting, state);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(state, nullptr);
}

// Output reaches the stream in blocks of 254 bytes, the last one shorter.
TEST(TiffLzw, WritesInBlocksOf254) {
  class TCountingStream : public TMemoryStream {
   public:
    int32_t Write(const void* b, int32_t n) override {
      sizes.push_back(n);
      return TMemoryStream::Write(b, n);
    }
    std::vector<int32_t> sizes;
  } s;
  const std::vector<uint8_t> pixels = PatternRows(TRowPattern::random, 3000, 1, 9);
  bool aborting = false;
  void* state = nullptr;
  TiffLzwEncode(pixels.data(), 3000, s, aborting, state);
  TiffLzwEncode(nullptr, 0, s, aborting, state);
  ASSERT_GT(s.sizes.size(), 2u);
  for (size_t i = 0; i + 1 < s.sizes.size(); ++i) EXPECT_EQ(s.sizes[i], 254);
  EXPECT_LE(s.sizes.back(), 254);
  EXPECT_FALSE(aborting);
}

TEST(TiffLzw, InstalledAsProcessDefaults) {
  EnsureLibraryInitialized();
  EXPECT_EQ(LzwDefaults().TiffDecoder, &TiffLzwDecode);
  EXPECT_EQ(LzwDefaults().TiffEncoder, &TiffLzwEncode);
}

}  // namespace
}  // namespace k4i
