// Kelvra4ImageConvertEx: every page or frame by default where the
// destination holds pages, the page range of the options, the options
// record read up to its StructSize, progress rising over all pages. Page
// counts are checked with tiffinfo, pdfinfo and ImageMagick.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/codec_test_util.h"
#include "kelvra4image.h"

namespace k4i::test {
namespace {

const std::string kTiff3 = CorpusDir() + "/tiff/multipage.tiff";   // 3 pages, 10x10
const std::string kGif4 = CorpusDir() + "/gif/animation.gif";      // 4 frames, loops
const std::string kIco3 = CorpusDir() + "/ico/python.ico";         // 16, 32, 48

bool ConvertEx(const std::string& src, const std::string& dst, const K4IConvertOptions* o) {
  int32_t ok = 0;
  return Kelvra4ImageConvertEx(src.c_str(), dst.c_str(), nullptr, o, &ok) == K4I_STATUS_OK && ok == -1;
}

K4IConvertOptions Options(int32_t first = 0, int32_t count = K4I_PAGES_DEFAULT) {
  K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  o.FirstPage = first;
  o.PageCount = count;
  return o;
}

int MagickFrames(const std::string& path) {
  int st = -1;
  const std::string out = RunTool("identify '" + path + "' 2>/dev/null | wc -l", &st);
  return st == 0 ? std::atoi(out.c_str()) : -1;
}

TEST(ConvertEx, EveryPageByDefaultWhereTheDestinationHoldsPages) {
  if (!HaveTool("identify") || !HaveTool("tiffinfo") || !HaveTool("pdfinfo")) GTEST_SKIP() << "oracle tools missing";
  TTempDir dir;
  const K4IConvertOptions o = Options();
  struct TCase {
    std::string src, ext;
    int pages;
  } cases[] = {{kTiff3, "tif", 3}, {kTiff3, "pdf", 3}, {kTiff3, "ps", 3}, {kTiff3, "gif", 3},
               {kGif4, "gif", 4},  {kGif4, "tif", 4},  {kIco3, "ico", 3}, {kTiff3, "png", 1},
               {CorpusDir() + "/avi/raw_bgr24.avi", "gif", 5}};
  for (const TCase& c : cases) {
    const std::string dst = dir.File("out." + c.ext);
    ASSERT_TRUE(ConvertEx(c.src, dst, &o)) << c.src << " -> " << c.ext << ": " << Kelvra4ImageLastError();
    if (c.ext == "pdf") {
      EXPECT_NE(RunTool("pdfinfo '" + dst + "'").find("Pages:           " + std::to_string(c.pages)), std::string::npos);
    } else if (c.ext == "ps") {
      EXPECT_NE(RunTool("grep -a '%%Pages:' '" + dst + "'").find(std::to_string(c.pages)), std::string::npos);
    } else {
      EXPECT_EQ(MagickFrames(dst), c.pages) << c.src << " -> " << c.ext;
    }
  }
  // TIFF pages carry their numbers.
  const std::string tif = dir.File("out.tif");
  ASSERT_TRUE(ConvertEx(kTiff3, tif, &o));
  const std::string info = RunTool("tiffinfo '" + tif + "' 2>&1");
  EXPECT_NE(info.find("Page Number: 2-3"), std::string::npos) << info;
}

TEST(ConvertEx, PageRangeAndFramesMatchTheOraclesPages) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TTempDir dir;
  // Three pages of different sizes and kinds: ImageMagick's multi-page TIFF
  // and one joined by tiffcp. Pages 2-3, each equal to the source's page.
  const std::string magick = dir.File("magick.tif");
  RunTool("convert -size 17x11 gradient:red-blue -size 12x9 gradient:green-yellow -size 8x8 xc:gray40 -depth 8 -compress lzw '" +
          magick + "'");
  std::vector<std::string> sources = {magick};
  if (HaveTool("tiffcp")) {
    const std::string joined = dir.File("joined.tif");
    RunTool("convert -size 9x7 gradient:white-black -depth 8 '" + dir.File("a.tif") + "'; convert -size 5x6 xc:orange '" +
            dir.File("b.tif") + "'; convert -size 7x5 gradient:cyan-navy -depth 8 '" + dir.File("c.tif") + "'; tiffcp '" +
            dir.File("a.tif") + "' '" + dir.File("b.tif") + "' '" + dir.File("c.tif") + "' '" + joined + "'");
    sources.push_back(joined);
  }
  const K4IConvertOptions o = Options(1, 2);
  for (const std::string& src : sources) {
    ASSERT_EQ(MagickFrames(src), 3) << src;
    for (const char* ext : {"tif", "pdf"}) {
      const std::string out = dir.File(std::string("two.") + ext);
      ASSERT_TRUE(ConvertEx(src, out, &o)) << Kelvra4ImageLastError();
      if (std::string(ext) == "pdf") {
        EXPECT_NE(RunTool("pdfinfo '" + out + "'").find("Pages:           2"), std::string::npos) << src;
        continue;
      }
      ASSERT_EQ(MagickFrames(out), 2) << src << " -> " << ext;
      for (int k = 0; k < 2; ++k) {
        const std::string a = RunTool("convert '" + out + "[" + std::to_string(k) + "]' -depth 8 rgb:- | md5sum");
        const std::string b = RunTool("convert '" + src + "[" + std::to_string(k + 1) + "]' -depth 8 rgb:- | md5sum");
        EXPECT_EQ(a, b) << src << " page " << k + 2;
      }
    }
  }
  // Every composed frame of an animation equals ImageMagick's coalesced
  // frame, and the delays and the loop are kept.
  const std::string src = CorpusDir() + "/gif/dispose_prev.gif";
  const std::string gif = dir.File("anim.gif");
  const K4IConvertOptions all = Options();
  ASSERT_TRUE(ConvertEx(src, gif, &all)) << Kelvra4ImageLastError();
  // Transparent pixels compared as black: their colour is no part of the picture.
  const std::string flat = " -background black -alpha remove -depth 8 rgb:- | md5sum";
  const std::string want = RunTool("convert '" + src + "' -coalesce" + flat);
  const std::string got = RunTool("convert '" + gif + "' -coalesce" + flat);
  EXPECT_EQ(got, want);
  EXPECT_EQ(RunTool("identify -format '%T,' '" + gif + "'"), RunTool("identify -format '%T,' '" + src + "'"));
  EXPECT_EQ(RunTool("identify -format '%[gif:loop]\\n' '" + gif + "[0]'"),
            RunTool("identify -format '%[gif:loop]\\n' '" + src + "[0]'"));
  // Frame 3 alone, to a format of one image.
  const std::string png = dir.File("frame3.png");
  const K4IConvertOptions third = Options(2, 1);
  ASSERT_TRUE(ConvertEx(src, png, &third));
  EXPECT_EQ(RunTool("convert '" + png + "'" + flat),
            RunTool("convert '" + src + "' -coalesce -delete 0,1,3--1" + flat));
}

// The filter types of a PNG's rows (its IDAT data inflated).
std::vector<int> PngFilterCounts(const std::string& path, uint32_t& height) {
  const std::vector<uint8_t> b = ReadFileBytes(path);
  std::vector<uint8_t> z;
  uint32_t width = 0;
  int bytesPerPixel = 0;
  for (size_t at = 8; at + 12 <= b.size();) {
    const uint32_t n = static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    if (n > b.size() - at - 12) break;
    const std::string type(b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 8));
    const uint8_t* d = b.data() + at + 8;
    if (type == "IHDR" && n >= 13) {
      width = static_cast<uint32_t>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
      height = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
      bytesPerPixel = d[9] == 2 ? 3 : d[9] == 6 ? 4 : 1;
    }
    if (type == "IDAT") z.insert(z.end(), d, d + n);
    at += 12 + n;
  }
  const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel + 1;
  std::vector<uint8_t> rows(rowBytes * height);
  uLongf got = rows.size();
  std::vector<int> counts(5, 0);
  if (rows.empty() || uncompress(rows.data(), &got, z.data(), z.size()) != Z_OK || got != rows.size()) return {};
  for (uint32_t y = 0; y < height; ++y)
    if (rows[y * rowBytes] < 5) ++counts[rows[y * rowBytes]];
  return counts;
}

