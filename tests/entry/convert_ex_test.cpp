// Kelvra4ImageConvertEx: every page or frame by default where the
// destination holds pages, the page range of the options, the options
// record read up to its StructSize, progress rising over all pages. Page
// counts are checked with tiffinfo, pdfinfo and ImageMagick.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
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

std::vector<uint8_t> ReadBytesOf(const std::string& cmd) {
  const std::string out = RunTool(cmd + " 2>/dev/null");
  return std::vector<uint8_t>(out.begin(), out.end());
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

// Fax TIFFs from Ghostscript's fax devices, three pages of two shapes, into
// PDF: Ghostscript renders each page back, and at the centre of every
// pixel of the page's image the rendering is the TIFF page's pixel (the
// image is fit to the paper, so it is rendered at eight device pixels a
// sample across, and the centres stay clear of rounding at the edges).
TEST(ConvertEx, FaxPagesFromGhostscriptRenderBackFromPdf) {
  if (!HaveTool("gs") || !HaveTool("convert") || !HaveTool("qpdf")) GTEST_SKIP() << "Ghostscript, ImageMagick or qpdf missing";
  TTempDir dir;
  const std::string ps = dir.File("pages.ps");
  WriteFileBytes(ps, [] {
    const std::string t =
        "%!PS\n"
        "<< /PageSize [72 54] >> setpagedevice\n"
        "newpath 10 10 moveto 60 40 lineto 30 50 lineto closepath fill showpage\n"
        "<< /PageSize [72 54] >> setpagedevice\n"
        "newpath 36 27 20 0 360 arc fill 1 setgray 30 20 8 8 rectfill showpage\n"
        "<< /PageSize [54 72] >> setpagedevice\n"
        "0 0 3 72 rectfill 10 10 moveto 44 62 lineto 4 setlinewidth stroke showpage\n";
    return std::vector<uint8_t>(t.begin(), t.end());
  }());
  for (const char* device : {"tiffg3", "tiffg32d", "tiffg4", "tiffcrle"}) {
    SCOPED_TRACE(device);
    const std::string tif = dir.File(std::string(device) + ".tif"), pdf = dir.File(std::string(device) + ".pdf");
    RunTool(std::string("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=") + device + " -r100 -o '" + tif + "' '" + ps + "'");
    ASSERT_EQ(MagickFrames(tif), 3);
    const K4IConvertOptions o = Options();
    ASSERT_TRUE(ConvertEx(tif, pdf, &o)) << Kelvra4ImageLastError();
    ASSERT_NE(RunTool("pdfinfo '" + pdf + "'").find("Pages:           3"), std::string::npos);
    // Each page draws its image once: "a 0 0 d e f cm" in a readable copy.
    const std::string qdf = RunTool("qpdf --qdf --object-streams=disable '" + pdf + "' - | grep -a ' cm$'");
    std::vector<std::array<double, 4>> place;  // width, height, x, y in points
    for (size_t at = 0; at < qdf.size();) {
      double a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
      if (std::sscanf(qdf.c_str() + at, "%lf %lf %lf %lf %lf %lf cm", &a, &b, &c, &d, &e, &f) == 6)
        place.push_back({a, d, e, f});
      at = qdf.find('\n', at);
      if (at == std::string::npos) break;
      ++at;
    }
    ASSERT_EQ(place.size(), 3u) << qdf;
    for (int page = 0; page < 3; ++page) {
      SCOPED_TRACE("page " + std::to_string(page + 1));
      TRefImage want, got;
      ASSERT_TRUE(ParseNetpbm(ReadBytesOf("convert '" + tif + "[" + std::to_string(page) + "]' -depth 8 ppm:-"), want));
      const auto [w, h, x0, y0] = place[size_t(page)];
      const double res = 72.0 * 8 * want.width / w;  // device pixels per inch
      const std::string n = std::to_string(page + 1);
      ASSERT_TRUE(ParseNetpbm(ReadBytesOf("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r" + std::to_string(res) +
                                          " -dFirstPage=" + n + " -dLastPage=" + n + " -o - '" + pdf + "'"),
                              got));
      const double scale = res / 72, top = got.height - (y0 + h) * scale;
      int wrong = 0;
      for (int32_t y = 0; y < want.height; ++y)
        for (int32_t x = 0; x < want.width; ++x) {
          const int32_t dx = int32_t((x0 + (x + 0.5) * w / want.width) * scale);
          const int32_t dy = int32_t(top + (y + 0.5) * h / want.height * scale);
          ASSERT_TRUE(dx >= 0 && dx < got.width && dy >= 0 && dy < got.height);
          wrong += got.At(dx, dy) != want.At(x, y);
        }
      EXPECT_EQ(wrong, 0) << "of " << want.width << "x" << want.height;
      // Both colours are there: the page was not rendered blank.
      EXPECT_NE(std::count(want.rgb.begin(), want.rgb.end(), want.rgb[0]), ptrdiff_t(want.rgb.size()));
    }
  }
}

// An animation made by gifsicle, optimized (frames as the changed
// rectangles over the previous, transparency for the unchanged pixels),
// with its own delays, disposals and loop count, into GIF: the frame count,
// the delays, the loop count and each composed frame as ImageMagick
// coalesces them.
TEST(ConvertEx, GifsicleAnimationsKeepTheirFramesDelaysAndLoop) {
  if (!HaveTool("gifsicle") || !HaveTool("convert")) GTEST_SKIP() << "gifsicle or ImageMagick missing";
  TTempDir dir;
  const std::string f1 = dir.File("f1.gif"), f2 = dir.File("f2.gif"), f3 = dir.File("f3.gif");
  RunTool("convert -size 24x16 gradient:red-blue -colors 32 '" + f1 + "' && convert '" + f1 +
          "' -fill yellow -draw 'rectangle 4,4 12,10' '" + f2 + "' && convert -size 24x16 xc:navy -fill white -draw "
          "'circle 12,8 12,3' '" + f3 + "'");
  struct TCase {
    std::string name, args;
  } cases[] = {
      {"optimized", "--loopcount=3 -O2 --delay 10 '" + f1 + "' --delay 35 '" + f2 + "' --delay 7 '" + f3 + "'"},
      {"disposals", "--loopcount=forever --disposal background --delay 20 '" + f1 + "' --disposal previous '" + f2 +
                        "' --disposal none --delay 50 '" + f3 + "'"},
      {"once", "--no-loopcount --delay 15 '" + f3 + "' '" + f1 + "'"},
  };
  // Transparent pixels compared as black: their colour is no part of the picture.
  auto composed = [](const std::string& gif) {
    return ReadBytesOf("convert '" + gif + "' -coalesce -background black -alpha remove -depth 8 rgb:-");
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.File(c.name + ".gif"), out = dir.File(c.name + "_out.gif");
    RunTool("gifsicle " + c.args + " > '" + src + "'");
    const K4IConvertOptions o = Options();
    ASSERT_TRUE(ConvertEx(src, out, &o)) << Kelvra4ImageLastError();
    EXPECT_EQ(MagickFrames(out), MagickFrames(src));
    EXPECT_EQ(RunTool("identify -format '%T,' '" + out + "'"), RunTool("identify -format '%T,' '" + src + "'"));
    EXPECT_EQ(RunTool("gifsicle --info '" + out + "' | grep -oE 'loop (count )?[a-z0-9]+'"),
              RunTool("gifsicle --info '" + src + "' | grep -oE 'loop (count )?[a-z0-9]+'"));
    // The frames one after the other, each the whole 24x16 canvas.
    const std::vector<uint8_t> want = composed(src), got = composed(out);
    const size_t frame = 24 * 16 * 3;
    ASSERT_EQ(want.size(), frame * size_t(MagickFrames(src)));
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k * frame < want.size(); ++k)
      EXPECT_TRUE(std::equal(want.begin() + ptrdiff_t(k * frame), want.begin() + ptrdiff_t((k + 1) * frame),
                             got.begin() + ptrdiff_t(k * frame)))
          << "frame " << k;
  }
}

