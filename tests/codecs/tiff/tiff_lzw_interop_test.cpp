// LZW and PackBits strips against libtiff: strips that libtiff and other
// programs wrote decode to the rows `tiffcp -c none` gives, and strips we
// encode (wrapped in a one-strip TIFF) read back through libtiff unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_lzw.h"
#include "codecs/tiff/tiff_packbits.h"
#include "codecs/tiff/tiff_predictor.h"
#include "../../support/test_support.h"
#include "tiff_lzw_test_util.h"
#include "tiff_strip_util.h"

namespace k4i {
namespace {

using testsupport::HaveTool;
using testsupport::MakeOneStripTiff;
using testsupport::ParseTiffStrips;
using testsupport::ReadFileBytes;
using testsupport::RunOutput;
using testsupport::SharedDir;
using testsupport::TTempDir;
using testsupport::TTiffStripFile;
using testsupport::TTiffStripSpec;

// The bytes come back unchanged whether or not the file could be opened, so the return value says
// nothing about the write.
std::vector<uint8_t> WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  return b;
}

// Runs a libtiff tool; returns what it said (stderr included), and fails the
// test when it exits non-zero.
std::string Tool(const std::string& cmd) {
  // Starting at -1 makes a run that never fills in the status count as a failure.
  int status = -1;
  std::string said = RunOutput(cmd + " 2>&1", &status);
  // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
  // The caller therefore goes on after a failed tool, and its later comparisons may fail as well.
  EXPECT_EQ(status, 0) << cmd << ": " << said;
  return said;
}

// Joins the strips in file order without decoding them. The result is the image's rows only for a
// file written with -c none, which is how the tests use it for reference data; for a coded file it
// would be the compressed bytes.
std::vector<uint8_t> AllStrips(const TTiffStripFile& t) {
  std::vector<uint8_t> v;
  for (const auto& s : t.strips) v.insert(v.end(), s.begin(), s.end());
  return v;
}

// The rows of every strip, decoded by our coders one row at a time.
std::vector<uint8_t> DecodeAllStrips(const TTiffStripFile& t) {
  // Padding bits at the end of a row are part of rowBytes, so they are decoded and compared too.
  const int32_t rowBytes = static_cast<int32_t>(t.RowBytes());
  const uint32_t rps = t.RowsPerStrip();
  std::vector<uint8_t> out;
  uint32_t rowsLeft = t.Height();
  for (const auto& strip : t.strips) {
    // The last strip may hold fewer rows than the others: with a height of 40 and 16 rows per
    // strip the passes take 16, 16 and 8 rows. Asking for the full 16 in the last one would make
    // the output longer than the image.
    const uint32_t rows = std::min(rps, rowsLeft);
    rowsLeft -= rows;
    std::vector<uint8_t> got;
    if (t.Compression() == 5) {
      auto d = testsupport::LzwDecodeRows(strip, rowBytes, static_cast<int32_t>(rows));
      EXPECT_TRUE(d);
      // Returning nothing after a damaged strip also keeps the dereference below from touching an
      // empty result.
      if (!d) return {};
      got = std::move(*d);
      // Predictor 2 stores differences between neighbouring samples, so it is undone after the LZW
      // decode and separately for each row, since the differences start afresh there. Samples of
      // 16 bits lie in the file's byte order, hence the bigEndian argument.
      if (t.Predictor() == 2) {
        for (uint32_t r = 0; r < rows; ++r)
          TiffPredictorDecodeRow(got.data() + static_cast<size_t>(r) * rowBytes, static_cast<int32_t>(t.Width()),
                                 static_cast<int32_t>(t.SamplesPerPixel()), static_cast<int32_t>(t.BitsPerSample()),
                                 t.bigEndian);
      }
    } else if (t.Compression() == 32773) {
      // PackBits codes each row on its own, so every call must yield exactly rowBytes, and the
      // next row starts where the last one stopped reading. A wrong consumed count would therefore
      // spoil all later rows of the strip.
      got.resize(static_cast<size_t>(rows) * rowBytes);
      size_t at = 0;
      for (uint32_t r = 0; r < rows; ++r) {
        const auto res = PackBitsDecodeRow(strip.data() + at, strip.size() - at,
                                           got.data() + static_cast<size_t>(r) * rowBytes, rowBytes);
        EXPECT_EQ(res.produced, static_cast<size_t>(rowBytes));
        at += res.consumed;
      }
    } else {
      // The decoders here cover compression 5 (LZW) and 32773 (PackBits). Another scheme fails the
      // test rather than passing unread.
      ADD_FAILURE() << "compression " << t.Compression();
      return {};
    }
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

struct TDecodeCase {
  const char* file;         // below the shared corpus
  const char* compression;  // tiffcp's -c value, or "" to take the file's own strips
};

class TiffStripDecodeInterop : public ::testing::TestWithParam<TDecodeCase> {};

TEST_P(TiffStripDecodeInterop, StripsDecodeToLibtiffRows) {
  const TDecodeCase c = GetParam();
  const std::string src = SharedDir() + "/corpus/" + c.file;
  // An empty read stands for a missing file, so a checkout without the corpus skips these cases
  // instead of failing them.
  if (ReadFileBytes(src).empty()) GTEST_SKIP() << "corpus not present";
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
  TTempDir tmp;
  std::string coded = src;
  // With a scheme given, tiffcp recodes the image in strips of 16 rows, so taller images also
  // exercise the strip boundaries and a short last strip. Without one, coded still names the
  // source, and the strips its own writer made are decoded.
  if (*c.compression) {
    coded = tmp.File("coded.tif");
    Tool("tiffcp -c " + std::string(c.compression) + " -r 16 '" + src + "' " + coded);
  }
  Tool("tiffcp -c none '" + src + "' " + tmp.File("raw.tif"));
  const TTiffStripFile t = ParseTiffStrips(ReadFileBytes(coded));
  const TTiffStripFile raw = ParseTiffStrips(ReadFileBytes(tmp.File("raw.tif")));
  // Tag 284 is PlanarConfiguration. DecodeAllStrips treats the strips as successive rows of one
  // image, which does not hold when each sample has its own plane.
  ASSERT_EQ(t.Tag(284, 1), 1u) << "chunky samples only";
  const std::vector<uint8_t> want = AllStrips(raw);
  // Checks the reference itself first: it must hold exactly one image of the coded file's
  // dimensions before a comparison means anything.
  ASSERT_EQ(want.size(), static_cast<size_t>(t.RowBytes()) * t.Height());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing pixel data; the file and scheme
  // identify the case instead.
  EXPECT_TRUE(DecodeAllStrips(t) == want) << c.file << " " << c.compression;
}

// Files written by libtiff's tiffcp from corpus images (gray, colour, 16-bit,
// 4-bit, bilevel), and strips other programs wrote (Photoshop-style RGBA
// with predictor 2, big-endian palette files, PackBits).
const TDecodeCase kDecodeCases[] = {
    {"tiff/hopper.tif", "lzw"},
    {"tiff/hopper.tif", "lzw:2"},
    {"tiff/hopper.tif", "packbits"},
    {"tiff/big-endian-sample-rgb24-raw.tiff", "lzw"},
    {"tiff/big-endian-sample-rgb24-raw.tiff", "lzw:2"},
    {"tiff/big-endian-sample-rgb24-raw.tiff", "packbits"},
    {"tiff/8bit.s.tif", "lzw"},
    {"tiff/8bit.s.tif", "lzw:2"},
    {"tiff/16bit.cropped.tif", "lzw:2"},
    {"tiff/16bit.MM.cropped.tif", "lzw:2"},
    {"tiff/hopper4.tif", "lzw"},
    {"tiff/hopper4.tif", "packbits"},
    {"tiff/fax4.tiff", "lzw"},
    {"tiff/fax4.tiff", "packbits"},
    {"tiff/g4-multi.tiff", "lzw"},
    {"tiff/Picoawards.tiff", ""},
    {"tiff/BSG1.tiff", ""},
    {"tiff/Tless0.tiff", ""},
    {"tiff/gen-bigendian-palette-lzw.tif", ""},
    {"tiff/copyleft.tiff", ""},
    {"tiff/gen-packbits-strips16.tif", ""},
};

// gtest accepts only letters, digits and underscores in these names, and each must be unique.
// substr(5) drops the leading "tiff/", so every file in the table needs that prefix:
// "tiff/hopper.tif" with "lzw:2" becomes "hopper_tif_lzw_2".
std::string DecodeCaseName(const ::testing::TestParamInfo<TDecodeCase>& info) {
  std::string n = std::string(info.param.file).substr(5) + "_" + (*info.param.compression ? info.param.compression : "own");
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Corpus, TiffStripDecodeInterop, ::testing::ValuesIn(kDecodeCases), DecodeCaseName);

// libtiff's own encoder on random and run-heavy data, whose tables fill and
// clear (libtiff also clears early when the ratio drops).
TEST(TiffStripDecodeInterop, LibtiffLzwOfSyntheticRows) {
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
  TTempDir tmp;
  for (auto p : {testsupport::TRowPattern::random, testsupport::TRowPattern::runs}) {
    // 2561 x 40 gives 102440 bytes. The -r 40 below matches h, so they all go into a single strip
    // and the table has to fill and clear inside it.
    const uint32_t w = 2561, h = 40;
    const std::vector<uint8_t> pixels = testsupport::PatternRows(p, w, h, 11);
    // Compression is left at the struct's default, which has to mean uncompressed because the raw
    // pixels are wrapped as they are.
    TTiffStripSpec layout;
    layout.width = w;
    layout.height = h;
    layout.bitsPerSample = 8;
    layout.photometric = 1;
    WriteBytes(tmp.File("raw.tif"), MakeOneStripTiff(layout, pixels));
    Tool("tiffcp -c lzw -r 40 " + tmp.File("raw.tif") + " " + tmp.File("lzw.tif"));
    const TTiffStripFile t = ParseTiffStrips(ReadFileBytes(tmp.File("lzw.tif")));
    ASSERT_EQ(t.strips.size(), 1u);
    EXPECT_TRUE(DecodeAllStrips(t) == pixels);
  }
}

// The 300-dpi text page of the benchmark corpus (bench/make_corpus.sh's
// page300_g4.tif, found through K4I_BENCH_CORPUS or /work/bench-corpus):
// libtiff's LZW and PackBits strips of it decode to libtiff's rows.
TEST(TiffStripDecodeInterop, TextPageOfTheBenchmarkCorpus) {
  const char* dir = std::getenv("K4I_BENCH_CORPUS");
  const std::string page = std::string(dir ? dir : "/work/bench-corpus") + "/page300_g4.tif";
  if (ReadFileBytes(page).empty()) GTEST_SKIP() << "benchmark corpus not present";
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
  TTempDir tmp;
  Tool("tiffcp -c none '" + page + "' " + tmp.File("raw.tif"));
  // The reference is made once, before the loop; coded.tif is overwritten on each pass.
  const std::vector<uint8_t> want = AllStrips(ParseTiffStrips(ReadFileBytes(tmp.File("raw.tif"))));
  for (const char* c : {"lzw", "packbits"}) {
    Tool("tiffcp -c " + std::string(c) + " -r 64 '" + page + "' " + tmp.File("coded.tif"));
    EXPECT_TRUE(DecodeAllStrips(ParseTiffStrips(ReadFileBytes(tmp.File("coded.tif")))) == want) << c;
  }
}

// EncodeCaseName uses these values as indexes into its name table, so the order here and there
// must stay the same.
enum class TEncodeKind { lzw, lzwPredictor, packbits };

struct TEncodeCase {
  const char* file;
  TEncodeKind kind;
};

// Our strip in a one-strip TIFF, written back uncompressed by tiffcp.
std::vector<uint8_t> ThroughLibtiff(const TTempDir& tmp, const TTiffStripSpec& layout, const std::vector<uint8_t>& strip) {
  WriteBytes(tmp.File("ours.tif"), MakeOneStripTiff(layout, strip));
  const std::string said = Tool("tiffcp -c none " + tmp.File("ours.tif") + " " + tmp.File("back.tif"));
  // libtiff can warn about a strip and still exit with 0, so any output at all counts as a
  // failure.
  EXPECT_EQ(said, "") << "libtiff complained";
  return AllStrips(ParseTiffStrips(ReadFileBytes(tmp.File("back.tif"))));
}

std::vector<uint8_t> EncodeStrip(const std::vector<uint8_t>& pixels, const TTiffStripSpec& layout, TEncodeKind kind) {
  // Rounds up to whole bytes, as TIFF rows do: 10 pixels of one 1-bit sample take (10 + 7) / 8 = 2
  // bytes.
  const int32_t rowBytes = static_cast<int32_t>((layout.width * layout.bitsPerSample * layout.samplesPerPixel + 7) / 8);
  if (kind == TEncodeKind::packbits) {
    TMemoryStream s;
    bool aborting = false;
    for (uint32_t r = 0; r < layout.height; ++r)
      PackBitsEncodeRow(pixels.data() + static_cast<size_t>(r) * rowBytes, rowBytes, s, aborting);
    // One flag is passed through all the rows and checked once after the last.
    EXPECT_FALSE(aborting);
    return s.Data();
  }
  // The predictor works in place, so it gets a copy; the caller still needs the original pixels to
  // compare with.
  std::vector<uint8_t> rows = pixels;
  // Differences are taken before the LZW coding, the reverse of the order in DecodeAllStrips. The
  // final false selects little-endian samples.
  if (kind == TEncodeKind::lzwPredictor) {
    for (uint32_t r = 0; r < layout.height; ++r)
      TiffPredictorEncodeRow(rows.data() + static_cast<size_t>(r) * rowBytes, static_cast<int32_t>(layout.width),
                             layout.samplesPerPixel, layout.bitsPerSample, false);
  }
  return testsupport::LzwEncodeRows(rows, rowBytes);
}

class TiffStripEncodeInterop : public ::testing::TestWithParam<TEncodeCase> {};

TEST_P(TiffStripEncodeInterop, LibtiffReadsOurStrips) {
  const TEncodeCase c = GetParam();
  const std::string src = SharedDir() + "/corpus/" + c.file;
  if (ReadFileBytes(src).empty()) GTEST_SKIP() << "corpus not present";
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
  TTempDir tmp;
  // Little-endian, one strip, uncompressed: the rows as libtiff sees them.
  Tool("tiffcp -c none -L -r 100000 '" + src + "' " + tmp.File("raw.tif"));
  const TTiffStripFile raw = ParseTiffStrips(ReadFileBytes(tmp.File("raw.tif")));
  // EncodeStrip takes differences of little-endian samples, so big-endian 16-bit rows would give
  // wrong values. The -L above asks for the right order, and this covers a tiffcp that does not
  // follow it.
  if (raw.bigEndian) GTEST_SKIP() << "tiffcp kept big-endian";
  const std::vector<uint8_t> pixels = AllStrips(raw);
  TTiffStripSpec layout;
  layout.width = raw.Width();
  layout.height = raw.Height();
  layout.bitsPerSample = static_cast<uint16_t>(raw.BitsPerSample());
  layout.samplesPerPixel = static_cast<uint16_t>(raw.SamplesPerPixel());
  // Three samples are labelled RGB (2), anything else BlackIsZero (1). Only the row bytes are
  // compared, so the label need not match the source's colours.
  layout.photometric = static_cast<uint16_t>(raw.SamplesPerPixel() == 3 ? 2 : 1);
  layout.compression = c.kind == TEncodeKind::packbits ? 32773 : 5;
  // The tag must agree with what EncodeStrip did for this kind, since libtiff undoes the
  // differences only when it reads 2 here.
  layout.predictor = c.kind == TEncodeKind::lzwPredictor ? 2 : 1;
  EXPECT_TRUE(ThroughLibtiff(tmp, layout, EncodeStrip(pixels, layout, c.kind)) == pixels) << c.file;
}

const TEncodeCase kEncodeCases[] = {
    {"tiff/hopper.tif", TEncodeKind::lzw},
    {"tiff/hopper.tif", TEncodeKind::lzwPredictor},
    {"tiff/hopper.tif", TEncodeKind::packbits},
    {"tiff/big-endian-sample-rgb24-raw.tiff", TEncodeKind::lzw},
    {"tiff/big-endian-sample-rgb24-raw.tiff", TEncodeKind::lzwPredictor},
    {"tiff/big-endian-sample-rgb24-raw.tiff", TEncodeKind::packbits},
    {"tiff/16bit.cropped.tif", TEncodeKind::lzwPredictor},
    {"tiff/hopper4.tif", TEncodeKind::lzw},
    {"tiff/fax4.tiff", TEncodeKind::lzw},
    {"tiff/fax4.tiff", TEncodeKind::packbits},
};

std::string EncodeCaseName(const ::testing::TestParamInfo<TEncodeCase>& info) {
  // Indexed by the enum's value: lzwPredictor is 1, so hopper.tif gives
  // "hopper_tif_lzw_predictor".
  static const char* const kKinds[] = {"lzw", "lzw_predictor", "packbits"};
  std::string n = std::string(info.param.file).substr(5) + "_" + kKinds[static_cast<int>(info.param.kind)];
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Corpus, TiffStripEncodeInterop, ::testing::ValuesIn(kEncodeCases), EncodeCaseName);

// Synthetic rows that fill the table many times over, and long runs.
TEST(TiffStripEncodeInterop, LibtiffReadsOurSyntheticStrips) {
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
  TTempDir tmp;
  for (auto p : {testsupport::TRowPattern::random, testsupport::TRowPattern::runs,
                 testsupport::TRowPattern::alternating}) {
    for (TEncodeKind kind : {TEncodeKind::lzw, TEncodeKind::packbits}) {
      TTiffStripSpec layout;
      // 5000 x 24 is 120000 bytes in one strip, far more than a table of 4096 codes can take in
      // for random data without clearing.
      layout.width = 5000;
      layout.height = 24;
      layout.bitsPerSample = 8;
      layout.photometric = 1;
      layout.compression = kind == TEncodeKind::packbits ? 32773 : 5;
      const std::vector<uint8_t> pixels = testsupport::PatternRows(p, 5000, 24, 21);
      // The number printed on failure is the pattern's enum value; the coder is not shown.
      EXPECT_TRUE(ThroughLibtiff(tmp, layout, EncodeStrip(pixels, layout, kind)) == pixels) << static_cast<int>(p);
    }
  }
}

// Our LZW and PackBits strips of the same page read back through libtiff.
TEST(TiffStripEncodeInterop, TextPageOfTheBenchmarkCorpus) {
  const char* dir = std::getenv("K4I_BENCH_CORPUS");
  const std::string page = std::string(dir ? dir : "/work/bench-corpus") + "/page300_g4.tif";
  if (ReadFileBytes(page).empty()) GTEST_SKIP() << "benchmark corpus not present";
  if (!HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
  TTempDir tmp;
  Tool("tiffcp -c none -L -r 100000 '" + page + "' " + tmp.File("raw.tif"));
  const TTiffStripFile raw = ParseTiffStrips(ReadFileBytes(tmp.File("raw.tif")));
  const std::vector<uint8_t> pixels = AllStrips(raw);
  for (TEncodeKind kind : {TEncodeKind::lzw, TEncodeKind::packbits}) {
    // Only the size and compression are set. EncodeStrip works out the row length from the default
    // bits and samples per pixel, so those defaults must match the page, or rows would be split in
    // the wrong places.
    TTiffStripSpec layout;
    layout.width = raw.Width();
    layout.height = raw.Height();
    layout.compression = kind == TEncodeKind::packbits ? 32773 : 5;
    EXPECT_TRUE(ThroughLibtiff(tmp, layout, EncodeStrip(pixels, layout, kind)) == pixels) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace k4i
