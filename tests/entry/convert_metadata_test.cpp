// Kelvra4ImageConvertEx carries the ICC profile, EXIF and XMP between the
// formats that hold them (checked with exiftool, and in PDF with the
// profile's bytes in the file), strips them on request, and turns pixels as
// the EXIF orientation says (checked against ImageMagick's -auto-orient).
// The older export keeps writing what it always wrote (see legacy_bytes_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/codec_test_util.h"
#include "kelvra4image.h"

namespace k4i::test {
namespace {

const std::string kIccDir = "/usr/share/color/icc";

bool ConvertEx(const std::string& src, const std::string& dst, int32_t metadata = K4I_METADATA_KEEP,
               bool orient = false) {
  K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  o.Metadata = metadata;
  o.AutoOrient = orient ? 1 : 0;
  int32_t ok = 0;
  return Kelvra4ImageConvertEx(src.c_str(), dst.c_str(), nullptr, &o, &ok) == K4I_STATUS_OK && ok == -1;
}

std::vector<uint8_t> ExifToolBlock(const std::string& path, const char* tag) {
  const std::string out = RunTool(std::string("exiftool -q -q -b -") + tag + " '" + path + "' 2>/dev/null");
  return std::vector<uint8_t>(out.begin(), out.end());
}

bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class ConvertMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("exiftool") || !HaveTool("convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
    if (!std::filesystem::exists(kIccDir + "/compatibleWithAdobeRGB1998.icc")) GTEST_SKIP() << "icc-profiles-free missing";
  }
  TTempDir dir;
};

TEST_F(ConvertMetadata, TheProfileTravelsThroughEveryFormatThatHoldsOne) {
  const std::string profile = kIccDir + "/compatibleWithAdobeRGB1998.icc";
  const std::vector<uint8_t> want = ReadFileBytes(profile);
  const std::string src = dir.File("src.jpg");
  RunTool("convert -size 32x24 gradient:red-blue -depth 8 -profile '" + profile + "' '" + src + "'");
  ASSERT_EQ(ExifToolBlock(src, "icc_profile"), want);
  // Each format, and back to JPEG from it.
  for (const char* ext : {"png", "tif", "jp2", "jpg"}) {
    const std::string out = dir.File(std::string("out.") + ext), back = dir.File(std::string("back_") + ext + ".jpg");
    ASSERT_TRUE(ConvertEx(src, out)) << ext << ": " << Kelvra4ImageLastError();
    EXPECT_EQ(ExifToolBlock(out, "icc_profile"), want) << ext;
    ASSERT_TRUE(ConvertEx(out, back)) << ext << ": " << Kelvra4ImageLastError();
    EXPECT_EQ(ExifToolBlock(back, "icc_profile"), want) << ext << " -> jpg";
    // Stripped, and the profile alone kept.
    ASSERT_TRUE(ConvertEx(src, out, K4I_METADATA_STRIP));
    EXPECT_TRUE(ExifToolBlock(out, "icc_profile").empty()) << ext;
    ASSERT_TRUE(ConvertEx(src, out, K4I_METADATA_PROFILE_ONLY));
    EXPECT_EQ(ExifToolBlock(out, "icc_profile"), want) << ext;
  }
  // PDF: an ICCBased colour space over the profile's bytes.
  const std::string pdf = dir.File("out.pdf");
  ASSERT_TRUE(ConvertEx(src, pdf));
  EXPECT_TRUE(Contains(ReadFileBytes(pdf), want));
  EXPECT_TRUE(Contains(ReadFileBytes(pdf), std::vector<uint8_t>{'/', 'I', 'C', 'C', 'B', 'a', 's', 'e', 'd'}));
  // The older export writes PNG without it, as it always has.
  int32_t ok = 0;
  const std::string legacy = dir.File("legacy.png");
  ConvertFilesWithImageIE(src.c_str(), legacy.c_str(), nullptr, &ok);
  ASSERT_EQ(ok, -1);
  EXPECT_TRUE(ExifToolBlock(legacy, "icc_profile").empty());
}

TEST_F(ConvertMetadata, AProfileOverSixtyFourKilobytesIsChunkedInJpeg) {
  const std::string profile = kIccDir + "/ITULab.icc";  // 431756 bytes: seven APP2 chunks
  if (!std::filesystem::exists(profile)) GTEST_SKIP() << profile << " missing";
  const std::vector<uint8_t> want = ReadFileBytes(profile);
  const std::string tif = dir.File("src.tif");
  RunTool("convert -size 16x16 xc:gray50 -depth 8 -profile '" + profile + "' '" + tif + "'");
  ASSERT_EQ(ExifToolBlock(tif, "icc_profile"), want);
  const std::string jpg = dir.File("big.jpg"), tif2 = dir.File("again.tif");
  ASSERT_TRUE(ConvertEx(tif, jpg)) << Kelvra4ImageLastError();
  EXPECT_EQ(ExifToolBlock(jpg, "icc_profile"), want);
  ASSERT_TRUE(ConvertEx(jpg, tif2)) << Kelvra4ImageLastError();
  EXPECT_EQ(ExifToolBlock(tif2, "icc_profile"), want);
}

TEST_F(ConvertMetadata, ExifAndXmpTravelAndStripLeavesNone) {
  const std::string src = CorpusDir() + "/jpeg/DSCN0010.jpg";  // EXIF with GPS, XMP
  const std::vector<uint8_t> xmp = ExifToolBlock(src, "xmp");
  ASSERT_FALSE(xmp.empty());
  const std::string model = RunTool("exiftool -s3 -Model '" + src + "'");
  for (const char* ext : {"jpg", "tif", "png"}) {
    const std::string out = dir.File(std::string("out.") + ext);
    ASSERT_TRUE(ConvertEx(src, out)) << ext << ": " << Kelvra4ImageLastError();
    EXPECT_EQ(ExifToolBlock(out, "xmp"), xmp) << ext;
    EXPECT_EQ(RunTool("exiftool -s3 -Model '" + out + "'"), model) << ext;
    // And on from there into JPEG and PNG.
    for (const char* next : {"jpg", "png"}) {
      const std::string again = dir.File(std::string("again_") + ext + "." + next);
      ASSERT_TRUE(ConvertEx(out, again)) << ext << " -> " << next << ": " << Kelvra4ImageLastError();
      EXPECT_EQ(RunTool("exiftool -s3 -Model '" + again + "'"), model) << ext << " -> " << next;
      EXPECT_EQ(ExifToolBlock(again, "xmp"), xmp) << ext << " -> " << next;
    }
    ASSERT_TRUE(ConvertEx(src, out, K4I_METADATA_STRIP));
    EXPECT_TRUE(ExifToolBlock(out, "xmp").empty()) << ext;
    EXPECT_EQ(RunTool("exiftool -s3 -Model -Make -GPSLatitude '" + out + "'"), "") << ext;
  }
}

TEST_F(ConvertMetadata, AutoOrientGivesImageMagicksPixelsForEveryOrientation) {
  // A picture with no symmetry, stored with each orientation in turn.
  const std::string base = dir.File("base.ppm");
  RunTool("convert -size 7x4 gradient:red-blue \\( -size 7x4 gradient:white-black -rotate 90 -resize 7x4! \\) "
          "-compose multiply -composite -depth 8 '" + base + "'");
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const std::string src = dir.File("o" + std::to_string(o) + ".jpg");
    RunTool("convert '" + base + "' -quality 100 -sampling-factor 1x1 '" + src + "' && exiftool -q -overwrite_original "
            "-n -Orientation=" + std::to_string(o) + " '" + src + "'");
    const std::string out = dir.File("turned" + std::to_string(o) + ".png");
    ASSERT_TRUE(ConvertEx(src, out, K4I_METADATA_KEEP, true)) << Kelvra4ImageLastError();
    // Our decode turned by ImageMagick, against our turning.
    const std::string plain = dir.File("plain" + std::to_string(o) + ".png");
    ASSERT_TRUE(ConvertEx(src, plain, K4I_METADATA_STRIP));
    const std::string want = RunTool("convert '" + plain + "' -orient " +
                                     std::vector<std::string>{"", "TopLeft", "TopRight", "BottomRight", "BottomLeft",
                                                              "LeftTop", "RightTop", "RightBottom", "LeftBottom"}[o] +
                                     " -auto-orient -depth 8 rgb:- | md5sum");
    EXPECT_EQ(RunTool("convert '" + out + "' -depth 8 rgb:- | md5sum"), want);
    // The orientation written is 1 (or none).
    const std::string jpg = dir.File("turned" + std::to_string(o) + ".jpg");
    ASSERT_TRUE(ConvertEx(src, jpg, K4I_METADATA_KEEP, true));
    const std::string tag = RunTool("exiftool -s3 -n -Orientation '" + jpg + "'");
    EXPECT_TRUE(tag.empty() || tag == "1\n") << tag;
  }
}

}  // namespace
}  // namespace k4i::test
