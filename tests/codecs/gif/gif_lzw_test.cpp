#include "codecs/gif/gif_lzw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec_api/lzw_functions.h"
#include "io/io_component.h"

namespace k4i {
namespace {

// Packs codes least significant bit first into length-prefixed sub-blocks
// behind a code-size byte, as a GIF encoder would (widths given per code).
std::vector<uint8_t> PackCodes(int codeSize, const std::vector<std::pair<int, int>>& codes, bool terminator = true) {
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      bytes.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) bytes.push_back(static_cast<uint8_t>(acc));
  std::vector<uint8_t> out{static_cast<uint8_t>(codeSize)};
  for (size_t at = 0; at < bytes.size(); at += 255) {
    size_t k = std::min<size_t>(255, bytes.size() - at);
    out.push_back(static_cast<uint8_t>(k));
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + k));
  }
  if (terminator) out.push_back(0);
  return out;
}

struct TDecoded {
  bool ok;
  std::vector<uint8_t> pixels;
};

TDecoded Decode(const std::vector<uint8_t>& data, int32_t w, int32_t h, bool interlaced = false, uint8_t fill = 0xEE) {
  TMemoryStream s(data);
  TDecoded d{false, std::vector<uint8_t>(static_cast<size_t>(w) * h, fill)};
  GifLzwDecode(s, h, w, interlaced, d.pixels.data());
  d.ok = s.Position() != 0;
  return d;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& px, int32_t w, int32_t h, bool interlaced, int32_t bpp) {
  TMemoryStream s;
  GifLzwEncode(s, h, w, interlaced, px.data(), bpp);
  return s.Data();
}

TEST(GifLzw, RoundTripsAcrossDepthsSizesAndContent) {
  struct Case {
    int32_t w, h, bpp;
    bool interlaced;
    int kind;  // 0 random, 1 one colour, 2 ramps (long strings, table growth)
  };
  const Case cases[] = {{1, 1, 1, false, 0},   {1, 1, 8, false, 0},   {7, 3, 1, false, 0},   {33, 17, 2, true, 0},
                        {64, 64, 4, false, 0}, {300, 200, 8, false, 0}, {300, 200, 8, true, 0}, {512, 512, 8, false, 1},
                        {257, 129, 3, true, 2}, {1000, 300, 8, false, 2}, {5, 9, 5, true, 0},  {2000, 1, 7, false, 0}};
  std::mt19937 rng(1234);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bpp " << c.bpp << " kind " << c.kind);
    std::vector<uint8_t> px(static_cast<size_t>(c.w) * c.h);
    for (size_t i = 0; i < px.size(); ++i) {
      uint32_t v = c.kind == 0 ? rng() : c.kind == 1 ? 3 : static_cast<uint32_t>((i % 97) + (i / 1013));
      px[i] = static_cast<uint8_t>(v & ((1u << c.bpp) - 1));
    }
    auto enc = Encode(px, c.w, c.h, c.interlaced, c.bpp);
    EXPECT_EQ(enc[0], std::max(c.bpp, 2));
    auto dec = Decode(enc, c.w, c.h, c.interlaced);
    ASSERT_TRUE(dec.ok);
    EXPECT_EQ(dec.pixels, px);
  }
}

TEST(GifLzw, EncoderWrites254ByteSubBlocksAndTerminator) {
  std::mt19937 rng(7);
  std::vector<uint8_t> px(200 * 200);
  for (auto& p : px) p = static_cast<uint8_t>(rng());
  auto enc = Encode(px, 200, 200, false, 8);
  size_t at = 1;
  std::vector<int> lengths;
  while (at < enc.size() && enc[at] != 0) {
    lengths.push_back(enc[at]);
    at += enc[at] + 1u;
  }
  ASSERT_EQ(at + 1, enc.size()) << "a zero-length block ends the data";
  ASSERT_GT(lengths.size(), 2u);
  for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 254);
  EXPECT_LE(lengths.back(), 254);
}

