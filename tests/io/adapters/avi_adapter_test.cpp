// Frame 0 of AVI files: files made here with ffmpeg and by hand, the corpus,
// and damaged files. ffmpeg's own decode of frame 0 is the oracle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "io/io_component.h"
#include "platform/last_error.h"
#include "avi_builder.h"
#include "../../support/platform_test_util.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;
using namespace platformtest;
using avitest::HandMadeAvi;
using testsupport::RunOutput;
using testsupport::TTempDir;

bool HaveFfmpeg() { return testsupport::HaveTool("ffmpeg"); }

struct TLoaded {
  bool aborting = true;
  int32_t fileType = -1, bps = 0, spp = 0, frames = 0, delay = 0;
  TRgbImage image;
  std::string error;
};

TLoaded Load(const std::string& path) {
  EnsureLibraryInitialized();
  ClearLastErrorText();
  DOdereVaRO io;
  io.LoadFile(path);
  TLoaded r;
  r.aborting = io.Aborting;
  r.fileType = io.Params().FileType;
  r.bps = io.Params().BitsPerSample;
  r.spp = io.Params().SamplesPerPixel;
  r.frames = io.Params().AviFrameCount;
  r.delay = io.Params().AviFrameDelay;
  r.image = FromBitmap(*io.IEBitmap());
  r.error = LastErrorText();
  return r;
}

// ffmpeg's decode of frame 0 as RGB.
TRgbImage FfmpegFrame0(const TTempDir& dir, const std::string& avi) {
  TRgbImage img;
  const std::string ppm = dir.File("oracle.ppm");
  RunOutput("ffmpeg -nostdin -v error -y -i '" + avi + "' -frames:v 1 -pix_fmt rgb24 '" + ppm + "'");
  ReadNetpbm(ppm, img);
  return img;
}

struct TMadeCase {
  const char* name;
  const char* encode;  // ffmpeg output options
  int32_t bitCount;    // the DIB bit count the frame comes as
  int32_t bps, spp;
  bool exact;          // lossless: every pixel equal to ffmpeg's decode
};

TEST(AviAdapter, FilesMadeByFfmpegGiveFrameZeroCountsAndDelay) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TTempDir dir;
  const TMadeCase cases[] = {
      {"bgr24", "-c:v rawvideo -pix_fmt bgr24", 24, 8, 3, true},
      {"pal8", "-c:v rawvideo -pix_fmt pal8", 8, 8, 1, true},
      {"rgb555", "-c:v rawvideo -pix_fmt rgb555le", 16, 8, 3, true},
      {"bgra", "-c:v rawvideo -pix_fmt bgra", 32, 8, 3, true},
      {"mjpeg", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p", 24, 8, 3, false},
      {"mpeg4", "-c:v mpeg4 -q:v 2", 24, 8, 3, false},
  };
  for (const TMadeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string avi = dir.File(std::string(c.name) + ".avi");
    // 12 frames per second: a delay of Trunc(1000 / 12) = 83 ms.
    RunOutput("ffmpeg -nostdin -v error -y -f lavfi -i gradients=size=70x46:rate=12:speed=0.05:seed=7 -frames:v 5 " +
              std::string(c.encode) + " '" + avi + "'");
    ASSERT_TRUE(fs::exists(avi));
    TLoaded r = Load(avi);
    ASSERT_FALSE(r.aborting) << r.error;
    EXPECT_EQ(r.fileType, 15);
    EXPECT_EQ(r.frames, 5);
    EXPECT_EQ(r.delay, 83);
    EXPECT_EQ(r.bps, c.bps);
    EXPECT_EQ(r.spp, c.spp);
    TRgbImage oracle = FfmpegFrame0(dir, avi);
    ASSERT_EQ(r.image.w, 70);
    ASSERT_EQ(r.image.h, 46);
    if (c.exact) {
      EXPECT_EQ(ShareWithin(r.image, oracle, 0), 1.0);
    } else {
      // Lossy streams: our chroma upsampling (full chroma interpolation)
      // is not ffmpeg's default filter; on a smooth gradient (a fixed seed, so
      // the same picture each run) 95 % of pixels
      // are within 6 levels.
      EXPECT_GE(ShareWithin(r.image, oracle, 6), 0.95) << ShareWithin(r.image, oracle, 6);
    }
  }
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(AviAdapter, HandWrittenPaletteAndRunLengthFilesKeepTheirBitCount) {
  TTempDir dir;
  const struct { int bits; bool rle; } cases[] = {{1, false}, {4, false}, {8, false}, {4, true}, {8, true}};
  for (auto [bits, rle] : cases) {
    SCOPED_TRACE(std::to_string(bits) + (rle ? " rle" : ""));
    const int w = 13, h = 5;  // odd width: rows padded to 4 bytes
    const std::string avi = dir.File("pal" + std::to_string(bits) + (rle ? "rle" : "") + ".avi");
    WriteBytes(avi, HandMadeAvi(bits, w, h, rle));
    TLoaded r = Load(avi);
    if (testsupport::kUnderWine && rle && bits == 4) {
      // Wine has no decompressor for BI_RLE4: a clean failure that says so.
      EXPECT_TRUE(r.aborting);
      EXPECT_NE(r.error.find("no decompressor"), std::string::npos) << r.error;
      continue;
    }
    ASSERT_FALSE(r.aborting) << r.error;
    EXPECT_EQ(r.bps, bits);
    EXPECT_EQ(r.spp, 1);
    EXPECT_EQ(r.frames, 3);
    EXPECT_EQ(r.delay, 66);
    ASSERT_EQ(r.image.w, w);
    ASSERT_EQ(r.image.h, h);
    const int colours = 1 << bits;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = (x + y) % colours;
        const uint8_t* p = &r.image.rgb[(static_cast<size_t>(y) * w + x) * 3];
        ASSERT_EQ(p[0], (i * 37) & 255) << x << "," << y;
        ASSERT_EQ(p[1], (i * 91) & 255);
        ASSERT_EQ(p[2], (255 - i * 13) & 255);
      }
  }
}

