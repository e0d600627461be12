// The reader inflates and unfilters plain 8-bit RGB image data itself; what
// it gives must be what libpng's own row reading gives, for every file and
// every damage, since a damaged file goes back to libpng.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "platform/last_error.h"
#include "png_test_util.h"

namespace k4i {
namespace {

using namespace pngtest;

// What one read leaves behind, copied out so that two reads can be compared after their bitmaps
// are gone. A read that gives no image keeps the defaults: ieNoFormat, 0 x 0 and empty pixels.
struct TOutcome {
  bool aborted = false;
  int64_t end = 0;
  std::string error;
  TIEPixelFormat format = ieNoFormat;
  int32_t w = 0, h = 0;
  std::vector<uint8_t> pixels, mask, exif, xmp;
};

// Reads bytes once with the own image data path switched on or off. The switch outlives the call,
// so it is turned back on afterwards, or later reads would silently test libpng against itself.
TOutcome Read(const std::vector<uint8_t>& bytes, bool own, bool noMask) {
  SetPngOwnImageData(own);
  // A message left from an earlier read would otherwise be taken for this one's.
  ClearLastErrorText();
  TMemoryStream s(bytes);
  TReadResult r = ReadPng(s, noMask, false, TRGB{10, 200, 30});
  SetPngOwnImageData(true);
  TOutcome o;
  o.aborted = r.aborted;
  o.end = r.endPosition;
  o.error = LastErrorText();
  o.exif = r.params->ExifBlock;
  o.xmp = r.params->XmpPacket;
  if (r.bitmap && r.bitmap->Width() > 0 && r.bitmap->Height() > 0) {
    o.format = r.bitmap->Format();
    o.w = r.bitmap->Width();
    o.h = r.bitmap->Height();
    // Only the bytes that hold pixels are compared, not whatever pads the row: 300 pixels at 24
    // bits give 900 bytes, 23 pixels at 1 bit give 3.
    const size_t n = (static_cast<size_t>(o.w) * r.bitmap->BitsPerPixel() + 7) / 8;
    for (int32_t y = 0; y < o.h; ++y) o.pixels.insert(o.pixels.end(), r.bitmap->GetRow(y), r.bitmap->GetRow(y) + n);
    // A mask marked Full is recorded like no mask at all, so the two count as equal.
    if (r.mask && !r.mask->Full)
      for (int32_t y = 0; y < o.h; ++y)
        o.mask.insert(o.mask.end(), r.mask->MaskRow(y), r.mask->MaskRow(y) + o.w);
  }
  return o;
}

// Reads the same bytes both ways, with and without a mask, and expects the same result down to the
// error text and the stream position at the end. Damaged input need not fail; it only has to fail
// or succeed alike.
void ExpectSame(const std::vector<uint8_t>& bytes, const std::string& what) {
  for (bool noMask : {false, true}) {
    SCOPED_TRACE(what + (noMask ? " (no mask)" : ""));
    const TOutcome own = Read(bytes, true, noMask), libpng = Read(bytes, false, noMask);
    EXPECT_EQ(own.aborted, libpng.aborted);
    EXPECT_EQ(own.end, libpng.end);
    EXPECT_EQ(own.error, libpng.error);
    EXPECT_EQ(own.format, libpng.format);
    EXPECT_EQ(own.w, libpng.w);
    EXPECT_EQ(own.h, libpng.h);
    // Rows of an image that failed part way are whatever each decoder got
    // to; a read that succeeded gives the same rows.
    if (!libpng.aborted) {
      EXPECT_TRUE(own.pixels == libpng.pixels);
      EXPECT_TRUE(own.mask == libpng.mask);
    }
    EXPECT_TRUE(own.exif == libpng.exif);
    EXPECT_TRUE(own.xmp == libpng.xmp);
  }
}

TEST(PngOwnRead, CorpusReadsAsLibpngReadsIt) {
  const std::filesystem::path dir = SharedDir() + "/corpus/png";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "corpus not present";
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".png") continue;
    ExpectSame(ReadFileBytes(e.path().string()), e.path().filename().string());
    ++files;
  }
  // Keeps an almost empty corpus directory from passing unnoticed.
  EXPECT_GT(files, 100);
}

