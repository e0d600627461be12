// The JPEG adapters against files written by other software and read back
// by other software.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "entry/image_container.h"
#include "io/io_component.h"
#include "kelvra4image.h"
#include "platform/last_error.h"
#include "../../codecs/jpeg/jpeg_test_util.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;
using namespace jpegtest;

const fs::path kCorpus = fs::path(K4I_SHARED_DIR) / "corpus";
// The reference picture for corpus/jpeg/NAME is corpus-ref/jpeg/NAME.pam, with the .jpg extension
// kept inside the name.
const fs::path kRef = fs::path(K4I_SHARED_DIR) / "corpus-ref";

// Gives each test a directory of its own for the files it writes, and an empty error text to start
// from.
class JpegAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureLibraryInitialized();
    ClearLastErrorText();
    // The process id and the test name keep test programs running side by side from deleting each
    // other's files.
    dir_ = fs::temp_directory_path() / ("k4i_jpeg_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Out(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// A reference picture: rows from the top without padding, each pixel being depth interleaved
// samples in the order red, green, blue, then any extra ones.
struct TPam {
  int32_t w = 0, h = 0, depth = 0;
  std::vector<uint8_t> px;
};

// Accepts only 8-bit pictures with at least three samples per pixel, so callers can read r[0] to
// r[2] without checking. On failure out keeps its old contents.
bool ReadPam(const fs::path& p, TPam& out) {
  testsupport::TPamImage img;
  if (!testsupport::ReadPamImage(p.string(), img) || img.maxval != 255 || img.depth < 3) return false;
  out.w = img.width;
  out.h = img.height;
  out.depth = img.depth;
  out.px = std::move(img.samples);
  return true;
}

// Returns what the command prints on standard output. The exit status is dropped, and a command
// that can't be started gives an empty string, so callers notice a failure by the text they miss.
std::string RunTool(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// Every JPEG of the corpus loads in the conversion's own bitmap (a wrapped
// system bitmap) without a crash; where the independent decoder produced a
// picture, ours matches it within IDCT rounding.
TEST_F(JpegAdapterTest, CorpusFilesLoadAsAnIndependentDecoderSeesThem) {
  if (!fs::exists(kCorpus / "jpeg")) GTEST_SKIP() << "no corpus";
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus / "jpeg")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    TZozavIzView view;
    DOdereVaRO& io = view.IO();
    io.LoadFile(entry.path().string());
    TPam ref;
    // Without a usable reference the file only has to get through the load above.
    if (!ReadPam(kRef / "jpeg" / (name + ".pam"), ref)) continue;
    TIOParamsVals& p = io.Params();
    // Damaged files the reference still decoded: we need only end cleanly.
    if (io.Aborting || p.JpegWarningCount > 0) continue;
    TIEBitmap& b = *io.IEBitmap();
    // These checks must stop the test, since the loops below use the reference's size to index
    // both pictures.
    ASSERT_EQ(b.Width(), ref.w);
    ASSERT_EQ(b.Height(), ref.h);
    ASSERT_EQ(b.Format(), ie24Rgb);
    int64_t sum = 0;
    int worst = 0;
    for (int32_t y = 0; y < ref.h; ++y) {
      const uint8_t* row = b.GetRow(y);
      // The reference is stepped by its own depth, so a fourth sample is passed over and not
      // compared.
      const uint8_t* r = ref.px.data() + static_cast<size_t>(y) * ref.w * ref.depth;
      for (int32_t x = 0; x < ref.w; ++x, r += ref.depth)
        for (int c = 0; c < 3; ++c) {
          // The bitmap keeps blue, green, red and the reference red, green, blue: c = 0 compares
          // byte 2 of our pixel with r[0].
          int d = std::abs(row[x * 3 + 2 - c] - r[c]);
          sum += d;
          worst = std::max(worst, d);
        }
    }
    double mean = static_cast<double>(sum) / (3.0 * ref.w * ref.h);
    // Two limits, because a few edge pixels may be well off while a small shift of the whole
    // picture would only show in the mean.
    EXPECT_LT(mean, 1.0);
    EXPECT_LE(worst, 12);
    ++compared;
  }
  // Many files leave the loop early without a comparison, so this keeps the test from passing when
  // nearly all of them do.
  EXPECT_GT(compared, 80);
}

