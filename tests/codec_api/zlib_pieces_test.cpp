#include "codec_api/zlib_pieces.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "../support/inflate_test_util.h"

namespace k4i {
namespace {

// Raw deflate (no zlib header) of data, finished, as zlib codes it.
std::vector<uint8_t> ZlibRaw(const std::vector<uint8_t>& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Inflates a raw deflate stream; false unless it ends exactly at its end.
bool InflateRaw(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  return testsupport::InflateRaw(in, out, size_t{64} << 20);
}

// Inputs that give stored, fixed-code and dynamic-code blocks, one block
// or many.
std::vector<std::vector<uint8_t>> Inputs() {
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> in;
  in.push_back({});
  in.push_back({'a'});
  const std::string text = "a short line of text, a short line of text again";
  in.emplace_back(text.begin(), text.end());
  std::vector<uint8_t> noise(200000);
  for (uint8_t& v : noise) v = static_cast<uint8_t>(rng());
  in.push_back(noise);
  std::vector<uint8_t> ramps(700000);
  for (size_t i = 0; i < ramps.size(); ++i) ramps[i] = static_cast<uint8_t>(i / 7 + (rng() % 5) * (i / 50000 % 2));
  in.push_back(ramps);
  return in;
}

// The final block of any well-formed stream (zlib's of every kind as well
// as our own coder's) is reopened so that a further stream follows on the
// next byte: the join inflates, in one stream, to both inputs.
TEST(ZlibPieces, UnfinishedStreamsOfEveryBlockKindJoin) {
  const auto inputs = Inputs();
  const struct {
    int level, strategy;
  } coders[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY},
                {6, Z_FIXED},           {6, Z_HUFFMAN_ONLY},     {6, Z_RLE}};
  const std::vector<uint8_t> tail = ZlibRaw(inputs[2], 6, Z_DEFAULT_STRATEGY);
  for (const auto& c : coders)
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE("level " + std::to_string(c.level) + " strategy " + std::to_string(c.strategy) + " input " +
                   std::to_string(i));
      std::vector<uint8_t> joined = {0xAB};  // the piece starts inside the buffer
      const std::vector<uint8_t> head = ZlibRaw(inputs[i], c.level, c.strategy);
      joined.insert(joined.end(), head.begin(), head.end());
      ASSERT_TRUE(UnfinishDeflate(joined, 1));
      // An unfinished piece ends with an empty stored block.
      ASSERT_GE(joined.size(), 5u);
      EXPECT_EQ(std::vector<uint8_t>(joined.end() - 4, joined.end()), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
      joined.insert(joined.end(), tail.begin(), tail.end());
      std::vector<uint8_t> out, want = inputs[i];
      want.insert(want.end(), inputs[2].begin(), inputs[2].end());
      ASSERT_TRUE(InflateRaw(std::vector<uint8_t>(joined.begin() + 1, joined.end()), out));
      EXPECT_TRUE(out == want);
    }
}

TEST(ZlibPieces, DamagedStreamsAreLeftAsTheyAre) {
  const auto inputs = Inputs();
  std::vector<std::vector<uint8_t>> bad;
  const std::vector<uint8_t> good = ZlibRaw(inputs[4], 6, Z_DEFAULT_STRATEGY);
  bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2));  // cut short
  bad.push_back({0x07});                                                        // block type 3
  bad.push_back({0x01, 0x05, 0x00, 0x00, 0x00});                                // stored, NLEN wrong
  bad.push_back({});
  bad.push_back({0x00, 0x01, 0x00, 0xFE, 0xFF, 'x'});  // no final block: the walk runs off the end
  for (size_t i = 0; i < bad.size(); ++i) {
    std::vector<uint8_t> v = bad[i];
    EXPECT_FALSE(UnfinishDeflate(v, 0)) << i;
    EXPECT_TRUE(v == bad[i]) << i;
  }
  std::vector<uint8_t> v = good;
  EXPECT_FALSE(UnfinishDeflate(v, v.size() + 1));
}

// Pieces coded at every level and joined as the PNG writer joins them
// (zlib header, pieces, the Adler-32 of the whole) make one zlib stream.
TEST(ZlibPieces, PieceCoderJoinsIntoOneZlibStreamAtEveryLevel) {
  const auto inputs = Inputs();
  std::vector<uint8_t> all;
  std::vector<size_t> cuts = {0};
  for (size_t i : {4u, 2u, 3u, 1u, 4u}) {
    all.insert(all.end(), inputs[i].begin(), inputs[i].end());
    cuts.push_back(all.size());
  }
  for (int level = -1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    TDeflatePieceCoder coder(level, Z_FILTERED);
    std::vector<uint8_t> z(2);
    ZlibHeader(level, z.data());
    uint32_t adler = 1;
    for (size_t p = 0; p + 1 < cuts.size(); ++p) {
      const size_t a = cuts[p], n = cuts[p + 1] - a;
      coder.Code(all.data(), a, all.data() + a, n, p + 2 == cuts.size(), z);
      adler = AdlerJoin(adler, AdlerOf(all.data() + a, n), n);
    }
    for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<uint8_t>(adler >> shift));
    std::vector<uint8_t> out(all.size() + 16);
    uLongf got = out.size();
    ASSERT_EQ(uncompress(out.data(), &got, z.data(), z.size()), Z_OK);
    out.resize(got);
    EXPECT_TRUE(out == all);
  }
}

}  // namespace
}  // namespace k4i
