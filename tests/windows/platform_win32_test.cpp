// The Windows side of the platform layer, under Windows only: temporary
// files, the atomic save, memory status, the button face and the 32-bit
// address space.
#include <windows.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>

#include "../support/test_support.h"
#include "kelvra4image.h"
#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/pixel_buffer.h"
#include "image/bitmap.h"
#include "platform/system.h"

namespace k4i {
namespace {

using testsupport::ReadFileBytes;
using testsupport::TTempDir;

void WriteText(const std::string& path, const std::string& text) {
  TFileStream f(path, TFileMode::fmCreate);
  ASSERT_EQ(f.Write(text.data(), static_cast<int32_t>(text.size())), static_cast<int32_t>(text.size()));
}

TEST(Win32Platform, TempFilesAreNewEmptyAndCarryTheWholePrefix) {
  TTempDir dir;
  std::string a = CreateUniqueTempFile(dir.Path(), "zozaviz"), b = CreateUniqueTempFile(dir.Path(), "zozaviz");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(std::filesystem::path(a).filename().string().rfind("zozaviz", 0), 0u) << a;
  EXPECT_EQ(std::filesystem::file_size(a), 0u);
  EXPECT_TRUE(CreateUniqueTempFile(dir.File("missing"), "zozaviz").empty());
  EXPECT_EQ(SystemTempDirectory().back(), '\\');
}

TEST(Win32Platform, AtomicSaveReplacesOnCommitOnlyAndLeavesNoTemporaryFile) {
  TTempDir dir;
  const std::string dst = dir.File("out.bin");
  WriteText(dst, "old");
  {
    TAtomicFileWriter w(dst);
    EXPECT_FALSE(w.Unnamed());
    w.Stream().Write("new data", 8);
  }  // not committed: the old contents stay
  EXPECT_EQ(ReadFileBytes(dst).size(), 3u);
  {
    TAtomicFileWriter w(dst);
    w.Stream().Write("new data", 8);
    // Readers see the old file until the move.
    EXPECT_EQ(ReadFileBytes(dst).size(), 3u);
    ASSERT_TRUE(w.Commit());
  }
  EXPECT_EQ(ReadFileBytes(dst).size(), 8u);
  EXPECT_EQ(dir.List().size(), 1u);
  // A folder in the destination's place is refused, not replaced.
  std::filesystem::create_directory(dir.File("sub"));
  EXPECT_THROW(TAtomicFileWriter{dir.File("sub")}, EFileError);
  // A folder that does not exist cannot take the temporary file.
  EXPECT_THROW(TAtomicFileWriter{dir.File("none/out.bin")}, EFileError);
}

TEST(Win32Platform, RemovePartialFilesDeletesASaveInProgress) {
  TTempDir dir;
  TAtomicFileWriter w(dir.File("out.bin"));
  ASSERT_TRUE(std::filesystem::exists(w.TempName()));
  w.Stream().Close();
  RemovePartialFiles();
  EXPECT_FALSE(std::filesystem::exists(w.TempName()));
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.bin")));
}

TEST(Win32Platform, MemoryStatusFitsTheAddressSpaceAndTheButtonFaceIsTheSystems) {
  const uint64_t avail = AvailablePhysicalMemory();
  EXPECT_GT(avail, 0u);
  EXPECT_LE(avail, uint64_t{4} << 30);  // a 32-bit process
  EXPECT_EQ(static_cast<uint32_t>(ColorToRgb(clBtnFace)), GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(ColorToRgb(MakeHostColor(1, 2, 3)), MakeHostColor(1, 2, 3));
  EXPECT_EQ(sizeof(void*), 4u);
}

// No block of 1.9 GB fits a 32-bit process: the allocation fails cleanly.
TEST(Win32Platform, AnAllocationBeyondTheAddressSpaceThrowsBadAlloc) {
  TPixelBuffer b;
  EXPECT_THROW(b.Reset(size_t{1900} << 20), std::bad_alloc);
  b.Reset(size_t{8} << 20);
  EXPECT_EQ(b.size(), size_t{8} << 20);
}

// A PNG chunk: length, type, data, CRC.
void AppendChunk(std::string& png, const char* type, const std::string& data) {
  auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>(v >> shift);
  };
  be32(static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A source whose image cannot be held in 32-bit memory (30000 x 20000 RGB,
// 1.8 GB of rows, kept in memory by a raised threshold) ends the call with
// the status of an escaping error and "out of memory", without a crash or a
// destination.
TEST(Win32Platform, AnImageBeyondTheAddressSpaceEndsTheCallCleanly) {
  TTempDir dir;
  const std::string src = dir.File("huge.png"), dst = dir.File("out.bmp");
  std::string png = "\x89PNG\r\n\x1a\n";
  AppendChunk(png, "IHDR", std::string("\0\0\x75\x30\0\0\x4e\x20\x08\x02\0\0\0", 13));
  // Enough bytes for the reader's bound on deflate (1032 : 1), never decoded.
  AppendChunk(png, "IDAT", "\x78\x9c" + std::string(size_t{2} << 20, '\0'));
  AppendChunk(png, "IEND", "");
  WriteText(src, png);
  const int32_t saved = GetDefaultFileThreshold();
  SetDefaultFileThreshold(0x7FFFFFFF);
  int32_t ok = 1;
  const uint32_t status = ConvertFilesWithImageIE(src.c_str(), dst.c_str(), nullptr, &ok);
  SetDefaultFileThreshold(saved);
  EXPECT_EQ(status, K4I_STATUS_UNEXPECTED);
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(Kelvra4ImageLastError(), "out of memory");
  EXPECT_FALSE(std::filesystem::exists(dst));
}

}  // namespace
}  // namespace k4i