// The newer paths filter PNG rows adaptively (smaller photos, the same
// pixels); the older export keeps unfiltered rows.
TEST(ConvertEx, PngRowsFilteredAdaptivelyWhereTheOlderExportKeepsNone) {
  TTempDir dir;
  const std::string src = CorpusDir() + "/jpeg/3.jpg";  // a 650 x 470 photograph
  const std::string ex = dir.File("ex.png"), old = dir.File("old.png");
  const K4IConvertOptions o = Options();
  ASSERT_TRUE(ConvertEx(src, ex, &o)) << Kelvra4ImageLastError();
  int32_t ok = 0;
  ASSERT_EQ(ConvertFilesWithImageIE(src.c_str(), old.c_str(), nullptr, &ok), K4I_STATUS_OK);
  ASSERT_EQ(ok, -1);
  uint32_t h = 0;
  const std::vector<int> exCounts = PngFilterCounts(ex, h), oldCounts = PngFilterCounts(old, h);
  ASSERT_EQ(exCounts.size(), 5u);
  ASSERT_EQ(oldCounts.size(), 5u);
  EXPECT_EQ(oldCounts[0], static_cast<int>(h));
  EXPECT_LT(exCounts[0], static_cast<int>(h) / 2);
  EXPECT_LT(std::filesystem::file_size(ex), std::filesystem::file_size(old) * 9 / 10);
  TRefImage a, b;
  if (!DecodeWithImageMagick(ex, a) || !DecodeWithImageMagick(old, b)) GTEST_SKIP() << "ImageMagick not available";
  EXPECT_TRUE(a.width == b.width && a.height == b.height && a.rgb == b.rgb);
}

