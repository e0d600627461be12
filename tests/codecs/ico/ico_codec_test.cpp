/*
 * Checks the icon and cursor codec by writing icons to memory, reading them back, and inspecting
 * raw directory bytes at fixed offsets. Writer tests send a generated picture through Write and
 * usually hand the bytes to Read; reader and detection tests patch a tiny icon from MakeIcon, so
 * that one field at a time is wrong. The parameter object works both ways: it tells the reader
 * which entry to load and comes back holding the sizes and depths of the directory. Failure shows
 * only in the progress object's abort flag, which both helpers pass on. Tests that need a corpus
 * or an external tool skip themselves when it is missing.
 */
#include "codecs/ico/ico_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "../../support/raster_test_util.h"
#include "codecs/png/png_codec.h"

namespace k4i {
namespace {

using namespace raster_test;

// Little-endian, with no bounds check: the caller makes sure that at + 3 is inside the file. The
// top byte is widened first, because a value of 128 or more shifted by 24 would not fit a signed
// int.
uint32_t Le32(const std::vector<uint8_t>& f, size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}
uint16_t Le16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] | (f[at + 1] << 8)); }

struct ReadResult {
  bool aborted;
  std::unique_ptr<TIEBitmap> bitmap;
  // Null until the reader supplies a mask, so a test must check it before use. In it 0 is
  // transparent and 255 opaque.
  std::unique_ptr<TIEMask> mask;
};

// Set params.IcoImageIndex before the call to choose an entry. The same object is filled with the
// directory's IcoSizes and IcoBitCount, which is why the tests take a new one for an independent
// read.
ReadResult Read(const std::vector<uint8_t>& bytes, TIOParamsVals& params, bool cursor = false) {
  TSpanStream s(bytes.data(), bytes.size());
  TLocalProgress progress;
  ReadResult r{false, std::make_unique<TIEBitmap>(), nullptr};
  r.bitmap->SetLocationField(ieMemory);
  if (cursor) ReadCurStream(s, *r.bitmap, params, false, progress, r.mask, false);
  else ReadIcoStream(s, *r.bitmap, params, false, progress, r.mask, false);
  r.aborted = progress.aborting;
  return r;
}

// bits[i] and sizes[i] together describe entry i, so both lists need the same length. A limit of 0
// or more caps the bytes the stream accepts, and a negative one leaves it unlimited. On an abort
// the bytes written so far are still returned.
std::vector<uint8_t> Write(TIEBitmap& bmp, TIOParamsVals& params, std::vector<int32_t> bits, std::vector<TIcoSize> sizes,
                           bool* aborted = nullptr, int64_t limit = -1) {
  TMemoryStream out;
  if (limit >= 0) out.SetWriteLimit(limit);
  TLocalProgress progress;
  WriteIcoStream(out, bmp, params, bits, sizes, progress);
  if (aborted) *aborted = progress.aborting;
  return out.Data();
}

// Black with a white square and a transparent corner: few colours, so any
// palette holds them exactly.
std::unique_ptr<TIEBitmap> Picture(int w, int h) {
  // For w = 40 the white area covers x 11 to 29 and runs from y 11 down to the bottom row. The
  // tests rely on this: the middle of the last row is white and its right end black at whatever
  // size the picture is scaled to.
  auto b = MakeRgb(w, h, [w](int x, int y) {
    uint8_t v = (x > w / 4 && x < 3 * w / 4 && y > w / 4) ? 255 : 0;
    return MakeTriple(v, v, v);
  });
  TIEBitmap* a = b->GetAlpha();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) a->GetRow(y)[x] = (x < 3 && y < 3) ? 0 : 255;
  return b;
}

