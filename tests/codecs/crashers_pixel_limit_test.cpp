// Tiny files declaring 26000 x 26000, and a JPEG marker flood made here,
// through the export with the damage tests' pixel limit: the sizes are
// refused before anything of their size is allocated, naming size and limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/jpeg/jpeg_codec.h"
#include "image/bitmap.h"
#include "codec_api/progress.h"
#include "kelvra4image.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;

const fs::path kCrashers = fs::path(K4I_SOURCE_DIR) / "tests/data/crashers";

TEST(CrashersPixelLimit, HugeDeclaredSizesAreRefused) {
  testsupport::TPixelLimit limit;
  testsupport::TTempDir tmp;
  const char* const files[] = {"gif/image-26000-from-three-codes.gif", "jpeg/baseline-26000-two-scan-bytes.jpg",
                               "png/rgb-26000-from-a-few-bytes.png"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const fs::path src = kCrashers / name;
    ASSERT_LT(fs::file_size(src), 100u);
    const std::string dst = tmp.File("out.png");
    int32_t ok = 0;
    EXPECT_EQ(ConvertFilesWithImageIE(src.string().c_str(), dst.c_str(), nullptr, &ok), K4I_STATUS_OK);
    EXPECT_EQ(ok, 0);
    const std::string why = Kelvra4ImageLastError();
    EXPECT_NE(why.find("26000 x 26000 pixels exceeds the limit of 16777216"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(dst));
  }
}

// 100,000 empty COM markers (400 KB) before a small image: converts, with
// the markers past the cap skipped.
TEST(CrashersPixelLimit, CommentMarkerFloodConverts) {
  testsupport::TPixelLimit limit;
  testsupport::TTempDir tmp;
  TIEBitmap image;
  image.SetLocationField(ieMemory);
  image.AllocImage(16, 8, ie24Rgb);
  image.FillAll(90);
  TIOParamsVals params;
  TMemoryStream out;
  TLocalProgress progress;
  WriteJpegStream(out, image, params, progress);
  const std::vector<uint8_t>& plain = out.Data();
  ASSERT_GT(plain.size(), 2u);
  std::vector<uint8_t> flood(plain.begin(), plain.begin() + 2);
  for (int i = 0; i < 100000; ++i) flood.insert(flood.end(), {0xFF, 0xFE, 0x00, 0x02});
  flood.insert(flood.end(), plain.begin() + 2, plain.end());
  const std::string src = tmp.File("flood.jpg"), dst = tmp.File("flood.png");
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(flood.data()),
                                            static_cast<std::streamsize>(flood.size()));
  int32_t ok = 0;
  EXPECT_EQ(ConvertFilesWithImageIE(src.c_str(), dst.c_str(), nullptr, &ok), K4I_STATUS_OK);
  EXPECT_EQ(ok, -1) << Kelvra4ImageLastError();
  EXPECT_TRUE(fs::exists(dst));
}

}  // namespace
}  // namespace k4i