// A frame larger than its stream header says is refused by the decoder's
// own size check, before it allocates the picture (a PNG frame whose IHDR
// says 16000 x 16000 behind an 8 x 8 header cost FFmpeg's decoder 780 MB
// and a second before it found the data short): FFmpeg's message naming
// the size shows where it stopped. A frame smaller than the header says is
// refused too, after decoding (it costs no more than the header allows).
TEST(AviAdapter, FramesOfAnotherSizeThanTheHeaderAreRefused) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TTempDir dir;
  const std::string png = dir.File("f.png");
  RunOutput("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=16x16 -frames:v 1 -c:v png '" + png + "'");
  const std::vector<uint8_t> small = testsupport::ReadFileBytes(png);
  ASSERT_GT(small.size(), 24u);
  std::vector<uint8_t> large = small;
  for (size_t at : {16u, 20u}) large[at] = 0, large[at + 1] = 0, large[at + 2] = 16000 >> 8, large[at + 3] = 16000 & 255;
  const struct { const char* name; int w, h; std::vector<uint8_t> frame; const char* error; } rows[] = {
      {"16000 x 16000 frame, 8 x 8 header", 8, 8, large, "Picture size 16000x16000 exceeds"},
      {"16 x 16 frame, 64 x 48 header", 64, 48, small, "the decoded frame is 16 x 16 pixels, the stream header says 64 x 48"},
      {"16 x 16 frame, 16 x 16 header", 16, 16, small, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string avi = dir.File("frames.avi");
    WriteBytes(avi, avitest::CompressedAvi("MPNG", 24, row.w, row.h, {row.frame, row.frame}));
    TLoaded r = Load(avi);
    if (testsupport::kUnderWine) {  // no PNG decompressor there
      EXPECT_TRUE(r.aborting);
      continue;
    }
    if (!row.error) {
      ASSERT_FALSE(r.aborting) << r.error;
      EXPECT_EQ(r.image.w, 16);
      continue;
    }
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.image.w, 0);
    EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
  }
}