TEST_F(JpegAdapterTest, DamagedCorpusFilesWarnOrAbort) {
  if (!fs::exists(kCorpus / "jpeg")) GTEST_SKIP() << "no corpus";
  struct {
    const char* name;
    // True when the load must give up; false when a picture is still expected, with warnings
    // counted.
    bool aborts;
  } cases[] = {{"truncated_jpeg.jpg", false}, {"extraneous-data.jpg", false}, {"dc-predictor-overflow.jpg", false},
               {"f012a4321f00f12af6b1eee7580ffb9c.jpg", true}, {"invalid-dimensions.jpg", true},
               {"jpeg_lossless_sel1.jpg", true}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A text left by the case before would otherwise satisfy the check for an aborting file.
    ClearLastErrorText();
    DOdereVaRO io;
    io.LoadFile((kCorpus / "jpeg" / tc.name).string());
    EXPECT_EQ(io.Aborting, tc.aborts);
    if (tc.aborts) EXPECT_TRUE(HasLastErrorText());
    else EXPECT_GT(io.Params().JpegWarningCount, 0);
    // The type must be known to be JPEG even when the load aborted.
    EXPECT_EQ(io.Params().FileType, 3);
  }
}

// Files cut inside the scan data whose end of decoding raised a library
// error once failed with no reason; every line arrived, so they read, with
// a warning, exactly as the independent decoder sees them.
TEST_F(JpegAdapterTest, FilesCutBeforeTheirEndReadAsTheIndependentDecoderSeesThem) {
  if (!fs::exists(kCorpus / "jpeg")) GTEST_SKIP() << "no corpus";
  for (const char* name : {"2c9e7a1805f8b47630bbb83d21bf8222.jpg", "8a9cc8eeed66aeb423a91c44111d9450.jpg",
                           "a17806f32b45d63eea5230e7893e1f15.jpg"}) {
    SCOPED_TRACE(name);
    DOdereVaRO io;
    io.LoadFile((kCorpus / "jpeg" / name).string());
    ASSERT_FALSE(io.Aborting) << LastErrorText();
    EXPECT_GT(io.Params().JpegWarningCount, 0);
    TPam ref;
    ASSERT_TRUE(ReadPam(kRef / "jpeg" / (std::string(name) + ".pam"), ref));
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), ref.w);
    ASSERT_EQ(b.Height(), ref.h);
    int64_t differ = 0;
    for (int32_t y = 0; y < ref.h; ++y) {
      const uint8_t* row = b.GetRow(y);
      const uint8_t* r = ref.px.data() + static_cast<size_t>(y) * ref.w * ref.depth;
      // Counts the samples that differ by more than 1 rather than summing differences, so a single
      // wrong line can't be hidden by a large picture.
      for (int32_t x = 0; x < ref.w; ++x, r += ref.depth)
        for (int c = 0; c < 3; ++c) differ += std::abs(row[x * 3 + 2 - c] - r[c]) > 1;
    }
    EXPECT_EQ(differ, 0);
  }
}

TEST_F(JpegAdapterTest, CmykAndYcckFilesGiveTheirColours) {
  if (!fs::exists(kCorpus / "jpeg")) GTEST_SKIP() << "no corpus";
  for (const char* name : {"ycck.jpg", "pil_sample_cmyk.jpg", "jpg-cmyk-1.jpg", "jpg-cmyk-2.jpg"}) {
    SCOPED_TRACE(name);
    DOdereVaRO io;
    io.LoadFile((kCorpus / "jpeg" / name).string());
    ASSERT_FALSE(io.Aborting);
    // Spaces 3 and 4 are the four-component ones; the export test below expects other tools to
    // report both as CMYK.
    EXPECT_GE(io.Params().JpegColorSpace, 3);
    // Describes the file and not the bitmap, which is read below with 3 bytes per pixel.
    EXPECT_EQ(io.Params().SamplesPerPixel, 4);
    TPam ref;
    ASSERT_TRUE(ReadPam(kRef / "jpeg" / (std::string(name) + ".pam"), ref));
    TIEBitmap& b = *io.IEBitmap();
    // The last pixel of the last row, converted like the rest.
    const uint8_t* mine = b.GetRow(ref.h - 1) + (ref.w - 1) * 3;
    // Sample offset of the last pixel: for a 10 x 5 reference of depth 3 it is (50 - 1) * 3 = 147.
    const uint8_t* theirs = ref.px.data() + (static_cast<size_t>(ref.h) * ref.w - 1) * ref.depth;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mine[2 - c], theirs[c], 3);
  }
}