// A one-entry icon of the given depth: 40-byte header, palette, XOR and AND rows.
std::vector<uint8_t> MakeIcon(int w, int h, int bits, const std::vector<uint8_t>& palette,
                              const std::vector<uint8_t>& xorRows, const std::vector<uint8_t>& andRows, int type = 1) {
  // The directory's 6 bytes and the start of its single entry. Width, height and depth are cut to
  // one byte, so this helper suits only tiny images.
  std::vector<uint8_t> f = {0, 0, uint8_t(type), 0, 1, 0, uint8_t(w), uint8_t(h), 0, 0, 1, 0, uint8_t(bits), 0};
  uint32_t size = 40 + palette.size() + xorRows.size() + andRows.size();
  // The entry's last two fields, byte count and offset. The image starts at 22, right after the
  // 6-byte header and the 16-byte entry.
  for (uint32_t v : {size, 22u})
    for (int shift = 0; shift < 32; shift += 8) f.push_back(static_cast<uint8_t>(v >> shift));
  std::vector<uint8_t> bi(40, 0);
  bi[0] = 40;
  bi[4] = uint8_t(w);
  // The header's height counts the XOR and AND rows together, hence twice the picture's height.
  bi[8] = uint8_t(2 * h);
  bi[12] = 1;
  bi[14] = uint8_t(bits);
  // The braced list needs a single pointer type. The other parts are const, so bi has to be seen
  // as const too.
  for (const std::vector<uint8_t>* part : {&std::as_const(bi), &palette, &xorRows, &andRows}) {
    size_t at = f.size();
    f.resize(at + part->size());
    std::copy(part->begin(), part->end(), f.begin() + static_cast<long>(at));
  }
  return f;
}

TEST(IcoWriter, DirectoryListsEachSizeAtItsDepth) {
  auto src = Picture(40, 40);
  TIOParamsVals p;
  auto f = Write(*src, p, {4, 32}, {{16, 16}, {32, 32}});
  // Header plus two 16-byte entries: the fixed offsets read below, up to byte 37, are then inside
  // the file.
  ASSERT_GT(f.size(), 6u + 32u);
  EXPECT_EQ(Le16(f, 2), 1);
  EXPECT_EQ(Le16(f, 4), 2);
  // Entry 0: 16 x 16, 4 bits: 16 colours, planes and bit count 0.
  EXPECT_EQ(f[6], 16);
  EXPECT_EQ(f[8], 16);
  EXPECT_EQ(Le16(f, 10), 0);
  const uint32_t off0 = Le32(f, 18);
  EXPECT_EQ(Le16(f, off0 + 14), 4);
  // 16 colour rows plus 16 mask rows.
  EXPECT_EQ(Le32(f, off0 + 8), 32u);
  EXPECT_EQ(Le32(f, off0 + 40), 0u) << "palette entry 0 is black, kept for transparent pixels";
  // Entry 1: 32 x 32 at 32 bits with planes 1.
  EXPECT_EQ(f[22], 32);
  EXPECT_EQ(f[24], 0);
  EXPECT_EQ(Le16(f, 26), 1);
  EXPECT_EQ(Le16(f, 28), 32);
  // The images lie back to back: the first ends where the second starts, and the second ends with
  // the file.
  EXPECT_EQ(Le32(f, 18) + Le32(f, 14), Le32(f, 34));
  EXPECT_EQ(Le32(f, 34) + Le32(f, 30), f.size());

  // Both entries read back with their pixels and transparency.
  for (int index : {0, 1}) {
    TIOParamsVals rp;
    rp.IcoImageIndex = index;
    ReadResult r = Read(f, rp);
    ASSERT_FALSE(r.aborted);
    const int s = index ? 32 : 16;
    ASSERT_EQ(r.bitmap->Width(), s);
    ASSERT_TRUE(r.mask);
    EXPECT_EQ(r.mask->GetMaskPixel(0, 0), 0);
    EXPECT_EQ(r.mask->GetMaskPixel(s / 2, s - 1), 255);
    // At 4 bits the box quantizer's cell colour stands in for white.
    const TRGB white = r.bitmap->PixelAsRgb(s / 2, s - 1);
    if (index == 0) EXPECT_TRUE(white.r >= 224 && white.g >= 224 && white.b >= 224);
    else EXPECT_EQ(white, MakeTriple(255, 255, 255));
    EXPECT_EQ(r.bitmap->PixelAsRgb(s - 1, s - 1), MakeTriple(0, 0, 0));
    // The list covers the whole directory, whichever entry was loaded: entry 1 is reported even
    // when index is 0.
    EXPECT_EQ(rp.IcoSizes[1].Width, 32);
    EXPECT_EQ(rp.IcoBitCount[1], 32);
  }
}

