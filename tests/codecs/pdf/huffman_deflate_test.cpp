// The Huffman-only deflate coder, checked by zlib's inflater.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/pdf/huffman_deflate.h"
#include "../../support/inflate_test_util.h"

namespace k4i::test {
namespace {

// Raw deflate data inflated by zlib; false unless it ends the stream exactly
// at its last byte.
bool Inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t expect) {
  return testsupport::InflateRaw(in, out, expect + 16);
}

std::vector<uint8_t> Sample(const std::string& kind, size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t seed = 12345;
  // Fibonacci-like counts of the first symbols make a plain Huffman tree
  // deeper than the 15 bits deflate allows.
  size_t pos = 0;
  uint64_t a = 1, b = 1;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    if (kind == "random") v[i] = static_cast<uint8_t>(seed >> 24);
    else if (kind == "one value") v[i] = 7;
    else if (kind == "two values") v[i] = i % 3 ? 0 : 255;
    else if (kind == "small differences") v[i] = static_cast<uint8_t>((seed >> 28) - 8);
  }
  if (kind == "skewed") {
    for (int sym = 0; sym < 30 && pos < n; ++sym, std::swap(a, b), b += a)
      for (uint64_t k = 0; k < a && pos < n; ++k) v[pos++] = static_cast<uint8_t>(sym);
    v.resize(pos);
  }
  return v;
}

TEST(HuffmanDeflate, InflatesToTheInput) {
  const struct {
    const char* kind;
    size_t n;
  } cases[] = {{"random", 0},          {"random", 1},       {"one value", 100000}, {"two values", 5000},
               {"random", 200000},     {"small differences", 300000}, {"skewed", 3000000}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> in = Sample(c.kind, c.n);
    std::vector<uint8_t> coded, back;
    HuffmanDeflate(in.data(), in.size(), true, coded);
    ASSERT_TRUE(Inflate(coded, back, in.size())) << c.kind << " " << c.n;
    EXPECT_TRUE(back == in) << c.kind << " " << c.n;
    if (std::string(c.kind) == "small differences") {
      EXPECT_LT(coded.size(), in.size() * 6 / 10);
    }
  }
}

// Pieces coded on their own and appended make one stream; each piece but the
// last ends on a byte boundary with an empty stored block.
TEST(HuffmanDeflate, PiecesJoinIntoOneStream) {
  const std::vector<uint8_t> a = Sample("random", 70000), b = Sample("two values", 10), c = Sample("skewed", 40000);
  std::vector<uint8_t> coded, back, all;
  HuffmanDeflate(a.data(), a.size(), false, coded);
  ASSERT_GE(coded.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(coded.end() - 4, coded.end()), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
  HuffmanDeflate(b.data(), 0, false, coded);
  HuffmanDeflate(b.data(), b.size(), false, coded);
  HuffmanDeflate(c.data(), c.size(), true, coded);
  for (const auto* p : {&a, &b, &c}) all.insert(all.end(), p->begin(), p->end());
  ASSERT_TRUE(Inflate(coded, back, all.size()));
  EXPECT_TRUE(back == all);
}

}  // namespace
}  // namespace k4i::test
