#include "image/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace k4i {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

TEST(MarkerList, AddIndexSetDelete) {
  TIEMarkerList m;
  std::vector<uint8_t> big(70000, 0x42);
  m.AddMarker(0xE1, big.data(), 70000);
  EXPECT_EQ(m.MarkerLength(0), 4464);  // 70000 - 65536
  m.AddMarker(0xED, "abc", 3);
  m.AddMarker(0xE1, "x", 1);
  EXPECT_EQ(m.Count(), 3);
  EXPECT_EQ(m.IndexOf(0xE1), 0);
  EXPECT_EQ(m.IndexOf(0xED), 1);
  EXPECT_EQ(m.IndexOf(0xFE), -1);
  m.SetMarker(1, 0xEE, 2, "zz");
  EXPECT_EQ(m.MarkerType(1), 0xEE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.MarkerData(1)), 2), "zz");
  m.DeleteMarker(0);
  EXPECT_EQ(m.MarkerType(0), 0xEE);
  EXPECT_THROW(m.DeleteMarker(5), std::out_of_range);
  m.ClearMarkers();
  EXPECT_EQ(m.Count(), 0);
}

TEST(Iptc, SaveEdgeCases) {
  TIEIPTCInfoList l;
  EXPECT_TRUE(l.SaveToBlock(false).empty());
  l.AddRecord(2, 0, 2, "\x00\x02");
  // Only the record version: its 7-byte dataset and a padding zero.
  EXPECT_EQ(l.SaveToBlock(false), Bytes({0x1C, 2, 0, 0, 2, 0, 2, 0}));
  auto w = l.SaveToBlock(true);
  ASSERT_EQ(w.size(), 26u);
  EXPECT_EQ(std::string(w.begin(), w.begin() + 13), "Photoshop 3.0");
  EXPECT_EQ(w[13], 0);
  EXPECT_EQ(std::string(w.begin() + 14, w.begin() + 18), "8BIM");
  EXPECT_EQ(w[18], 0x04);
  EXPECT_EQ(w[19], 0x04);
  EXPECT_EQ(Bytes({w[22], w[23], w[24], w[25]}), Bytes({0, 0, 0, 0}));

  // 7 + 5 + 15 = 27 bytes: padded to 28.
  l.AddRecord(2, 120, 15, "fifteen bytes!!");
  l.AddRecord(2, 5, 0, nullptr);  // empty records are not written
  auto b = l.SaveToBlock(false);
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(Bytes({b[7], b[8], b[9], b[10], b[11]}), Bytes({0x1C, 2, 120, 0, 15}));
  EXPECT_EQ(b[27], 0);
  // With the wrapper the length field holds the records without the padding.
  auto bw = l.SaveToBlock(true);
  EXPECT_EQ(bw.size(), 26u + 20u);
  EXPECT_EQ(bw[25], 20);

  TIEIPTCInfoList big;
  std::vector<uint8_t> data(0x8000, 'q');
  big.AddRecord(2, 25, 0x8000, data.data());
  auto bb = big.SaveToBlock(false);
  ASSERT_EQ(bb.size(), 7u + 9u + 0x8000u);
  EXPECT_EQ(Bytes({bb[7], bb[8], bb[9], bb[10], bb[11], bb[12], bb[13], bb[14], bb[15]}),
            Bytes({0x1C, 2, 25, 0x80, 0x04, 0, 0, 0x80, 0}));
  TIEIPTCInfoList round;
  round.LoadFromBlock(bb.data(), static_cast<int32_t>(bb.size()));
  ASSERT_EQ(round.Count(), 2);  // the record version is read like any record
  EXPECT_EQ(round.Get(1).Data.size(), 0x8000u);
}

