// The fax coders against libtiff: strips libtiff's tiffcp wrote (and fax
// files from the shared corpus) decode to the rows libtiff decodes, and
// strips we write read back in libtiff's tools as the rows we coded.
//
// Bit sense: libtiff hands fax rows over with 1 for a black run whatever
// the photometric tag says; our decoders give 1 for white, so every decoded
// row is compared with the inverted row of `tiffcp -c none`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "ccitt_test_util.h"
#include "../../support/test_support.h"
#include "tiff_strip_util.h"

namespace k4i {
namespace {

using namespace testsupport;
using TRows = std::vector<std::vector<uint8_t>>;

std::string Q(const std::string& s) { return "'" + s + "'"; }

bool HaveTiffTools() { return HaveTool("tiffcp") && HaveTool("tiff2rgba"); }

// Rows of a TIFF file as libtiff decodes them (1 = black run), via an
// uncompressed copy in fill order 1.
TRows LibtiffRows(const std::string& path, const TTempDir& tmp, int32_t* width) {
  const std::string out = tmp.File("reference.tif");
  std::filesystem::remove(out);
  int st = -1;
  RunOutput("tiffcp -c none -f msb2lsb " + Q(path) + " " + Q(out), &st);
  if (st != 0) return {};
  const TTiffStripFile t = ParseTiffStrips(ReadFileBytes(out));
  *width = static_cast<int32_t>(t.Width());
  const size_t rb = FaxRowBytes(*width);
  TRows rows;
  for (const auto& s : t.strips)
    for (size_t at = 0; at + rb <= s.size() && rows.size() < t.Height(); at += rb)
      rows.push_back(MaskRow(std::vector<uint8_t>(s.begin() + at, s.begin() + at + rb), *width));
  return rows;
}

// Decodes every strip of a fax TIFF the way the TIFF reader drives the coders.
TRows OurRows(const std::vector<uint8_t>& file) {
  const TTiffStripFile t = ParseTiffStrips(file);
  const int32_t width = static_cast<int32_t>(t.Width());
  const uint32_t rps = std::min(t.RowsPerStrip(), t.Height());
  TFax kind = TFax::G4;
  if (t.Compression() == 2) kind = TFax::MH;
  if (t.Compression() == 3) kind = (t.T4Options() & 1) ? TFax::G3_2D : TFax::G3_1D;
  TRows rows;
  for (const auto& s : t.strips) {
    const int32_t n = static_cast<int32_t>(std::min<uint64_t>(rps, t.Height() - rows.size()));
    // An exact-size copy, so that any read past the strip is seen by ASan.
    const std::vector<uint8_t> exact(s);
    for (auto& r : DecodeFaxStrip(kind, exact, width, n, static_cast<int32_t>(t.FillOrder()), t.T4Options() & 4))
      rows.push_back(InvertRow(r, width));
  }
  return rows;
}

void ExpectSameRows(const TRows& got, const TRows& want, const std::string& what) {
  ASSERT_FALSE(want.empty()) << what;
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t y = 0; y < want.size(); ++y) ASSERT_EQ(got[y], want[y]) << what << ", row " << y;
}

// The 300-dpi A4 text page of the benchmark corpus, made the same way.
std::string TextPage(const TTempDir& tmp) {
  if (!HaveTool("groff") || !HaveTool("gs") || !HaveTool("pamtotiff")) return "";
  const std::string pbm = tmp.File("page300.pbm"), tif = tmp.File("page300.tif");
  int st = -1;
  RunOutput("zcat -f /usr/share/man/man1/bash.1.gz | groff -t -man -Tps -dpaper=a4 -P-pa4 > " + Q(tmp.File("m.ps")) +
                " && gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r300 -g2480x3508 -dFIXEDMEDIA -dFirstPage=3"
                " -dLastPage=3 -sOutputFile=" + Q(pbm) + " " + Q(tmp.File("m.ps")) +
                " && pamtotiff -quiet -none -miniswhite < " + Q(pbm) + " > " + Q(tmp.File("t.tif")) +
                " && tiffcp -c none -r 3508 " + Q(tmp.File("t.tif")) + " " + Q(tif),
            &st);
  return st == 0 ? tif : "";
}

// Fax files other programs wrote.
class CcittCorpus : public ::testing::TestWithParam<const char*> {};

TEST_P(CcittCorpus, DecodesAsLibtiffDoes) {
  const std::string path = SharedDir() + "/corpus/tiff/" + GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus absent";
  if (!HaveTiffTools()) GTEST_SKIP() << "libtiff tools absent";
  TTempDir tmp;
  int32_t width = 0;
  const TRows want = LibtiffRows(path, tmp, &width);
  ExpectSameRows(OurRows(ReadFileBytes(path)), want, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Files, CcittCorpus,
                         ::testing::Values("ccitt_rle.tiff", "compression.tif", "fax4.tiff", "g4-fillorder-test.tif",
                                           "g4_orientation_1.tif", "g4_orientation_6.tif", "g4-multi.tiff", "hopper_g4.tif",
                                           "hopper_g4_500.tif", "gen-g3-1d.tif", "gen-g3-1d-eolalign.tif",
                                           "gen-g3-1d-fillorder2-strips.tif", "gen-g3-2d.tif",
                                           "gen-g3-2d-fillorder2.tif", "gen-g3-2d-minisblack.tif",
                                           "gen-g4-fillorder2.tif", "gen-g4-strips.tif"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Sources recoded by tiffcp in every fax flavour it writes.
std::vector<std::string> Sources(const TTempDir& tmp) {
  std::vector<std::string> out;
  for (const char* f : {"l1.tiff", "sample-monob-raw.tiff", "hopper_g4_500.tif"}) {
    const std::string p = SharedDir() + "/corpus/tiff/" + f;
    if (std::filesystem::exists(p)) out.push_back(p);
  }
  const std::string page = TextPage(tmp);
  if (!page.empty()) out.push_back(page);
  return out;
}

TEST(CcittLibtiff, StripsTiffcpWritesDecodeToItsRows) {
  if (!HaveTiffTools()) GTEST_SKIP() << "libtiff tools absent";
  TTempDir tmp;
  const auto sources = Sources(tmp);
  if (sources.empty()) GTEST_SKIP() << "no bilevel sources";
  for (const std::string& src : sources) {
    int32_t width = 0;
    const TRows want = LibtiffRows(src, tmp, &width);
    for (const char* opts : {"-c g3", "-c g3:1d:fill", "-c g3:2d", "-c g3:2d:fill", "-c g4", "-c g4 -r 16",
                             "-c g3:2d -r 7", "-c g3 -f lsb2msb", "-c g3:2d:fill -f lsb2msb", "-c g4 -f lsb2msb"}) {
      const std::string out = tmp.File("coded.tif");
      int st = -1;
      RunOutput(std::string("tiffcp ") + opts + " " + Q(src) + " " + Q(out), &st);
      ASSERT_EQ(st, 0) << opts;
      ExpectSameRows(OurRows(ReadFileBytes(out)), want, src + " " + opts);
    }
  }
}

// Our strip in a one-strip TIFF, read back by libtiff. (Group 3 1-D rows
// carry an EOL each: libtiff finds compression-3 rows by their EOLs and
// fails on 1-D data without them.)
TEST(CcittLibtiff, StripsWeWriteReadBackInLibtiff) {
  if (!HaveTiffTools()) GTEST_SKIP() << "libtiff tools absent";
  TTempDir tmp;
  const auto sources = Sources(tmp);
  if (sources.empty()) GTEST_SKIP() << "no bilevel sources";
  struct TKind {
    TFax kind;
    uint16_t compression;
    uint32_t t4;
    const char* name;
  };
  const TKind kinds[] = {{TFax::MH, 2, 0, "MH"},
                         {TFax::G3_1D, 3, 0, "G3 1-D"},
                         {TFax::G3_2D, 3, 1, "G3 2-D"},
                         {TFax::G4, 4, 0, "G4"}};
  for (const std::string& src : sources) {
    int32_t width = 0;
    const TRows rows = LibtiffRows(src, tmp, &width);
    ASSERT_FALSE(rows.empty());
    for (const TKind& k : kinds) {
      SCOPED_TRACE(src + " " + k.name);
      TTiffStripSpec layout;
      layout.width = static_cast<uint32_t>(width);
      layout.height = static_cast<uint32_t>(rows.size());
      layout.compression = k.compression;
      layout.t4Options = k.t4;
      const std::string ours = tmp.File("ours.tif");
      {
        const auto file = MakeOneStripTiff(layout, EncodeFaxStrip(k.kind, rows, width));
        std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                     static_cast<std::streamsize>(file.size()));
      }
      int32_t backWidth = 0;
      ExpectSameRows(LibtiffRows(ours, tmp, &backWidth), rows, "tiffcp -c none");
      if (k.compression == 4 || k.t4 == 1) {
        // The PostScript converters take the fax data without complaint.
        int st = -1;
        const std::string err = RunOutput("fax2ps " + Q(ours) + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(err, "");
        RunOutput("tiff2ps " + Q(ours) + " 2>&1 >/dev/null", &st);
        EXPECT_EQ(st, 0);
      }
    }
  }
}

// tiff2rgba as a second reader: black pixels come out as 0,0,0.
TEST(CcittLibtiff, Tiff2rgbaSeesOurPixels) {
  if (!HaveTiffTools()) GTEST_SKIP() << "libtiff tools absent";
  TTempDir tmp;
  const int32_t width = 2561;
  TRows rows(5, std::vector<uint8_t>(FaxRowBytes(width), 0));
  for (int32_t x = 0; x < width; ++x) {
    if (x % 2) rows[0][x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    if (x >= 5 && x < 2600) rows[2][x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    if ((x * 7919) % 13 < 6) rows[3][x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
  rows[4] = rows[3];
  for (TFax kind : {TFax::MH, TFax::G3_1D, TFax::G3_2D, TFax::G4}) {
    TTiffStripSpec layout;
    layout.width = width;
    layout.height = 5;
    layout.compression = kind == TFax::MH ? 2 : kind == TFax::G4 ? 4 : 3;
    layout.t4Options = kind == TFax::G3_2D ? 1 : 0;
    const auto file = MakeOneStripTiff(layout, EncodeFaxStrip(kind, rows, width));
    const std::string ours = tmp.File("ours.tif"), rgba = tmp.File("rgba.tif");
    std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                 static_cast<std::streamsize>(file.size()));
    int st = -1;
    RunOutput("tiff2rgba -c none " + Q(ours) + " " + Q(rgba), &st);
    ASSERT_EQ(st, 0);
    const TTiffStripFile t = ParseTiffStrips(ReadFileBytes(rgba));
    std::vector<uint8_t> all;
    for (const auto& s : t.strips) all.insert(all.end(), s.begin(), s.end());
    const size_t spp = t.SamplesPerPixel();
    ASSERT_EQ(all.size(), size_t(width) * 5 * spp);
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < width; ++x) {
        const bool black = rows[y][x >> 3] & (0x80 >> (x & 7));
        ASSERT_EQ(all[(size_t(y) * width + x) * spp], black ? 0 : 255) << "kind " << int(kind) << " " << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace k4i