// An image of `channels` samples a pixel (gray, RGB or RGBA) whose rows
// take each of the five filters (the writer's adaptive choice on rows of
// different kinds), in several IDAT chunks.
std::vector<uint8_t> Mixed(int w, int h, int channels) {
  auto b = MemoryBitmap(w, h, channels == 1 ? ie8Gray : ie24Rgb);
  const int bytes = channels == 1 ? 1 : 3;
  std::mt19937 rng(9);
  TIEMask mask;
  if (channels == 4) {
    mask.AllocMask(w, h, 8);
    mask.Full = false;
  }
  // Each row kind favours a different filter: noise, a gradient along the row, a near copy of the
  // row above, and two slopes that mix both directions. The fixed seed gives the same image on
  // every run.
  auto value = [&](int y, int i, int above) {
    switch (y % 5) {
      case 0: return static_cast<uint8_t>(rng());
      case 1: return static_cast<uint8_t>(5 * (i / 3) + rng() % 3);
      case 2: return static_cast<uint8_t>(above + rng() % 3);
      case 3: return static_cast<uint8_t>(3 * (i / 3) + 7 * y + (i % 3) * 50 + rng() % 5);
      default: return static_cast<uint8_t>((i / 3 + y) * 2 + rng() % 9);
    }
  };
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b->GetRow(y);
    // Rows must be filled from the top, since a row may build on the finished one above; the first
    // row uses 0 instead.
    for (int i = 0; i < w * bytes; ++i) r[i] = value(y, i, y ? b->GetRow(y - 1)[i] : 0);
    // Passing x * 3 makes i / 3 equal x, so alpha follows the same slopes as the colours.
    if (channels == 4)
      for (int x = 0; x < w; ++x) mask.MaskRow(y)[x] = value(y, x * 3, y ? mask.MaskRow(y - 1)[x] : 0);
  }
  TIOParamsVals p;
  p.SamplesPerPixel = channels == 1 ? 1 : 3;
  p.BitsPerSample = 8;
  p.PngFilter = 5;
  p.PngDeflatePieces = true;
  return WritePng(*b, p, channels == 4 ? &mask : nullptr);
}

