// The bounded reader over spans and streams, and the buffered file stream
// under it.
#include "platform/bounded_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// The same field reads over a span, a memory stream and a file must give
// the same values and the same failure.
TEST(BoundedReader, FieldsAndTruncationAlikeOverSpanAndStream) {
  const std::vector<uint8_t> d = {0x42, 0x4D, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 9, 8, 7};
  TMemoryStream ms(d);
  for (int kind = 0; kind < 2; ++kind) {
    ms.SetPosition(0);
    TBoundedReader span(d.data(), d.size(), "BMP");
    TBoundedReader strm(ms, "BMP");
    TBoundedReader& r = kind == 0 ? span : strm;
    EXPECT_EQ(r.U8("signature"), 0x42);
    EXPECT_EQ(r.U8("signature"), 0x4D);
    EXPECT_EQ(r.Le16("a"), 0x1234);
    EXPECT_EQ(r.Be32("b"), 0x78563412u);
    EXPECT_EQ(r.Position(), 8);
    EXPECT_EQ(r.Remaining(), 3);
    EXPECT_EQ(r.Le32("palette"), 0u);  // 3 bytes left: nothing read, nothing moved
    EXPECT_EQ(r.Failure(), TReadFailure::Truncated);
    EXPECT_EQ(r.Message(), "truncated BMP file: palette ends at byte 11 of 12");
    EXPECT_EQ(r.Position(), 8);
    EXPECT_EQ(r.U8("later"), 0);  // failed stays failed, the first reason stays
    EXPECT_EQ(r.Message(), "truncated BMP file: palette ends at byte 11 of 12");
  }
}

TEST(BoundedReader, CorruptIsItsOwnKindAndFirstFailureWins) {
  const uint8_t d[4] = {1, 2, 3, 4};
  TBoundedReader r(d, sizeof d, "PCX");
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Message(), "");
  r.Corrupt("run-length data runs past the row");
  EXPECT_EQ(r.Failure(), TReadFailure::Corrupt);
  EXPECT_FALSE(r.Need(1, "x"));
  r.Truncated("x", 9);
  EXPECT_EQ(r.Message(), "corrupt PCX file: run-length data runs past the row");
}

TEST(BoundedReader, HugeAndNegativeCountsFailWithoutReading) {
  const uint8_t d[4] = {1, 2, 3, 4};
  {
    TBoundedReader r(d, sizeof d, "TGA");
    EXPECT_FALSE(r.Need(INT64_MAX, "pixels"));
    EXPECT_EQ(r.Failure(), TReadFailure::Truncated);
  }
  {
    TBoundedReader r(d, sizeof d, "TGA");
    uint8_t out[4] = {};
    EXPECT_FALSE(r.Bytes(out, -1, "pixels"));
    EXPECT_EQ(r.Failure(), TReadFailure::Corrupt);
  }
  {
    TBoundedReader r(d, sizeof d, "TGA");
    EXPECT_FALSE(r.Seek(5, "image data"));
    EXPECT_EQ(r.Message(), "truncated TGA file: image data ends at byte 4 of 5");
    EXPECT_EQ(r.Position(), 0);
  }
}

// Reads of every size across the window's edges, seeks back and forth, and
// the stream left at the reader's position.
TEST(BoundedReader, StreamWindowKeepsBytesInOrder) {
  const auto d = Counting(300000);
  TMemoryStream ms(d);
  ms.SetPosition(10);
  {
    TBoundedReader r(ms, "PNM", 200000);
    EXPECT_EQ(r.Size(), 200000);
    std::vector<uint8_t> got;
    int64_t step = 1;
    while (r.Remaining() > 0) {
      const int64_t n = std::min<int64_t>(step, r.Remaining());
      ASSERT_TRUE(r.Bytes(got, n, "data"));
      step = step * 3 + 1;
      if (step > 150000) step = 5;
    }
    ASSERT_EQ(got.size(), 200000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), d.begin() + 10));
    ASSERT_TRUE(r.Seek(70000, "back"));
    EXPECT_EQ(r.U8("x"), d[70010]);
    const uint8_t* p = r.Peek(1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], d[70011]);
    EXPECT_EQ(p[999], d[71010]);
    EXPECT_TRUE(r.Skip(999, "x"));
    EXPECT_EQ(r.U8("x"), d[71010]);
  }
  EXPECT_EQ(ms.Position(), 10 + 71001);
}

