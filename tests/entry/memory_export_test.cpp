// The conversion of bytes to bytes: what it writes is what a file
// conversion writes, its source format may be named or found, and every
// failure leaves no block and a reason.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "kelvra4image.h"
#include "platform/limits.h"

namespace {

using k4i::testsupport::ReadFileBytes;
using k4i::testsupport::TTempDir;

const std::string kSample = std::string(K4I_SOURCE_DIR) + "/samples/sample.bmp";

struct TMemoryResult {
  uint32_t status = 0;
  int32_t ok = 0;
  std::vector<uint8_t> bytes;
  bool block = false;  // the library handed back a block
  std::string why;
};

TMemoryResult ConvertMemory(const std::vector<uint8_t>& in, const char* from, const char* to,
                            const TConvertParams* params = nullptr, const K4IConvertOptions* options = nullptr) {
  TMemoryResult r;
  void* out = reinterpret_cast<void*>(1);
  size_t size = 1;
  r.status = Kelvra4ImageConvertMemory(in.empty() ? nullptr : in.data(), in.size(), from, to, params, options, &out,
                                       &size, &r.ok);
  r.why = Kelvra4ImageLastError();
  if (out) {
    r.block = true;
    r.bytes.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size);
    Kelvra4ImageFree(out);
  } else {
    EXPECT_EQ(size, 0u);
  }
  return r;
}

// The memory conversion is one of the newer exports: it writes what
// Kelvra4ImageConvertEx writes into a file of the asked extension.
TEST(MemoryExport, WritesWhatAFileConversionWrites) {
  TTempDir dir;
  const std::vector<uint8_t> bmp = ReadFileBytes(kSample);
  TConvertParams gray;
  Kelvra4ImageDefaultParams(&gray);
  gray.ColorDepth = -8;
  gray.TiffCompression = 5;
  // PostScript and PDF carry the time of writing, so they are left out.
  for (const char* ext : {"png", "bmp", "gif", "tif", "pcx", "tga", "jpg", "jp2", "j2k", "ppm", "pgm", "pbm", "ico", "wbmp"}) {
    const TConvertParams* records[] = {nullptr, &gray};
    for (const TConvertParams* params : records) {
      SCOPED_TRACE(std::string(ext) + (params ? " with a record" : ""));
      const std::string file = dir.File(std::string("f.") + ext);
      int32_t ok = 0;
      ASSERT_EQ(Kelvra4ImageConvertEx(kSample.c_str(), file.c_str(), params, nullptr, &ok), 0u);
      ASSERT_EQ(ok, -1) << Kelvra4ImageLastError();
      TMemoryResult m = ConvertMemory(bmp, "bmp", ext, params);
      EXPECT_EQ(m.status, 0u);
      ASSERT_EQ(m.ok, -1) << m.why;
      EXPECT_EQ(m.why, "");
      EXPECT_EQ(m.bytes, ReadFileBytes(file));
    }
  }
}

TEST(MemoryExport, SourceFormatNamedOrFoundFromTheContent) {
  const std::vector<uint8_t> bmp = ReadFileBytes(kSample);
  TMemoryResult png = ConvertMemory(bmp, nullptr, "PNG");
  ASSERT_EQ(png.ok, -1) << png.why;
  ASSERT_GE(png.bytes.size(), 8u);
  EXPECT_EQ(std::memcmp(png.bytes.data(), "\x89PNG", 4), 0);
  // Back through every spelling of a name, and by content.
  for (const char* from : {"png", ".png", "PNG", static_cast<const char*>(nullptr)}) {
    TMemoryResult back = ConvertMemory(png.bytes, from, "bmp");
    EXPECT_EQ(back.ok, -1) << (from ? from : "(content)") << ": " << back.why;
  }
  // WBMP has no signature: named, it reads.
  TMemoryResult wbmp = ConvertMemory(bmp, "bmp", "wbmp");
  ASSERT_EQ(wbmp.ok, -1) << wbmp.why;
  EXPECT_EQ(ConvertMemory(wbmp.bytes, "wbmp", "png").ok, -1);
  // Targa is found by its header fields, or named.
  TMemoryResult tga = ConvertMemory(bmp, "bmp", "tga");
  ASSERT_EQ(tga.ok, -1) << tga.why;
  EXPECT_EQ(ConvertMemory(tga.bytes, "tga", "png").ok, -1);
  EXPECT_EQ(ConvertMemory(tga.bytes, nullptr, "png").ok, -1);
}

