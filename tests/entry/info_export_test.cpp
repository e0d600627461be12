// Kelvra4ImageReadInfo and the command line's --info: the header fields of a
// source, found by content, without decoding pixels.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec_api/file_types.h"
#include "io/io_component.h"
#include "kelvra4image.h"
#include "platform/stream.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

std::string CorpusDir() { return testsupport::SharedDir() + "/corpus"; }

using testsupport::TTempDir;

// Encodes a blank w x h bitmap in the format of code and returns the bytes, so each case gets a
// file with known header fields and no fixture on disk. The two resolutions differ so that a
// reader that swaps X and Y is noticed. EXPECT is used because gtest's ASSERT cannot return from a
// function that yields a value.
std::vector<uint8_t> Saved(int32_t code, int32_t w, int32_t h, TIEPixelFormat f) {
  DOdereVaRO io;
  io.IEBitmap()->AllocImage(w, h, f);
  io.Params().SetDpiX(150);
  io.Params().SetDpiY(75);
  TMemoryStream s;
  io.SaveStreamAs(s, code);
  EXPECT_FALSE(io.Aborting) << code;
  return s.Data();
}

// A failed ASSERT leaves only this helper; the calling test runs on and then fails at its own read
// of the file.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  TFileStream f(path, TFileMode::fmCreate);
  ASSERT_TRUE(f.WriteExact(bytes.data(), static_cast<int32_t>(bytes.size())));
}

TEST(ReadInfoExport, FieldsOfFilesUnderTheirOwnAndWrongNames) {
  TTempDir dir;
  struct Case {
    const char* name;
    int32_t code;
    TIEPixelFormat pixels;
    const char* format;
  } cases[] = {
      {"a.bmp", file_type::Bmp, ie24Rgb, "BMP"},         {"b.png", file_type::Png, ie8Gray, "PNG"},
      {"png-named.jpg", file_type::Png, ie24Rgb, "PNG"}, {"c.pcx", file_type::Pcx, ie24Rgb, "PCX"},
      {"noext", file_type::Jpeg, ie24Rgb, "JPEG"},       {"e.gif", file_type::Gif, ie1Bit, "GIF"},
      {"f.tga", file_type::Tga, ie24Rgb, "Targa"},       {"g.pgm", file_type::Pxm, ie8Gray, "Netpbm"},
  };
  // Every image is 21 x 13: unequal sides show a swap, and 21 is no multiple of 8, so a width
  // worked out from the row bytes of the 1-bit GIF would come out as 24.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir.File(c.name), Saved(c.code, 21, 13, c.pixels));
    K4IImageInfo info;
    ASSERT_EQ(Kelvra4ImageReadInfo(dir.File(c.name).c_str(), &info), 1) << Kelvra4ImageLastError();
    EXPECT_STREQ(Kelvra4ImageLastError(), "");
    EXPECT_EQ(info.FileType, c.code);
    EXPECT_STREQ(info.Format, c.format);
    EXPECT_EQ(info.Width, 21);
    EXPECT_EQ(info.Height, 13);
    // The header read agrees with a full load.
    DOdereVaRO full;
    full.LoadFile(dir.File(c.name));
    ASSERT_FALSE(full.Aborting);
    EXPECT_EQ(info.BitsPerSample, full.Params().BitsPerSample);
    EXPECT_EQ(info.SamplesPerPixel, full.Params().SamplesPerPixel);
    EXPECT_EQ(info.PageCount, 1);
    // BMP and PNG store pixels per metre, so 150 dpi is about 5905.5 units and has to come back as
    // exactly 150.
    if (c.code == file_type::Bmp || c.code == file_type::Png) {
      EXPECT_EQ(info.DpiX, 150);
      EXPECT_EQ(info.DpiY, 75);
    }
  }
}

TEST(ReadInfoExport, Failures) {
  TTempDir dir;
  K4IImageInfo info;
  // A stale value, so that the 0 expected below proves a failed call clears the record.
  info.Width = 99;
  EXPECT_EQ(Kelvra4ImageReadInfo(dir.File("missing.png").c_str(), &info), 0);
  EXPECT_EQ(info.Width, 0);
  EXPECT_NE(std::string(Kelvra4ImageLastError()).find("missing.png"), std::string::npos);
  // Fifty equal bytes match no signature, and the .png name must not make them pass as PNG.
  WriteBytes(dir.File("junk.png"), std::vector<uint8_t>(50, 'j'));
  EXPECT_EQ(Kelvra4ImageReadInfo(dir.File("junk.png").c_str(), &info), 0);
  EXPECT_EQ(info.FileType, 0);
  EXPECT_STRNE(Kelvra4ImageLastError(), "");
  EXPECT_EQ(Kelvra4ImageReadInfo(nullptr, &info), 0);
  EXPECT_EQ(Kelvra4ImageReadInfo("", &info), 0);
  EXPECT_EQ(Kelvra4ImageReadInfo(dir.File("junk.png").c_str(), nullptr), 0);
  EXPECT_EQ(Kelvra4ImageReadInfo("ftp://127.0.0.1/x.png", &info), 0);
}