TEST(IcoWriter, EightBitEntriesCountTwoHundredFiftyFiveColours) {
  auto src = Picture(16, 16);
  TIOParamsVals p;
  auto f = Write(*src, p, {8, 1, 24}, {{16, 16}, {8, 8}, {20, 10}});
  // 256 colours do not fit the one-byte count, so 255 is stored. The 1-bit entry stores 2 and the
  // 24-bit one 0.
  EXPECT_EQ(f[8], 255);
  EXPECT_EQ(f[8 + 16], 2);
  EXPECT_EQ(f[8 + 32], 0);
  // Entry 2 starts at 6 + 2 x 16 = 38, and its bit count lies 6 bytes further on.
  EXPECT_EQ(Le16(f, 6 + 32 + 6), 24);
  TIOParamsVals rp;
  rp.IcoImageIndex = 2;
  ReadResult r = Read(f, rp);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap->Width(), 20);
  EXPECT_EQ(r.bitmap->Height(), 10);
}

TEST(IcoWriter, ShortWriteSetsAborting) {
  auto src = Picture(32, 32);
  // Uncompressed, 32 x 32 pixels of 4 bytes take 4096 bytes, so even the highest limit cuts the
  // file short.
  for (int64_t limit : {0, 10, 200, 3000}) {
    TIOParamsVals p;
    bool aborted = false;
    Write(*src, p, {32}, {{32, 32}}, &aborted, limit);
    EXPECT_TRUE(aborted) << limit;
  }
}

// ImageMagick lists every size at the depth asked for.
TEST(IcoWriter, IndependentReaderListsEverySize) {
  if (!HaveTool("identify")) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  auto src = Picture(48, 48);
  TIOParamsVals p;
  auto f = Write(*src, p, {1, 4, 8, 24, 32}, {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {20, 30}});
  std::string path = dir.File("a.ico");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
  std::string out = RunCapture("identify -format '%wx%h\\n' " + path + " 2>/dev/null");
  EXPECT_EQ(out, "16x16\n24x24\n32x32\n48x48\n20x30\n");
  std::string ppm = dir.File("e.pam");
  // Index 3 is the 48 x 48 entry at 24 bits: the source's own size and no palette, so an exact
  // match can be asked for. The quotes keep the shell from treating the brackets as a pattern.
  ASSERT_EQ(std::system(("convert '" + path + "[3]' -depth 8 " + ppm + " 2>/dev/null").c_str()), 0);
  Pam ref;
  ASSERT_TRUE(ReadPam(ppm, ref));
  EXPECT_EQ(MaxDifference(*src, ref, false), 0);
}

// A 256-pixel entry stores 0 in its size bytes; the sizes read back as 256 so
// that saving the icon again writes that entry too.
TEST(IcoReader, LargeEntriesListTheirRealSize) {
  TIEBitmap src;
  src.SetLocationField(ieMemory);
  src.AllocImage(256, 256, ie24Rgb);
  src.FillAll(0x0000FF);
  TIOParamsVals wp;
  auto f = Write(src, wp, {24, 8}, {{256, 256}, {16, 16}});
  ASSERT_EQ(f[6], 0);
  TIOParamsVals rp;
  ReadResult r = Read(f, rp);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.bitmap->Width(), 256);
  EXPECT_EQ(rp.IcoSizes[0].Width, 256);
  EXPECT_EQ(rp.IcoSizes[0].Height, 256);
  EXPECT_EQ(rp.IcoSizes[1].Width, 16);
  // Sizes go back in just as the reader gave them. 256 becomes 0 in the size byte again, and the
  // count of 2 shows that neither entry was dropped.
  auto again = Write(*r.bitmap, rp, {24, 8}, {rp.IcoSizes[0], rp.IcoSizes[1]});
  EXPECT_EQ(Le16(again, 4), 2);
  EXPECT_EQ(again[6], 0);
}