TEST(MemoryExport, FailuresLeaveNoBlockAndSayWhy) {
  const std::vector<uint8_t> bmp = ReadFileBytes(kSample);
  TMemoryResult png = ConvertMemory(bmp, "bmp", "png");
  ASSERT_EQ(png.ok, -1);
  std::vector<uint8_t> cut(png.bytes.begin(), png.bytes.begin() + static_cast<ptrdiff_t>(png.bytes.size() / 2));
  // A placeable metafile header (its key), enough for the content test.
  std::vector<uint8_t> wmf(64, 0);
  wmf[0] = 0xD7, wmf[1] = 0xCD, wmf[2] = 0xC6, wmf[3] = 0x9A;
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  struct Case {
    const char* name;
    const std::vector<uint8_t>* data;
    const char* from;
    const char* to;
    const char* why;
  } cases[] = {
      {"empty", nullptr, nullptr, "png", "the source data is empty"},
      {"no destination format", &bmp, nullptr, nullptr, "no destination format was named"},
      {"unknown destination format", &bmp, nullptr, "xyz", "no writer for the format \"xyz\""},
      {"read-only format", &bmp, nullptr, "cur", "no writer for the format \"cur\""},
      {"path as a format", &bmp, nullptr, "a/b.png", "no writer for the format \"a/b.png\""},
      {"unknown source format", &bmp, "xyz", "png", "no reader for the format \"xyz\""},
      {"unrecognised content", &text, nullptr, "png", "no format this library recognises"},
      {"wrong named format", &bmp, "png", "bmp", "PNG"},
      {"truncated", &cut, "png", "bmp", "PNG"},
      {"metafile from memory", &bmp, "wmf", "png", "cannot read Windows metafile data from memory, only from a file"},
      {"metafile found from the content", &wmf, nullptr, "png", "Windows metafile data from memory"},
  };
  const std::vector<uint8_t> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryResult r = ConvertMemory(c.data ? *c.data : none, c.from, c.to);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.ok, 0);
    EXPECT_FALSE(r.block);
    EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
  }
  // No place for the result.
  int32_t ok = 7;
  size_t size = 0;
  EXPECT_EQ(Kelvra4ImageConvertMemory(bmp.data(), bmp.size(), nullptr, "png", nullptr, nullptr, nullptr, &size, &ok), 0u);
  EXPECT_EQ(ok, 0);
  EXPECT_STRNE(Kelvra4ImageLastError(), "");
  Kelvra4ImageFree(nullptr);  // ignored
}

TEST(MemoryExport, PixelLimitAppliesAsForFiles) {
  const std::vector<uint8_t> bmp = ReadFileBytes(kSample);
  const uint64_t before = k4i::MaxPixels();
  k4i::SetMaxPixels(10);
  TMemoryResult r = ConvertMemory(bmp, nullptr, "png");
  k4i::SetMaxPixels(before);
  EXPECT_EQ(r.ok, 0);
  EXPECT_FALSE(r.block);
  EXPECT_NE(r.why.find("KELVRA4IMAGE_MAX_PIXELS"), std::string::npos) << r.why;
}

struct TProgressLog {
  std::vector<int32_t> seen;
  int32_t cancelAt = 1000;
};

int32_t K4I_CALL Record(int32_t percent, void* user) {
  auto* log = static_cast<TProgressLog*>(user);
  log->seen.push_back(percent);
  return percent >= log->cancelAt ? 1 : 0;
}

int32_t K4I_CALL NeverCalled(int32_t, void*) {
  ADD_FAILURE() << "a field past StructSize was read";
  return 0;
}

