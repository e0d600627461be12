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

// The offset of the first marker of type `type` whose data begins with
// `id`, at its 0xFF; npos when there is none.
size_t FindMarker(const std::vector<uint8_t>& jpg, uint8_t type, const std::string& id) {
  for (size_t at = 2; at + 4 <= jpg.size() && jpg[at] == 0xFF && jpg[at + 1] != 0xDA;) {
    const size_t len = size_t(jpg[at + 2]) << 8 | jpg[at + 3];
    if (jpg[at + 1] == type && at + 4 + id.size() <= jpg.size() && std::memcmp(&jpg[at + 4], id.data(), id.size()) == 0)
      return at;
    at += 2 + len;
  }
  return std::string::npos;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

bool WarnedOf(const char* what) {
  const std::string w = Kelvra4ImageLastWarnings();
  return w.find(what) != std::string::npos && w.find("dropped") != std::string::npos && w.back() == '\n';
}

TEST_F(ConvertMetadata, ADamagedBlockIsDroppedWithAWarningAndThePictureConverts) {
  const std::string profile = kIccDir + "/compatibleWithAdobeRGB1998.icc";
  const std::string good = dir.File("good.jpg");
  RunTool("convert -size 32x24 gradient:red-blue -depth 8 -profile '" + profile + "' '" + good + "'");
  const std::vector<uint8_t> jpg = ReadFileBytes(good);
  const size_t icc = FindMarker(jpg, 0xE2, std::string("ICC_PROFILE\0", 12));
  ASSERT_NE(icc, std::string::npos);
  // The JPEG's sequences: chunk 2 of 1; a chunk of 2 whose partner is missing.
  std::vector<std::vector<uint8_t>> jpegs;
  for (std::pair<uint8_t, uint8_t> seq : {std::pair<uint8_t, uint8_t>{2, 1}, {1, 2}, {0, 1}}) {
    std::vector<uint8_t> d = jpg;
    d[icc + 4 + 12] = seq.first;
    d[icc + 4 + 13] = seq.second;
    jpegs.push_back(d);
  }
  // An EXIF block cut inside IFD 0: it announces ten entries and ends.
  {
    const uint8_t app1[] = {0xFF, 0xE1, 0, 18, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
    std::vector<uint8_t> d = jpg;
    d.insert(d.begin() + 2, std::begin(app1), std::end(app1));
    jpegs.push_back(d);
  }
  for (size_t k = 0; k < jpegs.size(); ++k) {
    SCOPED_TRACE("damaged JPEG " + std::to_string(k));
    const std::string src = dir.File("bad" + std::to_string(k) + ".jpg");
    WriteFileBytes(src, jpegs[k]);
    const bool exif = k == 3;
    for (const char* ext : {"png", "tif", "jpg"}) {
      const std::string out = dir.File("bad" + std::to_string(k) + "_out." + ext);
      ASSERT_TRUE(ConvertEx(src, out)) << ext << ": " << Kelvra4ImageLastError();
      EXPECT_TRUE(WarnedOf(exif ? "EXIF" : "ICC profile")) << ext << ": " << Kelvra4ImageLastWarnings();
      if (!exif) {
        EXPECT_TRUE(ExifToolBlock(out, "icc_profile").empty()) << ext;
      }
      // Nothing of the damaged block travels, not even as it stood into JPEG.
      if (std::string(ext) == "jpg") {
        const std::vector<uint8_t> written = ReadFileBytes(out);
        EXPECT_EQ(FindMarker(written, exif ? 0xE1 : 0xE2, exif ? std::string("Exif") : std::string("ICC_PROFILE\0", 12)),
                  std::string::npos);
      }
    }
  }
  // A whole profile gives no warning, and the next conversion starts a new list.
  ASSERT_TRUE(ConvertEx(good, dir.File("good.png")));
  EXPECT_STREQ(Kelvra4ImageLastWarnings(), "");

  // PNG: an iCCP chunk whose CRC is wrong, and one whose profile does not
  // inflate (its CRC made right, so only the content is at fault).
  const std::string png = dir.File("good.png");
  std::vector<uint8_t> p = ReadFileBytes(png);
  const std::vector<uint8_t> tag{'i', 'C', 'C', 'P'};
  const auto it = std::search(p.begin(), p.end(), tag.begin(), tag.end());
  ASSERT_NE(it, p.end());
  const size_t type = size_t(it - p.begin());
  const size_t len = size_t(p[type - 4]) << 24 | size_t(p[type - 3]) << 16 | size_t(p[type - 2]) << 8 | p[type - 1];
  ASSERT_LT(type + 4 + len + 4, p.size());
  std::vector<uint8_t> badCrc = p, badData = p;
  badCrc[type + 4 + len] ^= 0xFF;
  for (size_t i = type + 4 + len / 2; i < type + 4 + len / 2 + 16; ++i) badData[i] ^= 0x5A;
  const uint32_t crc = Crc32(&badData[type], 4 + len);
  for (int b = 0; b < 4; ++b) badData[type + 4 + len + size_t(b)] = uint8_t(crc >> (24 - 8 * b));
  for (const auto& bad : {badCrc, badData}) {
    const std::string src = dir.File("bad.png"), out = dir.File("bad_out.jpg");
    WriteFileBytes(src, bad);
    ASSERT_TRUE(ConvertEx(src, out)) << Kelvra4ImageLastError();
    EXPECT_TRUE(WarnedOf("iCCP")) << Kelvra4ImageLastWarnings();
    EXPECT_TRUE(ExifToolBlock(out, "icc_profile").empty());
    EXPECT_EQ(RunTool("identify -format '%wx%h' '" + out + "'"), "32x24");
  }
}

TEST_F(ConvertMetadata, TheExifThumbnailIsDroppedOncePixelsAreTurned) {
  const std::string thumb = dir.File("thumb.jpg"), src = dir.File("src.jpg");
  RunTool("convert -size 8x6 xc:red '" + thumb + "' && convert -size 40x30 gradient:red-blue '" + src +
          "' && exiftool -q -overwrite_original -n -Orientation=6 -Model=K4I '-ThumbnailImage<=" + thumb + "' '" + src + "'");
  ASSERT_FALSE(ExifToolBlock(src, "ThumbnailImage").empty());
  for (const char* ext : {"jpg", "png"}) {
    const std::string kept = dir.File(std::string("kept.") + ext), turned = dir.File(std::string("turned.") + ext);
    // Pixels as they were: the thumbnail still shows them.
    ASSERT_TRUE(ConvertEx(src, kept)) << Kelvra4ImageLastError();
    EXPECT_EQ(ExifToolBlock(kept, "ThumbnailImage"), ExifToolBlock(src, "ThumbnailImage")) << ext;
    // Turned: no thumbnail, the rest of the EXIF block stays.
    ASSERT_TRUE(ConvertEx(src, turned, K4I_METADATA_KEEP, true)) << Kelvra4ImageLastError();
    EXPECT_TRUE(ExifToolBlock(turned, "ThumbnailImage").empty()) << ext;
    EXPECT_EQ(RunTool("exiftool -s3 -Model '" + turned + "'"), "K4I\n") << ext;
    EXPECT_EQ(RunTool("identify -format '%wx%h' '" + turned + "'"), "30x40") << ext;
  }
}

}  // namespace
}  // namespace k4i::test