// Rows written in interlace pass order must come back in display order, for
// every height where passes may be empty.
TEST(GifLzw, InterlacedImagesPlaceEveryRowOnce) {
  for (int32_t h = 1; h <= 8; ++h) {
    SCOPED_TRACE(h);
    const int32_t w = 3;
    std::vector<int32_t> order;
    for (int32_t start : {0, 4, 2, 1})
      for (int32_t r = start; r < h; r += start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2) order.push_back(r);
    ASSERT_EQ(static_cast<int32_t>(order.size()), h);
    std::vector<uint8_t> display(static_cast<size_t>(w) * h), stored;
    for (int32_t r = 0; r < h; ++r)
      for (int32_t x = 0; x < w; ++x) display[static_cast<size_t>(r * w + x)] = static_cast<uint8_t>(r * 3 + x);
    for (int32_t r : order) stored.insert(stored.end(), display.begin() + r * w, display.begin() + (r + 1) * w);
    auto dec = Decode(Encode(stored, w, h, false, 5), w, h, true);
    ASSERT_TRUE(dec.ok);
    EXPECT_EQ(dec.pixels, display);
    EXPECT_EQ(Encode(display, w, h, true, 5), Encode(stored, w, h, false, 5));
  }
}

TEST(GifLzw, CodeSizeLimits) {
  // 1x1 image: clear, literal 1, end; code size 9 is accepted, 1 and 10 are not.
  for (int size : {2, 8, 9}) {
    int c = 1 << size, w = size + 1;
    auto dec = Decode(PackCodes(size, {{c, w}, {1, w}, {c + 1, w}}), 1, 1);
    EXPECT_TRUE(dec.ok) << size;
    EXPECT_EQ(dec.pixels[0], 1) << size;
  }
  for (int size : {0, 1, 10, 12}) {
    auto dec = Decode(PackCodes(size, {{0, 2}, {1, 2}}), 1, 1);
    EXPECT_FALSE(dec.ok) << size;
    EXPECT_EQ(dec.pixels[0], 0xEE) << "pixels untouched";
  }
}

TEST(GifLzw, TolerantStreamsDecode) {
  // No leading clear code: decodes as if one came first.
  auto a = Decode(PackCodes(2, {{1, 3}, {2, 3}, {6, 3}, {5, 4}}), 4, 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.pixels, (std::vector<uint8_t>{1, 2, 1, 2}));
  // No end code: the data simply ends.
  auto b = Decode(PackCodes(2, {{4, 3}, {3, 3}, {3, 3}}), 2, 1);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.pixels, (std::vector<uint8_t>{3, 3}));
  // Short data: the pixels it does not reach keep their values.
  auto c = Decode(PackCodes(2, {{4, 3}, {2, 3}, {5, 3}}), 3, 1);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.pixels, (std::vector<uint8_t>{2, 0xEE, 0xEE}));
  // A truncated sub-block (length says 200, 2 bytes follow) decodes what is there.
  std::vector<uint8_t> cut = {2, 200, 0x0C, 0x0A};  // clear(4) 1 1 ...
  auto d = Decode(cut, 2, 1);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.pixels[0], 1);
  // More codes than pixels: the extra ones are dropped, even if they are bad.
  auto e = Decode(PackCodes(2, {{4, 3}, {1, 3}, {1, 3}, {7, 3}, {7, 3}}), 2, 1);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.pixels, (std::vector<uint8_t>{1, 1}));
}

TEST(GifLzw, BadStreamsFailAndRestoreThePosition) {
  // A code beyond the next free code.
  auto a = Decode(PackCodes(2, {{4, 3}, {1, 3}, {7, 3}, {5, 3}}), 4, 1);
  EXPECT_FALSE(a.ok);
  // An end code straight after the clear code while data remains.
  auto b = Decode(PackCodes(2, {{4, 3}, {5, 3}, {1, 3}, {1, 3}, {1, 3}, {1, 3}}), 4, 1);
  EXPECT_FALSE(b.ok);
}

