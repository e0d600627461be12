// Temporary bitmaps larger than the memory threshold keep their rows in
// temporary files, where only the last fetched row is valid. Conversions must
// give the same files whatever the threshold.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/file_buffer.h"
#include "io/io_component.h"
#include "kelvra4image.h"
#include "../support/test_support.h"

namespace {

// A file that cannot be opened yields an empty vector, and two of those are equal, so ok has to be
// checked before outputs are compared.
std::vector<char> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The threshold is shared by the whole process. The guard reads the old value when it is made, so
// it must come before the first change, and it restores that value even when an ASSERT leaves the
// test early.
struct ThresholdGuard {
  int32_t old = k4i::GetDefaultFileThreshold();
  ~ThresholdGuard() { k4i::SetDefaultFileThreshold(old); }
};

}  // namespace

TEST(FileBackedConversion, SameOutputWithRowsInTemporaryFiles) {
  const std::string src = std::string(K4I_SOURCE_DIR) + "/samples/sample.ppm";
  k4i::testsupport::TTempDir scratch;
  const std::string dir = scratch.Path();
  struct Case {
    const char* ext;
    int32_t depth;
  } cases[] = {{"bmp", 4}, {"bmp", 8}, {"gif", 0}, {"png", 0}, {"pcx", 8}, {"tga", 8},
               {"ico", 8}, {"ico", 32}, {"jpg", -8}, {"wbmp", 0}, {"pbm", 1}, {"bmp", 1}};
  ThresholdGuard guard;
  for (const Case& c : cases) {
    uint8_t rec[100] = {};
    rec[72] = 80;
    rec[76] = 1;
    rec[84] = 1;
    rec[88] = 1;
    for (int i = 0; i < 4; ++i) rec[96 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.depth) >> (8 * i));
    std::string outs[2];
    for (int pass = 0; pass < 2; ++pass) {
      // The same conversion runs twice, the second time with a limit of 64, small enough to move
      // rows to files.
      k4i::SetDefaultFileThreshold(pass == 0 ? -1 : 64);
      outs[pass] = dir + "/k4i_fb_" + std::to_string(pass) + "." + c.ext;
      int32_t ok = 0;
      ASSERT_EQ(ConvertFilesWithImageIE(src.c_str(), outs[pass].c_str(), reinterpret_cast<const TConvertParams*>(rec), &ok),
                0u);
      ASSERT_EQ(ok, -1) << c.ext << " " << c.depth << ": " << Kelvra4ImageLastError();
    }
    EXPECT_EQ(Slurp(outs[0]), Slurp(outs[1])) << c.ext << " depth " << c.depth;
    // Three cases write .bmp under the same names, so without the removal a later one would start
    // over old files.
    std::remove(outs[0].c_str());
    std::remove(outs[1].c_str());
  }
}

// Row stores live on open descriptors only: while a file-backed conversion
// runs, nothing of it is visible in the temporary folder.
TEST(FileBackedConversion, RowStoresLeaveNothingInTheTemporaryFolder) {
  k4i::testsupport::TTempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::string src = std::string(K4I_SOURCE_DIR) + "/samples/sample.ppm";
  ThresholdGuard guard;
  std::string oldTemp = k4i::GetTempDirectory();
  k4i::SetTempDirectory(tmp.Path() + "/rows");
  k4i::SetDefaultFileThreshold(64);
  size_t seen = 0;
  int looks = 0;
  auto look = [&](void*, int32_t) {
    ++looks;
    // The folder may not exist yet; the error code then ends the loop with nothing counted instead
    // of throwing.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tmp.Path() + "/rows", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++seen;
  };
  {
    k4i::TIEBitmap bmp;
    k4i::DOdereVaRO io;
    io.SetIEBitmap(&bmp);
    io.OnProgress = look;
    io.LoadFile(src);
    ASSERT_FALSE(io.Aborting) << Kelvra4ImageLastError();
    // Without this the empty folder would prove nothing, as rows in memory leave no files either.
    EXPECT_EQ(bmp.Location(), k4i::ieFile);
    look(nullptr, 0);
    io.SaveFile(tmp.File("out.bmp"));
    ASSERT_FALSE(io.Aborting);
  }
  k4i::SetTempDirectory(oldTemp);
  EXPECT_GT(looks, 1);
  if (k4i::testsupport::kDeletedOpenFilesVanish) {
    EXPECT_EQ(seen, 0u);
  }
  // The iterator without an error code throws if the folder is missing, so this also shows that it
  // was created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path() + "/rows"), {}), 0);
}