// A codec that hands the stream on lets go of it: the stream stays where the
// next reader put it.
TEST(BoundedReader, ReleaseLeavesTheStreamAlone) {
  const auto d = Counting(100);
  TMemoryStream ms(d);
  {
    TBoundedReader r(ms, "ICO");
    EXPECT_TRUE(r.Skip(6, "header"));
    r.Release();
    EXPECT_EQ(ms.Position(), 6);
    ms.SetPosition(50);
    EXPECT_EQ(r.U8("later"), 0);
    EXPECT_TRUE(r.Failed());
  }
  EXPECT_EQ(ms.Position(), 50);
}

// A stream whose Size() promises more than Read() gives ends as truncated.
class TLyingStream : public TSpanStream {
 public:
  using TSpanStream::TSpanStream;
  int64_t Size() override { return 1000000; }
};

TEST(BoundedReader, ShortStreamReadIsTruncation) {
  const auto d = Counting(100);
  TLyingStream s(d.data(), d.size());
  TBoundedReader r(s, "WBMP");
  EXPECT_TRUE(r.Skip(90, "x"));
  EXPECT_EQ(r.Le32("x"), d[90] | d[91] << 8 | d[92] << 16 | static_cast<uint32_t>(d[93]) << 24);
  EXPECT_TRUE(r.Ok());
  std::vector<uint8_t> big;
  EXPECT_FALSE(r.Bytes(big, 500000, "pixels"));
  EXPECT_EQ(r.Failure(), TReadFailure::Truncated);
  EXPECT_TRUE(big.empty());
}

// Reads, seeks and writes mixed on one file stream see the bytes written.
TEST(FileStream, BufferedReadsStayCoherentWithSeeksAndWrites) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("a.bin");
  const auto d = Counting(700000);
  {
    TFileStream f(path, TFileMode::fmCreate);
    ASSERT_TRUE(f.WriteExact(d.data(), static_cast<int32_t>(d.size())));
  }
  TFileStream f(path, TFileMode::fmOpenReadWrite);
  uint8_t b[16];
  ASSERT_TRUE(f.ReadExact(b, 16));
  EXPECT_EQ(b[15], d[15]);
  EXPECT_EQ(f.Position(), 16);
  f.Seek(100, TSeekOrigin::soCurrent);
  ASSERT_TRUE(f.ReadExact(b, 1));
  EXPECT_EQ(b[0], d[116]);
  f.SetPosition(5);
  const uint8_t w[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_TRUE(f.WriteExact(w, 3));
  EXPECT_EQ(f.Position(), 8);
  f.SetPosition(4);
  ASSERT_TRUE(f.ReadExact(b, 5));
  EXPECT_EQ(b[0], d[4]);
  EXPECT_EQ(b[1], 0xAA);
  EXPECT_EQ(b[3], 0xCC);
  EXPECT_EQ(b[4], d[8]);
  std::vector<uint8_t> big(400000);
  f.SetPosition(200000);
  ASSERT_TRUE(f.ReadExact(big.data(), static_cast<int32_t>(big.size())));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), d.begin() + 200000));
  EXPECT_EQ(f.Seek(-10, TSeekOrigin::soEnd), 700000 - 10);
  EXPECT_EQ(f.Read(big.data(), 100), 10);
  // The descriptor handed out sits at the stream's position.
  f.SetPosition(3);
  ASSERT_TRUE(f.ReadExact(b, 1));
#if !defined(_WIN32)
  EXPECT_EQ(::lseek(f.Handle(), 0, SEEK_CUR), 4);
#endif
}

// The row store's pattern: read a row, write it back changed, next row; then
// read the whole file in small sequential pieces.
TEST(FileStream, RowReadsBetweenWritesSeeEveryWrite) {
  testsupport::TTempDir dir;
  const std::string path = dir.File("rows.bin");
  constexpr int32_t kRow = 5000, kRows = 60;
  TFileStream f(path, TFileMode::fmCreate);
  f.SetSize(int64_t{kRow} * kRows);
  std::vector<uint8_t> row(kRow);
  for (int32_t pass = 0; pass < 2; ++pass)
    for (int32_t y = 0; y < kRows; ++y) {
      f.SetPosition(int64_t{y} * kRow);
      ASSERT_TRUE(f.ReadExact(row.data(), kRow));
      for (auto& b : row) b = static_cast<uint8_t>(b + y + 1);
      f.SetPosition(int64_t{y} * kRow);
      ASSERT_TRUE(f.WriteExact(row.data(), kRow));
    }
  f.SetPosition(0);
  for (int32_t y = 0; y < kRows; ++y)
    for (int32_t x = 0; x < kRow; x += 1000) {
      uint8_t piece[1000];
      ASSERT_TRUE(f.ReadExact(piece, 1000));
      EXPECT_EQ(piece[999], static_cast<uint8_t>(2 * (y + 1))) << y;
    }
  EXPECT_EQ(f.Position(), int64_t{kRow} * kRows);
}

}  // namespace
}  // namespace k4i
