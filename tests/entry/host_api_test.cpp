// The host conveniences of the C API: the default record, the version, and
// conversions with progress reports and cancelling.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "kelvra4image.h"

namespace {

using k4i::testsupport::TTempDir;

const std::string kSample = std::string(K4I_SOURCE_DIR) + "/samples/sample.bmp";

TEST(HostApi, DefaultParamsAreTheLibrarysDefaults) {
  TConvertParams p;
  // Fills the record with a pattern first, so that a byte the call leaves unset shows up in the
  // comparison, which covers the host's area too.
  std::memset(&p, 0x5A, sizeof p);
  Kelvra4ImageDefaultParams(&p);
  const TConvertParams init = K4I_DEFAULT_PARAMS;
  EXPECT_EQ(std::memcmp(&p, &init, sizeof p), 0);
  EXPECT_EQ(p.HostData[0], 0);
  EXPECT_EQ(p.JpegQuality, 80);
  EXPECT_EQ(p.Jpeg2000Rate, 1);
  EXPECT_EQ(p.BmpCompression, 0);
  EXPECT_EQ(p.PcxCompression, 1);
  EXPECT_EQ(p.TgaCompression, 1);
  EXPECT_EQ(p.TiffCompression, 0);
  EXPECT_EQ(p.ColorDepth, 0);
  Kelvra4ImageDefaultParams(nullptr);  // ignored
}

TEST(HostApi, DefaultOptionsCarryTheirSizeAndPickTheDestinationsPages) {
  K4IConvertOptions o;
  std::memset(&o, 0x5A, sizeof o);
  Kelvra4ImageDefaultOptions(&o);
  EXPECT_EQ(o.StructSize, sizeof(K4IConvertOptions));
  EXPECT_EQ(o.FirstPage, 0);
  EXPECT_EQ(o.PageCount, K4I_PAGES_DEFAULT);
  EXPECT_EQ(o.Metadata, K4I_METADATA_KEEP);
  EXPECT_EQ(o.AutoOrient, 0);
  EXPECT_EQ(o.Recompress, 0);
  EXPECT_EQ(o.Progress, nullptr);
  EXPECT_EQ(o.UserData, nullptr);
  Kelvra4ImageDefaultOptions(nullptr);  // ignored
}

TEST(HostApi, VersionMatchesTheHeader) {
  EXPECT_STREQ(Kelvra4ImageVersion(), KELVRA4IMAGE_VERSION_STRING);
  // The string and the three numbers are separate macros in the header and could drift apart.
  EXPECT_EQ(std::to_string(KELVRA4IMAGE_VERSION_MAJOR) + "." + std::to_string(KELVRA4IMAGE_VERSION_MINOR) + "." +
                std::to_string(KELVRA4IMAGE_VERSION_PATCH),
            KELVRA4IMAGE_VERSION_STRING);
}

struct TProgressLog {
  std::vector<int32_t> seen;
  // Above 100, so by default no report reaches it and the conversion runs to its end.
  int32_t cancelAt = 1000;
};

// Notes each percentage and answers nonzero, which asks for cancelling, once the limit is reached.
// The log is passed through the user pointer and must outlive the call.
int32_t K4I_CALL Record(int32_t percent, void* user) {
  auto* log = static_cast<TProgressLog*>(user);
  log->seen.push_back(percent);
  return percent >= log->cancelAt ? 1 : 0;
}

TEST(HostApi, ProgressRisesToOneHundred) {
  TTempDir dir;
  for (const char* ext : {".bmp", ".png", ".jpg", ".gif", ".pcx", ".tga"}) {
    TProgressLog log;
    int32_t ok = 0;
    const std::string out = dir.File(std::string("out") + ext);
    EXPECT_EQ(Kelvra4ImageConvertWithProgress(kSample.c_str(), out.c_str(), nullptr, &ok, Record, &log), 0u);
    EXPECT_EQ(ok, -1) << ext << ": " << Kelvra4ImageLastError();
    // At least the start, the end and one report between them.
    ASSERT_GE(log.seen.size(), 3u) << ext;
    EXPECT_EQ(log.seen.front(), 0);
    EXPECT_EQ(log.seen.back(), 100);
    // Strictly rising: a repeated percentage would fail as well.
    for (size_t i = 1; i < log.seen.size(); ++i) EXPECT_GT(log.seen[i], log.seen[i - 1]) << ext;
  }
}

TEST(HostApi, CancelLeavesNoDestination) {
  TTempDir dir;
  // Cancelled at the start, between load and save, and inside the save.
  for (int32_t cancelAt : {0, 50, 51, 75}) {
    TProgressLog log;
    // The cancel comes with the first report at or above this value, so the exact percentage need
    // not be reported.
    log.cancelAt = cancelAt;
    int32_t ok = 0;
    const std::string out = dir.File("c.bmp");
    // A cancel is not an escaping error: the call returns 0, and only ok and the message tell of
    // it.
    EXPECT_EQ(Kelvra4ImageConvertWithProgress(kSample.c_str(), out.c_str(), nullptr, &ok, Record, &log), 0u);
    EXPECT_EQ(ok, 0) << cancelAt;
    EXPECT_FALSE(std::filesystem::exists(out)) << cancelAt;
    EXPECT_STREQ(Kelvra4ImageLastError(), "the conversion was cancelled");
    ASSERT_FALSE(log.seen.empty());
    // No final 100 may be reported for a conversion that was cancelled.
    EXPECT_LT(log.seen.back(), 100);
  }
  // A cancelled conversion over an existing file leaves that file as it was.
  const std::string keep = dir.File("keep.bmp");
  { std::ofstream(keep) << "mine"; }
  TProgressLog log;
  // 60 lies in the second half, where the save runs, so the cancel arrives when the existing file
  // could already have been touched.
  log.cancelAt = 60;
  int32_t ok = 0;
  Kelvra4ImageConvertWithProgress(kSample.c_str(), keep.c_str(), nullptr, &ok, Record, &log);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(k4i::testsupport::ReadFileBytes(keep), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));
}

TEST(HostApi, NoCallbackIsAPlainConversion) {
  TTempDir dir;
  int32_t ok = 0;
  const std::string out = dir.File("n.png");
  // Without a callback the user pointer has no use and may be null too.
  EXPECT_EQ(Kelvra4ImageConvertWithProgress(kSample.c_str(), out.c_str(), nullptr, &ok, nullptr, nullptr), 0u);
  EXPECT_EQ(ok, -1);
}

}  // namespace