TEST(ConvertEx, APageBeyondTheSourceFailsAndLeavesNoFile) {
  TTempDir dir;
  const std::string dst = dir.File("out.tif");
  const K4IConvertOptions o = Options(3);
  EXPECT_FALSE(ConvertEx(kTiff3, dst, &o));
  EXPECT_NE(std::string(Kelvra4ImageLastError()).find("holds 3 pages"), std::string::npos) << Kelvra4ImageLastError();
  EXPECT_FALSE(std::filesystem::exists(dst));
}

TEST(ConvertEx, TheRecordIsReadUpToItsStructSize) {
  TTempDir dir;
  // A host whose record ends after FirstPage: the page count takes its
  // default (every page into TIFF), whatever lies beyond.
  K4IConvertOptions o = Options(1, 1);
  o.Metadata = 77;  // out of range, but past the host's size
  o.StructSize = offsetof(K4IConvertOptions, PageCount);
  const std::string tif = dir.File("short.tif");
  ASSERT_TRUE(ConvertEx(kTiff3, tif, &o)) << Kelvra4ImageLastError();
  if (HaveTool("identify")) {
    EXPECT_EQ(MagickFrames(tif), 2);
  }
  // A size that does not cover its own field, and values out of range, fail.
  for (const auto& bad : {std::pair<uint32_t, int32_t>{2, 0}, {sizeof(K4IConvertOptions), 5}}) {
    K4IConvertOptions b = Options();
    b.StructSize = bad.first;
    b.Metadata = bad.second;
    EXPECT_FALSE(ConvertEx(kTiff3, dir.File("bad.tif"), &b));
    EXPECT_STRNE(Kelvra4ImageLastError(), "");
  }
  K4IConvertOptions neg = Options(-1);
  EXPECT_FALSE(ConvertEx(kTiff3, dir.File("bad.tif"), &neg));
  // No record: the defaults.
  ASSERT_TRUE(ConvertEx(kTiff3, dir.File("null.pdf"), nullptr));
}

struct TLog {
  std::vector<int32_t> seen;
  int32_t cancelAt = 1000;
  static int32_t K4I_CALL On(int32_t percent, void* user) {
    auto* l = static_cast<TLog*>(user);
    l->seen.push_back(percent);
    return percent >= l->cancelAt ? 1 : 0;
  }
};

TEST(ConvertEx, ProgressRisesOverAllPagesAndACancelLeavesNoFile) {
  TTempDir dir;
  TLog log;
  K4IConvertOptions o = Options();
  o.Progress = &TLog::On;
  o.UserData = &log;
  ASSERT_TRUE(ConvertEx(kGif4, dir.File("p.pdf"), &o));
  ASSERT_FALSE(log.seen.empty());
  EXPECT_EQ(log.seen.front(), 0);
  EXPECT_EQ(log.seen.back(), 100);
  for (size_t i = 1; i < log.seen.size(); ++i) EXPECT_LT(log.seen[i - 1], log.seen[i]);
  // Reports inside every page: some between the pages' boundaries.
  EXPECT_GE(log.seen.size(), 8u);
  TLog cancel;
  cancel.cancelAt = 60;
  o.UserData = &cancel;
  const std::string dst = dir.File("c.tif");
  EXPECT_FALSE(ConvertEx(kGif4, dst, &o));
  EXPECT_FALSE(std::filesystem::exists(dst));
  EXPECT_NE(std::string(Kelvra4ImageLastError()).find("cancelled"), std::string::npos);
}

}  // namespace
}  // namespace k4i::test
