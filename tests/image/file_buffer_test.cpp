/*
 * Exercises TIEFileBuffer, which keeps bytes in a file and hands out ranges of it as memory
 * blocks, against real files on disk. A test creates a store, maps a block with access flags, a
 * size and an offset, writes through the returned pointer, and unmaps it. A later mapping then
 * shows what reached the file. The fixture redirects the process-wide temp directory for the
 * length of each test.
 */
#include "image/file_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "../support/test_formats.h"
#include "image_test_util.h"
#include "platform/errors.h"

namespace k4i {
namespace {

using testing_formats::TTempDir;

class FileBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTempDirectory(dir_.Path()); }
  // Declared first so that it saves the settings before SetUp changes them. Members are destroyed
  // in reverse order, so dir_ goes first and the old temp directory is restored last.
  testing_image::TSettingsGuard guard_;
  TTempDir dir_;
};

TEST_F(FileBufferTest, AccessSetsDecideReadAndWriteBack) {
  TIEFileBuffer fb;
  ASSERT_TRUE(fb.CreateStore("", 64));
  EXPECT_EQ(fb.FileSize(), 64);
  // Size comes before offset: this maps bytes 16 to 23 of the 64.
  uint8_t* w = fb.MapBlock(AccessWrite, 8, 16);
  std::memset(w, 0xAA, 8);
  fb.UnmapBlock(w);  // written back
  uint8_t* r = fb.MapBlock(AccessRead, 8, 16);
  EXPECT_EQ(r[7], 0xAA);
  std::memset(r, 0x11, 8);
  fb.UnmapBlock(r);  // read only: discarded
  uint8_t* rw = fb.MapBlock(AccessRead | AccessWrite, 8, 16);
  // Still 0xAA, not 0x11, which proves that the change made through the read-only block never
  // reached the file.
  EXPECT_EQ(rw[0], 0xAA);
  fb.UnmapBlock(rw);
  // A write-only block is not read from the file.
  uint8_t* wo = fb.MapBlock(AccessWrite, 8, 16);
  EXPECT_NE(wo[0], 0xAA);
  fb.UnmapAll();
  EXPECT_EQ(fb.BlockCount(), 0u);
  uint8_t bogus = 0;
  // An address that MapBlock did not hand out is rejected with an exception.
  EXPECT_THROW(fb.UnmapBlock(&bogus), EIEException);
}

TEST_F(FileBufferTest, UnmapAllWritesEveryBlockAndCloseDeletes) {
  TIEFileBuffer fb;
  ASSERT_TRUE(fb.CreateStore("", 32));
  std::string name = fb.FileName();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(std::filesystem::path(name).filename().string().rfind("zozaviz", 0), 0u);
  // Unlinked as soon as it is open: a crash now would leave nothing behind.
  EXPECT_TRUE(fb.Unlinked());
  if (testsupport::kDeletedOpenFilesVanish) {
    EXPECT_FALSE(std::filesystem::exists(name));
  }
  // The pointers are dropped on purpose: UnmapAll has to find both blocks itself. The 8-byte read
  // below then spans the two.
  std::memset(fb.MapBlock(AccessWrite, 4, 0), 1, 4);
  std::memset(fb.MapBlock(AccessWrite, 4, 4), 2, 4);
  fb.UnmapAll();
  uint8_t* r = fb.MapBlock(AccessRead, 8, 0);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[7], 2);
  if (!testsupport::kDeletedOpenFilesVanish) {
    fb.CloseAndDelete();
    EXPECT_FALSE(fb.HasFile());
    EXPECT_FALSE(std::filesystem::exists(name));
    return;
  }
  // Somebody else's file under the same name survives our CloseAndDelete.
  { std::ofstream(name) << "theirs"; }
  fb.CloseAndDelete();
  EXPECT_FALSE(fb.HasFile());
  EXPECT_TRUE(std::filesystem::exists(name));
  std::filesystem::remove(name);
}