// Packed YUV 4:2:2 (16 bits per pixel, as 5-5-5 RGB is) and planar YUV
// frames come at 24 bits, converted at full precision: every pixel equals
// ffmpeg's own conversion with the accurate scaler (bicubic, accurate
// rounding, full chroma interpolation), the one this reader uses; a 5-5-5
// path would be up to 7 levels off (the 16-bit test of the first test
// above keeps 5-5-5 RGB at 16 bits).
TEST(AviAdapter, YuvFramesComeAtFullPrecision) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TTempDir dir;
  const char* formats[] = {"yuyv422", "uyvy422", "yvyu422", "yuv420p", "nv12", "yuv422p"};
  for (const char* f : formats) {
    SCOPED_TRACE(f);
    const std::string avi = dir.File(std::string(f) + ".avi");
    RunOutput("ffmpeg -nostdin -v error -y -f lavfi -i gradients=size=70x46:rate=12:speed=0.05:seed=7 -frames:v 2 "
              "-c:v rawvideo -pix_fmt " + std::string(f) + " '" + avi + "'");
    ASSERT_TRUE(fs::exists(avi));
    TLoaded r = Load(avi);
    if (testsupport::kUnderWine && r.aborting && r.error.find("no decompressor") != std::string::npos) continue;
    ASSERT_FALSE(r.aborting) << r.error;
    ASSERT_EQ(r.image.w, 70);
    TRgbImage oracle;
    const std::string ppm = dir.File("oracle.ppm");
    RunOutput("ffmpeg -nostdin -v error -y -i '" + avi + "' -frames:v 1 -sws_flags bicubic+accurate_rnd+full_chroma_int "
              "-pix_fmt rgb24 '" + ppm + "'");
    ASSERT_TRUE(ReadNetpbm(ppm, oracle));
    EXPECT_EQ(ShareWithin(r.image, oracle, 0), 1.0) << ShareWithin(r.image, oracle, 1) << " within 1";
  }
}

#ifndef _WIN32
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

// A component holds an AVI file from OpenAviFile to CloseAviFile or to its
// own end, which closes the file too; without an open file a frame load does
// nothing.
TEST(AviAdapter, FileIsHeldFromOpenToCloseOrTheComponentsEnd) {
  TTempDir dir;
  const std::string avi = dir.File("pal8.avi");
  WriteBytes(avi, HandMadeAvi(8, 13, 5, false));
  EnsureLibraryInitialized();
  {
    DOdereVaRO io;
    io.LoadAviFrame(0);
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.IEBitmap()->Width(), 0);
    io.CloseAviFile();
    ASSERT_EQ(io.OpenAviFile(avi), 3);
    io.CloseAviFile();
    io.LoadAviFrame(0);
    EXPECT_EQ(io.IEBitmap()->Width(), 0);
  }
#ifndef _WIN32
  const int before = OpenDescriptors();
  {
    DOdereVaRO io;
    ASSERT_EQ(io.OpenAviFile(avi), 3);
    EXPECT_GT(OpenDescriptors(), before);
    io.LoadAviFrame(2);
    ASSERT_FALSE(io.Aborting) << LastErrorText();
    EXPECT_EQ(io.IEBitmap()->Width(), 13);
  }
  EXPECT_EQ(OpenDescriptors(), before);
#endif
}

