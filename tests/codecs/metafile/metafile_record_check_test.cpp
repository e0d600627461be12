// The record checks that stand before a trusting playback engine: fields
// past the record, object indices past the table and palette DIBs without a
// colour count; and every record of the corpus, flipped, read inside itself
// (the sanitizer build runs this).
#include <gtest/gtest.h>

#include <filesystem>

#include "codecs/metafile/metafile_record_check.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;

struct TBuf {
  std::vector<uint8_t> b;
  TBuf& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  TBuf& U16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  // EMF: type and size first.
  std::vector<uint8_t> Emf(uint32_t type) const {
    TBuf r;
    r.U32(type).U32(static_cast<uint32_t>(8 + b.size()));
    r.b.insert(r.b.end(), b.begin(), b.end());
    return r.b;
  }
  // WMF: size in words, then the function.
  std::vector<uint8_t> Wmf(uint16_t fn) const {
    TBuf r;
    r.U32(static_cast<uint32_t>((6 + b.size()) / 2)).U16(fn);
    r.b.insert(r.b.end(), b.begin(), b.end());
    return r.b;
  }
};

bool Emf(const std::vector<uint8_t>& r, uint32_t handles = 4) {
  return EmfRecordPlayable(r.data(), static_cast<uint32_t>(r.size()), handles);
}

std::vector<uint8_t> Wmf(const std::vector<uint8_t>& r, uint32_t objects = 4) {
  std::vector<uint8_t> out;
  AppendPlayableWmfRecord(r.data(), r.size(), objects, out);
  return out;
}

// EXTTEXTOUTW: bounds, graphics mode, scales, then the text of n characters
// at offString and n advances at offDx.
std::vector<uint8_t> TextOut(uint32_t n, uint32_t offString, uint32_t offDx, size_t room) {
  TBuf t;
  for (int i = 0; i < 4; ++i) t.U32(0);
  t.U32(1).U32(0).U32(0);
  t.U32(10).U32(10).U32(n).U32(offString).U32(0);
  for (int i = 0; i < 4; ++i) t.U32(0);
  t.U32(offDx);
  t.b.resize(t.b.size() + room, 0);
  return t.Emf(84);
}

TEST(MetafileRecordCheck, EmfFieldsAndObjectIndicesStayInsideTheRecordAndTable) {
  EXPECT_TRUE(Emf(TextOut(3, 76, 84, 20)));    // 6 bytes of text, 12 of advances
  EXPECT_FALSE(Emf(TextOut(3, 76, 84, 19)));   // the last advance runs out
  EXPECT_FALSE(Emf(TextOut(1000000, 76, 84, 20)));
  EXPECT_FALSE(Emf(TextOut(3, 0xFFFFFFF0u, 84, 20)));  // an offset that wraps
  TBuf brush;
  brush.U32(3).U32(0).U32(0xFF).U32(0);
  EXPECT_TRUE(Emf(brush.Emf(39), 4));
  EXPECT_FALSE(Emf(brush.Emf(39), 3));  // slot 3 of a 3-entry table
  TBuf zero;
  zero.U32(0).U32(0).U32(0xFF).U32(0);
  EXPECT_FALSE(Emf(zero.Emf(39)));  // slot 0 is the metafile's own
  TBuf stock, own;
  stock.U32(0x80000005u);
  own.U32(9);
  EXPECT_TRUE(Emf(stock.Emf(37)));
  EXPECT_FALSE(Emf(stock.Emf(40)));  // a stock object is not deleted
  EXPECT_FALSE(Emf(own.Emf(37)));
  TBuf farStock;
  farStock.U32(0x9C000002u);  // the top bit over no stock object
  EXPECT_FALSE(Emf(farStock.Emf(37)));
  // POLYPOLYGON16 whose counts add up to more points than it holds.
  TBuf poly;
  for (int i = 0; i < 4; ++i) poly.U32(0);
  poly.U32(2).U32(3).U32(2).U32(2);
  for (int i = 0; i < 3; ++i) poly.U16(1).U16(1);
  EXPECT_FALSE(Emf(poly.Emf(91)));
  EXPECT_FALSE(Emf(TBuf().Emf(200)));  // unknown types are not passed on
}

// A 4 x 2 4-bit DIB with no colour count: 16 entries, rows of 4 bytes.
TBuf FourBitDib(size_t bitsBytes) {
  TBuf d;
  d.U32(40).U32(4).U32(2).U16(1).U16(4).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0);
  for (int i = 0; i < 16; ++i) d.U32(static_cast<uint32_t>(i * 0x111111));
  d.b.resize(d.b.size() + bitsBytes, 0x12);
  return d;
}