TEST_F(FileBufferTest, WholeFileCopyKeepsBothStoresOpen) {
  TIEFileBuffer a, b;
  ASSERT_TRUE(a.CreateStore("", 100));
  ASSERT_TRUE(b.CreateStore("", 40));
  std::memset(a.MapBlock(AccessWrite, 100, 0), 0x5A, 100);
  std::memset(b.MapBlock(AccessWrite, 40, 0), 0x01, 40);  // released by the copy
  // Here b has 40 bytes and a block still mapped; the copy must release that block and grow the
  // file to 100. Zero chunk copies on both sides show that the chunked path was not taken.
  a.CopyFileTo(b, 100, 0);
  EXPECT_TRUE(a.HasFile());
  EXPECT_TRUE(b.HasFile());
  EXPECT_EQ(b.FileSize(), 100);
  EXPECT_EQ(b.ChunkCopies(), 0);
  EXPECT_EQ(a.ChunkCopies(), 0);
  uint8_t* r = b.MapBlock(AccessRead, 100, 0);
  EXPECT_EQ(r[0], 0x5A);
  EXPECT_EQ(r[99], 0x5A);
  b.UnmapBlock(r);
  // Both remain writable.
  std::memset(b.MapBlock(AccessWrite, 1, 0), 7, 1);
  b.UnmapAll();
  std::memset(a.MapBlock(AccessWrite, 1, 0), 8, 1);
  a.UnmapAll();
  // Reads 7 although a now holds 8 at the same offset, so the two files share no storage after the
  // copy.
  EXPECT_EQ(b.MapBlock(AccessRead, 1, 0)[0], 7);
}

TEST_F(FileBufferTest, PartialCopyMovesMegabyteChunks) {
  constexpr int64_t kSize = 10 + 2621440;  // 2.5 MiB from offset 10
  TIEFileBuffer a, b;
  ASSERT_TRUE(a.CreateStore("", kSize + 5));
  ASSERT_TRUE(b.CreateStore("", kSize + 5));
  uint8_t* src = a.MapBlock(AccessWrite, kSize + 5, 0);
  // The pattern is nonzero around both ends of the range: source byte 9 is 63 and byte kSize is 70
  // (modulo 256). A zero there in b therefore means it was not copied.
  for (int64_t i = 0; i < kSize + 5; ++i) src[i] = static_cast<uint8_t>(i * 7);
  a.UnmapAll();
  a.CopyFileTo(b, 2621440, 10);
  EXPECT_EQ(a.ChunkCopies(), 3);  // 1 MiB, 1 MiB, 0.5 MiB
  const uint8_t* r = b.MapBlock(AccessRead, kSize + 5, 0);
  EXPECT_EQ(r[9], 0);  // before the offset: untouched
  EXPECT_EQ(r[10], static_cast<uint8_t>(70));
  EXPECT_EQ(r[kSize - 1], static_cast<uint8_t>((kSize - 1) * 7));
  EXPECT_EQ(r[kSize], 0);  // after the copied range: untouched
}

TEST_F(FileBufferTest, NamedStoreAndNestedTempDirectory) {
  TIEFileBuffer fb;
  std::string named = dir_.File("named.raw");
  ASSERT_TRUE(fb.CreateStore(named, 12));
  EXPECT_EQ(fb.FileName(), named);
  EXPECT_FALSE(fb.Unlinked());  // a caller's name stays until CloseAndDelete
  EXPECT_EQ(std::filesystem::file_size(named), 12u);
  fb.CloseAndDelete();
  EXPECT_FALSE(std::filesystem::exists(named));

  std::string nested = dir_.File("x/y/z/");
  SetTempDirectory(nested);
  ASSERT_TRUE(fb.CreateStore("", 1));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("x/y/z")));
  EXPECT_EQ(fb.FileName().rfind(dir_.File("x/y/z/zozaviz"), 0), 0u) << fb.FileName();
  EXPECT_THROW(TIEFileBuffer::EnsureDirectory(""), EIEException);
  try {
    // EXPECT_THROW above checks the type but not the text, so the call is repeated to read the
    // message.
    TIEFileBuffer::EnsureDirectory("");
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Cannot Create Directory");
  }
}

TEST_F(FileBufferTest, CreateStoreFailsCleanly) {
  TIEFileBuffer fb;
  // Missing parent directories of a caller's own path make CreateStore return false, unlike the
  // nested temp directory above.
  EXPECT_FALSE(fb.CreateStore(dir_.File("missing/dir/file"), 10));
  EXPECT_FALSE(fb.HasFile());
  EXPECT_EQ(fb.MapBlock(AccessRead, 4, 0)[0], 0);  // no file: a zeroed buffer, no read
  fb.UnmapAll();
}

}  // namespace
}  // namespace k4i
