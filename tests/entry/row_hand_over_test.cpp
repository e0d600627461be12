// The rows handed from the reader to the writer on a second thread through
// a ring of rows: the same bytes as the sequential path for every pair and
// setting (and the sequential path kept where a side needs the whole image
// or no second thread can be had), failures on either side that stop the
// other and leave no destination, progress, cancel, the memory export, and
// the peak memory of a large image. Fixtures are made by ImageMagick from a
// pattern written here; the large image's PNG is deflated here row by row.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/codec_test_util.h"
#include "entry/convert_core.h"
#include "kelvra4image.h"
#include "platform/limits.h"

namespace k4i::test {
namespace {

constexpr int32_t kWidth = 301, kHeight = 2600;  // rows of 903 bytes: the ring wraps several times

// A pattern with smooth areas, edges and noise, as a binary PPM.
void WritePattern(const std::string& path) {
  std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
  uint32_t seed = 12345;
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int noise = static_cast<int>((seed >> 16) & 15);
      ppm.push_back(static_cast<char>((x + y / 4 + noise) & 255));
      ppm.push_back(static_cast<char>(((x / 16 + y / 16) & 1) ? 200 : 40 + noise));
      ppm.push_back(static_cast<char>((y * 3 / 5 + noise * 2) & 255));
    }
  WriteFileBytes(path, std::vector<uint8_t>(ppm.begin(), ppm.end()));
}

// The pattern as a 24-bit BMP, top-down (a negative height) or bottom-up,
// and as an uncompressed 24-bit Targa stored top first or bottom first.
std::vector<uint8_t> PatternRows(const std::string& ppm) {
  const std::vector<uint8_t> all = ReadFileBytes(ppm);
  return std::vector<uint8_t>(all.end() - size_t{kWidth} * kHeight * 3, all.end());
}

void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

void WriteBmp(const std::string& ppm, const std::string& path, bool topDown) {
  const std::vector<uint8_t> rgb = PatternRows(ppm);
  const uint32_t stride = (kWidth * 3 + 3) & ~3u;
  std::vector<uint8_t> f = {'B', 'M'};
  Put32(f, 54 + stride * kHeight);
  Put32(f, 0);
  Put32(f, 54);
  Put32(f, 40);
  Put32(f, kWidth);
  Put32(f, static_cast<uint32_t>(topDown ? -kHeight : kHeight));
  Put16(f, 1);
  Put16(f, 24);
  for (int i = 0; i < 6; ++i) Put32(f, 0);
  for (int32_t r = 0; r < kHeight; ++r) {
    const int32_t y = topDown ? r : kHeight - 1 - r;
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = &rgb[(size_t{static_cast<size_t>(y)} * kWidth + x) * 3];
      f.insert(f.end(), {p[2], p[1], p[0]});
    }
    f.resize(f.size() + stride - kWidth * 3, 0);
  }
  WriteFileBytes(path, f);
}

void WriteTga(const std::string& ppm, const std::string& path, bool topFirst) {
  const std::vector<uint8_t> rgb = PatternRows(ppm);
  std::vector<uint8_t> f = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16(f, kWidth);
  Put16(f, kHeight);
  f.push_back(24);
  f.push_back(topFirst ? 0x20 : 0);
  for (int32_t r = 0; r < kHeight; ++r) {
    const int32_t y = topFirst ? r : kHeight - 1 - r;
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = &rgb[(size_t{static_cast<size_t>(y)} * kWidth + x) * 3];
      f.insert(f.end(), {p[2], p[1], p[0]});
    }
  }
  WriteFileBytes(path, f);
}

uint32_t Be32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