TEST(Iptc, LoadSkipsTheWrapperAndStopsAtBadRecords) {
  TIEIPTCInfoList src;
  src.AddRecord(2, 120, 5, "hello");
  src.AddRecord(2, 80, 3, "bob");
  auto w = src.SaveToBlock(true);
  TIEIPTCInfoList l;
  l.AddRecord(1, 1, 1, "x");
  l.LoadFromBlock(w.data(), static_cast<int32_t>(w.size()));
  EXPECT_FALSE(l.Changed);
  ASSERT_EQ(l.Count(), 2);  // no record version inside the wrapper
  EXPECT_EQ(l.Get(0).DatasetNumber, 120);
  EXPECT_EQ(std::string(l.Get(1).Data.begin(), l.Get(1).Data.end()), "bob");

  // Records of 28 bytes in all: the wrapper's length field ends in 0x1C,
  // which must not be taken for the first record.
  TIEIPTCInfoList t28;
  t28.AddRecord(2, 120, 23, "twenty-three bytes long");
  auto w28 = t28.SaveToBlock(true);
  ASSERT_EQ(w28[25], 0x1C);
  l.LoadFromBlock(w28.data(), static_cast<int32_t>(w28.size()));
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.Get(0).DatasetNumber, 120);
  EXPECT_EQ(l.Get(0).Data.size(), 23u);
  // A resource list with another resource first (holding 0x1C bytes).
  std::vector<uint8_t> irb(w28.begin(), w28.begin() + 14);
  for (int b : std::initializer_list<int>{'8', 'B', 'I', 'M', 0x03, 0xED, 1, 'n', 0, 0, 0, 3, 0x1C, 0x1C, 0x1C, 0})
    irb.push_back(uint8_t(b));
  irb.insert(irb.end(), w28.begin() + 14, w28.end());
  l.LoadFromBlock(irb.data(), static_cast<int32_t>(irb.size()));
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.Get(0).Data.size(), 23u);

  // A record running past the block end ends the load; earlier ones stay.
  auto cut = Bytes({0x1C, 2, 5, 0, 1, 'a', 0x1C, 2, 6, 0, 9, 'b'});
  l.LoadFromBlock(cut.data(), static_cast<int32_t>(cut.size()));
  ASSERT_EQ(l.Count(), 1);
  // An extended length that is negative counts as its absolute value.
  auto neg = Bytes({0x1C, 2, 7, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFE, 'z', 'y'});
  l.LoadFromBlock(neg.data(), static_cast<int32_t>(neg.size()));
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.Get(0).Data.size(), 2u);
  // Huge lengths and truncated headers read nothing outside the block.
  auto huge = Bytes({0x1C, 2, 7, 0x80, 0x04, 0x80, 0, 0, 0});
  l.LoadFromBlock(huge.data(), static_cast<int32_t>(huge.size()));
  EXPECT_EQ(l.Count(), 0);
  for (const auto* blk : {&w, &irb}) {
    for (size_t n = 0; n < blk->size(); ++n) {
      std::vector<uint8_t> t(blk->begin(), blk->begin() + static_cast<std::ptrdiff_t>(n));
      l.LoadFromBlock(t.data(), static_cast<int32_t>(n));
      ASSERT_LE(l.Count(), 2);
    }
  }
  l.AddRecord(2, 1, 1, "x");
  EXPECT_TRUE(l.Changed);
  l.ClearRecords();
  EXPECT_TRUE(l.Changed);
}

TEST(ByteArray, GrowsAndShrinksByTheIncrement) {
  TIEByteArray a;
  EXPECT_EQ(a.Capacity(), 8192);
  a.SetCount(8192);
  EXPECT_EQ(a.Capacity(), 8192);
  a.AppendByte(7);
  EXPECT_EQ(a.Count(), 8193);
  EXPECT_EQ(a.Capacity(), 8193 + 8192);
  EXPECT_EQ(a.Data()[8192], 7);
  a.SetCount(8193 + 8192 - 8192);  // at capacity - increment: no new block
  EXPECT_EQ(a.Capacity(), 8193 + 8192);
  a.SetCount(100);  // below: a new block of N + increment
  EXPECT_EQ(a.Capacity(), 100 + 8192);
  EXPECT_EQ(a.Count(), 100);

  TMemoryStream s(std::vector<uint8_t>{1, 2, 3, 4, 5});
  TIEByteArray b;
  EXPECT_EQ(b.AppendFromStream(s, 3), 3);
  EXPECT_EQ(b.AppendFromStream(s, 10), 2);  // fewer arrived: shrinks to what was read
  EXPECT_EQ(b.Count(), 5);
  EXPECT_EQ(b.Data()[4], 5);
}

}  // namespace
}  // namespace k4i