TEST_F(JpegAdapterTest, MarkersAndIptcSurviveLoadAndSave) {
  if (!fs::exists(kCorpus / "jpeg")) GTEST_SKIP() << "no corpus";
  for (const char* name : {"iptc.jpg", "app13-multiple.jpg", "Nikon_D70.jpg", "BlueSquare.jpg"}) {
    SCOPED_TRACE(name);
    DOdereVaRO io;
    io.LoadFile((kCorpus / "jpeg" / name).string());
    ASSERT_FALSE(io.Aborting);
    // Type and contents are copied out in file order, so the comparison at the end also notices
    // markers that were reordered or doubled. Type 0xEE, the Adobe marker, is left out on both
    // sides.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> before;
    const TIEMarkerList& m = io.Params().JpegMarkers;
    for (int32_t i = 0; i < m.Count(); ++i)
      if (m.MarkerType(i) != 0xEE) before.push_back({m.MarkerType(i), {m.MarkerData(i), m.MarkerData(i) + m.MarkerLength(i)}});
    int32_t iptc = io.Params().IptcInfo.Count();
    io.SaveFile(Out("copy.jpg"));
    ASSERT_FALSE(io.Aborting);
    DOdereVaRO back;
    back.LoadFile(Out("copy.jpg"));
    ASSERT_FALSE(back.Aborting);
    const TIEMarkerList& m2 = back.Params().JpegMarkers;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> after;
    for (int32_t i = 0; i < m2.Count(); ++i)
      if (m2.MarkerType(i) != 0xEE) after.push_back({m2.MarkerType(i), {m2.MarkerData(i), m2.MarkerData(i) + m2.MarkerLength(i)}});
    // A file without JFIF gains the library's JFIF header, which is dropped again on load.
    EXPECT_EQ(after, before);
    // Compares the parsed records as well as the raw marker bytes.
    EXPECT_EQ(back.Params().IptcInfo.Count(), iptc);
  }
}

TEST_F(JpegAdapterTest, ChangedIptcRecordsReplaceTheApp13Marker) {
  auto src = Gradient(16, 16);
  DOdereVaRO io;
  io.IEBitmap()->CopyFrom(*src);
  TIOParamsVals& p = io.Params();
  const char caption[] = "boats on a lake";
  // The length leaves out the terminating zero: 16 - 1 = 15 characters.
  p.IptcInfo.AddRecord(2, 120, static_cast<int32_t>(sizeof caption - 1), caption);
  p.IptcInfo.Changed = true;
  io.SaveFile(Out("iptc.jpg"));
  ASSERT_FALSE(io.Aborting);
  DOdereVaRO back;
  back.LoadFile(Out("iptc.jpg"));
  // 0xED is APP13. Index 0 means that no other marker comes before it in the loaded list.
  ASSERT_EQ(back.Params().JpegMarkers.IndexOf(0xED), 0);
  ASSERT_EQ(back.Params().IptcInfo.Count(), 1);
  const auto& rec = back.Params().IptcInfo.Get(0);
  EXPECT_EQ(rec.DatasetNumber, 120);
  EXPECT_EQ(std::string(rec.Data.begin(), rec.Data.end()), caption);
  // An emptied, changed list removes the marker.
  back.Params().IptcInfo.ClearRecords();
  back.Params().IptcInfo.Changed = true;
  back.SaveFile(Out("noiptc.jpg"));
  DOdereVaRO again;
  again.LoadFile(Out("noiptc.jpg"));
  // IndexOf gives -1 when the list has no such marker.
  EXPECT_EQ(again.Params().JpegMarkers.IndexOf(0xED), -1);
}

TEST_F(JpegAdapterTest, FileWithoutDensityLoadsAtTheDefaultResolution) {
  auto src = Gradient(16, 16);
  DOdereVaRO io;
  io.IEBitmap()->CopyFrom(*src);
  io.Params().JpegColorSpace = 0;  // RGB: Adobe marker only, no JFIF density
  // Differs from the default on purpose: if 72 came back, the resolution would have been stored in
  // the file after all.
  io.Params().SetDpiX(72);
  io.SaveFile(Out("rgb.jpg"));
  ASSERT_FALSE(io.Aborting);
  DOdereVaRO back;
  back.LoadFile(Out("rgb.jpg"));
  ASSERT_FALSE(back.Aborting);
  EXPECT_EQ(back.Params().JpegColorSpace, 0);
  EXPECT_EQ(back.Params().DpiX(), 300);
  EXPECT_EQ(back.Params().DpiY(), 300);
  // JPEG is lossy, so the pixels are compared by their mean difference.
  EXPECT_LT(MeanDiff(*src, *back.IEBitmap()), 3.0);
}

