// BMP files written by other software, against an independent decoder's view
// (the corpus's PAM references; netpbm for 2-bit files, which the reference
// decoder refuses).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "codecs/bmp/bmp_codec.h"
#include "../../support/codec_test_util.h"
#include "platform/last_error.h"

namespace k4i::test {
namespace {

// Colour of a loaded pixel. A 1-bit file whose palette is neither black,
// white nor white, black keeps its bits and its two colours in ColorMap.
TRGB LoadedColor(TIEBitmap& bmp, const TIOParamsVals& params, int32_t x, int32_t y) {
  if (bmp.Format() == ie1Bit && params.ColorMapCount() == 2) {
    const TRGB white{255, 255, 255}, black{0, 0, 0};
    bool bw = (params.ColorMap[0] == black && params.ColorMap[1] == white) ||
              (params.ColorMap[0] == white && params.ColorMap[1] == black);
    if (!bw) return params.ColorMap[GetBit(bmp.GetRow(y), x) ? 1 : 0];
  }
  return bmp.PixelAsRgb(x, y);
}

// Largest channel difference over the image; -1 when the sizes differ.
int MaxDiff(TIEBitmap& bmp, const TIOParamsVals& params, const TRefImage& ref) {
  if (ref.width != bmp.Width() || ref.height != bmp.Height()) return -1;
  int maxd = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      TRGB a = LoadedColor(bmp, params, x, y), b = ref.At(x, y);
      maxd = std::max({maxd, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    }
  return maxd;
}

struct TLoaded {
  std::unique_ptr<TIEBitmap> bmp = MemBitmap();
  TIOParamsVals params;
  bool aborted = false;
  std::string message;
};

void LoadBmp(const std::string& path, TLoaded& r) {
  auto data = ReadFileBytes(path);
  TSpanStream s(data.data(), data.size());
  TLocalProgress progress;
  ClearLastErrorText();
  ReadBmpStream(s, *r.bmp, static_cast<int32_t>(data.size()), r.params, progress, false);
  r.aborted = progress.aborting;
  r.message = LastErrorText();
}

// Damaged or undecodable files: a clean Aborting with a reason.
const std::set<std::string> kRefused = {
    "badbitcount.bmp",   // 30000 bits per pixel
    "badwidth.bmp",      // negative width
    "clipboard.dib",     // no file header
    "l2rgb_read.bmp",    // palette and size far beyond the 57 bytes of the file
    "reallybig.bmp",     // 3000000 x 2000000
    "rgb24jpeg.bmp",     // embedded JPEG
    "rgb24png.bmp",      // embedded PNG
    "rgb24rle24.bmp",    // OS/2 RLE24
    "rgba32abf.bmp",     // BI_ALPHABITFIELDS
    "shortfile.bmp",     // truncated rows
};

// Loaded, but the reference decoder's pixels are not comparable.
const std::set<std::string> kNoPixelCompare = {
    "pal1p1.bmp",        // one palette entry: bit 1 has no colour in the file
    "pal8badindex.bmp",  // indices beyond the colour map (black here, entry 0 there)
    "badrle.bmp",        // invalid RLE codes
    "pal8os2v2.bmp",     // the reference misreads it; checked against its twin below
};

TEST(BmpCorpus, EveryFileLoadsLikeTheReferenceOrFailsCleanly) {
  const std::string dir = CorpusDir() + "/bmp";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no corpus";
  int compared = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    TLoaded r;
    LoadBmp(e.path().string(), r);
    if (kRefused.count(name)) {
      EXPECT_TRUE(r.aborted);
      EXPECT_FALSE(r.message.empty());
      continue;
    }
    ASSERT_FALSE(r.aborted) << r.message;
    TRefImage ref;
    if (kNoPixelCompare.count(name) || !ReadRefImage(SharedDir() + "/corpus-ref/bmp/" + name + ".pam", ref)) {
      EXPECT_GT(r.bmp->Width(), 0);
      continue;
    }
    // 16-bit channels are widened by shifting (31 becomes 248), the
    // reference replicates the top bits; wide bit fields round by one.
    const int tolerance = r.params.BitsPerSample == 5 ? 7 : 1;
    EXPECT_LE(MaxDiff(*r.bmp, r.params, ref), tolerance);
    ++compared;
  }
  EXPECT_GT(compared, 80);
}

TEST(BmpCorpus, Os2v2HeaderReadsLikeItsWindowsTwin) {
  TRefImage ref;
  if (!ReadRefImage(SharedDir() + "/corpus-ref/bmp/pal8.bmp.pam", ref)) GTEST_SKIP() << "no corpus";
  TLoaded r;
  LoadBmp(CorpusDir() + "/bmp/pal8os2v2.bmp", r);
  ASSERT_FALSE(r.aborted);
  EXPECT_EQ(r.params.BmpVersion, 3);
  EXPECT_EQ(MaxDiff(*r.bmp, r.params, ref), 0);
}

TEST(BmpCorpus, TwoBitFilesDecodeLikeNetpbm) {
  if (!HaveTool("bmptopnm") || !std::filesystem::exists(CorpusDir() + "/bmp/pal2.bmp")) GTEST_SKIP();
  for (const char* name : {"pal2.bmp", "pal2color.bmp"}) {
    SCOPED_TRACE(name);
    const std::string path = CorpusDir() + "/bmp/" + name;
    std::string ppm = RunTool("bmptopnm '" + path + "' | pnmtopnm -plain | pnmtopnm");
    TRefImage ref;
    ASSERT_TRUE(ParseNetpbm(std::vector<uint8_t>(ppm.begin(), ppm.end()), ref));
    TLoaded r;
    LoadBmp(path, r);
    ASSERT_FALSE(r.aborted) << r.message;
    EXPECT_EQ(MaxDiff(*r.bmp, r.params, ref), 0);
  }
}

}  // namespace
}  // namespace k4i::test
