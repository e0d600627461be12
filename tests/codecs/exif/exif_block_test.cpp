/*
 * Checks that EXIF data is parsed, written back and refused properly, with one camera JPEG as the
 * source. The first two tests take its raw block through ExifPayload and pass it from
 * ExifFromBlock to ExifToBlock and back, into new parameter sets, once intact and then cut or
 * altered. The last test leaves the library calls aside and compares what exiftool reads before
 * and after conversions by the command line program. Tests skip themselves when the corpus or a
 * tool they need is absent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/exif/exif_block.h"
#include "io/io_component.h"
#include "platform/last_error.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;

const char* kCamera = "/corpus/jpeg/Canon_40D.jpg";

// The EXIF payload of a JPEG's APP1 marker.
std::vector<uint8_t> ExifPayload(const std::string& jpeg) {
  std::vector<uint8_t> f = testsupport::ReadFileBytes(jpeg);
  TSpanStream s(f.data(), f.size());
  TIEBitmap b;
  TIOParamsVals p;
  TLocalProgress progress;
  ReadJpegStream(s, nullptr, b, false, true, progress, p);
  // Takes the first APP1 marker that starts with Exif, since other data can use the same marker
  // type. The copy keeps the six-byte prefix in front of the TIFF header, and an empty result
  // makes the callers skip.
  for (int32_t i = 0; i < p.JpegMarkers.Count(); ++i)
    if (p.JpegMarkers.MarkerType(i) == 0xE1 && p.JpegMarkers.MarkerLength(i) > 6 &&
        std::string(reinterpret_cast<const char*>(p.JpegMarkers.MarkerData(i)), 4) == "Exif")
      return std::vector<uint8_t>(p.JpegMarkers.MarkerData(i), p.JpegMarkers.MarkerData(i) + p.JpegMarkers.MarkerLength(i));
  return {};
}

TEST(Exif, BlockParsesCameraFieldsAndThumbnail) {
  std::vector<uint8_t> block = ExifPayload(testsupport::SharedDir() + kCamera);
  if (block.empty()) GTEST_SKIP() << "corpus missing";
  EnsureLibraryInitialized();
  TIOParamsVals p;
  ASSERT_TRUE(ExifFromBlock(block.data(), int32_t(block.size()), p));
  EXPECT_TRUE(p.ExifHasData);
  EXPECT_EQ(p.ExifMake, "Canon");
  EXPECT_EQ(p.ExifModel, "Canon EOS 40D");
  EXPECT_NEAR(p.ExifExposureTime, 1.0 / 160, 1e-9);
  EXPECT_NEAR(p.ExifFNumber, 7.1, 1e-9);
  EXPECT_EQ(p.ExifISOSpeedRatings[0], 100);
  EXPECT_EQ(p.ExifVersion, "0221");
  ASSERT_TRUE(p.ExifThumbnail);
  EXPECT_GT(p.ExifThumbnail->Width(), 0);

  // Written back and parsed again, the fields stay.
  std::vector<uint8_t> again = ExifToBlock(p);
  // A new set, so that the values compared below can only have come from the rewritten block.
  TIOParamsVals q;
  ASSERT_TRUE(ExifFromBlock(again.data(), int32_t(again.size()), q));
  EXPECT_EQ(q.ExifModel, p.ExifModel);
  EXPECT_EQ(q.ExifDateTimeOriginal, p.ExifDateTimeOriginal);
  // EXIF stores this value as a fraction, and the wider tolerance than above leaves room for the
  // fraction chosen on writing.
  EXPECT_NEAR(q.ExifFNumber, 7.1, 1e-6);
  EXPECT_EQ(q.ExifFlash, p.ExifFlash);

  // A TIFF byte order mark stands at offset 6 as in a real block, but the prefix is JFIF and the
  // eight-byte TIFF header is incomplete.
  const uint8_t notExif[] = {'J', 'F', 'I', 'F', 0, 0, 'I', 'I', 42, 0};
  TIOParamsVals r;
  EXPECT_FALSE(ExifFromBlock(notExif, sizeof notExif, r));
  EXPECT_FALSE(r.ExifHasData);
}

// Cut and flipped blocks: a block that is refused leaves the parameters and
// the last error as they were; one that is taken gives fields that write
// back as a block that reads again.
TEST(Exif, DamagedBlocksEndCleanly) {
  std::vector<uint8_t> block = ExifPayload(testsupport::SharedDir() + kCamera);
  if (block.empty()) GTEST_SKIP() << "corpus missing";
  EnsureLibraryInitialized();
  // Returns whether the block was taken, after checking what must hold in either case. The error
  // text is cleared first, so any text found after a refusal was set by this call.
  auto check = [](const std::vector<uint8_t>& g, const std::string& what) {
    TIOParamsVals p;
    ClearLastErrorText();
    if (!ExifFromBlock(g.data(), int32_t(g.size()), p)) {
      EXPECT_FALSE(p.ExifHasData) << what;
      EXPECT_EQ(p.ExifMake, "") << what;
      EXPECT_FALSE(p.ExifThumbnail) << what;
      EXPECT_EQ(LastErrorText(), "") << what;
      return false;
    }
    EXPECT_TRUE(p.ExifHasData) << what;
    // Damage may cost the thumbnail, but a thumbnail that is present must hold an image.
    if (p.ExifThumbnail) {
      EXPECT_FALSE(p.ExifThumbnail->Empty()) << what;
    }
    const std::vector<uint8_t> again = ExifToBlock(p);
    TIOParamsVals q;
    EXPECT_TRUE(ExifFromBlock(again.data(), int32_t(again.size()), q)) << what << ": written back, not read again";
    return true;
  };
  int taken = 0;
  for (size_t n = 0; n <= block.size(); n += 3) {
    const bool ok = check(std::vector<uint8_t>(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n)),
                          "cut at " + std::to_string(n));
    // The prefix takes 6 bytes and the TIFF header 8, so a cut below 14 must be refused. Longer
    // cuts may go either way.
    if (n < 6 + 8) {
      EXPECT_FALSE(ok) << "cut at " << n << " holds no TIFF header";
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> g = block;
    // Offsets start at 6 to leave the prefix intact, as damage there would only test the prefix
    // check. The XOR value is 1 to 255, so a single flip always changes its byte.
    for (int k = 0; k < 3; ++k) g[6 + rng() % (g.size() - 6)] ^= uint8_t(1 + rng() % 255);
    taken += check(g, "flip round " + std::to_string(i));
  }
  // Without this the loop could pass with every block refused and nothing written back.
  EXPECT_GT(taken, 0) << "no flipped block was taken";
}

// A camera JPEG's EXIF, as exiftool reads it, survives JPEG to JPEG, JPEG to
// TIFF and that TIFF back to JPEG.
TEST(Exif, CameraFieldsSurviveConversions) {
  const char* cli = std::getenv("K4I_CLI");
  const std::string src = testsupport::SharedDir() + kCamera;
  if (!cli || !fs::exists(cli) || !fs::exists(src) || !testsupport::HaveTool("exiftool")) GTEST_SKIP();
  testsupport::TTempDir tmp;
  const std::string fields = "-Make -Model -ModifyDate -ExposureTime -FNumber -ISO -Orientation -Flash -DateTimeOriginal";
  // Three -s options make exiftool print bare values, so outputs of different files can be
  // compared as text.
  auto tags = [&](const std::string& f) { return testsupport::RunOutput("exiftool -s -s -s " + fields + " '" + f + "'"); };
  const std::string want = tags(src);
  // Guards against an empty listing, which would equal another empty one below.
  ASSERT_NE(want.find("Canon EOS 40D"), std::string::npos);
  struct Step {
    std::string from, to;
  };
  // The order matters: the third step reads the TIFF that the second one writes. All three are
  // compared with the original source, so a loss in either half of the round trip shows.
  for (const Step& s : {Step{src, tmp.File("a.jpg")}, Step{src, tmp.File("b.tif")}, Step{tmp.File("b.tif"), tmp.File("c.jpg")}}) {
    SCOPED_TRACE(s.to);
    int st = 0;
    testsupport::RunOutput(std::string(cli) + " '" + s.from + "' '" + s.to + "'", &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(tags(s.to), want);
  }
  // The TIFF's own structure is sound to exiftool.
  std::string errors = testsupport::RunOutput("exiftool -validate -error -s -s -s '" + tmp.File("b.tif") + "'");
  EXPECT_EQ(errors.find("Error"), std::string::npos) << errors;
}

}  // namespace
}  // namespace k4i