TEST_F(JpegAdapterTest, FailedSaveLeavesNoDestination) {
  DOdereVaRO io;  // an empty bitmap: nothing to write
  io.SaveFile(Out("empty.jpg"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(fs::exists(Out("empty.jpg")));
  { std::ofstream(Out("keep.jpg")) << "old"; }
  // The same failing save over an existing file: the 3 bytes of "old" must still be there
  // afterwards.
  io.SaveFile(Out("keep.jpg"));
  EXPECT_EQ(fs::file_size(Out("keep.jpg")), 3u);
  EXPECT_EQ(fs::directory_iterator(dir_) == fs::directory_iterator(), false);
  size_t files = 0;
  // The cast only silences the warning about the unused loop variable.
  for (auto& e : fs::directory_iterator(dir_)) (void)e, ++files;
  // The one file is keep.jpg; empty.jpg must not have come into being.
  EXPECT_EQ(files, 1u);  // no temporary left behind
}

TEST_F(JpegAdapterTest, StreamVariantsHonourTheStreamHeader) {
  auto src = Gradient(30, 20);
  DOdereVaRO io;
  io.IEBitmap()->CopyFrom(*src);
  io.StreamHeaders = true;
  TMemoryStream ms;
  // Two bytes in front, so that the header does not start at position 0 and offsets counted from
  // the start of the stream would show up as wrong.
  ms.Write("ab", 2);
  io.SaveJpegStream(ms);
  ASSERT_FALSE(io.Aborting);
  int64_t end = ms.Position();
  EXPECT_EQ(end, ms.Size());
  // Bytes after the picture, so that a load which runs to the end of the stream differs from one
  // which stops where the header says.
  ms.Write("tail", 4);
  const uint8_t* d = ms.Memory() + 2;
  // Compares five bytes: the four letters and the zero after them.
  EXPECT_EQ(std::memcmp(d, "JFIF", 5), 0);
  // The length of the JPEG data is stored at offset 8 of the header, low byte first.
  uint32_t len = d[8] | (d[9] << 8) | (d[10] << 16) | (static_cast<uint32_t>(d[11]) << 24);
  // Neither the 2 bytes in front nor the 12-byte header itself counts towards the length.
  EXPECT_EQ(len, static_cast<uint32_t>(end - 2 - 12));
  // The JPEG data starts right behind the header with its start-of-image marker, FF D8.
  EXPECT_EQ(d[12], 0xFF);
  EXPECT_EQ(d[13], 0xD8);

  DOdereVaRO back;
  // The load starts at the current position, which has to be the first byte of the header.
  ms.SetPosition(2);
  back.LoadJpegStream(ms);
  ASSERT_FALSE(back.Aborting);
  EXPECT_EQ(ms.Position(), end);  // after the data the header announced
  EXPECT_EQ(back.IEBitmap()->Width(), 30);
  EXPECT_EQ(back.Params().FileType, 3);
  EXPECT_EQ(back.Params().DpiX(), 300);

  // Without a header the stream is read as plain JPEG.
  TMemoryStream plain;
  // Only the writer's setting changes. The reader keeps its own for both loads, so it has to tell
  // the two kinds of stream apart by their bytes.
  io.StreamHeaders = false;
  io.SaveJpegStream(plain);
  plain.SetPosition(0);
  back.LoadJpegStream(plain);
  EXPECT_FALSE(back.Aborting);
  EXPECT_EQ(back.IEBitmap()->Height(), 20);
}

TEST_F(JpegAdapterTest, HugeDeclaredSizeAbortsTheLoad) {
  auto src = Gradient(16, 16);
  TIOParamsVals wp;
  std::vector<uint8_t> data = Encode(*src, wp);
  for (const TSegment& s : Segments(data))
    if (s.marker == 0xC0) {
      // From the marker's FF, the frame header has 2 bytes of marker, 2 of length and 1 of
      // precision, then the height at 5 and 6 and the width at 7 and 8, high byte first: 0xFFDC is
      // 65500.
      data[s.offset + 5] = data[s.offset + 7] = 0xFF;  // 65500 x 65500
      data[s.offset + 6] = data[s.offset + 8] = 0xDC;
    }
  { std::ofstream(Out("huge.jpg"), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size())); }
  TZozavIzView view;
  view.IO().LoadFile(Out("huge.jpg"));
  EXPECT_TRUE(view.IO().Aborting);
  // Checks the reason too, since a file altered like this could also fail for another one.
  EXPECT_NE(LastErrorText().find("too large"), std::string::npos) << LastErrorText();
}

// Files we write, as other readers see them.
TEST_F(JpegAdapterTest, ExportWritesWhatOtherReadersExpect) {
  if (!fs::exists(kCorpus / "jpeg" / "hopper.jpg")) GTEST_SKIP() << "no corpus";
  if (!HaveTool("identify") || !HaveTool("djpeg")) GTEST_SKIP() << "identify or djpeg missing";
  const std::string in = (kCorpus / "jpeg" / "hopper.jpg").string();
  TConvertParams rec{};
  rec.JpegQuality = 75;
  rec.ColorDepth = 24;
  // Starts at 0 so that the -1 expected below, which stands for success, must have come from the
  // call.
  int32_t ok = 0;
  ASSERT_EQ(ConvertFilesWithImageIE(in.c_str(), Out("q75.jpg").c_str(), &rec, &ok), 0u);
  ASSERT_EQ(ok, -1);
  rec.JpegQuality = 30;
  ConvertFilesWithImageIE(in.c_str(), Out("q30.jpg").c_str(), &rec, &ok);
  rec.JpegQuality = 75;
  // A depth of -8 asks for a grey picture, which must reach the file as a single component and not
  // as three equal ones.
  rec.ColorDepth = -8;
  ConvertFilesWithImageIE(in.c_str(), Out("gray.jpg").c_str(), &rec, &ok);
  ASSERT_EQ(ok, -1);

  std::string v = RunTool("identify -verbose " + Out("q75.jpg"));
  EXPECT_NE(v.find("Quality: 75"), std::string::npos);
  EXPECT_NE(v.find("Colorspace: sRGB"), std::string::npos);
  EXPECT_NE(v.find("Geometry: 128x128"), std::string::npos);
  EXPECT_NE(v.find("Units: PixelsPerInch"), std::string::npos);
  // A lower quality has to give a smaller file, which shows that the value reaches the encoder.
  EXPECT_LT(fs::file_size(Out("q30.jpg")), fs::file_size(Out("q75.jpg")));

  std::string g = RunTool("identify -verbose " + Out("gray.jpg"));
  EXPECT_NE(g.find("Colorspace: Gray"), std::string::npos) << g.substr(0, 600);
  EXPECT_NE(g.find("Quality: 75"), std::string::npos);
  // The first two bytes of djpeg's output tell the kind: P5 is a grey picture, P6 a colour one.
  std::string pnm = RunTool("djpeg -pnm " + Out("gray.jpg") + " | head -c 2");
  EXPECT_EQ(pnm, "P5");  // one component

  // Resolution and the other colour spaces through the parameter set.
  auto src = Gradient(64, 48);
  // Maps the colour space to write to the name identify must report; space 4 also counts as CMYK
  // there.
  for (auto [space, expect] : std::map<uint8_t, std::string>{{0, "sRGB"}, {3, "CMYK"}, {4, "CMYK"}}) {
    DOdereVaRO io;
    io.IEBitmap()->CopyFrom(*src);
    io.Params().JpegColorSpace = space;
    io.Params().SetDpiX(150);
    io.Params().SetDpiY(150);
    io.SaveFile(Out("s.jpg"));
    ASSERT_FALSE(io.Aborting);
    std::string s = RunTool("identify -format '%[colorspace] %x %y %wx%h' " + Out("s.jpg"));
    // The colour space comes first in the output format, so only the start of the text is
    // compared.
    EXPECT_EQ(s.substr(0, expect.size()), expect) << s;
    // Space 0 is written without a JFIF density, so 150 can't be expected in that file.
    if (space != 0) {
      EXPECT_NE(s.find("150"), std::string::npos) << s;
    }
    EXPECT_NE(s.find("64x48"), std::string::npos) << s;
    // ImageMagick's decode matches ours.
    RunTool("convert " + Out("s.jpg") + " -colorspace sRGB " + Out("s.pam"));
    TPam ref;
    // Also catches a convert run that failed and wrote no file, as RunTool doesn't report it.
    ASSERT_TRUE(ReadPam(Out("s.pam"), ref));
    DOdereVaRO back;
    back.LoadFile(Out("s.jpg"));
    int64_t sum = 0;
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x)
        for (int c = 0; c < 3; ++c)
          sum += std::abs(back.IEBitmap()->GetRow(y)[x * 3 + 2 - c] -
                          ref.px[(static_cast<size_t>(y) * 64 + x) * ref.depth + c]);
    // The mean over 64 * 48 * 3 = 9216 samples, so the sum must stay below 18432. The space is
    // cast because a uint8_t would be printed as a character.
    EXPECT_LT(sum / (64.0 * 48 * 3), 2.0) << static_cast<int>(space);
  }
}

}  // namespace
}  // namespace k4i
