// The command line: option parsing into the record, and the built tool's
// exit codes and messages.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../tools/cli_options.h"
#include "../io/test_formats.h"
#include "entry/convert_params.h"

namespace {

// `args` is taken by value, so the inserted program name stays in this copy. It must be there
// because ParseCommandLine starts reading at index 1; without it the first real argument would be
// skipped.
k4i_cli::TCliRequest Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kelvra4image");
  return k4i_cli::ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CliOptions, EachOptionLandsInTheRecord) {
  auto none = Parse({"a.gif", "b.bmp"});
  EXPECT_EQ(none.exit_now, -1);
  EXPECT_FALSE(none.any_option);  // no record is passed
  struct Case {
    std::vector<const char*> args;
    // A plain function pointer is enough because the lambdas capture nothing. Each check receives
    // the decoded record rather than the request, so it covers the byte offsets Finish() writes as
    // well as the option's value.
    void (*check)(const k4i::TConvertRecord&);
  } cases[] = {
      {{"--jpeg-quality", "55"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.JpegQuality, 55); }},
      {{"--j2k-rate", "-3"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.Jpeg2000Rate, -3); }},
      {{"--bmp-rle"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.BmpCompression, 1); }},
      {{"--pcx-raw"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.PcxCompression, 0); }},
      {{"--tga-raw"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.TgaCompression, 0); }},
      {{"--tiff-compression", "g3-2d"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.TiffCompression, 3); }},
      {{"--tiff-compression", "packbits"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.TiffCompression, 8); }},
      {{"--depth", "gray16"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.ColorDepth, -4); }},
      {{"--depth", "gray256"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.ColorDepth, -8); }},
      {{"--depth", "32"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.ColorDepth, 32); }},
  };
  for (auto& c : cases) {
    // Works on a copy so that the two file names do not end up in the table row.
    std::vector<const char*> args = c.args;
    args.push_back("a.gif");
    args.push_back("b.bmp");
    auto req = Parse(args);
    // Stops here on a usage error, since the record's fields are written only once the whole
    // command line has been accepted.
    ASSERT_EQ(req.exit_now, -1) << c.args[0];
    EXPECT_TRUE(req.any_option);
    EXPECT_STREQ(req.files[0], "a.gif");
    EXPECT_STREQ(req.files[1], "b.bmp");
    // A failure inside a lambda reports the lambda's own line; the trace adds the option being
    // tested.
    SCOPED_TRACE(c.args[0]);
    // For example, "--depth gray16" stores -4, which Finish() writes at offset 96 as the bytes FC
    // FF FF FF, and this reads them back as -4.
    k4i::TConvertRecord r = k4i::ReadConvertRecord(req.record);
    c.check(r);
  }
  // Fields no option names take the parameter set's defaults.
  k4i::TConvertRecord d = k4i::ReadConvertRecord(Parse({"--bmp-rle", "a", "b"}).record);
  EXPECT_EQ(d.JpegQuality, 80);
  EXPECT_EQ(d.Jpeg2000Rate, 1);
  EXPECT_EQ(d.PcxCompression, 1);
  EXPECT_EQ(d.TgaCompression, 1);
  EXPECT_EQ(d.TiffCompression, 0);
  EXPECT_EQ(d.ColorDepth, 0);  // leaves the depth the reader found
  // "--" ends the options.
  auto dash = Parse({"--", "-in.gif", "out.bmp"});
  // Without the "--", "-in.gif" would be taken as bundled short options and rejected at the
  // unknown "i".
  EXPECT_EQ(dash.exit_now, -1);
  EXPECT_STREQ(dash.files[0], "-in.gif");
}

TEST(CliOptions, UsageErrors) {
  // The rows reach different refusals: too few or too many names, words outside a fixed list, text
  // that is no number, a missing value and an unknown option. 99999999999 fits the 64-bit parse,
  // so the 1-100 range check rejects it before the narrowing to 32 bits.
  for (auto args : std::vector<std::vector<const char*>>{{"a"},
                                                         {"a", "b", "c"},
                                                         {"--depth", "16", "a", "b"},
                                                         {"--tiff-compression", "zip", "a", "b"},
                                                         {"--jpeg-quality", "x", "a", "b"},
                                                         {"--jpeg-quality", "99999999999", "a", "b"},
                                                         {"--jpeg-quality"},
                                                         {"--frobnicate", "a", "b"}}) {
    auto req = Parse(args);
    EXPECT_EQ(req.exit_now, 2) << args[0];
    EXPECT_FALSE(req.to_stdout);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(req.message.rfind("kelvra4image: ", 0), 0u);
  }
}