TEST(IcoReader, BilevelTransparencyFollowsTheBackground) {
  // 2 x 1, 1 bit: XOR bits 0 1, AND bits 1 1 (both transparent).
  std::vector<uint8_t> pal = {0, 0, 0, 0, 255, 255, 255, 0};
  auto f = MakeIcon(2, 1, 1, pal, {0x40, 0, 0, 0}, {0xC0, 0, 0, 0});
  TIOParamsVals white;
  ReadResult rw = Read(f, white);
  ASSERT_FALSE(rw.aborted);
  // A transparent pixel becomes the background inverted where its XOR bit is set. On white, bits 0
  // 1 give 1 0; on black, below, they give 0 1.
  EXPECT_TRUE(GetBit(rw.bitmap->GetRow(0), 0));
  EXPECT_FALSE(GetBit(rw.bitmap->GetRow(0), 1));
  EXPECT_EQ(rw.mask->GetMaskPixel(0, 0), 0);
  TIOParamsVals black;
  black.IcoBackground = TRGB{0, 0, 0};
  ReadResult rb = Read(f, black);
  EXPECT_FALSE(GetBit(rb.bitmap->GetRow(0), 0));
  EXPECT_TRUE(GetBit(rb.bitmap->GetRow(0), 1));
}

TEST(IcoReader, BadFilesFailCleanly) {
  std::vector<uint8_t> pal16(64, 0);
  auto good = MakeIcon(4, 2, 4, pal16, std::vector<uint8_t>(8, 0x12), std::vector<uint8_t>(8, 0));
  // Palette and rows have the right lengths for 2 bits, so the depth is the only thing to refuse.
  auto depth2 = MakeIcon(4, 2, 2, std::vector<uint8_t>(16, 0), std::vector<uint8_t>(8, 0), std::vector<uint8_t>(8, 0));
  auto truncated = good;
  // The last 12 bytes are the 8 of the AND rows and 4 of the 8 colour bytes, so the cut reaches
  // the picture itself.
  truncated.resize(good.size() - 12);
  auto badOffset = good;
  // With byte 21 the offset becomes 0x7F0000F0, far past the end yet still positive as a signed
  // 32-bit number.
  badOffset[18] = 0xF0;
  badOffset[21] = 0x7F;
  auto huge = good;
  huge[6] = 0;
  huge[7] = 0;
  // The header now claims 65535 x 32767 pixels (65534 halved), about 1 GiB of 4-bit rows, while
  // the file holds 8 bytes of them.
  huge[22 + 4] = 0xFF;
  huge[22 + 5] = 0xFF;
  huge[22 + 8] = 0xFE;
  huge[22 + 9] = 0xFF;
  struct Case {
    const char* what;
    std::vector<uint8_t>* file;
  } cases[] = {{"2 bits", &depth2}, {"truncated", &truncated}, {"offset", &badOffset}, {"huge", &huge}};
  for (const Case& c : cases) {
    TIOParamsVals p;
    EXPECT_TRUE(Read(*c.file, p).aborted) << c.what;
  }
  TIOParamsVals p;
  // The unpatched file loads, so each refusal above comes from its one change.
  EXPECT_FALSE(Read(good, p).aborted);
  p.IcoImageIndex = 1;
  EXPECT_TRUE(Read(good, p).aborted) << "an entry the directory lacks loads nothing";
}

TEST(IcoDetect, DirectoryChecks) {
  auto good = MakeIcon(2, 1, 1, std::vector<uint8_t>(8, 0), {0, 0, 0, 0}, {0, 0, 0, 0});
  auto cursor = MakeIcon(2, 1, 1, std::vector<uint8_t>(8, 0), {0, 0, 0, 0}, {0, 0, 0, 0}, 2);
  auto inside = good;
  inside[18] = 10;  // image offset inside the directory
  // Just the directory, with no byte of the image it points to.
  std::vector<uint8_t> tiny(good.begin(), good.begin() + 22);
  TSpanStream g(good.data(), good.size()), c(cursor.data(), cursor.size()), i(inside.data(), inside.size()),
      t(tiny.data(), tiny.size());
  EXPECT_TRUE(IsIcoStream(g));
  // Detection must put the position back, since the same streams are asked again below.
  EXPECT_EQ(g.Position(), 0);
  EXPECT_FALSE(IsCurStream(g));
  EXPECT_TRUE(IsCurStream(c));
  EXPECT_FALSE(IsIcoStream(c));
  EXPECT_FALSE(IsIcoStream(i));
  EXPECT_FALSE(IsIcoStream(t));
}