// The file with its chunks rebuilt by edit (CRCs made anew).
std::vector<uint8_t> Rebuilt(const std::vector<uint8_t>& png,
                             const std::function<void(std::vector<TChunk>&)>& edit) {
  // With the CRCs valid again, an edit to the data gets past the chunk check and is met by the
  // inflating or the row reading instead.
  std::vector<TChunk> cs = Chunks(png);
  edit(cs);
  std::vector<uint8_t> out(png.begin(), png.begin() + 8);
  for (const TChunk& c : cs) PutChunk(out, c.type.c_str(), c.data);
  return out;
}

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z(compressBound(static_cast<uLong>(raw.size())));
  uLongf n = static_cast<uLongf>(z.size());
  EXPECT_EQ(compress(z.data(), &n, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  z.resize(n);
  return z;
}

// The image data as one IDAT of the given zlib stream.
void ReplaceData(std::vector<TChunk>& cs, const std::vector<uint8_t>& z) {
  cs.erase(std::remove_if(cs.begin(), cs.end(), [](const TChunk& c) { return c.type == "IDAT"; }), cs.end());
  // Goes in front of the last chunk, so IEND must still be there when this is called.
  cs.insert(cs.end() - 1, TChunk{"IDAT", z});
}

class PngOwnReadDamage : public ::testing::TestWithParam<int> {};

TEST_P(PngOwnReadDamage, ReadsAsLibpngReadsIt) {
  const int w = 300, h = 400, channels = GetParam();
  // One filter byte, then the samples: for RGB 300 * 3 + 1 = 901 bytes, so 400 rows inflate to
  // 360400.
  const size_t row = static_cast<size_t>(w) * channels + 1;
  const std::vector<uint8_t> good = Mixed(w, h, channels);
  const std::vector<uint8_t> bkgd =
      channels == 1 ? std::vector<uint8_t>{0, 120} : std::vector<uint8_t>{0, 20, 0, 120, 0, 220};
  const std::vector<TChunk> cs = Chunks(good);
  // The cases below damage the second IDAT, so one chunk would not do.
  ASSERT_GE(std::count_if(cs.begin(), cs.end(), [](const TChunk& c) { return c.type == "IDAT"; }), 2);
  const std::vector<uint8_t> raw = InflateIdat(cs);
  ASSERT_EQ(raw.size(), static_cast<size_t>(h) * row);
  int types[5] = {};
  // Counts the filter byte that starts each row; the remainder keeps the index inside the array.
  // Without all five types some unfiltering code would go untested.
  for (int y = 0; y < h; ++y) ++types[raw[static_cast<size_t>(y) * row] % 5];
  for (int t = 0; t < 5; ++t) EXPECT_GT(types[t], 0) << t;
  ExpectSame(good, "as written");

  // Finds the k-th IDAT, counting from 0. With too few it returns the first chunk, which the count
  // checked above rules out for 0 and 1.
  auto idat = [](std::vector<TChunk>& c, int k) -> TChunk& {
    for (TChunk& x : c)
      if (x.type == "IDAT" && k-- == 0) return x;
    return c.front();
  };
  std::vector<uint8_t> crc = good;  // one byte of the second IDAT, CRC left
  {
    size_t p = 8;
    int seen = 0;
    // Walks the chunks by 12 + len bytes: length, type and CRC take 4 each. Because the type is
    // tested first, seen counts IDATs only, and the flipped bit lands in the middle of the second
    // one's data.
    while (p + 12 <= crc.size()) {
      const uint32_t len = Be32(&crc[p]);
      if (std::memcmp(&crc[p + 4], "IDAT", 4) == 0 && seen++ == 1) {
        crc[p + 8 + len / 2] ^= 0x40;
        break;
      }
      p += 12 + len;
    }
  }
  ExpectSame(crc, "CRC error in the image data");
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { idat(c, 1).data[100] ^= 0x55; }), "damaged deflate data");
  ExpectSame(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), "cut short");
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { c.erase(c.end() - 2); }), "last IDAT missing");
  ExpectSame(Rebuilt(good,
                     [&](std::vector<TChunk>& c) {
                       c.insert(c.end() - 1, TChunk{"IDAT", {}});
                       c.insert(c.end() - 1, TChunk{"IDAT", {}});
                     }),
             "empty IDATs after the data");
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { c.insert(c.end() - 1, TChunk{"IDAT", {1, 2, 3}}); }),
             "data after the zlib stream");
  // The zeros go in behind the two-byte zlib header, so the header stays valid and the deflate
  // data after it is shifted.
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { idat(c, 0).data.insert(idat(c, 0).data.begin() + 2, 7, 0); }),
             "seven bytes too many");
  std::vector<uint8_t> rows = raw;
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { ReplaceData(c, Deflated(rows)); }), "one IDAT");
  // The format defines filter types 0 to 4, so 5 is the first invalid one. It sits at the start of
  // row 200, after good rows have been decoded.
  rows[static_cast<size_t>(h / 2) * row] = 5;
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { ReplaceData(c, Deflated(rows)); }), "filter type 5");
  rows = raw;
  // The zlib stream itself is complete; only the last row lacks its final 10 bytes.
  rows.resize(rows.size() - 10);
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { ReplaceData(c, Deflated(rows)); }), "rows short");
  rows = raw;
  rows.insert(rows.end(), row, 0);
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { ReplaceData(c, Deflated(rows)); }), "a row too many");
  rows = raw;
  std::vector<uint8_t> z = Deflated(rows);
  // The checksum is stored high byte first at the end of the stream, so this changes its lowest
  // bit and leaves the deflate data intact.
  z[z.size() - 1] ^= 1;  // the Adler-32, which libpng is told to ignore
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { ReplaceData(c, z); }), "Adler-32 wrong");
  // Chunks after the image data are still libpng's to read.
  std::vector<uint8_t> exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  // The block is a big-endian TIFF header whose directory at offset 8 has no entries.
  const std::vector<uint8_t> late =
      Rebuilt(good, [&](std::vector<TChunk>& c) { c.insert(c.end() - 1, TChunk{"eXIf", exif}); });
  ExpectSame(late, "eXIf after the image data");
  // Checks the own path against known results too, not just against libpng: the read must go on to
  // the end of the file and the pixels must be those of the file without the extra chunk.
  const TOutcome lateRead = Read(late, true, false), goodRead = Read(good, true, false);
  EXPECT_FALSE(lateRead.aborted);
  EXPECT_EQ(lateRead.end, static_cast<int64_t>(late.size()));
  EXPECT_TRUE(lateRead.pixels == goodRead.pixels);
  ExpectSame(Rebuilt(good,
                     [&](std::vector<TChunk>& c) {
                       c.insert(c.end() - 1, TChunk{"eXIf", exif});
                       c.insert(c.end() - 1, TChunk{"IDAT", {1}});
                     }),
             "image data after another chunk");
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { c.pop_back(); }), "no IEND");
  // A background to composite on (which asks libpng for nothing on an
  // image without alpha) and a gamma (left to libpng when compositing).
  auto before = [](std::vector<TChunk>& c, TChunk chunk) {
    // Both chunks have to precede the image data. Each goes directly before the first IDAT, so
    // chunks added in turn keep that order.
    c.insert(std::find_if(c.begin(), c.end(), [](const TChunk& x) { return x.type == "IDAT"; }), std::move(chunk));
  };
  ExpectSame(Rebuilt(good, [&](std::vector<TChunk>& c) { before(c, TChunk{"bKGD", bkgd}); }),
             "bKGD");
  ExpectSame(Rebuilt(good,
                     [&](std::vector<TChunk>& c) {
                       // gAMA stores the value times 100000: 0x7A12 is 31250, or 0.3125.
                       before(c, TChunk{"gAMA", {0, 0, 0x7A, 0x12}});
                       before(c, TChunk{"bKGD", bkgd});
                     }),
             "gAMA 0.3125 and bKGD");
}