// `status` is the exit code, or -1 when the command could not be started or did not exit normally.
struct TRunResult {
  int status;
  std::string out, err;
};

// Standard output comes back through the pipe and standard error through a file, which keeps the
// two apart. `args` goes into a shell command unchanged, so callers must quote their own paths.
TRunResult RunCli(const std::string& args) {
  const char* cli = std::getenv("K4I_CLI");
  std::string bin = cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
  // Separate from the fixture's folder, so the captured error file never shows up in dir_.List().
  k4i::testing_formats::TTempDir dir;
  std::string err = dir.File("err");
  std::string cmd = "'" + bin + "' " + args + " 2>'" + err + "'";
  TRunResult r{};
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {-1, "", ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // Waits for the command to end, so the error file is complete before it is read below.
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto e = k4i::testing_formats::ReadFileBytes(err);
  r.err.assign(e.begin(), e.end());
  return r;
}

class CliRun : public ::testing::Test {
 protected:
  // Looks up the binary the same way as RunCli, and the two must stay in step. A skip here also
  // keeps the test body from running.
  void SetUp() override {
    const char* cli = std::getenv("K4I_CLI");
    std::string bin = cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
    if (::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "no command-line tool at " << bin;
  }
  k4i::testing_formats::TTempDir dir_;
};

TEST_F(CliRun, InformationAndUsage) {
  TRunResult h = RunCli("--help");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("usage: kelvra4image"), std::string::npos);
  TRunResult v = RunCli("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("kelvra4image ", 0), 0u);
  TRunResult f = RunCli("--formats");
  EXPECT_EQ(f.status, 0);
  EXPECT_NE(f.out.find("TIFF"), std::string::npos);
  // Matches a whole row including its padding, so a change in column widths fails here.
  EXPECT_NE(f.out.find("\nBMP                   .bmp .dib .rle                   yes   yes\n"), std::string::npos) << f.out;
  TRunResult u = RunCli("onlyone");
  EXPECT_EQ(u.status, 2);
  EXPECT_TRUE(u.out.empty());
  EXPECT_NE(u.err.find("kelvra4image: "), std::string::npos);
}

TEST_F(CliRun, FailuresGiveTheirStatusAndOneLine) {
  // An unknown extension: the conversion fails.
  TRunResult a = RunCli("'" + dir_.File("in.xyz") + "' '" + dir_.File("out.bmp") + "'");
  EXPECT_EQ(a.status, 1);
  // Needed before the next check: with empty text, size() - 1 wraps to the same value as npos and
  // the comparison would pass.
  ASSERT_FALSE(a.err.empty());
  EXPECT_EQ(a.err.find('\n'), a.err.size() - 1) << a.err;  // exactly one line
  EXPECT_EQ(a.err.rfind("kelvra4image: ", 0), 0u);
  EXPECT_NE(a.err.find("in.xyz"), std::string::npos);
  // A missing file that only the registry can name: the open error escapes.
  TRunResult b = RunCli("--jpeg-quality 50 '" + dir_.File("missing.pix") + "' '" + dir_.File("out.bmp") + "'");
  EXPECT_EQ(b.status, 3);
  EXPECT_NE(b.err.find("No such file"), std::string::npos) << b.err;
  // Neither failed run may leave a destination or a partial file behind.
  EXPECT_TRUE(dir_.List().empty());
}

TEST_F(CliRun, ConvertsABitmap) {
  std::string sample = std::string(K4I_SOURCE_DIR) + "/samples/sample.bmp";
  TRunResult r = RunCli("'" + sample + "' '" + dir_.File("out.bmp") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // A successful conversion prints nothing on standard error unless asked to.
  EXPECT_TRUE(r.err.empty());
  EXPECT_FALSE(k4i::testing_formats::ReadFileBytes(dir_.File("out.bmp")).empty());
}

}  // namespace
