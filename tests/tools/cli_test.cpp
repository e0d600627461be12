// The command line: option parsing into the record, and the built tool's exit
// status and output for a table of invocations.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/cli_options.h"
#include "../../tools/cli_streams.h"
#include "../support/test_support.h"
#include "entry/convert_params.h"
#include "kelvra4image.h"

namespace {

using k4i::testsupport::ReadFileBytes;
using k4i::testsupport::TTempDir;

// Puts a program name in front, because the parser takes an array like main()'s, where element 0
// is the tool itself. args is a copy, so the caller's list stays as it was. Unlike main()'s array,
// this one has no null pointer after its last element, so the count alone marks the end.
k4i_cli::TCliRequest Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kelvra4image");
  return k4i_cli::ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// Goes from the parsed request to its packed record and back to named fields, so an option passes
// only if the parser stores it where ReadConvertRecord finds it. A value may follow "=" or stand
// as the next argument, and the table uses both forms.
TEST(CliOptions, EachOptionLandsInTheRecordInBothSpellings) {
  auto none = Parse({"a.gif", "b.bmp"});
  EXPECT_EQ(none.action, k4i_cli::TAction::Convert);
  EXPECT_FALSE(none.any_option);  // no record is passed
  EXPECT_FALSE(Parse({"-v", "-j", "1", "a.gif", "b.bmp"}).any_option);  // not a conversion setting
  // One option with the check of the field it must set. The lambdas capture nothing, which is what
  // lets them convert to a plain function pointer; a check that captured a local would not compile
  // here.
  struct Case {
    std::vector<const char*> args;
    void (*check)(const k4i::TConvertRecord&);
  } cases[] = {
      {{"--jpeg-quality", "55"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.JpegQuality, 55); }},
      {{"--jpeg-quality=100"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.JpegQuality, 100); }},
      {{"--j2k-rate=3"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.Jpeg2000Rate, 3); }},
      {{"--bmp-rle"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.BmpCompression, 1); }},
      {{"--pcx-raw"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.PcxCompression, 0); }},
      {{"--tga-raw"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.TgaCompression, 0); }},
      {{"--tiff-compression", "g3-2d"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.TiffCompression, 3); }},
      {{"--tiff-compression=packbits"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.TiffCompression, 8); }},
      {{"--depth", "gray16"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.ColorDepth, -4); }},
      {{"--depth=gray256"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.ColorDepth, -8); }},
      {{"--depth", "32"}, [](const k4i::TConvertRecord& r) { EXPECT_EQ(r.ColorDepth, 32); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Works on a copy so that the two file names can go behind the option. With them there, an
    // option that failed to take its separate value would leave that value among the file names:
    // "--depth 32 a.gif b.bmp" must still give a.gif as the one source.
    std::vector<const char*> args = c.args;
    args.push_back("a.gif");
    args.push_back("b.bmp");
    auto req = Parse(args);
    ASSERT_EQ(req.action, k4i_cli::TAction::Convert) << req.message;
    EXPECT_TRUE(req.any_option);
    EXPECT_EQ(req.sources, std::vector<std::string>{"a.gif"});
    EXPECT_EQ(req.destination, "b.bmp");
    c.check(k4i::ReadConvertRecord(req.record));
  }
  // Fields no option names take the parameter set's defaults.
  k4i::TConvertRecord d = k4i::ReadConvertRecord(Parse({"--bmp-rle", "a", "b"}).record);
  // --bmp-rle is given just so that a record gets filled; the fields below belong to other options
  // and must hold their defaults. A new default in the parameter set has to be followed here.
  EXPECT_EQ(d.JpegQuality, 80);
  EXPECT_EQ(d.Jpeg2000Rate, 1);
  EXPECT_EQ(d.PcxCompression, 1);
  EXPECT_EQ(d.TgaCompression, 1);
  EXPECT_EQ(d.TiffCompression, 0);
  EXPECT_EQ(d.ColorDepth, 0);  // leaves the depth the reader found
  // "--" ends the options.
  auto dash = Parse({"--", "-in.gif", "out.bmp"});
  // After "--" a leading dash no longer makes an option, so "-in.gif" arrives as a file name with
  // its dash kept.
  EXPECT_EQ(dash.action, k4i_cli::TAction::Convert);
  EXPECT_EQ(dash.sources, std::vector<std::string>{"-in.gif"});
}

