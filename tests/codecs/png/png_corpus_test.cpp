// The PNG files of the shared corpus, written by other software, against
// independent decoders: the corpus's ImageMagick PAMs, and, for files whose
// gAMA made ImageMagick transform the samples (our reader applies no gamma),
// netpbm's pngtopam. Our reader keeps the high byte of 16-bit samples where
// ImageMagick rounds, so those may differ by one level from its PAMs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "png_test_util.h"

namespace k4i {
namespace {

using namespace pngtest;

// Files libpng refuses but the reference decoder reads (its messages say it
// reads past damage): our reader fails them cleanly.
const char* const kRefusedByLibpng[] = {
    "truncated_end_chunk.png",  // IEND cut short after complete image data
};

// A gAMA other than the sRGB-like 1/2.2 makes ImageMagick's sRGB PAM differ
// from the stored samples.
bool TransformedByGamma(const std::vector<uint8_t>& png) {
  const std::vector<TChunk> chunks = Chunks(png);
  const TChunk* g = FindChunk(chunks, "gAMA");
  if (!g || g->data.size() != 4) return false;
  uint32_t v = Be32(g->data.data());
  return v < 45000 || v > 46000;
}

int Channel(const TReadResult& r, int x, int y, int c) {
  TIEBitmap& b = *r.bitmap;
  const uint8_t* row = b.GetRow(y);
  if (c == 3) return r.mask ? r.mask->MaskRow(y)[x] : 255;
  switch (b.Format()) {
    case ie1Bit: return GetBit(row, x) ? 255 : 0;
    case ie24Rgb: return row[x * 3 + (2 - c)];
    default: return -1;
  }
}

TEST(PngCorpus, DecodesLikeTheReferenceDecoder) {
  const std::filesystem::path dir = SharedDir() + "/corpus/png";
  const std::filesystem::path ref = SharedDir() + "/corpus-ref/png";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "corpus not present";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  int compared = 0;
  const bool havePngtopam = HaveTool("pngtopam");
  TTempDir tmp;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes = ReadFileBytes(f.string());
    TReadResult r = ReadPngBytes(bytes);
    const bool refused = std::find_if(std::begin(kRefusedByLibpng), std::end(kRefusedByLibpng),
                                      [&](const char* n) { return name == n; }) != std::end(kRefusedByLibpng);
    if (name[0] == 'x' || refused) {
      EXPECT_TRUE(r.aborted) << "corrupt file read without Aborting";
      continue;
    }
    TPam pam;
    bool hasRef = ParsePam(ReadFileBytes((ref / (name + ".pam")).string()), pam);
    if (!hasRef) {
      // Every corpus PNG without a reference is one the reference cannot decode.
      EXPECT_TRUE(r.aborted) << "undecodable file read without Aborting";
      continue;
    }
    bool viaPngtopam = false;
    if (hasRef && TransformedByGamma(bytes)) {
      if (!havePngtopam) continue;
      std::string out = tmp.File("ref.pam");
      std::string cmd = "pngtopam -alphapam '" + f.string() + "' > '" + out + "' 2>/dev/null";
      TPam netpbm;
      // pngtopam gives the stored colours but drops an RGB tRNS: alpha stays
      // the reference's.
      hasRef = std::system(cmd.c_str()) == 0 && ParsePam(ReadFileBytes(out), netpbm) &&
               netpbm.width == pam.width && netpbm.height == pam.height;
      if (hasRef)
        for (size_t i = 0; i < pam.data.size(); i += 4) std::copy_n(&netpbm.data[i], 3, &pam.data[i]);
      viaPngtopam = true;
    }
    if (!hasRef) continue;
    ASSERT_FALSE(r.aborted) << "reader refused a file the reference decodes";
    ASSERT_EQ(r.bitmap->Width(), pam.width);
    ASSERT_EQ(r.bitmap->Height(), pam.height);
    const bool wide = r.params->BitsPerSample == 16;
    int bad = 0;
    for (int y = 0; y < pam.height && bad < 3; ++y)
      for (int x = 0; x < pam.width && bad < 3; ++x) {
        const uint8_t* p = pam.Px(x, y);
        for (int c = 0; c < 4; ++c) {
          // Colour under fully transparent pixels is not compared.
          if (c < 3 && p[3] == 0) continue;
          int ours = Channel(r, x, y, c);
          const int tol = wide && (c == 3 || !viaPngtopam) ? 1 : 0;
          if (std::abs(ours - p[c]) > tol) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": ours " << ours << " reference "
                          << int(p[c]);
            ++bad;
            break;
          }
        }
      }
    ++compared;
  }
  // Without pngtopam (the Windows run) the gamma-transformed files are left out.
  EXPECT_GT(compared, havePngtopam ? 100 : 40);
}

}  // namespace
}  // namespace k4i