void AppendChunk(std::vector<uint8_t>& f, const char* type, const std::vector<uint8_t>& data) {
  const uint32_t n = Be32(static_cast<uint32_t>(data.size()));
  f.insert(f.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
  f.insert(f.end(), type, type + 4);
  f.insert(f.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  const uint32_t c = Be32(static_cast<uint32_t>(crc));
  f.insert(f.end(), reinterpret_cast<const uint8_t*>(&c), reinterpret_cast<const uint8_t*>(&c) + 4);
}

// The pattern as an RGB PNG of unfiltered rows; badRow >= 0 gets filter
// type 7, and junk bytes may follow the zlib stream inside the image data.
void WritePatternPng(const std::string& ppm, const std::string& path, int32_t badRow, bool junk) {
  const std::vector<uint8_t> rgb = PatternRows(ppm);
  std::vector<uint8_t> raw;
  for (int32_t y = 0; y < kHeight; ++y) {
    raw.push_back(y == badRow ? 7 : 0);
    raw.insert(raw.end(), rgb.begin() + size_t{static_cast<size_t>(y)} * kWidth * 3,
               rgb.begin() + size_t{static_cast<size_t>(y) + 1} * kWidth * 3);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(size);
  compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
  z.resize(size);
  if (junk) z.insert(z.end(), {1, 2, 3, 4});
  std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr(13, 0);
  const uint32_t w = Be32(kWidth), h = Be32(kHeight);
  std::memcpy(ihdr.data(), &w, 4);
  std::memcpy(ihdr.data() + 4, &h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  AppendChunk(f, "IHDR", ihdr);
  AppendChunk(f, "IDAT", z);
  AppendChunk(f, "IEND", {});
  WriteFileBytes(path, f);
}

class RowHandOver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTool("convert") || !HaveTool("exiftool")) return;
    dir_ = new TTempDir;
    const std::string ppm = dir_->File("pattern.ppm");
    WritePattern(ppm);
    const std::string icc = "/usr/share/color/icc/sRGB.icc";
    const std::string profile = std::filesystem::exists(icc) ? " -profile " + icc : "";
    const std::string in = "convert '" + ppm + "' ";
    const struct {
      const char* name;
      std::string args;
    } made[] = {
        {"baseline.jpg", "-quality 90"},
        {"progressive.jpg", "-interlace JPEG"},
        {"cmyk.jpg", "-colorspace CMYK"},
        {"profile.jpg", profile + " -set comment hello"},
        {"rgb.png", ""},
        {"interlaced.png", "-interlace PNG"},
        {"alpha.png", "-alpha set -channel A -evaluate set 60% +channel"},
        {"gray.png", "-colorspace Gray"},
    };
    for (const auto& m : made) {
      int st = -1;
      RunTool(in + m.args + " '" + dir_->File(m.name) + "' 2>&1", &st);
      if (st != 0) ok_ = false;
    }
    WritePatternPng(ppm, dir_->File("junk.png"), -1, true);
    WritePatternPng(ppm, dir_->File("badfilter.png"), kHeight / 2, false);
    WriteBmp(ppm, dir_->File("topdown.bmp"), true);
    WriteBmp(ppm, dir_->File("bottomup.bmp"), false);
    WriteTga(ppm, dir_->File("topfirst.tga"), true);
    WriteTga(ppm, dir_->File("bottomfirst.tga"), false);
    // An EXIF orientation that turns the image.
    int st = -1;
    std::filesystem::copy_file(dir_->File("baseline.jpg"), dir_->File("turned.jpg"));
    RunTool("exiftool -q -overwrite_original -n -Orientation=6 '" + dir_->File("turned.jpg") + "' 2>&1", &st);
    if (st != 0) ok_ = false;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    SetRowHandOver(true);
  }
  void SetUp() override {
    if (!dir_ || !ok_) GTEST_SKIP() << "ImageMagick or exiftool missing or failed";
    threads_ = WorkerThreads();
    // A ring far smaller than the images: rows are reused as they go.
    SetRowHandOver(true, 1);
  }
  void TearDown() override {
    SetWorkerThreads(threads_);
    SetRowHandOver(true);
  }
  static std::string File(const std::string& name) { return dir_->File(name); }

  static TTempDir* dir_;
  static bool ok_;
  int32_t threads_ = 0;
};
TTempDir* RowHandOver::dir_ = nullptr;
bool RowHandOver::ok_ = true;

std::string Cli() {
  const char* cli = std::getenv("K4I_CLI");
  return cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
}

struct TRun {
  bool ok = false;
  std::vector<uint8_t> bytes;
  std::string error;
};

TRun Convert(const std::string& src, const std::string& dst, const TConvertParams* rec, const K4IConvertOptions& o) {
  std::remove(dst.c_str());
  TRun r;
  int32_t success = 0;
  r.ok = Kelvra4ImageConvertEx(src.c_str(), dst.c_str(), rec, &o, &success) == K4I_STATUS_OK && success == -1;
  r.error = Kelvra4ImageLastError();
  if (r.ok) r.bytes = ReadFileBytes(dst);
  return r;
}

TConvertParams Record(int32_t depth, int32_t tiffCompression = 0) {
  TConvertParams p;
  Kelvra4ImageDefaultParams(&p);
  p.ColorDepth = depth;
  p.TiffCompression = tiffCompression;
  return p;
}

TEST_F(RowHandOver, SameBytesAsTheSequentialPathForEveryPairAndSetting) {
  const TConvertParams lzw = Record(0, 5), packbits = Record(0, 8), tiffJpeg = Record(0, 7), colour = Record(24),
                       palette = Record(8), gray = Record(-8);
  K4IConvertOptions keep = K4I_DEFAULT_OPTIONS, strip = K4I_DEFAULT_OPTIONS, orient = K4I_DEFAULT_OPTIONS;
  strip.Metadata = K4I_METADATA_STRIP;
  orient.AutoOrient = 1;
  struct TCase {
    const char* src;
    const char* ext;
    const TConvertParams* rec;
    const K4IConvertOptions* opt;
    bool handed;  // the rows go through the ring
  } cases[] = {
      {"baseline.jpg", "png", nullptr, &keep, true},
      {"baseline.jpg", "jpg", nullptr, &keep, true},
      {"baseline.jpg", "tif", &lzw, &keep, true},
      {"baseline.jpg", "tif", &packbits, &keep, true},
      {"baseline.jpg", "tif", &tiffJpeg, &keep, true},
      {"baseline.jpg", "png", &colour, &strip, true},
      {"cmyk.jpg", "tif", &lzw, &keep, true},
      {"cmyk.jpg", "png", nullptr, &keep, true},
      {"profile.jpg", "png", nullptr, &keep, true},
      {"profile.jpg", "jpg", nullptr, &keep, true},
      {"profile.jpg", "tif", nullptr, &strip, true},
      {"turned.jpg", "png", nullptr, &keep, true},
      {"rgb.png", "jpg", nullptr, &keep, true},
      {"rgb.png", "png", nullptr, &keep, true},
      {"rgb.png", "tif", &lzw, &keep, true},
      {"pattern.ppm", "png", nullptr, &keep, true},
      {"pattern.ppm", "jpg", nullptr, &keep, true},
      {"topdown.bmp", "png", nullptr, &keep, true},
      {"topdown.bmp", "tif", &lzw, &keep, true},
      {"topfirst.tga", "jpg", nullptr, &keep, true},
      // A side that needs the whole image or stores rows out of order: the
      // sequential path.
      {"bottomup.bmp", "png", nullptr, &keep, false},
      {"bottomfirst.tga", "jpg", nullptr, &keep, false},
      {"turned.jpg", "png", nullptr, &orient, false},
      {"progressive.jpg", "png", nullptr, &keep, false},
      {"interlaced.png", "jpg", nullptr, &keep, false},
      {"alpha.png", "png", nullptr, &keep, false},
      {"gray.png", "jpg", nullptr, &keep, false},
      {"baseline.jpg", "png", &palette, &keep, false},
      {"baseline.jpg", "tif", &gray, &keep, false},
      {"baseline.jpg", "gif", nullptr, &keep, false},
  };
  TTempDir out;
  for (const int32_t threads : {0, 1, 3}) {
    if (threads) SetWorkerThreads(threads);
    else SetWorkerThreads(threads_);
    for (const TCase& c : cases) {
      const std::string what = std::string(c.src) + " -> " + c.ext + " on " + std::to_string(WorkerThreads()) + " threads";
      const std::string dst = out.File(std::string("out.") + c.ext);
      SetRowHandOver(false);
      const TRun seq = Convert(File(c.src), dst, c.rec, *c.opt);
      ASSERT_TRUE(seq.ok) << what << ": " << seq.error;
      SetRowHandOver(true, 1);
      const int32_t before = RowHandOverCount();
      const TRun ring = Convert(File(c.src), dst, c.rec, *c.opt);
      ASSERT_TRUE(ring.ok) << what << ": " << ring.error;
      // One thread: no second thread is started, the sequential path runs.
      EXPECT_EQ(RowHandOverCount() - before, c.handed && WorkerThreads() > 1 ? 1 : 0) << what;
      EXPECT_TRUE(seq.bytes == ring.bytes) << what;
    }
  }
}

TEST_F(RowHandOver, MemoryExportHandsRowsOverWithTheSameBytes) {
  const std::vector<uint8_t> jpg = ReadFileBytes(File("baseline.jpg"));
  const K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  auto run = [&](bool on) {
    SetRowHandOver(on, 1);
    void* data = nullptr;
    size_t size = 0;
    int32_t success = 0;
    EXPECT_EQ(Kelvra4ImageConvertMemory(jpg.data(), jpg.size(), "jpg", "png", nullptr, &o, &data, &size, &success),
              K4I_STATUS_OK);
    EXPECT_EQ(success, -1) << Kelvra4ImageLastError();
    std::vector<uint8_t> out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    Kelvra4ImageFree(data);
    return out;
  };
  SetWorkerThreads(std::max(threads_, 2));
  const std::vector<uint8_t> seq = run(false);
  const int32_t before = RowHandOverCount();
  const std::vector<uint8_t> ring = run(true);
  EXPECT_EQ(RowHandOverCount() - before, 1);
  EXPECT_FALSE(seq.empty());
  EXPECT_TRUE(seq == ring);
}

// A damaged source stops the writer: the sequential path's outcome, no
// destination on failure, and no wait on a row that never comes. libjpeg
// pads a cut JPEG with gray rows (a warning, as on the sequential path);
// a cut PNG fails.
TEST_F(RowHandOver, TruncatedSourceStopsTheWriterAndLeavesNoDestination) {
  SetWorkerThreads(std::max(threads_, 2));
  TTempDir out;
  for (const char* name : {"baseline.jpg", "rgb.png"}) {
    std::vector<uint8_t> bytes = ReadFileBytes(File(name));
    bytes.resize(bytes.size() * 6 / 10);
    const std::string src = out.File(std::string("cut_") + name);
    WriteFileBytes(src, bytes);
    for (const char* ext : {"png", "jpg", "tif"}) {
      const std::string what = std::string(name) + " -> " + ext;
      const std::string dst = out.File(std::string("out.") + ext);
      SetRowHandOver(false);
      const TRun seq = Convert(src, dst, nullptr, K4I_DEFAULT_OPTIONS);
      SetRowHandOver(true, 1);
      const int32_t before = RowHandOverCount();
      const auto t0 = std::chrono::steady_clock::now();
      const TRun r = Convert(src, dst, nullptr, K4I_DEFAULT_OPTIONS);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << what;
      EXPECT_EQ(RowHandOverCount() - before, 1) << what;
      EXPECT_EQ(r.ok, seq.ok) << what;
      EXPECT_TRUE(r.bytes == seq.bytes) << what;
      if (std::string(name) == "rgb.png") {
        EXPECT_FALSE(r.ok) << what;
      }
      if (!r.ok) {
        EXPECT_EQ(r.error, seq.error) << what;
        EXPECT_NE(r.error.find(src), std::string::npos) << r.error;
        EXPECT_FALSE(std::filesystem::exists(dst)) << what;
      }
      std::filesystem::remove(dst);
    }
  }
  EXPECT_EQ(out.List().size(), 2u);  // the two cut sources, no temporary file
}

// The PNG reader's own image data hands a file it does not take to libpng,
// which decodes the rows again from the first: junk after the zlib stream
// (libpng warns and reads the image), a bad filter type half-way (both
// fail). The outcome and the bytes are the sequential path's.
TEST_F(RowHandOver, ReaderThatStartsOverGivesTheSequentialOutcome) {
  SetWorkerThreads(std::max(threads_, 2));
  TTempDir out;
  for (const char* name : {"junk.png", "badfilter.png"}) {
    for (const char* ext : {"jpg", "png"}) {
      const std::string what = std::string(name) + " -> " + ext;
      const std::string dst = out.File(std::string("out.") + ext);
      SetRowHandOver(false);
      const TRun seq = Convert(File(name), dst, nullptr, K4I_DEFAULT_OPTIONS);
      SetRowHandOver(true, 1);
      const int32_t before = RowHandOverCount();
      const TRun r = Convert(File(name), dst, nullptr, K4I_DEFAULT_OPTIONS);
      EXPECT_EQ(RowHandOverCount() - before, 1) << what;
      EXPECT_EQ(r.ok, seq.ok) << what << ": " << r.error << " / " << seq.error;
      EXPECT_TRUE(r.bytes == seq.bytes) << what;
      if (!r.ok) {
        EXPECT_FALSE(std::filesystem::exists(dst)) << what;
      }
      std::filesystem::remove(dst);
    }
  }
}

// A writer that cannot write stops the reader: the writer's reason, no
// destination and no temporary file.
TEST_F(RowHandOver, WriterFailureStopsTheReaderAndLeavesNoDestination) {
  SetWorkerThreads(std::max(threads_, 2));
  TTempDir out;
  const int32_t before = RowHandOverCount();
  const std::string missing = out.File("no_such_folder/out.png");
  const TRun r = Convert(File("baseline.jpg"), missing, nullptr, K4I_DEFAULT_OPTIONS);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("out.png"), std::string::npos) << r.error;
  EXPECT_EQ(RowHandOverCount() - before, 1);
  EXPECT_TRUE(out.List().empty());

  // A file-size limit that the writer meets in the middle of the image
  // (EFBIG), on the command line in a child process (exec'd at once: a
  // forked copy of this threaded process may inherit a held lock).
  const std::string dst = out.File("limited.png");
  const std::string log = out.File("stderr.txt");
  const std::string src = File("rgb.png");
  const std::string cli = Cli();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    setenv("KELVRA4IMAGE_THREADS", "3", 1);
    execl(cli.c_str(), cli.c_str(), src.c_str(), dst.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(WEXITSTATUS(status), 127);
  const std::vector<uint8_t> err = ReadFileBytes(log);
  EXPECT_NE(std::string(err.begin(), err.end()).find("cannot write"), std::string::npos);
  std::filesystem::remove(log);
  EXPECT_TRUE(out.List().empty());
}

using TProgressLog = testsupport::TProgressLog;

TEST_F(RowHandOver, ProgressRisesToTheEndAndCancelLeavesNoDestination) {
  SetWorkerThreads(std::max(threads_, 2));
  TTempDir out;
  const std::string dst = out.File("out.png");
  TProgressLog log;
  K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  o.Progress = &TProgressLog::On;
  o.UserData = &log;
  int32_t before = RowHandOverCount();
  TRun r = Convert(File("baseline.jpg"), dst, nullptr, o);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(RowHandOverCount() - before, 1);
  ASSERT_FALSE(log.seen.empty());
  EXPECT_TRUE(std::is_sorted(log.seen.begin(), log.seen.end()));
  EXPECT_EQ(log.seen.back(), 100);
  EXPECT_GT(log.seen.size(), 5u);

  for (const int32_t at : {1, 30, 60}) {
    TProgressLog cancel;
    cancel.cancelAt = at;
    o.UserData = &cancel;
    before = RowHandOverCount();
    r = Convert(File("baseline.jpg"), dst, nullptr, o);
    EXPECT_FALSE(r.ok) << at;
    EXPECT_NE(r.error.find("cancelled"), std::string::npos) << r.error;
    EXPECT_FALSE(std::filesystem::exists(dst)) << at;
    EXPECT_TRUE(out.List().empty()) << at;
  }
}

// ---------------------------------------------------------------------------
// Peak memory of a large image, measured on the command line in a child.

uint32_t BigEndian(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

void PutChunk(std::FILE* f, const char* type, const uint8_t* data, uint32_t n) {
  const uint32_t len = BigEndian(n);
  std::fwrite(&len, 4, 1, f);
  std::fwrite(type, 1, 4, f);
  if (n) std::fwrite(data, 1, n, f);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  if (n) crc = crc32(crc, data, n);
  const uint32_t c = BigEndian(static_cast<uint32_t>(crc));
  std::fwrite(&c, 4, 1, f);
}

// An RGB PNG of width x height pixels (a gradient that repeats every 256
// rows), deflated row by row without the image ever in memory.
bool WriteLargePng(const std::string& path, uint32_t width, uint32_t height) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::fwrite(sig, 1, 8, f);
  uint8_t ihdr[13] = {};
  const uint32_t w = BigEndian(width), h = BigEndian(height);
  std::memcpy(ihdr, &w, 4);
  std::memcpy(ihdr + 4, &h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  PutChunk(f, "IHDR", ihdr, 13);
  z_stream z{};
  deflateInit(&z, 1);
  std::vector<uint8_t> row(1 + size_t{width} * 3), out(1 << 16);
  for (uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    if (!last) {
      row[0] = 0;
      for (uint32_t x = 0; x < width; ++x) {
        row[1 + x * 3] = static_cast<uint8_t>(x >> 6);
        row[2 + x * 3] = static_cast<uint8_t>(y);
        row[3 + x * 3] = static_cast<uint8_t>((x + y) >> 7);
      }
      z.next_in = row.data();
      z.avail_in = static_cast<uInt>(row.size());
    }
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      const uint32_t n = static_cast<uint32_t>(out.size() - z.avail_out);
      if (n) PutChunk(f, "IDAT", out.data(), n);
    } while (z.avail_out == 0 || (last && z.avail_in > 0));
  }
  deflateEnd(&z);
  PutChunk(f, "IEND", nullptr, 0);
  return std::fclose(f) == 0;
}

// The command line's peak resident memory in KiB (-1 when it failed).
long PeakOfCli(const std::string& src, const std::string& dst) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const std::string cli = Cli();
    // The child's own threads: at least two, so that the writer has one.
    setenv("KELVRA4IMAGE_THREADS", "3", 1);
    execl(cli.c_str(), cli.c_str(), "--quiet", src.c_str(), dst.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return use.ru_maxrss;
}

TEST(RowHandOverMemory, LargeImagePeaksUnder64MiBPlusCodecState) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are no measure of the peak";
#endif
  TTempDir dir;
  // 16000 x 6000 RGB: 288 MB as a whole bitmap.
  const std::string src = dir.File("large.png");
  ASSERT_TRUE(WriteLargePng(src, 16000, 6000));
  for (const char* ext : {"jpg", "png"}) {
    const std::string dst = dir.File(std::string("large.") + ext);
    const long kib = PeakOfCli(src, dst);
    ASSERT_GT(kib, 0) << ext << ": the conversion failed";
    EXPECT_LT(kib, 80 * 1024) << ext << ": peak " << kib << " KiB";
    EXPECT_GT(std::filesystem::file_size(dst), 1000u);
    std::filesystem::remove(dst);
  }
}

}  // namespace
}  // namespace k4i::test