// Pages into one icon: an entry each at the page's own size, and a page
// over 256 a side fitted inside a 256 x 256 entry keeping its aspect ratio,
// centred on transparent pixels.
TEST(ConvertEx, LargePagesBecomeIconEntriesKeepingTheirShape) {
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick missing";
  TTempDir dir;
  const std::string tif = dir.File("pages.tif"), ico = dir.File("pages.ico");
  RunTool("convert -size 600x300 gradient:red-blue -size 100x50 xc:orange -size 200x500 xc:teal -depth 8 '" + tif + "'");
  const K4IConvertOptions o = Options();
  ASSERT_TRUE(ConvertEx(tif, ico, &o)) << Kelvra4ImageLastError();
  ASSERT_EQ(MagickFrames(ico), 3);
  // The opaque part of each entry: the whole of a small page, the fitted
  // picture of a large one.
  // (An entry opaque all over has no box to trim: its mean alpha says so.)
  const char* want[] = {"256x256 256x128+0+64", "100x50 1", "256x256 102x256+77+0"};
  for (int k = 0; k < 3; ++k) {
    const std::string e = "'" + ico + "[" + std::to_string(k) + "]'";
    EXPECT_EQ(RunTool("identify -format '%wx%h ' " + e + " && convert " + e + " -alpha extract -format '" +
                      (k == 1 ? "%[fx:mean]" : "%@") + "' info:"),
              want[k])
        << "entry " << k;
  }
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

using TLog = testsupport::TProgressLog;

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
