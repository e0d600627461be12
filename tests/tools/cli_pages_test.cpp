// The command line's pages and metadata options: every page where the
// destination holds pages, one line when a destination of one image takes
// the first of several (silenced by -q), --page and --pages in single and
// batch conversions, --strip, --keep-profile, --auto-orient and --recompress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tools/cli_options.h"
#include "../support/test_support.h"

namespace {

using k4i::testsupport::RunOutput;
using k4i::testsupport::TTempDir;

std::string Cli() {
  const char* cli = std::getenv("K4I_CLI");
  return cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
}
const std::string kTiff3 = k4i::testsupport::SharedDir() + "/corpus/tiff/multipage.tiff";

int Frames(const std::string& path) { return std::atoi(RunOutput("identify '" + path + "' 2>/dev/null | wc -l").c_str()); }

TEST(CliPagesOptions, ParseToTheOptionsRecord) {
  const char* argv[] = {"kelvra4image", "--pages=2-4", "--keep-profile", "--auto-orient", "a.tif", "b.pdf"};
  k4i_cli::TCliRequest r = k4i_cli::ParseCommandLine(6, argv);
  ASSERT_EQ(r.action, k4i_cli::TAction::Convert) << r.message;
  EXPECT_TRUE(r.page_option);
  EXPECT_EQ(r.first_page, 1);
  EXPECT_EQ(r.page_count, 3);
  EXPECT_EQ(r.metadata, 2);
  EXPECT_TRUE(r.auto_orient);
  EXPECT_FALSE(r.any_option);  // no settings record: the reader's settings flow on
  const char* page[] = {"kelvra4image", "--page", "3", "--strip", "a.tif", "b.png"};
  r = k4i_cli::ParseCommandLine(6, page);
  EXPECT_EQ(r.first_page, 2);
  EXPECT_EQ(r.page_count, 1);
  EXPECT_EQ(r.metadata, 1);
  for (const char* bad : {"--pages=3-2", "--pages=0-2", "--pages=2", "--page=0", "--pages=-3"}) {
    const char* v[] = {"kelvra4image", bad, "a.tif", "b.png"};
    EXPECT_EQ(k4i_cli::ParseCommandLine(4, v).action, k4i_cli::TAction::Usage) << bad;
  }
}

TEST(CliPagesOptions, PagesWrittenAndTheLineAboutDroppedOnes) {
  if (!k4i::testsupport::HaveTool("identify")) GTEST_SKIP() << "ImageMagick missing";
  TTempDir dir;
  int st = -1;
  // Into TIFF: every page, nothing said.
  std::string err = RunOutput("'" + Cli() + "' '" + kTiff3 + "' '" + dir.File("all.tif") + "' 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Frames(dir.File("all.tif")), 3);
  // Into PNG: the first page and one line; -q silences it.
  err = RunOutput("'" + Cli() + "' '" + kTiff3 + "' '" + dir.File("one.png") + "' 2>&1", &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(err.find("holds 3 pages; page 1 was written"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(RunOutput("'" + Cli() + "' -q '" + kTiff3 + "' '" + dir.File("one.png") + "' 2>&1", &st), "");
  // --page picks one, silently; --pages a range.
  EXPECT_EQ(RunOutput("'" + Cli() + "' --page=3 '" + kTiff3 + "' '" + dir.File("third.png") + "' 2>&1", &st), "");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(RunOutput("identify -format '%wx%h' '" + dir.File("third.png") + "'"), "20x20");
  // And from standard input to standard output.
  RunOutput("'" + Cli() + "' --page=3 --to png - - < '" + kTiff3 + "' > '" + dir.File("third-s.png") + "'", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(RunOutput("identify -format '%wx%h' '" + dir.File("third-s.png") + "'"), "20x20");
  RunOutput("'" + Cli() + "' --pages=2-3 '" + kTiff3 + "' '" + dir.File("two.gif") + "'", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(Frames(dir.File("two.gif")), 2);
  // A page the source does not have fails with the count.
  err = RunOutput("'" + Cli() + "' --page=9 '" + kTiff3 + "' '" + dir.File("none.png") + "' 2>&1", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(err.find("holds 3 pages"), std::string::npos) << err;
  // Batch mode takes the same options.
  RunOutput("cp '" + kTiff3 + "' '" + dir.File("b1.tif") + "' && cp '" + kTiff3 + "' '" + dir.File("b2.tif") + "'");
  RunOutput("'" + Cli() + "' --pages=1-2 --to pdf '" + dir.File("b1.tif") + "' '" + dir.File("b2.tif") + "'", &st);
  EXPECT_EQ(st, 0);
  for (const char* b : {"b1.pdf", "b2.pdf"})
    EXPECT_NE(RunOutput("pdfinfo '" + dir.File(b) + "'").find("Pages:           2"), std::string::npos) << b;
}

TEST(CliPagesOptions, StripAndAutoOrient) {
  if (!k4i::testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TTempDir dir;
  const std::string src = k4i::testsupport::SharedDir() + "/corpus/jpeg/hopper_orientation_2.jpg";
  // Through files and through standard streams alike.
  for (const bool streams : {false, true}) {
    const auto run = [&](const std::string& flag, const std::string& out) {
      int st = -1;
      if (streams) RunOutput("'" + Cli() + "' " + flag + " --to jpg - - < '" + src + "' > '" + dir.File(out) + "'", &st);
      else RunOutput("'" + Cli() + "' " + flag + " '" + src + "' '" + dir.File(out) + "'", &st);
      EXPECT_EQ(st, 0) << flag << (streams ? " through streams" : "");
    };
    run("--strip", "s.jpg");
    EXPECT_EQ(RunOutput("exiftool -s3 -Orientation -ExifVersion '" + dir.File("s.jpg") + "'"), "") << streams;
    run("--auto-orient", "o.jpg");
    EXPECT_EQ(RunOutput("exiftool -s3 -n -Orientation '" + dir.File("o.jpg") + "'"), "1\n") << streams;
  }
}

// What the library dropped is said on standard error, one line each with
// the source's name, and -q silences it; a profile that travels says nothing.
TEST(CliPagesOptions, DroppedMetadataIsSaid) {
  if (!k4i::testsupport::HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  const std::string profile = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
  if (!std::filesystem::exists(profile)) GTEST_SKIP() << "icc-profiles-free missing";
  TTempDir dir;
  const std::string src = dir.File("p.jpg"), bad = dir.File("bad.jpg");
  RunOutput("convert -size 16x12 xc:teal -profile '" + profile + "' '" + src + "'");
  // The profile's one chunk numbered 2 of 1.
  RunOutput("python3 -c \"import sys; d=bytearray(open(sys.argv[1],'rb').read()); i=d.find(b'ICC_PROFILE\\0'); "
            "d[i+12]=2; open(sys.argv[2],'wb').write(d)\" '" + src + "' '" + bad + "'");
  struct TCase {
    std::string source, dest, flags, said;
  } cases[] = {
      {bad, "bad.png", "", "the ICC profile's APP2 chunks are damaged"},
      {bad, "badq.png", "-q ", ""},
      {src, "p.ps", "", "the ICC profile is dropped: a .ps file holds none"},
      {src, "p.gif", "", "the ICC profile is dropped: a .gif file holds none"},
      {src, "p.pdf", "", ""},
      {src, "s.ps", "--strip ", ""},
  };
  for (const TCase& c : cases) {
    int st = -1;
    const std::string err = RunOutput("'" + Cli() + "' " + c.flags + "'" + c.source + "' '" + dir.File(c.dest) + "' 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0) << c.dest << ": " << err;
    if (c.said.empty()) EXPECT_EQ(err, "") << c.dest;
    else EXPECT_EQ(err.rfind("kelvra4image: " + c.source + ": " + c.said, 0), 0u) << c.dest << ": " << err;
  }
}

}  // namespace

namespace {

// JPEG data goes into a PDF page as it stands, through a file and through
// standard output alike; --recompress decodes and codes it anew.
TEST(CliPagesOptions, RecompressDecodesWhatWouldPassThrough) {
  TTempDir dir;
  const std::string src = k4i::testsupport::SharedDir() + "/corpus/jpeg/flower2.jpg";
  const auto dct = [](const std::string& pdf) {
    const std::vector<uint8_t> b = k4i::testsupport::ReadFileBytes(pdf);
    return std::string(b.begin(), b.end()).find("/DCTDecode") != std::string::npos;
  };
  int st = -1;
  for (const bool recompress : {false, true}) {
    const std::string opt = recompress ? " --recompress" : "";
    RunOutput("'" + Cli() + "'" + opt + " '" + src + "' '" + dir.File("a.pdf") + "'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(dct(dir.File("a.pdf")), !recompress);
    RunOutput("'" + Cli() + "'" + opt + " --to pdf - - < '" + src + "' > '" + dir.File("b.pdf") + "'", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(dct(dir.File("b.pdf")), !recompress);
  }
  const char* argv[] = {"kelvra4image", "--recompress", "a.jpg", "b.pdf"};
  EXPECT_TRUE(k4i_cli::ParseCommandLine(4, argv).recompress);
}

}  // namespace