TEST(CliOptions, ManySourcesAndStreams) {
  // Short options may share one dash, and the last may carry its value: "-qvj8" is -q, -v and -j
  // with 8. The extension loses its leading dot but keeps its case, so ".PNG" becomes "PNG".
  auto b = Parse({"-qvj8", "--to=.PNG", "-o", "out", "a.gif", "b.bmp", "c.pcx"});
  ASSERT_EQ(b.action, k4i_cli::TAction::Convert) << b.message;
  EXPECT_TRUE(b.batch && b.quiet && b.verbose);
  EXPECT_EQ(b.jobs, 8);
  EXPECT_EQ(b.to_ext, "PNG");
  EXPECT_EQ(b.out_dir, "out");
  EXPECT_EQ(b.sources.size(), 3u);
  EXPECT_EQ(Parse({"--jobs", "3", "--to", "png", "a.gif"}).jobs, 3);
  // Long names may be cut short where only one option fits.
  EXPECT_EQ(Parse({"--jo=5", "--to", "png", "a.gif"}).jobs, 5);
  // "--verb" is as short as this name can get: "--ver" would fit --version too. In the same way
  // "--jo" above is told apart from --jpeg-quality, --json and --j2k-rate by its second letter,
  // while "--t" is refused as ambiguous in the invocation table.
  EXPECT_EQ(Parse({"--verb", "a.gif", "b.png"}).verbose, true);
  // A value may be joined straight to its short option: "-oout" names the folder "out".
  EXPECT_EQ(Parse({"-oout", "--to", "png", "a.gif"}).out_dir, "out");
  // Two sources where the second is "-": one conversion to standard output.
  auto s = Parse({"--to", "png", "a.gif", "-"});
  // --to alone does not make a batch. With "-" as the second of two names, the request is an
  // ordinary conversion whose format comes from --to.
  EXPECT_FALSE(s.batch);
  EXPECT_EQ(s.destination, "-");
  // A lone "-" stands for both ends: standard input is the source and standard output the
  // destination.
  auto lone = Parse({"--to", "png", "-"});
  EXPECT_EQ(lone.sources, std::vector<std::string>{"-"});
  EXPECT_EQ(lone.destination, "-");
  EXPECT_EQ(Parse({"-", "b.png"}).sources, std::vector<std::string>{"-"});
}

// The environment variable K4I_CLI picks the tool to test; without it, the one in the build folder
// is used. A variable that is set but empty still counts as set.
std::string Cli() {
  const char* cli = std::getenv("K4I_CLI");
  return cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
}

std::string Samples() { return std::string(K4I_SOURCE_DIR) + "/samples"; }

// What one shell run left behind. status is the exit code, or -1 when the shell could not be
// started or did not exit normally; err is read back from a file, out from the pipe.
struct TRunResult {
  int status;
  std::string out, err;
};