// After 4096 entries an encoder may go on without a clear code: the decoder
// keeps using the full table.
TEST(GifLzw, DeferredClearKeepsTheFullTable) {
  const int size = 2, c = 4;
  std::vector<std::pair<int, int>> codes{{c, 3}};
  // Literal 0 then "previous + 1" codes build chains of zeros; count entries.
  int next = c + 2, width = 3, prevLen = 1;
  std::vector<uint8_t> expect{0};
  codes.push_back({0, width});
  int prev = 0;
  while (next < 4096) {
    // Code == next: the KwKwK case, a string one longer than the previous.
    codes.push_back({next, width});
    prev = next;
    ++next;
    expect.insert(expect.end(), static_cast<size_t>(prevLen + 1), 0);
    prevLen += 1;
    if (next == (1 << width) && width < 12) ++width;
  }
  // Now full; two more codes reuse existing entries without a clear.
  codes.push_back({prev, 12});
  expect.insert(expect.end(), static_cast<size_t>(prevLen), 0);
  codes.push_back({1, 12});
  expect.push_back(1);
  codes.push_back({c + 1, 12});
  auto d = Decode(PackCodes(size, codes), static_cast<int32_t>(expect.size()), 1);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.pixels, expect);
}

// Random data behind every code size: the decoder either fails, putting the
// stream back, or succeeds, leaving the stream after the data's sub-blocks;
// either way it writes root literals only, into the pixel buffer only, and
// rows in order.
TEST(GifLzw, GarbageNeverLeavesThePixelBuffer) {
  std::mt19937 rng(99);
  constexpr size_t kGuard = 64;
  constexpr uint8_t kFill = 0xEE, kGuardByte = 0xA5;
  int failures = 0, successes = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> data(static_cast<size_t>(rng() % 600 + 2));
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const int codeSize = static_cast<int>(2 + rng() % 8);
    data[0] = static_cast<uint8_t>(codeSize);
    const int32_t w = static_cast<int32_t>(rng() % 40 + 1), h = static_cast<int32_t>(rng() % 40 + 1);
    const bool interlaced = (rng() & 1) != 0;
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<uint8_t> area(n + 2 * kGuard, kGuardByte);
    std::fill(area.begin() + kGuard, area.begin() + static_cast<std::ptrdiff_t>(kGuard + n), kFill);
    TMemoryStream s(data);
    GifLzwDecode(s, h, w, interlaced, area.data() + kGuard);
    if (s.Position() == 0) {
      ++failures;
    } else {
      ++successes;
      // Past the sub-blocks: up to their terminator, or to the end.
      size_t end = 1;
      while (end < data.size() && data[end] != 0) end += 1 + data[end];
      end = std::min(end + 1, data.size());
      EXPECT_EQ(s.Position(), static_cast<int64_t>(end)) << "a success stops after the data";
    }
    for (size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(area[i], kGuardByte) << "written before the pixels";
      ASSERT_EQ(area[kGuard + n + i], kGuardByte) << "written after the pixels";
    }
    const uint8_t* px = area.data() + kGuard;
    if (codeSize < 8) {  // the fill is no literal: written pixels show
      bool ended = false;
      for (size_t i = 0; i < n; ++i) {
        if (px[i] == kFill) {
          ended = true;
          continue;
        }
        ASSERT_LT(px[i], 1u << codeSize) << "pixel " << i << " is no literal";
        if (!interlaced) {
          ASSERT_FALSE(ended) << "pixel " << i << " placed after a gap";
        }
      }
    }
  }
  // Both ends are reached by this data.
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

TEST(GifLzw, InstalledAsProcessDefaults) {
  EnsureLibraryInitialized();
  EXPECT_EQ(LzwDefaults().GifDecoder, &GifLzwDecode);
  EXPECT_EQ(LzwDefaults().GifEncoder, &GifLzwEncode);
}

}  // namespace
}  // namespace k4i
