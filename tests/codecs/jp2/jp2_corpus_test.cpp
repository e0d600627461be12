// The JPEG 2000 files of the shared corpus, written by other software,
// against OpenJPEG's own decoder (opj_decompress -upsample, each sample's
// top 8 bits): every file reads to the same pixels or fails cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <map>

#include "jp2_test_util.h"

namespace k4i {
namespace {

using namespace jp2test;

// Files we refuse, and the words the reason must hold.
const std::map<std::string, std::string> kRefused = {
    // Component 1 declares 25-bit signed samples; opj_decompress writes the
    // planes apart and no picture results.
    {"crash-4fb027452e6988530aa5dabee76eecacb3b79f8a.j2k", "precision of 25 bits"},
    // Cut short inside the code stream, which holds too few bytes for its
    // twelve tiles: opj_decompress fails as well ("Stream too short").
    {"balloon_eciRGBv2_aware.jp2", "truncated JPEG 2000 file: tile-parts ends at byte"},
    {"not_enough_data.jp2", "header cannot be read"},
    {"unbound_variable.jp2", "no 'ihdr' box"},
    {"unknown_mode.j2k", "Error with SIZ marker"},
    {"zero_height.j2k", "zero image size"},
};

TEST(Jp2Corpus, ReadsLikeOpenJpegsDecoderOrFailsCleanly) {
  if (!std::filesystem::exists(CorpusJp2Dir())) GTEST_SKIP() << "corpus not present";
  TTempDir tmp;
  int compared = 0;
  for (const auto& e : std::filesystem::directory_iterator(CorpusJp2Dir())) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    const TRead r = ReadBytes(ReadFileBytes(e.path().string()));
    auto refused = kRefused.find(name);
    if (refused != kRefused.end()) {
      EXPECT_TRUE(r.aborted);
      EXPECT_NE(r.error.find(refused->second), std::string::npos) << r.error;
      continue;
    }
    ASSERT_FALSE(r.aborted) << r.error;
    TPnm ref;
    if (!OpjDecode(e.path().string(), tmp, ref)) continue;
    ASSERT_EQ(r.bitmap->Width(), ref.width);
    ASSERT_EQ(r.bitmap->Height(), ref.height);
    EXPECT_EQ(r.params->SamplesPerPixel, ref.depth >= 3 ? 3 : 1);
    EXPECT_EQ(r.params->DpiX(), 300);
    // opj_decompress turns YCbCr into RGB with truncating products; our
    // tables round each product (red = Y + TR[Cr], ...), so those files
    // may differ by a level or two. Everything else matches exactly.
    const bool ycbcr = name.find("ycbcr4") != std::string::npos;
    EXPECT_EQ(Mismatches(*r.bitmap, ref, ycbcr ? 2 : 0), 0);
    ++compared;
  }
  if (HaveTool("opj_decompress")) {
    EXPECT_GE(compared, 18);
  }
}

// Pairs holding one image as a JP2 file and as a raw code stream.
TEST(Jp2Corpus, FileAndCodeStreamOfOneImageReadAlike) {
  if (!std::filesystem::exists(CorpusJp2Dir())) GTEST_SKIP() << "corpus not present";
  for (const char* base : {"16bit.cropped", "gen-gray12", "rgb_trns_ycbc"}) {
    SCOPED_TRACE(base);
    const TRead a = ReadBytes(ReadFileBytes(CorpusJp2Dir() + "/" + base + ".jp2"));
    const TRead b = ReadBytes(ReadFileBytes(CorpusJp2Dir() + "/" + base + ".j2k"));
    ASSERT_FALSE(a.aborted || b.aborted);
    ASSERT_EQ(a.bitmap->Width(), b.bitmap->Width());
    ASSERT_EQ(a.bitmap->Height(), b.bitmap->Height());
    EXPECT_EQ(a.params->BitsPerSample, b.params->BitsPerSample);
    for (int y = 0; y < a.bitmap->Height(); ++y)
      ASSERT_EQ(0, std::memcmp(a.bitmap->GetRow(y), b.bitmap->GetRow(y), static_cast<size_t>(a.bitmap->Width()) * 3));
  }
}

TEST(Jp2Corpus, DeepSamplesKeepTheirTopEightBits) {
  if (!std::filesystem::exists(CorpusJp2Dir())) GTEST_SKIP() << "corpus not present";
  struct Case {
    const char* file;
    int bits;
  } cases[] = {{"gen-gray12.j2k", 12}, {"9bit.j2k", 9}, {"16bit.cropped.jp2", 16}, {"gen-rgb12.jp2", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const TRead r = ReadBytes(ReadFileBytes(CorpusJp2Dir() + "/" + c.file));
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(r.params->BitsPerSample, c.bits);
    EXPECT_EQ(r.bitmap->Format(), ie24Rgb);
  }
}

// Only the header is read: a file cut right after its main header still
// gives its parameters, and nothing is decoded.
TEST(Jp2Corpus, ParametersOnlyReadsTheHeader) {
  if (!std::filesystem::exists(CorpusJp2Dir())) GTEST_SKIP() << "corpus not present";
  std::vector<uint8_t> bytes = ReadFileBytes(CorpusJp2Dir() + "/gen-ycbcr420.j2k");
  // The main header ends where the first tile part (SOT, 0xFF90) starts.
  size_t sot = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0x90) {
      sot = i;
      break;
    }
  ASSERT_GT(sot, 0u);
  bytes.resize(sot + 2);
  const TRead r = ReadBytes(bytes, true);
  EXPECT_FALSE(r.aborted) << r.error;
  EXPECT_EQ(r.params->Width, 128);
  EXPECT_EQ(r.params->Height, 128);
  EXPECT_EQ(r.params->BitsPerSample, 8);
  EXPECT_EQ(r.params->SamplesPerPixel, 3);
  EXPECT_EQ(r.bitmap->Width(), 1) << "a header-only read leaves the bitmap alone";
  EXPECT_TRUE(ReadBytes(bytes, false).aborted);
}

}  // namespace
}  // namespace k4i