TEST(AviAdapter, CorpusFramesMatchTheReference) {
  const fs::path corpus = fs::path(K4I_SHARED_DIR) / "corpus" / "avi";
  if (!fs::exists(corpus)) GTEST_SKIP() << "no corpus";
  struct TRow { const char* name; bool systemDecoder; };
  // Lossless streams and the two 24-bit decoders whose output is exact here.
  const TRow rows[] = {{"raw_bgr24", false}, {"raw_bgr24_63x47", false}, {"raw_bgr24_topdown", false},
                       {"raw_pal8", false}, {"raw_rgb555", false}, {"raw_bgra32", false},
                       {"raw_bgr24_with_audio", false}, {"audio_first_then_video", false},
                       {"cinepak", true}, {"msvideo1", true}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    TLoaded r = Load((corpus / (std::string(row.name) + ".avi")).string());
    ASSERT_FALSE(r.aborting) << r.error;
    EXPECT_EQ(r.frames, 5);
    TRgbImage ref;
    ASSERT_TRUE(ReadNetpbm((fs::path(K4I_SHARED_DIR) / "corpus-ref" / "avi" / (std::string(row.name) + ".avi.pam")).string(), ref));
    if (row.systemDecoder && testsupport::kUnderWine) {
      // Wine's own decoders: its cinepak rounds the colour conversion
      // differently (every pixel within 2 levels, 84 % exact); its video-1
      // decoder puts the picture some pixels to the side, which the format
      // does not (the reference and our Linux side agree): there only the
      // frame itself and the part that lines up are checked.
      if (std::string(row.name) == "cinepak") EXPECT_EQ(ShareWithin(r.image, ref, 2), 1.0);
      else EXPECT_GE(ShareWithin(r.image, ref, 0), 0.4);
      continue;
    }
    EXPECT_EQ(ShareWithin(r.image, ref, 0), 1.0);
  }
  // Motion JPEG: decoded on Linux; Wine's system has no decompressor for
  // it, which must be a clean failure that names the codec.
  TLoaded mjpeg = Load((corpus / "mjpeg.avi").string());
  if (testsupport::kUnderWine) {
    EXPECT_TRUE(mjpeg.aborting);
    EXPECT_NE(mjpeg.error.find("no decompressor for the video codec MJPG"), std::string::npos) << mjpeg.error;
  } else {
    EXPECT_FALSE(mjpeg.aborting) << mjpeg.error;
    EXPECT_GT(mjpeg.image.w, 0);
  }
  TLoaded audio = Load((corpus / "audio_only.avi").string());
  EXPECT_TRUE(audio.aborting);
  EXPECT_EQ(audio.fileType, 15);
  EXPECT_EQ(audio.image.w, 0);
  EXPECT_NE(audio.error.find("no video stream"), std::string::npos) << audio.error;
}

// Runs fn with standard error sent to a file; returns what was written there.
template <class F>
std::string StderrOf(const TTempDir& dir, F fn) {
  const std::string path = dir.File("stderr.txt");
  fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(AviAdapter, AudioOnlyOtherContainersAndDamageFailQuietly) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TTempDir dir;
  const std::string audio = dir.File("audio.avi");
  RunOutput("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.2 -c:a pcm_s16le '" + audio + "'");
  // A Matroska file and an image list behind an ".avi" name: only the AVI
  // demuxer may open them, so both fail.
  const std::string mkv = dir.File("matroska.avi");
  RunOutput("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x32 -frames:v 2 -c:v rawvideo -f matroska '" + mkv + "'");
  const std::string good = dir.File("good.avi");
  RunOutput("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x24 -frames:v 3 -c:v mpeg4 '" + good + "'");
  std::string errors = StderrOf(dir, [&] {
    TLoaded a = Load(audio);
    EXPECT_TRUE(a.aborting);
    EXPECT_EQ(a.fileType, 15);
    EXPECT_NE(a.error.find("no video stream"), std::string::npos) << a.error;
    TLoaded m = Load(mkv);
    EXPECT_TRUE(m.aborting);
    EXPECT_FALSE(m.error.empty());
    // Truncations and byte flips: a clean failure or a frame, never a crash
    // (the sanitizer build runs this too).
    const std::vector<uint8_t> bytes = testsupport::ReadFileBytes(good);
    ASSERT_GT(bytes.size(), 400u);
    const std::string cut = dir.File("cut.avi");
    for (size_t n : {size_t{0}, size_t{11}, size_t{100}, size_t{300}, bytes.size() / 2, bytes.size() - 9}) {
      WriteBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)));
      TLoaded t = Load(cut);
      if (n < 300) {
        EXPECT_TRUE(t.aborting) << n;
        EXPECT_FALSE(t.error.empty()) << n;
      }
    }
    for (size_t at = 0; at < bytes.size(); at += 17) {
      std::vector<uint8_t> flipped = bytes;
      flipped[at] ^= 0xA5;
      WriteBytes(cut, flipped);
      TLoaded t = Load(cut);
      if (t.aborting) {
        EXPECT_FALSE(t.error.empty()) << at;
      }
    }
  });
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace k4i