TEST(MemoryExport, OptionsRecordSizedByItsFirstField) {
  const std::vector<uint8_t> bmp = ReadFileBytes(kSample);
  K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  TProgressLog log;
  o.Progress = Record;
  o.UserData = &log;
  TMemoryResult r = ConvertMemory(bmp, nullptr, "png", nullptr, &o);
  ASSERT_EQ(r.ok, -1) << r.why;
  ASSERT_GE(log.seen.size(), 3u);
  EXPECT_EQ(log.seen.front(), 0);
  EXPECT_EQ(log.seen.back(), 100);
  for (size_t i = 1; i < log.seen.size(); ++i) EXPECT_GT(log.seen[i], log.seen[i - 1]);
  // A cancel ends it with no block.
  for (int32_t at : {0, 50, 75}) {
    TProgressLog cancel;
    cancel.cancelAt = at;
    o.UserData = &cancel;
    TMemoryResult c = ConvertMemory(bmp, nullptr, "png", nullptr, &o);
    EXPECT_EQ(c.ok, 0) << at;
    EXPECT_FALSE(c.block);
    EXPECT_EQ(c.why, "the conversion was cancelled");
  }
  // An older, shorter record: the callback beyond its size is not read.
  K4IConvertOptions shorter = K4I_DEFAULT_OPTIONS;
  shorter.StructSize = offsetof(K4IConvertOptions, Progress);
  shorter.Progress = NeverCalled;
  EXPECT_EQ(ConvertMemory(bmp, nullptr, "png", nullptr, &shorter).ok, -1);
  // A record without its size is refused rather than read.
  K4IConvertOptions unsized;
  std::memset(&unsized, 0, sizeof unsized);
  TMemoryResult u = ConvertMemory(bmp, nullptr, "png", nullptr, &unsized);
  EXPECT_EQ(u.ok, 0);
  EXPECT_NE(u.why.find("StructSize"), std::string::npos) << u.why;
}

// The options' page and metadata choices apply as for ConvertEx; one page
// is written, even into a format that holds several.
TEST(MemoryExport, OptionsPickThePageAsConvertExDoes) {
  const std::string src = k4i::testsupport::SharedDir() + "/corpus/tiff/gen-multipage-mixed.tif";
  const std::vector<uint8_t> tif = ReadFileBytes(src);
  if (tif.empty()) GTEST_SKIP() << "no corpus file " << src;
  TTempDir dir;
  K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  o.FirstPage = 1;
  o.Metadata = K4I_METADATA_STRIP;
  const std::string file = dir.File("p2.png");
  int32_t ok = 0;
  ASSERT_EQ(Kelvra4ImageConvertEx(src.c_str(), file.c_str(), nullptr, &o, &ok), 0u);
  ASSERT_EQ(ok, -1) << Kelvra4ImageLastError();
  TMemoryResult m = ConvertMemory(tif, nullptr, "png", nullptr, &o);
  ASSERT_EQ(m.ok, -1) << m.why;
  EXPECT_EQ(m.bytes, ReadFileBytes(file));
  // The first page differs from the second.
  EXPECT_NE(ConvertMemory(tif, "tif", "png").bytes, m.bytes);
  // Past the last page: the count is named.
  o.FirstPage = 99;
  TMemoryResult past = ConvertMemory(tif, nullptr, "png", nullptr, &o);
  EXPECT_EQ(past.ok, 0);
  EXPECT_NE(past.why.find("there is no page 100"), std::string::npos) << past.why;
  // Into TIFF: one page.
  o.FirstPage = 0;
  o.PageCount = K4I_PAGES_ALL;
  TMemoryResult one = ConvertMemory(tif, nullptr, "tif", nullptr, &o);
  ASSERT_EQ(one.ok, -1) << one.why;
  K4IImageInfo info;
  const std::string written = dir.File("one.tif");
  { std::ofstream(written, std::ios::binary).write(reinterpret_cast<const char*>(one.bytes.data()),
                                                   static_cast<std::streamsize>(one.bytes.size())); }
  ASSERT_EQ(Kelvra4ImageReadInfo(written.c_str(), &info), 1);
  EXPECT_EQ(info.PageCount, 1);
}

}  // namespace