// Runs a shell command line; its standard output and error are kept apart.
TRunResult RunShell(const std::string& cmd, const std::string& errFile) {
  TRunResult r{};
  // The braces make the redirection cover the whole command line: for "a; b" without them, only
  // b's standard error would reach the file. A command that redirects its own standard error still
  // has its way.
  FILE* f = ::popen(("{ " + cmd + " ; } 2>'" + errFile + "'").c_str(), "r");
  if (!f) return {-1, "", ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  // pclose returns a wait status, not the exit code, so it must be unpacked before it is compared
  // with the table's small numbers. RunOutput in the shared helpers hands the raw value on, which
  // is enough for its comparisons with 0.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Read after pclose, which waits for the shell to end, so what the command wrote to the file is
  // there.
  auto e = ReadFileBytes(errFile);
  r.err.assign(e.begin(), e.end());
  return r;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not expanded again. With "@" to "x@y", "a@b" becomes "ax@yb" and the next search starts at 1 + 3
// = 4, past the new "@". from must not be empty, since an empty text matches at each position and
// the loop would not end.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

class CliRun : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so a build without the tool reports skipped
  // tests and not a row of failures.
  void SetUp() override {
    if (::access(Cli().c_str(), X_OK) != 0) GTEST_SKIP() << "no command-line tool at " << Cli();
  }
};

// In a command, @ is the tool, {D} a fresh scratch folder and {S} samples/.
struct TInvocation {
  const char* cmd;
  // The exit status of the whole shell line: in a pipe that of the last command, after "&&" that
  // of the first one to fail.
  int status;
  const char* out;  // standard output holds this; nullptr: it is empty
  const char* err;  // standard error holds this; nullptr: it is empty
};

// Rows do not depend on each other, since each gets fresh folders; a file that a row needs is made
// in its own command. Expected texts are matched as parts of the output, so a row gives only the
// telling piece, whereas nullptr demands that nothing at all was written. {D} and {S} are filled
// in there too, but @ is not.
const TInvocation kInvocations[] = {
    // Information; standard output that cannot be written is a failure.
    {"@ --help", 0, "usage: kelvra4image [options] SOURCE DESTINATION\n", nullptr},
    {"@ -h", 0, "  -j, --jobs=N", nullptr},
    {"@ --version", 0, "kelvra4image " KELVRA4IMAGE_VERSION_STRING "\n", nullptr},
    {"@ --formats", 0, "\nBMP                   .bmp .dib .rle                       yes   yes\n", nullptr},
    {"@ --info {S}/sample.bmp >/dev/full", 1, nullptr, "cannot write standard output: No space left on device\n"},
    {"@ --info {S}/sample.bmp - <{S}/sample.ppm", 0,
     "file: {S}/sample.bmp\nformat: BMP\nwidth: 64\n", nullptr},
    {"@ --info {S}/sample.bmp - <{S}/sample.ppm", 0, "\n\nfile: standard input\nformat: Netpbm\nwidth: 64\n", nullptr},
    {"@ --info={S}/sample.ppm", 0, "format: Netpbm\nwidth: 64\nheight: 48\n", nullptr},
    {"@ --info --json {S}/sample.bmp {D}/none.png", 1,
     "{\"file\": \"{S}/sample.bmp\", \"format\": \"BMP\", \"width\": 64, \"height\": 48, \"bits_per_sample\": 8, "
     "\"samples_per_pixel\": 3, \"dpi_x\": 300, \"dpi_y\": 300, \"page_count\": 1, \"icc_profile\": false, "
     "\"exif\": false, \"xmp\": false}\n"
     "{\"file\": \"{D}/none.png\", \"error\": \"cannot open \\\"{D}/none.png\\\": no such file\"}\n",
     "cannot open \"{D}/none.png\""},
    {"touch {D}/e.png && @ --info {D}/e.png", 1, nullptr, "kelvra4image: cannot read \"{D}/e.png\": empty file\n"},
    {"@ --json a b", 2, nullptr, "--json needs --info"},
    {"@ --help >/dev/full", 1, nullptr, "kelvra4image: cannot write standard output: No space left on device\n"},
    {"@ --formats >/dev/full", 1, nullptr, "cannot write standard output"},
    {"@ --version a b c", 0, "kelvra4image ", nullptr},
    // Usage errors: status 2, the reason and a hint.
    {"@", 2, nullptr, "kelvra4image: needs SOURCE and DESTINATION\n(try --help)\n"},
    {"@ a.gif", 2, nullptr, "needs SOURCE and DESTINATION"},
    {"@ a.gif b.bmp c.png", 2, nullptr, "too many file names"},
    {"@ --frobnicate a b", 2, nullptr, "unknown option --frobnicate"},
    {"@ -x a b", 2, nullptr, "unknown option -x"},
    {"@ --t=png a b", 2, nullptr, "option --t is ambiguous"},
    {"@ --jpeg-quality=0 a b", 2, nullptr, "--jpeg-quality takes a whole number from 1 to 100, not \"0\""},
    {"@ --jpeg-quality 500 a b", 2, nullptr, "from 1 to 100, not \"500\""},
    {"@ --jpeg-quality=5x a b", 2, nullptr, "not \"5x\""},
    {"@ --jpeg-quality= a b", 2, nullptr, "--jpeg-quality needs a whole number"},
    {"@ a b --jpeg-quality", 2, nullptr, "option --jpeg-quality needs a value (N)"},
    {"@ --j2k-rate=0 a b", 2, nullptr, "--j2k-rate takes a whole number from 1 to 1000000"},
    {"@ --depth=16 a b", 2, nullptr, "--depth takes 1|4|8|24|32|gray16|gray256, not \"16\""},
    {"@ --tiff-compression zip a b", 2, nullptr, "--tiff-compression takes none|"},
    {"@ --bmp-rle=1 a b", 2, nullptr, "option --bmp-rle takes no value"},
    {"@ -j 8 a.gif b.png", 2, nullptr, "--output-dir and --jobs need --to EXT"},
    {"@ -j0 --to png a.gif", 2, nullptr, "--jobs takes a whole number from 1 to 256"},
    {"@ --to png", 2, nullptr, "needs at least one SOURCE"},
    {"@ --to png/x a.gif", 2, nullptr, "--to takes a file extension"},
    {"@ --to xyz a.gif", 2, nullptr, "this build does not write .xyz files"},
    {"@ --to png a.gif - b.gif", 2, nullptr, "standard input (-) cannot be one of many sources"},
    {"@ {S}/sample.bmp -", 2, nullptr, "writing standard output (-) needs --to EXT"},
    // Failed conversions: status 1 and one line (none with -q).
    {"@ {D}/missing.gif {D}/out.png", 1, nullptr, "kelvra4image: cannot open \"{D}/missing.gif\": No such file or directory\n"},
    {"@ --jpeg-quality 50 {D}/missing.pix {D}/out.bmp", 1, nullptr, "No such file"},
    {"@ -q {D}/missing.gif {D}/out.png", 1, nullptr, nullptr},
    {"@ {S}/sample.bmp {D}/out.xyz", 2, nullptr,
     "kelvra4image: cannot write \"{D}/out.xyz\": this build does not write .xyz files (see --formats)\n(try --help)\n"},
    {"@ {S}/sample.bmp {D}/noext", 2, nullptr, "its name has no extension"},
    {"@ {S}/sample.bmp /dev/null", 1, nullptr, "kelvra4image: cannot write \"/dev/null\": not a regular file\n"},
    {"@ - {D}/x.png <{S}/sample.bmp >&-", 0, nullptr, nullptr},
    {"@ --to png {S}/sample.bmp - >&-", 1, nullptr, "cannot write standard output: Bad file descriptor\n"},
    {"@ --version >&-", 1, nullptr, "cannot write standard output: Bad file descriptor\n"},
    {"@ - {D}/x.png <&-", 1, nullptr, "cannot read standard input: Bad file descriptor\n"},
    {"touch {D}/e.png && @ {D}/e.png {D}/x.bmp", 1, nullptr, "kelvra4image: cannot read \"{D}/e.png\": empty file\n"},
    {"head -c 200 {D}/../p.png > {D}/t.png; @ {D}/t.png {D}/x.bmp", 1, nullptr,
     "kelvra4image: cannot read \"{D}/t.png\": truncated PNG file"},
    {"KELVRA4IMAGE_MAX_PIXELS=1000 @ {S}/sample.bmp {D}/x.png", 1, nullptr,
     "BMP image of 64 x 48 pixels exceeds the limit of 1000 pixels (0.00307 megapixels against 0.001; "
     "KELVRA4IMAGE_MAX_PIXELS)"},
    {"@ xyz:- {D}/x.png <{S}/sample.bmp", 2, nullptr, "this build does not read .xyz files"},
    {"@ {S}/sample.bmp xyz:-", 2, nullptr, "this build does not write .xyz files"},
    {"printf hello | @ - {D}/x.png", 1, nullptr,
     "cannot tell the format of standard input from its first bytes (name it, as in tga:-)\n"},
    {"@ - {D}/x.png </dev/null", 1, nullptr, "standard input is empty\n"},
    {"@ --to png {S}/sample.bmp - >/dev/full", 1, nullptr, "cannot write standard output: No space left on device\n"},
    // Conversions.
    {"@ {S}/sample.bmp {D}/b.png && test -s {D}/b.png", 0, nullptr, nullptr},
    {"@ --jpeg-quality=50 {S}/sample.bmp {D}/b.jpg && test -s {D}/b.jpg", 0, nullptr, nullptr},
    {"@ -v {S}/sample.bmp {D}/b.png", 0, nullptr, "{S}/sample.bmp -> {D}/b.png: PNG, 206 bytes, "},
    {"@ {S}/sample.bmp - --to png", 0, "\x89PNG\r\n", nullptr},
    {"@ -v --to png - - <{S}/sample.bmp", 0, "\x89PNG\r\n", "standard input -> standard output: PNG, 206 bytes, "},
    {"cat {S}/sample.ppm | @ --to bmp -", 0, "BM", nullptr},
    {"cat {S}/sample.bmp | @ - {D}/c.png && test -s {D}/c.png", 0, nullptr, nullptr},
    // Format prefixes: Targa and WBMP have no signature; any format may be named.
    {"@ {S}/sample.bmp tga:- | @ tga:- png:- | @ --info -", 0, "format: PNG\nwidth: 64\n", nullptr},
    {"@ {S}/sample.bmp WBMP:- | @ wbmp:- {D}/w.png && @ --info {D}/w.png", 0, "format: PNG\nwidth: 64\n", nullptr},
    {"@ --to png {S}/sample.bmp - | @ png:- bmp:- | head -c 2", 0, "BM", nullptr},
    {"@ -v {S}/sample.bmp png:- >/dev/null", 0, nullptr, "{S}/sample.bmp -> standard output: PNG, 206 bytes, "},
    // A file the caller cannot write is not replaced; one it can write is, keeping its mode.
    {"cp {S}/sample.bmp {D}/m.bmp && chmod 640 {D}/m.bmp && @ - {D}/m.bmp <{S}/sample.ppm && stat -c %a {D}/m.bmp",
     0, "640\n", nullptr},
    // Many files.
    {"cp {S}/sample.bmp {D}/x.bmp && @ --to png {D}/x.bmp && test -s {D}/x.png", 0, nullptr, nullptr},
    {"mkdir {D}/o && @ -v -j2 --to gif -o {D}/o {S}/sample.bmp && test -s {D}/o/sample.gif", 0, nullptr,
     "{S}/sample.bmp -> {D}/o/sample.gif: GIF, "},
    {"cp {S}/sample.bmp {D}/y.png && @ --to png {D}/y.png", 1, nullptr, "would overwrite the source {D}/y.png\n"},
    // A destination that is another name of a source.
    {"mkdir {D}/in && cp {S}/sample.bmp {D}/in/y.bmp && ln {D}/in/y.bmp {D}/z.bmp && "
     "@ --to bmp -o {D} {D}/in/z.gif {D}/in/y.bmp; s=$?; test -s {D}/y.bmp && exit $s",
     1, nullptr, "kelvra4image: {D}/in/z.gif: would overwrite the source {D}/z.bmp\nkelvra4image: 1 converted, 1 failed\n"},
    {"@ --to png -o {D} {S}/sample.bmp {S}/sample.ppm", 1, nullptr,
     "{D}/sample.png is already the destination of {S}/sample.bmp\n"},
    {"@ --to png -o {D}/none {S}/sample.bmp", 1, nullptr, "{D}/none is not a folder\n"},
    {"@ --to png -o {D} {D}/missing.gif {S}/sample.bmp", 1, nullptr, "kelvra4image: 1 converted, 1 failed\n"},
    {"@ -q --to png -o {D} {D}/missing.gif {S}/sample.bmp", 1, nullptr, nullptr},
};

TEST_F(CliRun, TableOfInvocations) {
  for (const TInvocation& c : kInvocations) {
    // Two folders, so that the captured standard error and the helper PNG lie outside {D}, which
    // then holds what the row's own command made.
    TTempDir dir;
    TTempDir errDir;
    auto expand = [&](std::string s) {
      ReplaceAll(s, "{D}", dir.Path());
      ReplaceAll(s, "{S}", Samples());
      return s;
    };
    std::string cmd = expand(c.cmd);
    // Quoted for the shell, as the tool's path may hold spaces. Only the command gets this step;
    // an "@" in an expected text would stay as it is.
    ReplaceAll(cmd, "@", "'" + Cli() + "'");
    // {D}/../p.png: a whole PNG beside the scratch folder, for cutting.
    ReplaceAll(cmd, dir.Path() + "/../p.png", errDir.File("p.png"));
    {
      // The PNG to be cut comes from the library directly and not from the tool under test. It has
      // to exist before the command runs, because the row with "head -c 200" reads it.
      int32_t ok = 0;
      if (!std::filesystem::exists(errDir.File("p.png")))
        ConvertFilesWithImageIE((Samples() + "/sample.bmp").c_str(), errDir.File("p.png").c_str(), nullptr, &ok);
    }
    // Points temporary files at the row's folder, where the loop at the end of the test looks for
    // names starting with "k4i-". Exported, and not set in front of one command, so that it
    // reaches each command of a pipe or list.
    cmd = "export TMPDIR='" + dir.Path() + "'; " + cmd;
    SCOPED_TRACE(c.cmd);
    TRunResult r = RunShell(cmd, errDir.File("err"));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out) EXPECT_NE(r.out.find(expand(c.out)), std::string::npos) << r.out;
    else EXPECT_EQ(r.out, "");
    if (c.err) {
      EXPECT_NE(r.err.find(expand(c.err)), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    // A single failed conversion says why in exactly one line.
    if (c.status == 1 && c.err && std::string(c.cmd).find("--to") == std::string::npos) {
      // Rows with --to are left out by the condition above because a batch may add a closing line
      // of counts, such as "1 converted, 1 failed", to the reason itself.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Standard input and output pass through no temporary file.
    for (auto& e : std::filesystem::directory_iterator(dir.Path()))
      EXPECT_EQ(e.path().filename().string().rfind("k4i-", 0), std::string::npos) << e.path();
  }
}

// A read-only destination is refused as an open for writing would refuse
// it, by the library's save and by the tool's own write of standard input's
// image; the file stays. Root may write it, so as root the check runs as
// nobody.
TEST_F(CliRun, ReadOnlyDestinationIsRefused) {
  TTempDir dir, errDir;
  std::string as;
  // Permission bits do not hold root back, so a run as root would overwrite the file and prove
  // nothing.
  if (::geteuid() == 0) {
    if (!k4i::testsupport::HaveTool("setpriv")) GTEST_SKIP() << "root, and no setpriv to run as another user";
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // mkdtemp makes a folder that its owner alone may enter. Opened to everyone, it lets the other
    // user in and lets it create files there, so a refusal has to come from the mode of ro.bmp and
    // not from the folder.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
  }
  const std::string ro = dir.File("ro.bmp");
  { std::ofstream(ro) << "mine"; }
  // Done after the text is written: once the mode is read-only, an ordinary user could not open
  // the file to fill it.
  std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                       std::filesystem::perms::others_read);
  // The first command names a source file, the second feeds the same image through a pipe, which
  // covers both ways of writing. In the second, the user switch applies to the tool and not to
  // cat.
  for (const std::string& cmd : {as + "'" + Cli() + "' '" + Samples() + "/sample.bmp' ro.bmp",
                                 "cat '" + Samples() + "/sample.bmp' | " + as + "'" + Cli() + "' - ro.bmp"}) {
    SCOPED_TRACE(cmd);
    TRunResult r = RunShell("cd '" + dir.Path() + "' && " + cmd, errDir.File("err"));
    EXPECT_EQ(r.status, 1);
    // Compared whole, unlike the table's partial matches. The short name "ro.bmp" appears because
    // the command first changes into the folder and passes a relative name.
    EXPECT_EQ(r.err, "kelvra4image: cannot write \"ro.bmp\": Permission denied\n");
    EXPECT_EQ(ReadFileBytes(ro), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  }
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++entries;
  // ro.bmp itself is the one entry, so a temporary file left by a refused save would show up here.
  // The error text is kept in errDir and does not count.
  EXPECT_EQ(entries, 1u);
}

TEST_F(CliRun, HelpIsTheReadmeBlock) {
  TTempDir errDir;
  TRunResult h = RunShell("'" + Cli() + "' --help", errDir.File("err"));
  ASSERT_EQ(h.status, 0);
  auto bytes = ReadFileBytes(std::string(K4I_SOURCE_DIR) + "/README.md");
  std::string readme(bytes.begin(), bytes.end());
  // The heading is part of the marker so that another code block earlier in the README is not
  // picked up. The block runs from behind this marker to the next closing fence and keeps its last
  // line break, as the help output does.
  const std::string open = "## Command line\n\n```\n";
  size_t at = readme.find(open);
  ASSERT_NE(at, std::string::npos);
  at += open.size();
  size_t end = readme.find("```\n", at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(readme.substr(at, end - at), h.out) << "the README's command-line block and --help differ";
  // Together with the comparison above, this ties three texts to each other: the README block, the
  // built tool's output and UsageText(). A change to the help text needs the same change in the
  // README.
  EXPECT_EQ(h.out, k4i_cli::UsageText());
}

// The corpus files this build reads, at most one per file name (the batch
// writes them all into one folder).
std::vector<std::string> CorpusSources(size_t count) {
  // If the manifest cannot be opened, the loop reads no line and the list comes back empty, which
  // makes the batch test skip itself.
  std::ifstream manifest(k4i::testsupport::SharedDir() + "/corpus/MANIFEST.tsv");
  std::vector<std::string> out;
  // File names without extension that are already taken. A batch names its output after the
  // source, so a.gif and a.bmp would both become a.png and the second would be refused; the first
  // one listed is kept.
  std::vector<std::string> stems;
  std::string line;
  const std::vector<std::string> readable = {".gif", ".jpg", ".jpeg", ".png", ".bmp", ".pcx", ".tga",
                                             ".ppm", ".pgm", ".pbm", ".ico", ".cur", ".wbmp", ".tif", ".tiff",
                                             ".jp2", ".j2k", ".jpc", ".j2c"};
  while (std::getline(manifest, line) && out.size() < count) {
    // Passes over blank lines, comment lines and the header row, whose first column is "path".
    if (line.empty() || line[0] == '#' || line.rfind("path\t", 0) == 0) continue;
    // The path is the first tab-separated column. On a line without a tab, find gives npos and
    // substr takes the whole line.
    std::filesystem::path p(line.substr(0, line.find('\t')));
    // The comparison is exact, so an extension in capitals is passed over.
    if (std::find(readable.begin(), readable.end(), p.extension().string()) == readable.end()) continue;
    if (std::find(stems.begin(), stems.end(), p.stem().string()) != stems.end()) continue;
    stems.push_back(p.stem().string());
    out.push_back(k4i::testsupport::SharedDir() + "/corpus/" + p.string());
  }
  return out;
}

// Sorted lines of a text (the order of a parallel run's lines is free).
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line breaks, so two texts that differ only in a final line break count as
  // equal. Repeated lines are kept, so a message given twice is still noticed.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(CliRun, ParallelBatchWritesWhatOneByOneWrites) {
  std::vector<std::string> sources = CorpusSources(200);
  if (sources.size() < 200) GTEST_SKIP() << "needs 200 corpus files, found " << sources.size();
  TTempDir one, eight, errDir;
  std::string list;
  for (const std::string& s : sources) list += " '" + s + "'";
  // A destination per reader family, through the palette writers as well.
  for (const char* ext : {"png", "gif"}) {
    SCOPED_TRACE(ext);
    // A subfolder per format keeps the PNG and GIF results apart for the counts below. Both are
    // created first because the tool refuses an output folder that does not exist.
    const std::string a = one.File(ext), b = eight.File(ext);
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
    TRunResult r1 = RunShell("'" + Cli() + "' --to " + ext + " -o '" + a + "' -j 1" + list, errDir.File("e1"));
    TRunResult r8 = RunShell("'" + Cli() + "' --to " + ext + " -o '" + b + "' -j 8" + list, errDir.File("e8"));
    // The two runs must agree, but need not succeed: a corpus file that cannot be converted has to
    // fail in both.
    EXPECT_EQ(r1.status, r8.status);
    std::string e8 = r8.err;
    // Messages may name the output folder, which differs between the runs, so the second folder's
    // path is turned into the first's before the lines are compared.
    ReplaceAll(e8, b, a);
    EXPECT_EQ(SortedLines(r1.err), SortedLines(e8));
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(a)) names.push_back(e.path().filename().string());
    // Without a lower bound, two runs that both wrote nothing would pass as equal. Some of the 200
    // sources may fail, but more than 150 must come out.
    EXPECT_GT(names.size(), 150u);
    size_t inB = 0;
    for (auto& e : std::filesystem::directory_iterator(b)) (void)e, ++inB;
    EXPECT_EQ(inB, names.size());
    // The equal count shows that the parallel run added no extra file. A name absent from its
    // folder reads as empty bytes and so differs from any result that has content.
    for (const std::string& n : names) EXPECT_EQ(ReadFileBytes(a + "/" + n), ReadFileBytes(b + "/" + n)) << n;
  }
}

}  // namespace
