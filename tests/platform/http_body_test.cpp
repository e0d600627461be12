// The body sink of the HTTP client: a declared length is reserved once, an
// unknown one is kept in pieces that are never reallocated, and nothing
// passes the cap.
#include "platform/http_body.h"

#include <gtest/gtest.h>

#include <numeric>

namespace k4i {
namespace {

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

TEST(HttpBodySink, KeepsTheBytesInOrderUpToTheCap) {
  // Sizes that end inside, at and past a piece's end, in odd writes.
  for (size_t total : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{1000003}}) {
    const std::vector<uint8_t> data = Bytes(total);
    THttpBodySink sink(total);
    for (size_t at = 0; at < total;) {
      const size_t n = std::min<size_t>(16381, total - at);
      ASSERT_TRUE(sink.Append(data.data() + at, n)) << total;
      at += n;
    }
    EXPECT_FALSE(sink.Append(data.data(), 1)) << "one byte past the cap";
    EXPECT_EQ(sink.Size(), total);
    EXPECT_EQ(sink.Take(), data) << total;
    EXPECT_EQ(sink.Size(), 0u);
  }
}

TEST(HttpBodySink, ADeclaredLengthIsReservedOnceAndChecked) {
  THttpBodySink sink(1000);
  EXPECT_FALSE(sink.Expect(1001));
  ASSERT_TRUE(sink.Expect(700));
  const std::vector<uint8_t> data = Bytes(700);
  for (size_t at = 0; at < 700; at += 70) ASSERT_TRUE(sink.Append(data.data() + at, 70));
  std::vector<uint8_t> body = sink.Take();
  EXPECT_EQ(body, data);
  EXPECT_EQ(body.capacity(), 700u) << "one buffer of the declared size";
  // A server that sends more than it declared still stops at the cap.
  THttpBodySink liar(1000);
  ASSERT_TRUE(liar.Expect(10));
  const std::vector<uint8_t> more = Bytes(1000);
  EXPECT_TRUE(liar.Append(more.data(), 1000));
  EXPECT_FALSE(liar.Append(more.data(), 1));
  EXPECT_EQ(liar.Take(), more);
}

}  // namespace
}  // namespace k4i
