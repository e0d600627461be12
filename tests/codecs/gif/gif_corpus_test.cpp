// GIF files written by other programs against an independent decoder's view.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "gif_test_util.h"
#include "io/io_component.h"

namespace k4i {
namespace {

using giftest::TRgba;

struct TCorpusRow {
  std::string path;
  std::string reference;
};

std::vector<TCorpusRow> GifRows() {
  std::vector<TCorpusRow> rows;
  std::ifstream f(giftest::SharedDir() + "/corpus/MANIFEST.tsv");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#' || line.compare(0, 4, "gif/") != 0) continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cols.push_back(c);
    rows.push_back({cols[0], cols.back()});
  }
  return rows;
}

// Counts pixels of ref that differ from ours placed at (ox, oy), inside our
// bitmap: transparency where the reference is transparent, colour where it is
// opaque. With canvas, an area of ours that no frame covered (transparent, in
// the background colour) may be opaque in the reference, which paints it.
int64_t CountDiff(const TRgba& ours, const TRgba& ref, int32_t ox, int32_t oy, const TRGB* canvas = nullptr) {
  int64_t bad = 0;
  for (int32_t y = 0; y < ref.h && y + oy < ours.h; ++y)
    for (int32_t x = 0; x < ref.w && x + ox < ours.w; ++x) {
      const uint8_t* r = ref.At(x, y);
      const uint8_t* o = ours.At(x + ox, y + oy);
      bool uncovered = canvas && o[3] == 0 && o[0] == canvas->r && o[1] == canvas->g && o[2] == canvas->b;
      bool same = r[3] == 0 ? o[3] == 0
                            : uncovered || (o[3] == r[3] && o[0] == r[0] && o[1] == r[1] && o[2] == r[2]);
      bad += !same;
    }
  return bad;
}

// Files the reference decoder reads but that break the format: a code size
// above 9 (three files) or an LZW code beyond the table before the image is
// complete. These load with Aborting set.
const std::set<std::string> kRejected = {"gif/invalid-code.gif", "gif/invalid-colors.gif", "gif/issue_2811.gif",
                                         "gif/max-codes.gif"};

TEST(GifCorpus, FirstFramesMatchIndependentDecoder) {
  auto rows = GifRows();
  if (rows.empty()) GTEST_SKIP() << "corpus not found";
  int compared = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    DOdereVaRO io;
    // Damaged and hostile files must load or fail cleanly, never crash.
    int32_t n = io.LoadGifFile(giftest::SharedDir() + "/corpus/" + row.path);
    TRgba ref;
    if (row.reference.rfind("undecodable", 0) == 0 ||
        !giftest::ReadPam(giftest::SharedDir() + "/corpus-ref/" + row.path + ".pam", ref))
      continue;
    if (kRejected.count(row.path)) {
      EXPECT_TRUE(io.Aborting);
      continue;
    }
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(io.Params().GifImageCount, n);
    EXPECT_EQ(io.Params().FileType, 2);
    TRgba ours = giftest::ToRgba(*io.IEBitmap());
    // An animation comes back on its screen-sized canvas; a single image as it is.
    int32_t ox = n > 1 ? io.Params().GifLeft : 0, oy = n > 1 ? io.Params().GifTop : 0;
    EXPECT_EQ(CountDiff(ours, ref, ox, oy), 0);
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

// GifImageIndex k gives frames 0..k composed; the oracle is ImageMagick's
// -coalesce. Files that restore to the previous frame (disposal 3) are left
// out: the composition treats that disposal as "leave in place".
TEST(GifCorpus, ComposedFramesMatchCoalescedFrames) {
  if (GifRows().empty()) GTEST_SKIP() << "corpus not found";
  if (!giftest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick convert missing";
  const char* files[] = {"chi.gif", "dispose_bgnd.gif", "dispose_none.gif", "any-disposal.gif", "transparent_dispose.gif",
                         "rotating_earth.gif", "iss634.gif", "dispose_bgnd_transparency.gif", "test_extents.gif",
                         "background-color.gif", "large-gif-anim-combine.gif", "missing_background.gif",
                         "issue_1455_undersized.gif", "images-combine.gif", "dispose-restore-background.gif",
                         "high-color.gif", "border_touching_layers.gif",
                         "frame-out-of-bounds.gif", "dispose-keep.gif"};
  giftest::TTempDir tmp;
  for (const char* name : files) {
    std::string path = giftest::SharedDir() + "/corpus/gif/" + name;
    std::string pattern = tmp.File(std::string(name) + "-%d.pam");
    std::system(("convert '" + path + "' -coalesce +adjoin '" + pattern + "' 2>/dev/null").c_str());
    for (int32_t k : {1, 1000}) {  // the second frame, and the last (index past the end)
      DOdereVaRO io;
      io.Params().GifImageIndex = k;
      int32_t n = io.LoadGifFile(path);
      int32_t kk = std::min(k, n - 1);
      giftest::TRgba ref;
      ASSERT_TRUE(giftest::ReadPam(tmp.File(std::string(name) + "-" + std::to_string(kk) + ".pam"), ref)) << name;
      TRgba ours = giftest::ToRgba(*io.IEBitmap());
      TRGB bg = io.Params().GifBackgroundColor;
      int64_t bad = CountDiff(ours, ref, 0, 0, &bg);
      SCOPED_TRACE(std::string(name) + " frame " + std::to_string(kk));
      EXPECT_FALSE(io.Aborting);
      EXPECT_EQ(io.Params().GifImageIndex, k);
      EXPECT_EQ(bad, 0);
    }
  }
}
}  // namespace
}  // namespace k4i
