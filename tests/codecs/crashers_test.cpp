// Inputs the reader fuzzers found faults with (tests/data/crashers/<format>/),
// run through the export, and through the stream reader into a bitmap laid
// out as the export lays it out and on to the BMP writer. Each must end
// without a fault: most fail cleanly, the few that hold an image convert.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/bmp/bmp_codec.h"
#include "codecs/gif/gif.h"
#include "codecs/ico/ico_codec.h"
#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/pcx/pcx_codec.h"
#include "codecs/png/png_codec.h"
#include "codecs/pxm/pxm_codec.h"
#include "codecs/tga/tga_codec.h"
#include "codecs/wbmp/wbmp_codec.h"
#include "io/io_component.h"
#include "codec_api/lzw_functions.h"
#include "kelvra4image.h"
#include "platform/sys_bitmap.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;

const fs::path kCrashers = fs::path(K4I_SOURCE_DIR) / "tests/data/crashers";

// Path below kCrashers -> whether the file holds an image that converts.
// Every fixture must be listed, so none goes untested.
const std::map<std::string, bool> kExpectConverts = {
    {"bmp/resolution-at-field-limit.bmp", true},
    {"pcx/zero-planes.pcx", false},
    {"png/text-chunk-length-2gb.png", false},
    {"pxm/plain-data-short-of-size.pgm", false},
};

std::vector<uint8_t> Bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> out;
  if (fs::exists(kCrashers))
    for (const auto& e : fs::recursive_directory_iterator(kCrashers))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), kCrashers).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The stream reader of the file's folder, then the BMP writer in memory;
// returns whether both succeeded.
bool ReadWithCodec(const std::string& format, const std::vector<uint8_t>& data) {
  EnsureLibraryInitialized();
  TSysBitmap sys;
  sys.SetBitsPerPixel(24);
  TIEBitmap b;
  b.WrapVclBitmap(&sys, false);
  TIOParamsVals p;
  p.GifLzwDecoder = LzwDefaults().GifDecoder;
  TLocalProgress progress;
  std::unique_ptr<TIEMask> m;
  TSpanStream s(data.data(), data.size());
  const auto n = static_cast<int32_t>(data.size());
  try {
    if (format == "bmp") ReadBmpStream(s, b, n, p, progress, false);
    else if (format == "pxm") ReadPxmStream(s, b, p, false, progress);
    else if (format == "wbmp") ReadWbmpStream(s, b, p, false, progress);
    else if (format == "pcx") ReadPcxStream(s, b, p, n, progress, false);
    else if (format == "tga") ReadTgaStream(s, b, p, progress, false, m, false);
    else if (format == "ico") ReadIcoStream(s, b, p, false, progress, m, false);
    else if (format == "cur") ReadCurStream(s, b, p, false, progress, m, false);
    else if (format == "jpeg") ReadJpegStream(s, nullptr, b, false, false, progress, p);
    else if (format == "png") ReadPngStream(s, b, p, progress, false, m, false);
    else if (format == "gif") {
      int32_t images = 0;
      ReadGifStream(s, b, images, p, progress, false, m, false);
    } else {
      ADD_FAILURE() << "no reader for folder " << format;
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (progress.aborting || b.Empty()) return false;
  // The run-length BMP writer (as in the BMP fuzzer; it writes the header
  // with the resolution) then sees what the reader left in the parameters.
  p.BmpCompression = 1;
  TMemoryStream out;
  TLocalProgress wprogress;
  WriteBmpStream(out, b, p, wprogress);
  return !wprogress.aborting;
}

TEST(Crashers, EveryFixtureIsListed) {
  const std::vector<std::string> files = Fixtures();
  for (const std::string& f : files) EXPECT_TRUE(kExpectConverts.count(f)) << f << " is not in kExpectConverts";
  for (const auto& [f, converts] : kExpectConverts)
    EXPECT_TRUE(std::find(files.begin(), files.end(), f) != files.end()) << f << " is missing";
}

TEST(Crashers, EndWithoutFaultThroughExportAndReader) {
  const fs::path out = fs::temp_directory_path() / ("k4i_crashers_" + std::to_string(getpid()));
  fs::create_directories(out);
  for (const auto& [name, converts] : kExpectConverts) {
    SCOPED_TRACE(name);
    const fs::path src = kCrashers / name;
    const fs::path dst = out / "out.bmp";
    int32_t ok = 0;
    const uint32_t status = ConvertFilesWithImageIE(src.c_str(), dst.c_str(), nullptr, &ok);
    EXPECT_EQ(status, K4I_STATUS_OK) << Kelvra4ImageLastError();
    EXPECT_EQ(ok == -1, converts) << Kelvra4ImageLastError();
    if (!converts) {
      EXPECT_STRNE(Kelvra4ImageLastError(), "");
    }
    EXPECT_EQ(fs::exists(dst), converts);
    fs::remove(dst);

    const std::string folder = name.substr(0, name.find('/'));
    const std::string format = src.extension() == ".cur" ? "cur" : folder;
    EXPECT_EQ(ReadWithCodec(format, Bytes(src)), converts);
  }
  fs::remove_all(out);
}

}  // namespace
}  // namespace k4i