TEST(MetafileRecordCheck, WmfBitmapsGoOnAsStretchDibWithTheirColourCount) {
  TBuf blt;
  blt.U32(0x00CC0020).U16(2).U16(4).U16(0).U16(0).U16(20).U16(40).U16(5).U16(6);  // DIBSTRETCHBLT
  TBuf dib = FourBitDib(8);
  blt.b.insert(blt.b.end(), dib.b.begin(), dib.b.end());
  const std::vector<uint8_t> out = Wmf(blt.Wmf(0x0B41));
  ASSERT_EQ(out.size(), 6 + 22 + dib.b.size());
  EXPECT_EQ(out[4], 0x43);  // STRETCHDIB
  EXPECT_EQ(out[5], 0x0F);
  EXPECT_EQ(out[10], 0);  // DIB_RGB_COLORS
  EXPECT_EQ(out[12], 2);  // source height, then the rest in STRETCHDIB's order
  EXPECT_EQ(out[26], 6);  // xDest
  EXPECT_EQ(out[28 + 32], 16);  // the colour count written out
  // One byte of the rows missing: the record is left out.
  TBuf shortBlt;
  shortBlt.U32(0x00CC0020).U16(2).U16(4).U16(0).U16(0).U16(20).U16(40).U16(5).U16(6);
  TBuf shortDib = FourBitDib(6);
  shortBlt.b.insert(shortBlt.b.end(), shortDib.b.begin(), shortDib.b.end());
  EXPECT_TRUE(Wmf(shortBlt.Wmf(0x0B41)).empty());
}

TEST(MetafileRecordCheck, WmfObjectsKeepTheirNumberingAndFontsTheirLength) {
  // A palette record whose entries run out becomes a hollow brush.
  TBuf pal;
  pal.U16(0x300).U16(50).U32(0);
  const std::vector<uint8_t> stand = Wmf(pal.Wmf(0x00F7));
  ASSERT_EQ(stand.size(), 14u);
  EXPECT_EQ(stand[4], 0xFC);
  EXPECT_EQ(stand[6], 1);  // BS_NULL
  // A font record that stops after a short face name is padded to 32.
  TBuf font;
  for (int i = 0; i < 9; ++i) font.U16(0);
  font.b.push_back('A'), font.b.push_back(0);
  const std::vector<uint8_t> padded = Wmf(font.Wmf(0x02FB));
  ASSERT_EQ(padded.size(), 6u + 18 + 32);
  EXPECT_EQ(padded[0], (6 + 18 + 32) / 2);
  EXPECT_EQ(padded[24], 'A');
  TBuf select;
  select.U16(4);
  EXPECT_TRUE(Wmf(select.Wmf(0x012D), 4).empty());  // object 4 of a 4-entry table
  EXPECT_FALSE(Wmf(select.Wmf(0x012D), 5).empty());
}

TEST(MetafileRecordCheck, CorpusRecordsAndTheirFlipsAreReadInsideThemselves) {
  const fs::path corpus = fs::path(K4I_SHARED_DIR) / "corpus";
  if (!fs::exists(corpus / "emf")) GTEST_SKIP() << "no corpus";
  int records = 0;
  for (const char* name : {"emf/test-013.emf", "emf/gen-inkscape-shapes-bitmap.emf", "wmf/test_libuemf_ref.wmf",
                           "wmf/gen-inkscape-shapes-bitmap.wmf"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes((corpus / name).string());
    ASSERT_GT(bytes.size(), 40u);
    const bool emf = bytes[0] == 1 && bytes[40] == ' ';
    size_t at = emf ? 0 : (bytes[0] == 0xD7 ? 22 + 18 : 18);
    while (bytes.size() - at >= 8) {
      const uint64_t size = emf ? (bytes[at + 4] | (bytes[at + 5] << 8) | (bytes[at + 6] << 16) | (uint64_t{bytes[at + 7]} << 24))
                                : 2 * (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (uint64_t{bytes[at + 3]} << 24));
      if (size < (emf ? 8u : 6u) || size > bytes.size() - at) break;
      // Each record alone in a buffer of its size, as it is and flipped.
      for (size_t flip = 0; flip <= size; flip += 1 + size / 7) {
        std::vector<uint8_t> r(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + size));
        if (flip < size && flip >= 8) r[flip] ^= 0xA5;
        if (emf) (void)Emf(r, 64);
        else (void)Wmf(r, 64);
      }
      ++records;
      at += static_cast<size_t>(size);
    }
  }
  EXPECT_GT(records, 1000);
}

}  // namespace
}  // namespace k4i