// Entries stored as PNG data go to the PNG reader (skipped while it cannot read PNG).
TEST(IcoReader, PngEntriesAreReadAsPng) {
  if (!Exists(CorpusPath("ico/png-32bpp-alpha.ico"))) GTEST_SKIP() << "corpus missing";
  auto ico = ReadFileBytes(CorpusPath("ico/png-32bpp-alpha.ico"));
  const uint32_t off = Le32(ico, 18);
  {
    // Tries the PNG reader alone on the first entry's data, so that a reader without PNG support
    // leads to a skip and not to a failure of the icon code.
    TSpanStream s(ico.data() + off, ico.size() - off);
    TIEBitmap b;
    b.SetLocationField(ieMemory);
    TIOParamsVals p;
    TLocalProgress progress;
    std::unique_ptr<TIEMask> m;
    ReadPngStream(s, b, p, progress, false, m, false);
    if (progress.aborting) GTEST_SKIP() << "PNG reader not available";
  }
  TIEBitmap b;
  ASSERT_TRUE(LoadThroughIO(CorpusPath("ico/png-32bpp-alpha.ico"), b));
  Pam ref;
  ASSERT_TRUE(ReadPam(RefPath("ico/png-32bpp-alpha.ico"), ref));
  EXPECT_EQ(MaxDifference(b, ref, true), 0);
  TIEBitmap multi;
  ASSERT_TRUE(LoadThroughIO(CorpusPath("ico/pillow.ico"), multi));
  EXPECT_EQ(multi.Width(), 256);
}

TEST(IcoCorpus, FilesMatchTheReference) {
  if (!Exists(CorpusPath("ico"))) GTEST_SKIP() << "corpus missing";
  const char* files[] = {"ico/black_and_white.ico", "ico/bmp-24bpp-mask.ico", "ico/bmp-32bpp-alpha.ico",
                         "ico/bmp-32bpp-conflicting-and-mask.ico", "ico/decompression_bomb.ico",
                         "ico/hippopotamus.regular.ico", "ico/hopper.ico", "ico/hopper_256x256.ico",
                         "ico/hopper_mask.ico", "ico/hopper_unexpected.ico",
                         "ico/multiple_entries_with_different_bit_depth.ico", "ico/python.ico", "ico/smile.ico",
                         "ico/truncated_mask_32bpp.ico", "ico/two-entry-order-test.ico", "cur/deerstalker.cur",
                         "cur/mask_1.cur", "cur/mask_L.cur", "cur/sample.cur"};
  for (const char* f : files) {
    TIEBitmap b;
    DOdereVaRO io;
    // A failed load ends the test here, before the bitmap is compared; a pixel mismatch below is
    // only recorded, and the loop goes on to the next file.
    ASSERT_TRUE(LoadThroughIO(CorpusPath(f), b, &io)) << f;
    Pam ref;
    ASSERT_TRUE(ReadPam(RefPath(f), ref)) << f;
    EXPECT_EQ(MaxDifference(b, ref, true), 0) << f;
    EXPECT_EQ(io.Params().FileType, std::string(f).find(".cur") != std::string::npos ? 7 : 6);
  }
  // The reference reads the pixels of a version 5 header 84 bytes too early;
  // the first stored pixels (the bottom row) are black, then blue 8, green 8.
  TIEBitmap v5;
  ASSERT_TRUE(LoadThroughIO(CorpusPath("ico/bmp_v5_with_icc.ico"), v5));
  EXPECT_EQ(v5.Width(), 127);
  // Rows are stored bottom up, so the first stored pixels belong to y = 63. They are compared with
  // constants because the reference cannot serve for this file.
  EXPECT_EQ(v5.PixelAsRgb(0, 63), MakeTriple(0, 0, 0));
  EXPECT_EQ(v5.PixelAsRgb(1, 63), MakeTriple(0, 8, 8));
  TIEBitmap none;
  EXPECT_FALSE(LoadThroughIO(CorpusPath("cur/no_cursors.cur"), none));
}

}  // namespace
}  // namespace k4i