// Random damage anywhere in the image data, with and without its CRCs made
// to match: each file reads as libpng reads it.
TEST_P(PngOwnReadDamage, RandomDamageReadsAsLibpngReadsIt) {
  const std::vector<uint8_t> good = Mixed(64, 90, GetParam());
  size_t first = 0, last = 0;  // the image data's chunks
  for (size_t p = 8; p + 12 <= good.size();) {
    const uint32_t len = Be32(&good[p]);
    if (std::memcmp(&good[p + 4], "IDAT", 4) == 0) {
      // Offsets start at 8, behind the signature, so 0 can mean that no IDAT has been found yet.
      if (!first) first = p;
      // One past the CRC of the last IDAT, so the damage can also hit lengths, types and CRCs.
      last = p + 12 + len;
    }
    p += 12 + len;
  }
  ASSERT_LT(first, last);
  std::mt19937 rng(21);
  for (int i = 0; i < 120; ++i) {
    std::vector<uint8_t> bad = good;
    const int hits = 1 + static_cast<int>(rng() % 3);
    // The XOR value runs from 1 to 255, never 0, so each hit changes the byte it lands on.
    for (int k = 0; k < hits; ++k) bad[first + rng() % (last - first)] ^= static_cast<uint8_t>(1 + rng() % 255);
    // Odd rounds get matching CRCs, so that damaged data reaches the inflater; even rounds keep
    // the stale ones and exercise the CRC check.
    if (i % 2) FixCrcs(bad);
    ExpectSame(bad, "damage " + std::to_string(i));
  }
}

// The values are samples per pixel. Mixed builds RGB for anything but 1 and 4, so a 2 here would
// not give gray with alpha and would break the row size the tests reckon with.
INSTANTIATE_TEST_SUITE_P(GrayRgbRgba, PngOwnReadDamage, ::testing::Values(1, 3, 4));

}  // namespace
}  // namespace k4i
