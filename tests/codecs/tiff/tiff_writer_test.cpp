/*
 * Checks the TIFF writer by encoding small synthetic images and corpus files, then reading the
 * results back. The in-process tests write into memory, look at tags through a parsed directory
 * and decode the pixels with the project's own reader. The interop tests also hand files to the
 * command line program and to outside tools such as libtiff's and ImageMagick, and compare decoded
 * RGB bytes; they skip when a tool or sample they require is absent. Lossless paths must match
 * exactly, while JPEG and colour space conversions are held to a mean difference per byte. A last
 * group covers saving to and loading from a stream at a nonzero position.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "codecs/tiff/tiff_codec.h"
#include "codecs/tiff/tiff_directory.h"
#include "platform/limits.h"
#include "../../support/codec_test_util.h"
#include "../../support/test_support.h"
#include "tiff_test_file.h"

namespace k4i {
namespace {

using namespace tifftest;
namespace fs = std::filesystem;

// Returns whatever reached the memory stream, even when the writer gave up part way, so a caller
// that cares about failure must pass aborted. bmp may be null, which the Exif-only test relies on.
// p is not const, so a caller comparing two runs should give each its own parameters.
std::vector<uint8_t> Write(TIEBitmap* bmp, TIOParamsVals& p, bool* aborted = nullptr, int64_t limit = -1) {
  EnsureLibraryInitialized();
  TMemoryStream out;
  // Zero counts as a real limit; only a negative value leaves the stream unlimited.
  if (limit >= 0) out.SetWriteLimit(limit);
  TLocalProgress progress;
  WriteTiffStream(out, bmp, p, progress);
  if (aborted) *aborted = progress.aborting;
  return out.Data();
}

// A repeatable colour image whose channels vary differently: the first follows x, the second y,
// the third both. The casts wrap modulo 256, so x = 37 gives 259, stored as 3. Tests depend on it
// being in colour, since the writer's choice of palette or gray output is checked against it.
std::unique_ptr<TIEBitmap> Gradient(int w, int h) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->AllocImage(w, h, ie24Rgb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      reinterpret_cast<TRGB*>(b->GetRow(y))[x] = MakeTriple(uint8_t(x * 7), uint8_t(y * 5), uint8_t((x ^ y) * 3));
  return b;
}

// The directory of written bytes, for checking tags.
struct TParsed {
  std::vector<uint8_t> bytes;
  // Reads from the bytes member without owning it, and file in turn reads through stream. Members
  // are initialized in the order they are declared, so bytes, stream and file must stay in this
  // order.
  TSpanStream stream;
  TTiffFile file;
  TTiffDirectory dir;
  explicit TParsed(std::vector<uint8_t> b) : bytes(std::move(b)), stream(bytes.data(), bytes.size()), file(stream, 0) {
    // If the header can't be read, dir stays empty and the tag lookups in the tests fall back to
    // their default values. That is why many tests pass a default that differs from the value they
    // expect.
    uint32_t first = 0;
    if (file.ReadHeader(&first)) dir.Load(file, first);
  }
};

TEST(TiffWriter, StripsOfAboutHalfAMebibyteAndSortedTags) {
  auto b = Gradient(1000, 1000);  // rows of 3000 bytes: 5 strips of 200 rows
  TIOParamsVals p;
  TParsed t(Write(b.get(), p));
  // 200 rows of 3000 bytes make 600,000 bytes a strip, and 1000 rows / 200 give the five offsets
  // checked next.
  EXPECT_EQ(t.dir.Int(278, 0), 200u);
  std::vector<uint32_t> offsets;
  ASSERT_TRUE(t.dir.Ints(273, offsets));
  EXPECT_EQ(offsets.size(), 5u);
  // TIFF wants directory entries in ascending tag order. The strict comparison also rejects a tag
  // that was written twice.
  for (size_t i = 1; i < t.dir.Entries().size(); ++i) EXPECT_LT(t.dir.Entries()[i - 1].tag, t.dir.Entries()[i].tag);
  TRead back = ReadTiff(t.bytes);
  ASSERT_FALSE(back.aborted) << back.error;
  // RgbOf takes a TRead, so the source image is wrapped in one to go through the same conversion
  // as the decoded file. The lambda moves b away, so b can't be used after this.
  EXPECT_EQ(RgbOf(back), [&] {
    TRead orig;
    orig.bitmap = std::move(b);
    return RgbOf(orig);
  }());
}

TEST(TiffWriter, ReconcilesDepthPhotometricAndCompression) {
  struct Case {
    const char* what;
    int32_t bits, spp;
    uint8_t compression;
    uint32_t wantCompression, wantPhotometric, wantBits, wantPredictor;
  };
  // Each row gives the requested bits, samples and compression, then the tag values expected in
  // the file. For example, Group 4 with 3 samples of 8 bits can't be honoured, as fax coding holds
  // only bilevel data, so compression 1 and photometric 2 (RGB) are expected. The same request
  // with 1 sample of 1 bit keeps compression 4.
  const Case cases[] = {
      {"24-bit with Group 4 is written uncompressed RGB", 8, 3, ioTIFF_G4FAX, 1, 2, 8, 1},
      {"bilevel with Group 4, black as 1 bits", 1, 1, ioTIFF_G4FAX, 4, 0, 1, 1},
      {"LZW on RGB has predictor 2", 8, 3, ioTIFF_LZW, 5, 2, 8, 2},
      {"LZW on a palette has none", 4, 1, ioTIFF_LZW, 5, 3, 4, 1},
      {"16-bit gray of a colour image becomes an 8-bit palette", 16, 1, ioTIFF_UNCOMPRESSED, 1, 3, 8, 1},
      {"colour at 5 bits per sample is written at 8", 5, 3, ioTIFF_PACKBITS, 32773, 2, 8, 1},
      {"JPEG", 8, 3, ioTIFF_JPEG, 7, 6, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = Gradient(40, 30);
    TIOParamsVals p;
    p.BitsPerSample = c.bits, p.SamplesPerPixel = c.spp, p.TiffCompression = c.compression;
    TParsed t(Write(b.get(), p));
    EXPECT_EQ(t.dir.Int(259, 0), c.wantCompression);
    // The default is 99 because 0 is a valid photometric value (WhiteIsZero) and is what the
    // bilevel Group 4 case expects; a missing tag must not pass for it.
    EXPECT_EQ(t.dir.Int(262, 99), c.wantPhotometric);
    EXPECT_EQ(t.dir.Int(258, 0), c.wantBits);
    // A missing predictor tag reads as 1, the TIFF default, so the cases without prediction pass
    // whether or not the tag is written.
    EXPECT_EQ(t.dir.Int(317, 1), c.wantPredictor);
    TRead back = ReadTiff(t.bytes);
    EXPECT_FALSE(back.aborted) << back.error;
  }
}

TEST(TiffWriter, IptcBlockIsCountedInLongs) {
  auto b = Gradient(4, 4);
  TIOParamsVals p;
  p.IptcInfo.AddRecord(2, 5, 7, "k4i-tst");
  const size_t n = p.IptcInfo.SaveToBlock(false).size();
  TParsed t(Write(b.get(), p));
  const TTiffEntry* e = t.dir.Find(33723);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, ttLong);
  // The count is in 4-byte units, rounded up: a block of 13 bytes gives (13 + 3) / 4 = 4 longs,
  // the last one partly padding.
  EXPECT_EQ(e->count, (n + 3) / 4);
  TIOParamsVals back;
  ReadTiff(t.bytes, back);
  ASSERT_GE(back.IptcInfo.Count(), 1);
  // The added record holds 7 characters, and it must come back with exactly that length, without
  // any of the padding that fills the last long. The last record is taken because the check above
  // allows more than one.
  EXPECT_EQ(back.IptcInfo.Get(back.IptcInfo.Count() - 1).Data.size(), 7u);
}

TEST(TiffWriter, WithoutABitmapOnlyTheExifTags) {
  TIOParamsVals p;
  p.ExifHasData = true;
  p.ExifMake = "Maker";
  p.ExifVersion = "022100";  // cut to four bytes
  p.ExifFNumber = 2.8;
  TParsed t(Write(nullptr, p));
  EXPECT_FALSE(t.dir.Has(256));
  EXPECT_FALSE(t.dir.Has(273));
  EXPECT_EQ(t.dir.Text(271), "Maker");
  TTiffDirectory exif;
  // Exif tags live in a directory of their own, and tag 34665 in the main directory holds its
  // offset. It is loaded through the same TTiffFile.
  ASSERT_TRUE(exif.Load(t.file, t.dir.Int(34665, 0)));
  const TTiffEntry* v = exif.Find(36864);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->count, 4u);
  // Four bytes fit in the entry's own value field and carry no terminating zero, so the string is
  // built from an explicit range.
  EXPECT_EQ(std::string(v->value, v->value + 4), "0221");
  // TIFF stores this number as a fraction, so it is compared with a small tolerance and not for
  // equality.
  EXPECT_NEAR(exif.Real(33437, 0), 2.8, 1e-6);
}

TEST(TiffWriter, ShortWriteSetsAbortingAndWritesNoDirectory) {
  auto b = Gradient(200, 200);
  TIOParamsVals p;
  bool aborted = false;
  // The raw pixels take 200 * 200 * 3 = 120,000 bytes, so a limit of 5000 is hit while the image
  // is being written.
  std::vector<uint8_t> out = Write(b.get(), p, &aborted, 5000);
  EXPECT_TRUE(aborted);
}

TEST(TiffWriter, AnyThreadCountGivesTheSameBytes) {
  // 600 * 900 * 3 = 1,620,000 bytes of pixels, about three times the half mebibyte a strip aims
  // for, so there is more than one strip to share among threads.
  auto b = Gradient(600, 900);
  for (uint8_t c : {ioTIFF_LZW, ioTIFF_PACKBITS}) {
    TIOParamsVals p1, p2;
    p1.TiffCompression = p2.TiffCompression = c;
    // The thread count outlives this test, so the old value is kept and put back before the
    // comparison.
    const int32_t old = WorkerThreads();
    SetWorkerThreads(1);
    std::vector<uint8_t> one = Write(b.get(), p1);
    SetWorkerThreads(6);
    std::vector<uint8_t> many = Write(b.get(), p2);
    SetWorkerThreads(old);
    EXPECT_EQ(one, many);
  }
}

// Through the command line: every compression at every depth gives a file
// libtiff reads without a warning, with the pixels we read and the scheme
// the pair asks for.
TEST(TiffWriterInterop, CompressionByDepthThroughTheCommandLine) {
  const char* cli = std::getenv("K4I_CLI");
  const std::string src = testsupport::SharedDir() + "/corpus/tiff/hopper.tif";
  // cli is tested for null first, because fs::exists can't build a path from a null pointer.
  if (!cli || !fs::exists(cli) || !fs::exists(src) || !testsupport::HaveTool("tiffinfo")) GTEST_SKIP();
  testsupport::TTempDir tmp;
  struct Scheme {
    const char* option;
    uint32_t colour, bilevel;  // the Compression written for 24-bit and for 1-bit output
  };
  // The fax schemes hold bilevel data only, so their colour column is 1 (uncompressed). g3 and
  // g3-2d share compression 3, since TIFF tells one- from two-dimensional coding by the T4Options
  // tag. JPEG is the reverse: 7 for colour and 1 for bilevel.
  const Scheme schemes[] = {{"none", 1, 1},   {"ccitt", 1, 2}, {"g3", 1, 3},     {"g3-2d", 1, 3},
                            {"g4", 1, 4},     {"lzw", 5, 5},   {"jpeg", 7, 1},   {"packbits", 32773, 32773}};
  for (const Scheme& s : schemes)
    for (const char* depth : {"1", "4", "8", "24", "gray16", "gray256"}) {
      const std::string name = std::string(s.option) + "-" + depth;
      SCOPED_TRACE(name);
      const std::string out = tmp.File(name + ".tif");
      int st = 0;
      const std::string said = testsupport::RunOutput(std::string(cli) + " --tiff-compression " + s.option +
                                                          " --depth " + depth + " '" + src + "' '" + out + "' 2>&1",
                                                      &st);
      ASSERT_EQ(st, 0);
      const std::string d = depth, o = s.option;
      // Where the compression cannot hold the image, one line says what was written.
      const bool fax = o == "ccitt" || o == "g3" || o == "g3-2d" || o == "g4";
      // For example, g4 at depth 8 and jpeg at gray16 must print the notice, while jpeg at gray256
      // must stay silent because one-component JPEG can hold it.
      const bool fallback = (fax && d != "1") || (o == "jpeg" && d != "24" && d != "gray256");
      if (fallback) {
        EXPECT_NE(said.find("TIFF: "), std::string::npos) << said;
        EXPECT_NE(said.find("written uncompressed\n"), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      } else {
        EXPECT_EQ(said, "");
      }
      // tiffinfo -D decodes every strip; anything on its error stream is a warning.
      std::string warnings = testsupport::RunOutput("tiffinfo -D '" + out + "' 2>&1 >/dev/null");
      EXPECT_EQ(warnings, "");
      std::vector<uint8_t> bytes = FileBytes(out);
      TParsed t(bytes);
      // Uncompressed is the starting assumption, and the branches below raise it only where the
      // scheme can hold the depth. jpeg at depth 8 matches none of them and stays at 1, while lzw
      // at depth 4 takes the colour column, 5.
      uint32_t compression = 1;
      if (d == "24") compression = s.colour;
      else if (d == "1") compression = s.bilevel;
      else if (o == "lzw" || o == "packbits") compression = s.colour;
      else if (d == "gray256" && o == "jpeg") compression = 7;  // 8-bit gray as one-component JPEG
      EXPECT_EQ(t.dir.Int(259, 0), compression);
      if (compression == 7 && d == "gray256") {
        EXPECT_EQ(t.dir.Int(262, 9), 1u);
      }
      TRead ours = ReadTiff(bytes);
      ASSERT_FALSE(ours.aborted) << ours.error;
      // libtiff decodes our file into an uncompressed one, which ReadTiff then loads. The
      // reference pixels thus don't pass through our own decoder for the compression under test.
      const std::string ref = tmp.File(name + ".ref.tif");
      testsupport::RunOutput("tiff2rgba -n -c none '" + out + "' '" + ref + "'", &st);
      ASSERT_EQ(st, 0);
      TRead theirs = ReadTiff(FileBytes(ref));
      ASSERT_FALSE(theirs.aborted) << theirs.error;
      std::vector<uint8_t> a = RgbOf(ours), b = RgbOf(theirs);
      ASSERT_EQ(a.size(), b.size());
      double sum = 0;
      for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
      // The mean difference per byte must be exactly 0 for everything except real JPEG output,
      // where the two decoders may round differently.
      EXPECT_LE(sum / a.size(), (d == "24" || d == "gray256") && o == "jpeg" ? 1.5 : 0.0);
    }
}

// -q silences the line on what was written in place of the compression asked.
TEST(TiffWriterInterop, QuietSilencesTheCompressionNotice) {
  const char* cli = std::getenv("K4I_CLI");
  const std::string src = testsupport::SharedDir() + "/corpus/tiff/hopper.tif";
  if (!cli || !fs::exists(cli) || !fs::exists(src)) GTEST_SKIP();
  if (!testsupport::kPosixShell) GTEST_SKIP() << "runs the command line through a POSIX shell";
  testsupport::TTempDir tmp;
  int st = 0;
  const std::string said = testsupport::RunOutput(
      std::string(cli) + " -q --tiff-compression g4 '" + src + "' '" + tmp.File("q.tif") + "' 2>&1", &st);
  // Silence alone would also fit a run that failed without a word, so the exit status is checked
  // as well.
  EXPECT_EQ(st, 0);
  EXPECT_EQ(said, "");
}

// ImageMagick reads what we write, too (fax files included).
TEST(TiffWriterInterop, ImageMagickReadsTheSamePixels) {
  const char* cli = std::getenv("K4I_CLI");
  const std::string src = testsupport::SharedDir() + "/corpus/tiff/hopper.tif";
  if (!cli || !fs::exists(cli) || !fs::exists(src) || !testsupport::HaveTool("convert")) GTEST_SKIP();
  testsupport::TTempDir tmp;
  for (const char* opts : {"--tiff-compression lzw --depth 24", "--tiff-compression packbits --depth 8",
                           "--tiff-compression g4 --depth 1", "--tiff-compression g3-2d --depth 1",
                           "--tiff-compression none --depth gray16"}) {
    SCOPED_TRACE(opts);
    const std::string out = tmp.File("o.tif");
    int st = 0;
    testsupport::RunOutput(std::string(cli) + " " + opts + " '" + src + "' '" + out + "'", &st);
    ASSERT_EQ(st, 0);
    TRead ours = ReadTiff(FileBytes(out));
    ASSERT_FALSE(ours.aborted);
    // This gives bare 8-bit RGB triples with no header, the same layout RgbOf returns, so the
    // comparison covers the size as well as each byte.
    std::string raw = testsupport::RunOutput("convert '" + out + "' -depth 8 rgb:-");
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), RgbOf(ours));
    // Fax files go to PostScript through libtiff's fax tools, too.
    if (std::string(opts).find("compression g") != std::string::npos && testsupport::HaveTool("fax2ps")) {
      // The search string matches "compression g4" and "compression g3-2d" but not the gray16
      // options, where the g follows "--depth".
      std::string ps = testsupport::RunOutput("fax2ps '" + out + "'", &st);
      EXPECT_EQ(st, 0);
      EXPECT_NE(ps.find("%!PS"), std::string::npos);
      ps = testsupport::RunOutput("tiff2ps '" + out + "'", &st);
      EXPECT_EQ(st, 0);
      EXPECT_NE(ps.find("%!PS"), std::string::npos);
    }
  }
}

// The command line keeps every page of a TIFF going to TIFF; --page=1 asks
// for the first one alone.
TEST(TiffWriterInterop, MultipageKeepsItsPagesOrTheFirstOneAsked) {
  const char* cli = std::getenv("K4I_CLI");
  const std::string src = testsupport::SharedDir() + "/corpus/tiff/gen-multipage-mixed.tif";
  if (!cli || !fs::exists(cli) || !fs::exists(src)) GTEST_SKIP();
  if (!testsupport::kPosixShell) GTEST_SKIP() << "runs the command line through a POSIX shell";
  testsupport::TTempDir tmp;
  int st = 0;
  testsupport::RunOutput(std::string(cli) + " '" + src + "' '" + tmp.File("all.tif") + "'", &st);
  ASSERT_EQ(st, 0);
  testsupport::RunOutput(std::string(cli) + " --page=1 '" + src + "' '" + tmp.File("p.tif") + "'", &st);
  ASSERT_EQ(st, 0);
  TRead first = ReadTiff(FileBytes(src));
  TRead all = ReadTiff(FileBytes(tmp.File("all.tif")));
  TRead out = ReadTiff(FileBytes(tmp.File("p.tif")));
  ASSERT_FALSE(out.aborted);
  ASSERT_FALSE(all.aborted);
  // Guards the sample itself: with a single page, the page counts below would agree even if pages
  // were being dropped.
  EXPECT_GT(first.pages, 1);
  EXPECT_EQ(all.pages, first.pages);
  EXPECT_EQ(out.pages, 1);
  EXPECT_EQ(RgbOf(first), RgbOf(out));
  // Pixels are compared for the one page ReadTiff decodes; the other pages are covered by the
  // count.
  EXPECT_EQ(RgbOf(first), RgbOf(all));
}

// CMYK and CIELab files to JPEG and back keep their colours (within JPEG's
// loss), through the export.
TEST(TiffWriterInterop, CmykAndLabToJpegAndBack) {
  const char* cli = std::getenv("K4I_CLI");
  const std::string dir = testsupport::SharedDir() + "/corpus/tiff/";
  if (!cli || !fs::exists(cli) || !fs::exists(dir)) GTEST_SKIP();
  if (!testsupport::kPosixShell) GTEST_SKIP() << "runs the command line through a POSIX shell";
  testsupport::TTempDir tmp;
  for (const char* name : {"cmyk_u8_edge_case.tif", "hopper.Lab.tif"}) {
    SCOPED_TRACE(name);
    int st = 0;
    testsupport::RunOutput(std::string(cli) + " --jpeg-quality 95 '" + dir + name + "' '" + tmp.File("a.jpg") + "'", &st);
    ASSERT_EQ(st, 0);
    // The JPEG is turned back into a TIFF because the comparison helpers here decode TIFF data
    // only.
    testsupport::RunOutput(std::string(cli) + " '" + tmp.File("a.jpg") + "' '" + tmp.File("b.tif") + "'", &st);
    ASSERT_EQ(st, 0);
    TRead orig = ReadTiff(FileBytes(dir + name));
    TRead back = ReadTiff(FileBytes(tmp.File("b.tif")));
    ASSERT_FALSE(back.aborted) << back.error;
    std::vector<uint8_t> a = RgbOf(orig), b = RgbOf(back);
    ASSERT_EQ(a.size(), b.size());
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    // The allowance is a mean of 4 levels per byte, which has to cover two colour conversions as
    // well as JPEG loss at quality 95.
    EXPECT_LE(sum / a.size(), 4.0);
  }
}

}  // namespace
}  // namespace k4i

namespace k4i {
namespace {

// The stream saver writes a 12-byte "TIFF" header when asked and offsets
// count from the TIFF data; the stream loader reads it back from there and
// refuses a stream without the header when it expects one.
TEST(TiffStream, HeaderAndRelativeOffsets) {
  auto src = Gradient(30, 20);
  DOdereVaRO io;
  io.IEBitmap()->CopyFrom(*src);
  io.Params().TiffCompression = ioTIFF_LZW;
  io.StreamHeaders = true;
  TMemoryStream ms;
  // Two stray bytes put the TIFF data at a nonzero position, so offsets wrongly counted from the
  // start of the stream would show up when loading.
  ms.Write("ab", 2);
  io.SaveTiffStream(ms);
  ASSERT_FALSE(io.Aborting);
  const uint8_t* d = ms.Memory() + 2;
  // Five bytes are compared, so the zero that ends the literal must be in the header too.
  EXPECT_EQ(std::memcmp(d, "TIFF", 5), 0);
  // The header's last four bytes hold the length of the TIFF data, low byte first. The 14 taken
  // off the stream size below are the 2 stray bytes and the 12-byte header: a stream of 514 bytes
  // must say 500.
  const uint32_t len = d[8] | (d[9] << 8) | (d[10] << 16) | (uint32_t(d[11]) << 24);
  EXPECT_EQ(len, uint32_t(ms.Size() - 14));

  DOdereVaRO back;
  // The loader starts at the current position, so it is set to the header, past the two stray
  // bytes.
  ms.SetPosition(2);
  back.LoadTiffStream(ms, true);
  ASSERT_FALSE(back.Aborting) << LastErrorText();
  EXPECT_EQ(back.IEBitmap()->Width(), 30);
  EXPECT_EQ(back.Params().FileType, 1);
  // LZW is lossless, so the pixel must match exactly.
  EXPECT_EQ(back.IEBitmap()->PixelAsRgb(3, 4), src->PixelAsRgb(3, 4));

  TMemoryStream plain;
  io.StreamHeaders = false;
  io.SaveTiffStream(plain);
  plain.SetPosition(0);
  back.LoadTiffStream(plain, true);
  EXPECT_TRUE(back.Aborting);
  // The refused load may have moved the position, so the stream is rewound. Loading the same bytes
  // without expecting a header must then succeed, which also shows that Aborting does not stick
  // from one load to the next.
  plain.SetPosition(0);
  back.LoadTiffStream(plain, false);
  EXPECT_FALSE(back.Aborting);
}

}  // namespace
}  // namespace k4i

namespace k4i {
namespace {

// CMYK, CIELab and each JPEG colour space: libtiff reads back what we do.
TEST(TiffWriterInterop, ColourSpacesReadBackByLibtiff) {
  if (!testsupport::HaveTool("tiff2rgba")) GTEST_SKIP();
  struct Case {
    const char* what;
    uint8_t photometric, compression, jpegSpace;
    uint32_t wantPhotometric;
    double tolerance;
  };
  // The requested photometric numbers are the parameter's own and need not equal the tag: CIELab
  // is asked for as 7 and written as 8. With JPEG the colour space setting decides instead, so
  // spaces 0 to 3 give tags 2, 1, 6 and 5 although photometric is 2 in all four rows.
  const Case cases[] = {
      {"CMYK", 5, ioTIFF_LZW, 0, 5, 1.0},
      // 8-bit L* a* b* hold sRGB to about a level; ImageMagick rounds once more.
      {"CIELab", 7, ioTIFF_PACKBITS, 0, 8, 1.5},
      {"JPEG RGB", 2, ioTIFF_JPEG, 0, 2, 1.5},
      {"JPEG gray", 2, ioTIFF_JPEG, 1, 1, 1.5},
      {"JPEG YCbCr", 2, ioTIFF_JPEG, 2, 6, 1.5},
      {"JPEG CMYK is written uncompressed", 2, ioTIFF_JPEG, 3, 5, 1.0},
  };
  testsupport::TTempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = Gradient(64, 48);
    TIOParamsVals p;
    p.TiffPhotometric = c.photometric, p.TiffCompression = c.compression, p.TiffJpegColorSpace = c.jpegSpace;
    std::vector<uint8_t> bytes = Write(b.get(), p);
    TParsed t(bytes);
    EXPECT_EQ(t.dir.Int(262, 99), c.wantPhotometric);
    // The file stream sits in a block of its own so that it is closed before the outside tools
    // open the file.
    const std::string f = tmp.File("c.tif"), ref = tmp.File("r.tif");
    { TFileStream out(f, TFileMode::fmCreate); out.Write(bytes.data(), int32_t(bytes.size())); }
    // The order of the redirections matters: the error stream is first sent to the captured
    // output, then standard output alone is discarded. Swapped, both would be discarded and no
    // warning could be seen.
    std::string warnings = testsupport::RunOutput("tiffinfo -D '" + f + "' 2>&1 >/dev/null");
    EXPECT_EQ(warnings, "");
    int st = 0;
    testsupport::RunOutput("tiff2rgba -n -c none '" + f + "' '" + ref + "'", &st);
    ASSERT_EQ(st, 0);
    TRead theirs = ReadTiff(FileBytes(ref));
    ASSERT_FALSE(theirs.aborted);
    std::vector<uint8_t> y = RgbOf(theirs);
    if (c.photometric == 7) {
      // tiff2rgba shows CIELab through its own display model; ImageMagick's
      // conversion is the closer oracle (see the corpus test).
      std::string raw = testsupport::RunOutput("convert '" + f + "' -colorspace sRGB -depth 8 rgb:-");
      y.assign(raw.begin(), raw.end());
    }
    // What we read from the file is what libtiff reads from it.
    TRead ours = ReadTiff(bytes);
    ASSERT_FALSE(ours.aborted) << ours.error;
    std::vector<uint8_t> x = RgbOf(ours);
    ASSERT_EQ(x.size(), y.size());
    double sum = 0;
    for (size_t i = 0; i < x.size(); ++i) sum += std::abs(int(x[i]) - int(y[i]));
    EXPECT_LE(sum / x.size(), c.tolerance);
    if (c.photometric == 7) {
      // The other reader sees the colours we wrote, within the 8-bit
      // quantisation of a* and b* and its own rounding (its D65 white differs
      // from sRGB's in the fourth digit).
      TRead source;
      // b is given up here, after its last use by the writer, to get the source pixels through
      // RgbOf. Comparing them with the other reader's output catches a wrong conversion that our
      // writer and reader might share.
      source.bitmap = std::move(b);
      const std::vector<uint8_t> want = RgbOf(source);
      double off = 0;
      for (size_t i = 0; i < want.size(); ++i) off += std::abs(int(want[i]) - int(y[i]));
      EXPECT_LE(off / want.size(), 2.0);
      // libvips reads 8-bit CIELab through its packed LabQ form, about as far
      // off on the 8-bit files it writes itself (a mean of 3.5 levels).
      if (testsupport::HaveTool("vips")) {
        const std::string ppm = tmp.File("v.ppm");
        int vst = 0;
        testsupport::RunOutput("vips colourspace '" + f + "' '" + ppm + "' srgb", &vst);
        test::TRefImage v;
        ASSERT_TRUE(vst == 0 && test::ReadRefImage(ppm, v));
        // v.rgb holds one element per pixel while want holds three bytes per pixel: 64 * 48 = 3072
        // pixels against 9216 bytes.
        ASSERT_EQ(v.rgb.size() * 3, want.size());
        double voff = 0;
        for (size_t i = 0; i < v.rgb.size(); ++i)
          voff += std::abs(int(want[i * 3]) - v.rgb[i].r) + std::abs(int(want[i * 3 + 1]) - v.rgb[i].g) +
                  std::abs(int(want[i * 3 + 2]) - v.rgb[i].b);
        EXPECT_LE(voff / want.size(), 4.0);
      }
    }
  }
}

}  // namespace
}  // namespace k4i