// Runs the tool through the shell and returns stdout and stderr together, so error messages can be
// matched too. args goes in unquoted: callers put single quotes round each path. If popen fails,
// *status keeps the caller's value.
std::string RunInfo(const std::string& args, int* status) {
  const char* cli = std::getenv("K4I_CLI");
  const std::string bin = cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
  FILE* f = ::popen(("'" + bin + "' " + args + " 2>&1").c_str(), "r");
  std::string out;
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose waits for the child and gives a wait status, not an exit code; a child ended by a
  // signal is reported as -1.
  const int st = ::pclose(f);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(InfoCommand, OneLinePerField) {
  const char* cli = std::getenv("K4I_CLI");
  const std::string bin = cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
  // This has to test the same path that RunInfo builds, or the skip would not match the tool that
  // is run.
  if (::access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "no command-line tool";
  TTempDir dir;
  WriteBytes(dir.File("p.jpg"), Saved(file_type::Png, 4, 3, ie24Rgb));
  int status = -1;
  // The whole output is compared, so a new field, another order or a stray warning on stderr fails
  // here.
  EXPECT_EQ(RunInfo("--info '" + dir.File("p.jpg") + "'", &status),
            "format: PNG\nwidth: 4\nheight: 3\nbits per sample: 8\nsamples per pixel: 3\n"
            "resolution: 150 x 75 dpi\npage count: 1\nicc profile: no\nexif: no\nxmp: no\n");
  EXPECT_EQ(status, 0);
  // An animation's delays and loop; a photo's metadata and orientation.
  const std::string gif = RunInfo("--info '" + CorpusDir() + "/gif/animation-speed.gif'", &status);
  EXPECT_EQ(status, 0);
  // The text spans a line break: the delays must come directly after the page count.
  EXPECT_NE(gif.find("page count: 4\nframe delays: "), std::string::npos) << gif;
  EXPECT_NE(gif.find("loop count: 0 (for ever)\n"), std::string::npos) << gif;
  const std::string jpg = RunInfo("--info '" + CorpusDir() + "/jpeg/hopper_orientation_2.jpg'", &status);
  EXPECT_NE(jpg.find("exif: yes\n"), std::string::npos) << jpg;
  EXPECT_NE(jpg.find("exif orientation: 2\n"), std::string::npos) << jpg;
  const std::string missing = RunInfo("--info '" + dir.File("none.png") + "'", &status);
  EXPECT_EQ(status, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(missing.rfind("kelvra4image: ", 0), 0u) << missing;
  // No source at all is a usage error, status 2, distinct from status 1 for a source that cannot
  // be read.
  RunInfo("--info", &status);
  EXPECT_EQ(status, 2);
  // Several sources: each one's fields under its name; one that fails makes
  // the status 1 and the others are still shown.
  const std::string two = RunInfo("--info '" + dir.File("p.jpg") + "' '" + dir.File("none.png") + "'", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(two.find("file: " + dir.File("p.jpg") + "\nformat: PNG\n"), std::string::npos) << two;
}

// The details record: filled up to the host's StructSize, never further.
TEST(ReadDetails, PagesDelaysMetadataWithinTheHostsSize) {
  K4IImageDetails d;
  std::memset(&d, 0, sizeof d);
  // The caller sets the size before the call; it tells the library how much of the record it may
  // fill.
  d.StructSize = sizeof d;
  ASSERT_EQ(Kelvra4ImageReadDetails((CorpusDir() + "/gif/animation-speed.gif").c_str(), &d), 1) << Kelvra4ImageLastError();
  EXPECT_EQ(d.PageCount, 4);
  EXPECT_EQ(d.DelayCount, 4);
  EXPECT_EQ(d.LoopCount, 0);
  // Each delay as ImageMagick reads it.
  std::string want, got;
  // A comma follows each number, the last included, to match the '%T,' that identify prints per
  // frame.
  for (int i = 0; i < d.DelayCount; ++i) got += std::to_string(d.Delays[i]) + ",";
  FILE* f = ::popen(("identify -format '%T,' '" + CorpusDir() + "/gif/animation-speed.gif'").c_str(), "r");
  char buf[256] = {};
  if (f && std::fgets(buf, sizeof buf, f)) want = buf;
  if (f) ::pclose(f);
  // Without identify the shell prints nothing to stdout, want stays empty and the comparison is
  // left out.
  if (!want.empty()) {
    EXPECT_EQ(got, want);
  }
  // A host record that ends after PageCount keeps its other bytes.
  std::memset(&d, 0x5A, sizeof d);
  // The record now ends right before HasIccProfile. The full-size call below reports 1 for the
  // same file, so a write past the end would replace the 0x5A filler.
  d.StructSize = offsetof(K4IImageDetails, HasIccProfile);
  ASSERT_EQ(Kelvra4ImageReadDetails((CorpusDir() + "/jpeg/cat.jpg").c_str(), &d), 1);
  EXPECT_EQ(d.PageCount, 1);
  EXPECT_EQ(d.HasIccProfile, 0x5A5A5A5A);
  d.StructSize = sizeof d;
  ASSERT_EQ(Kelvra4ImageReadDetails((CorpusDir() + "/jpeg/cat.jpg").c_str(), &d), 1);
  EXPECT_EQ(d.HasIccProfile, 1);
  EXPECT_EQ(d.HasExif, 1);
  // A size this small must be refused with 0, not taken for a very short record.
  d.StructSize = 2;
  EXPECT_EQ(Kelvra4ImageReadDetails((CorpusDir() + "/jpeg/cat.jpg").c_str(), &d), 0);
  EXPECT_EQ(Kelvra4ImageReadDetails(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace k4i
