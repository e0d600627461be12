/*
 * Checks where TIEBitmap keeps its pixels (a memory block, a temporary file or a system bitmap)
 * and that its content looks the same from each. AllocImage picks the storage from the asked
 * location and FileThreshold, so both are set before it runs; GetRow then gives access to one row
 * at a time. MakePatterned and ExpectPatterned form a pair that the copy, transfer and move tests
 * share: one writes a known image, the other reads it back. Tests that change the default
 * threshold or the temporary directory hold a TSettingsGuard, because those settings reach bitmaps
 * created later.
 */
#include "image/bitmap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "../support/test_formats.h"
#include "image/file_buffer.h"
#include "image_test_util.h"
#include "platform/errors.h"

namespace k4i {
namespace {

using testing_formats::TTempDir;
using testing_image::BitmapIn;
using testing_image::LocName;
using testing_image::TSettingsGuard;

// The size is compared with the threshold in both directions, and only equality respects the
// request. With 24 bytes, a threshold of 23 sends a memory request to a file, and 25 brings a file
// request back to memory. A system bitmap ignores the threshold, even at 1.
TEST(BitmapAllocation, LocationFollowsTheThreshold) {
  // A 3 x 2 ie24Rgb image holds 24 bytes (rows of 12).
  struct Case {
    TIELocation asked;
    int32_t threshold;
    TIELocation expected;
  } cases[] = {
      {ieMemory, 24, ieMemory}, {ieFile, 24, ieFile},    // exactly the threshold: stays
      {ieMemory, 23, ieFile},   {ieFile, 23, ieFile},    // one byte above
      {ieMemory, 25, ieMemory}, {ieFile, 25, ieMemory},  // one byte below
      {ieTBitmap, 1, ieTBitmap},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    b.SetLocationField(c.asked);
    b.FileThreshold = c.threshold;
    b.AllocImage(3, 2, ie24Rgb);
    EXPECT_EQ(b.Location(), c.expected) << LocName(c.asked) << " threshold " << c.threshold;
    EXPECT_EQ(b.RowBytes(), 12);
    EXPECT_EQ(b.FileStore().HasFile(), c.expected == ieFile);
  }
}

// A width or height of zero or less is not an error: the bitmap stays empty and no temporary file
// is made, even when a file was asked for.
TEST(BitmapAllocation, EmptySizesHoldNoPixels) {
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{-1, 3}}) {
    auto b = BitmapIn(ieFile);
    b->AllocImage(w, h, ie24Rgb);
    EXPECT_TRUE(b->Empty());
    EXPECT_FALSE(b->FileStore().HasFile());
    EXPECT_EQ(b->DataSize(), 0);
  }
}

// The limit is on the total byte count, which has to stay below 2^31. A refused allocation throws
// and leaves the bitmap empty. For 8 bits, 65536 x 32767 gives 2147418112 bytes and passes; one
// more row reaches 2147483648 and fails.
TEST(BitmapAllocation, RefusesImagesOf2GiB) {
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  EXPECT_THROW(b.AllocImage(0x7FFFFFF, 100, ie24Rgb), EIEException);
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(CheckedImageSize(100, 100, 24));
  EXPECT_FALSE(CheckedImageSize(65536, 32768, 8));   // exactly 2 GiB
  EXPECT_TRUE(CheckedImageSize(65536, 32767, 8));
  EXPECT_FALSE(CheckedImageSize(0x7FFFFFFF, 1, 32));  // the row alone overflows
}

TEST(BitmapAllocation, DefaultThresholdIsCopiedAndClamped) {
  TSettingsGuard g;
  SetDefaultFileThreshold(1234);
  EXPECT_EQ(TIEBitmap().FileThreshold, 1234);
  // A negative default selects the automatic threshold instead of being stored as it is.
  SetDefaultFileThreshold(-1);
  // Half of the available memory, clamped to 32 bits before halving: always
  // positive and at most 1 GiB - 1.
  int32_t t = TIEBitmap().FileThreshold;
  EXPECT_GT(t, 0);
  EXPECT_LE(t, 0x3FFFFFFF);
}

// Rows are padded to 32 bits unless a third argument names another alignment in bits. 33 pixels of
// ie1Bit need 5 bytes and take 8; 3 pixels of ie16Gray need 6 and take 8.
TEST(BitmapRows, RowBytesEdgeCases) {
  struct Case {
    int32_t w;
    TIEPixelFormat f;
    int32_t rowBytes;
  } cases[] = {{3, ie24Rgb, 12}, {9, ie1Bit, 4}, {32, ie1Bit, 4}, {33, ie1Bit, 8}, {1, ie8Gray, 4},
               {3, ie16Gray, 8}, {1, ie32f, 4},  {5, ie8Palette, 8}};
  for (const Case& c : cases) {
    auto b = BitmapIn(ieMemory);
    b->AllocImage(c.w, 2, c.f);
    EXPECT_EQ(b->RowBytes(), c.rowBytes) << c.w << " px format " << int(c.f);
    EXPECT_EQ(b->BitsPerPixel(), kIEBitsPerPixel[c.f]);
  }
  // 9 bits round up to 2 bytes when aligned to 8 bits; 3 bytes become 4 when aligned to 16.
  EXPECT_EQ(RowBytesFor(9, 1, 8), 2);
  EXPECT_EQ(RowBytesFor(3, 8, 16), 4);
  EXPECT_EQ(RowBytesFor(0, 24), 0);
  // A 15 bit pixel occupies 16 bits, so 3 pixels need 6 bytes, padded to 8. A depth of 12 is not
  // supported and yields 0.
  EXPECT_EQ(VclRowBytes(3, 15), 8);
  EXPECT_EQ(VclBitsPerPixel(12), 0);
}

TEST(BitmapRows, MemoryRowsAreBottomUp) {
  auto b = BitmapIn(ieMemory);
  b->AllocImage(5, 4, ie8Gray);
  // The block starts with the bottom row; row 0 is its last RowBytes bytes.
  uint8_t* block = b->GetRow(3);
  // With 4 rows of 8 bytes, row 3 is at offset 0 and row 0 at offset 24, so stepping to the next
  // row moves down in memory.
  for (int32_t r = 0; r < 4; ++r) EXPECT_EQ(b->GetRow(r), block + b->RowBytes() * (3 - r));
}

// A file row is only valid until another row is asked for. That next GetRow releases the old row,
// and Access decides whether its bytes are read on entry and written back on release.
TEST(BitmapRows, FileRowsInvalidateAndFollowAccess) {
  auto b = BitmapIn(ieFile);
  b->AllocImage(4, 3, ie8Gray);
  ASSERT_EQ(b->Location(), ieFile);
  std::memset(b->GetRow(0), 7, 4);
  b->GetRow(1);  // releases row 0: written back
  EXPECT_EQ(b->FileStore().BlockCount(), 1u);
  EXPECT_EQ(b->GetRow(0)[3], 7);

  // Read-only access: changes are lost when the row is released.
  b->Access = AccessRead;
  std::memset(b->GetRow(0), 9, 4);
  // Row 0 has to be released while Access is still read-only; restoring write access first would
  // leave open which mode governs the release.
  b->GetRow(2);
  b->Access = AccessRead | AccessWrite;
  EXPECT_EQ(b->GetRow(0)[0], 7);

  // Write-only access: the row is not read, but written back.
  b->Access = AccessWrite;
  // All 4 bytes of the row are set, since under write-only access its earlier content was not
  // loaded and cannot be relied on.
  std::memset(b->GetRow(2), 5, 4);
  b->GetRow(1);
  b->Access = AccessRead | AccessWrite;
  EXPECT_EQ(b->GetRow(2)[1], 5);
}

TEST(BitmapTempFiles, NamedZozavizAndUnlinkedOnceOpen) {
  TSettingsGuard g;
  TTempDir dir;
  std::string nested = dir.File("a/b/c");
  SetTempDirectory(nested);  // a missing nested directory is created
  {
    auto b = BitmapIn(ieFile);
    b->AllocImage(10, 10, ie24Rgb);
    ASSERT_EQ(b->Location(), ieFile);
    std::string name = b->FileStore().FileName();
    EXPECT_EQ(name.rfind(nested + "/zozaviz", 0), 0u) << name;
    // Only the open descriptor keeps the rows: a kill leaves nothing.
    if (testsupport::kDeletedOpenFilesVanish) {
      EXPECT_FALSE(std::filesystem::exists(name));
    }
    // 10 pixels take 30 bytes, padded to 32, times 10 rows.
    EXPECT_EQ(b->FileStore().FileSize(), 10 * 32);
    // Freeing and reallocating must not pile up files: at most the current image's file may be
    // listed, and none where open files can be unlinked.
    b->FreeImage();
    b->AllocImage(10, 10, ie24Rgb);
    b->AllocImage(20, 10, ie24Rgb);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(nested), {}),
              testsupport::kDeletedOpenFilesVanish ? 0 : 1);
  }
  // By now b has left its scope, so its file must be gone on platforms that keep the name while
  // the file is open, too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(nested), {}), 0);
}

// Failure to create the file does not raise: the image goes to memory, Location() reports the real
// place, and the rows can be written.
TEST(BitmapTempFiles, UnusableTempDirectoryFallsBackToMemory) {
  TSettingsGuard g;
  TTempDir dir;
  testing_formats::WriteFileBytes(dir.File("plain"), {1});
  SetTempDirectory(dir.File("plain/sub"));  // below a file: cannot be made
  auto b = BitmapIn(ieFile);
  b->AllocImage(4, 4, ie8Gray);
  EXPECT_EQ(b->Location(), ieMemory);
  b->GetRow(3)[0] = 1;
}

// Fills an ie8Palette image with a pattern, a palette and an alpha channel.
void MakePatterned(TIEBitmap& b) {
  // Pixel values run from 0 to 34 and differ everywhere, so swapped or shifted rows show up. The
  // width of 7 leaves one padding byte per row.
  b.AllocImage(7, 5, ie8Palette);
  for (int32_t i = 0; i < 256; ++i) b.SetPaletteEntry(i, MakeTriple(uint8_t(i), uint8_t(255 - i), 3));
  for (int32_t y = 0; y < 5; ++y) {
    uint8_t* r = b.GetRow(y);
    for (int32_t x = 0; x < 7; ++x) r[x] = static_cast<uint8_t>(y * 7 + x);
  }
  // GetAlpha creates the channel, opaque at first; a single 17 at x = 3, y = 2 tells a copied
  // channel from a newly made one.
  b.GetAlpha()->GetRow(2)[3] = 17;
  // A fresh bitmap has 1 here, so 0 shows whether the setting travels with a copy.
  b.BilevelMethod = 0;
}

// Reads back what MakePatterned wrote; palette entry 200 is (200, 255 - 200, 3). A failing ASSERT
// leaves only this helper, and the calling test goes on.
void ExpectPatterned(TIEBitmap& b, bool withAlpha, const std::string& what) {
  ASSERT_EQ(b.Width(), 7) << what;
  ASSERT_EQ(b.Height(), 5) << what;
  EXPECT_EQ(b.Format(), ie8Palette) << what;
  for (int32_t y = 0; y < 5; ++y) {
    const uint8_t* r = b.GetRow(y);
    for (int32_t x = 0; x < 7; ++x) ASSERT_EQ(r[x], y * 7 + x) << what << " at " << x << "," << y;
  }
  EXPECT_EQ(b.PaletteEntry(200), MakeTriple(200, 55, 3)) << what;
  EXPECT_EQ(b.HasAlpha(), withAlpha) << what;
  // AlphaAt creates a missing channel, so it is called only when one is expected; otherwise the
  // check itself would change the bitmap.
  if (withAlpha) {
    EXPECT_EQ(b.AlphaAt(3, 2), 17) << what;
    EXPECT_EQ(b.AlphaAt(0, 0), 255) << what;
  }
}

TEST(BitmapCopy, CopyFromBetweenEveryPairOfLocations) {
  for (TIELocation sl : {ieMemory, ieFile, ieTBitmap})
    for (TIELocation dl : {ieMemory, ieFile, ieTBitmap}) {
      std::string what = std::string(LocName(sl)) + " -> " + LocName(dl);
      auto s = BitmapIn(sl);
      MakePatterned(*s);
      auto d = BitmapIn(dl);
      // The target starts with another size and format, so CopyFrom has to replace both while
      // keeping the target's own location.
      d->AllocImage(2, 2, ie24Rgb);
      d->CopyFrom(*s);
      EXPECT_EQ(d->Location(), dl) << what;
      ExpectPatterned(*d, true, what);
      EXPECT_EQ(d->BilevelMethod, 0) << what;
      ExpectPatterned(*s, true, what + " (source)");
      if (dl == ieTBitmap) {
        // The palette reaches the system bitmap.
        EXPECT_EQ(d->VclBitmap()->Palette()[200].red, 200) << what;
      }
    }
}

TEST(BitmapCopy, FileToFileCopiesTheWholeFile) {
  auto s = BitmapIn(ieFile);
  MakePatterned(*s);
  auto d = BitmapIn(ieFile);
  d->CopyFrom(*s);
  // Zero chunk copies on both sides means the file was copied in one go, not piece by piece. The
  // names must differ, as each bitmap needs its own file.
  EXPECT_EQ(d->FileStore().ChunkCopies() + s->FileStore().ChunkCopies(), 0);
  EXPECT_NE(d->FileStore().FileName(), s->FileStore().FileName());
  ExpectPatterned(*d, true, "file copy");
}

// CopyImageFrom takes pixels and palette only. The target loses its old alpha channel, which
// belonged to the 2 x 2 image, and keeps its own BilevelMethod of 1.
TEST(BitmapCopy, CopyImageFromLeavesAlphaAndBilevelMethod) {
  for (TIELocation dl : {ieMemory, ieFile}) {
    auto s = BitmapIn(ieMemory);
    MakePatterned(*s);
    auto d = BitmapIn(dl);
    d->AllocImage(2, 2, ie24Rgb);
    d->GetAlpha();
    d->CopyImageFrom(*s);
    ExpectPatterned(*d, false, LocName(dl));
    EXPECT_EQ(d->BilevelMethod, 1);
    EXPECT_FALSE(d->AllMax);
    EXPECT_TRUE(s->HasAlpha());
  }
}

TEST(BitmapCopy, CopyFromWithoutAlphaDropsTheTargetsAlpha) {
  auto s = BitmapIn(ieMemory);
  s->AllocImage(2, 2, ie8Gray);
  auto d = BitmapIn(ieMemory);
  d->AllocImage(2, 2, ie8Gray);
  d->GetAlpha();
  d->CopyFrom(*s);
  EXPECT_FALSE(d->HasAlpha());
}

// TransferTo hands over the storage itself: the target adopts the source's location, and for a
// file the same file name. The source ends up empty, without palette or alpha, but keeps its
// location and its QuantizeColors, so it can be used again.
TEST(BitmapCopy, TransferToMovesWithoutCopying) {
  for (TIELocation sl : {ieMemory, ieFile, ieTBitmap}) {
    auto s = BitmapIn(sl);
    MakePatterned(*s);
    s->QuantizeColors = 16;
    std::string file = s->FileStore().FileName();
    TIEBitmap d;
    d.AllocImage(3, 3, ie24Rgb);
    s->TransferTo(d);
    EXPECT_EQ(d.Location(), sl);
    ExpectPatterned(d, true, LocName(sl));
    if (sl == ieFile) {
      EXPECT_EQ(d.FileStore().FileName(), file);
    }
    EXPECT_TRUE(s->Empty());
    EXPECT_FALSE(s->HasAlpha());
    EXPECT_EQ(s->PaletteCount(), 0);
    EXPECT_EQ(s->Location(), sl);
    EXPECT_EQ(s->QuantizeColors, 16);
    EXPECT_FALSE(s->FileStore().HasFile());
  }
}

TEST(BitmapCopy, SetLocationKeepsContentPaletteAndAlpha) {
  auto b = BitmapIn(ieMemory);
  MakePatterned(*b);
  b->FileThreshold = 1;
  for (TIELocation l : {ieFile, ieTBitmap, ieMemory, ieTBitmap, ieFile}) {
    // The image holds 40 bytes, so the threshold has to follow the wanted place: with 1 a move to
    // memory would end in a file, and with the maximum a move to a file would end in memory.
    if (l == ieMemory) b->FileThreshold = 0x7FFFFFFF;
    if (l == ieFile) b->FileThreshold = 1;
    b->SetLocation(l);
    EXPECT_EQ(b->Location(), l);
    ExpectPatterned(*b, true, std::string("to ") + LocName(l));
  }
}

TEST(BitmapPalette, EntriesOutsideThePaletteAreIgnored) {
  auto b = BitmapIn(ieMemory);
  b->AllocImage(2, 2, ie8Palette);
  EXPECT_EQ(b->PaletteCount(), 256);
  b->SetPaletteEntry(5, MakeTriple(1, 2, 3));
  b->SetPaletteEntry(256, MakeTriple(9, 9, 9));
  b->SetPaletteEntry(-1, MakeTriple(9, 9, 9));
  TRGB c = MakeTriple(4, 4, 4);
  EXPECT_FALSE(b->GetPaletteEntry(256, c));
  EXPECT_EQ(c, MakeTriple(4, 4, 4));  // the caller's record keeps its value
  EXPECT_TRUE(b->GetPaletteEntry(5, c));
  EXPECT_EQ(c, MakeTriple(1, 2, 3));
  // The palette belongs to the format: allocating ie24Rgb removes it, and entry 5, valid before,
  // can no longer be read.
  b->AllocImage(2, 2, ie24Rgb);
  EXPECT_EQ(b->PaletteCount(), 0);
  EXPECT_FALSE(b->GetPaletteEntry(5, c));
}

TEST(BitmapPalette, SystemBitmapTakesThePalette) {
  auto b = BitmapIn(ieTBitmap);
  b->AllocImage(2, 2, ie8Palette);
  b->SetPaletteEntry(3, MakeTriple(10, 20, 30));
  const auto& p = b->VclBitmap()->Palette()[3];
  EXPECT_EQ(p.red, 10);
  EXPECT_EQ(p.green, 20);
  EXPECT_EQ(p.blue, 30);
  EXPECT_EQ(p.flags, 0);
}

// An alpha plane asked for as a system bitmap is placed in memory. It has no alpha channel of its
// own, so GetAlpha returns null and DropAlpha leaves its pixels alone.
TEST(BitmapAlpha, CreateAsAlphaIsOpaqueAndNeverASystemBitmap) {
  auto a = TIEBitmap::CreateAsAlpha(3, 2, ieTBitmap);
  EXPECT_EQ(a->Location(), ieMemory);
  EXPECT_TRUE(a->IsAlphaPlane());
  EXPECT_EQ(a->Format(), ie8Gray);
  EXPECT_TRUE(a->AllMax);
  EXPECT_TRUE(a->RecheckAllMax());  // padding included
  EXPECT_EQ(a->GetAlpha(), nullptr);
  a->DropAlpha();
  EXPECT_EQ(a->AlphaAt(2, 1), 255);
}

TEST(BitmapAlpha, FirstAlphaAtLeavesAnOpaqueChannel) {
  for (TIELocation l : {ieMemory, ieFile, ieTBitmap}) {
    auto b = BitmapIn(l);
    b->AllocImage(4, 3, ie24Rgb);
    EXPECT_FALSE(b->HasAlpha());
    // Reading has a side effect here: the first AlphaAt creates the channel, filled with 255, and
    // HasAlpha changes from false to true.
    EXPECT_EQ(b->AlphaAt(3, 2), 255) << LocName(l);
    ASSERT_TRUE(b->HasAlpha());
    EXPECT_EQ(b->AlphaChannel()->Width(), 4);
    EXPECT_TRUE(b->AlphaChannel()->AllMax);
    EXPECT_NE(b->AlphaChannel()->Location(), ieTBitmap);
    b->DropAlpha();
    EXPECT_FALSE(b->HasAlpha());
  }
}

// Values are cut, not rounded: 0.9 leaves ie1Bit clear and 254.99 becomes 254. 258 is 0x0102,
// stored low byte first as 2, 1. The result tells whether the fill value is the format's maximum,
// and AllMax is set to match.
TEST(BitmapFill, FillAllTruncatesAndReportsAllMax) {
  struct Case {
    TIEPixelFormat f;
    double v;
    bool allMax;
    uint8_t byte0, byte1;  // first two bytes of row 0
  } cases[] = {
      {ie1Bit, 0.9, false, 0, 0},          {ie1Bit, 1.0, true, 255, 255},
      {ie1Bit, 2.0, true, 255, 255},       {ie8Gray, 255, true, 255, 255},
      {ie8Palette, 254.99, false, 254, 254}, {ie16Gray, 65535, true, 255, 255},
      {ie16Gray, 258, false, 2, 1},        {ie24Rgb, 0x0000FF, false, 0, 0},  // red: B,G,R = 0,0,255
      {ie24Rgb, 0xFFFFFF, true, 255, 255}, {ie32f, 0.5, false, 0, 0},
  };
  for (const Case& c : cases) {
    for (TIELocation l : {ieMemory, ieFile}) {
      auto b = BitmapIn(l);
      b->AllocImage(3, 2, c.f);
      EXPECT_EQ(b->FillAll(c.v), c.allMax) << int(c.f) << " " << c.v;
      EXPECT_EQ(b->AllMax, c.allMax);
      const uint8_t* r = b->GetRow(1);
      EXPECT_EQ(r[0], c.byte0) << int(c.f) << " " << c.v;
      EXPECT_EQ(r[1], c.byte1) << int(c.f) << " " << c.v;
      if (c.f == ie24Rgb && !c.allMax) {
        EXPECT_EQ(r[2], 255);
      }
      if (c.f == ie32f) {
        float v;
        // Offset 8 is pixel 2, the last in the row. The first two bytes of 0.5f are zero, so the
        // byte checks above prove little for this format.
        std::memcpy(&v, r + 8, 4);
        EXPECT_EQ(v, 0.5f);
      }
    }
  }
  auto f = BitmapIn(ieMemory);
  f->AllocImage(1, 1, ie32f);
  EXPECT_TRUE(f->FillAll(1.0));
  TIEBitmap none;
  EXPECT_FALSE(none.FillAll(255));
}

// A system bitmap stores both gray formats with 8 bits, and they read back as ie8Palette. No
// palette is held, so PaletteCount is 0 and PaletteEntry answers with the gray of the index.
TEST(BitmapSystemLocation, Gray16BecomesGray8AndReadsBackAsPalette) {
  auto b = BitmapIn(ieTBitmap);
  b->AllocImage(3, 2, ie16Gray);
  EXPECT_EQ(b->RowBytes(), 4);
  EXPECT_EQ(b->BitsPerPixel(), 8);
  EXPECT_EQ(b->Format(), ie8Palette);
  EXPECT_EQ(b->PaletteCount(), 0);
  EXPECT_EQ(b->PaletteEntry(77), MakeTriple(77, 77, 77));
  b->AllocImage(3, 2, ie8Gray);
  EXPECT_EQ(b->Format(), ie8Palette);
  EXPECT_EQ(b->PaletteCount(), 0);

  // An alpha plane moved into a system bitmap keeps reading as ie8Gray.
  auto a = TIEBitmap::CreateAsAlpha(3, 2, ieMemory);
  a->SetLocation(ieTBitmap);
  EXPECT_EQ(a->Location(), ieTBitmap);
  EXPECT_EQ(a->Format(), ie8Gray);
  EXPECT_EQ(a->GetRow(1)[2], 255);
}

// The refused format costs the old 8 x 8 image: a 1 x 1 bitmap remains, whose row can be written
// and which can be allocated again.
TEST(BitmapSystemLocation, FloatRaisesAndLeavesAUsableBitmap) {
  auto b = BitmapIn(ieTBitmap);
  b->AllocImage(8, 8, ie24Rgb);
  try {
    b->AllocImage(4, 4, ie32f);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "ie32f pixel format not allowed when Location=ieTBitmap");
  }
  EXPECT_EQ(b->VclBitmap()->Width(), 1);
  EXPECT_EQ(b->Width(), 1);
  EXPECT_EQ(b->Height(), 1);
  b->GetRow(0)[0] = 1;
  b->AllocImage(2, 2, ie24Rgb);
  EXPECT_EQ(b->Width(), 2);
}

TEST(BitmapSystemLocation, FollowsChangesMadeToTheSystemBitmap) {
  // Declared before b, so the wrapped bitmap outlives its wrapper.
  TSysBitmap sys;
  sys.SetBitsPerPixel(24);
  sys.SetSize(4, 4);
  TIEBitmap b;
  b.WrapVclBitmap(&sys, false);
  EXPECT_EQ(b.Location(), ieTBitmap);
  EXPECT_TRUE(b.ExternalVcl());
  EXPECT_EQ(b.Format(), ie24Rgb);
  b.GetAlpha();
  // Size and format are taken from the system bitmap when asked for, and the alpha channel follows
  // the new width. GetRow returns the system bitmap's own row, not a copy.
  sys.SetSize(6, 2);  // the host changes it
  EXPECT_EQ(b.Width(), 6);
  EXPECT_EQ(b.AlphaChannel()->Width(), 6);
  EXPECT_EQ(b.GetRow(0), sys.ScanLine(0));
  sys.SetBitsPerPixel(1);
  EXPECT_EQ(b.Format(), ie1Bit);
  // Allocation reshapes the foreign bitmap rather than freeing it.
  b.AllocImage(5, 3, ie8Palette);
  EXPECT_EQ(b.VclBitmap(), &sys);
  EXPECT_EQ(sys.BitsPerPixel(), 8);
  EXPECT_EQ(sys.Width(), 5);
}

// One pixel per depth of a system bitmap and what LoadFromVclBitmap makes of it.
TEST(BitmapVcl, LoadFromEveryDepth) {
  struct Case {
    int32_t depth;
    bool mono;
    TIEPixelFormat expected;
    TRGB pixel1;  // colour of pixel x = 1, row 0
  };
  // A 1 bit bitmap stays ie1Bit only when monochrome; with colours it becomes ie8Palette. 5 and 6
  // bit channels are shifted up without filling the low bits, so 0x1F gives 248 and 0x3F gives
  // 252, not 255.
  const Case cases[] = {
      {1, true, ie1Bit, MakeTriple(255, 255, 255)}, {1, false, ie8Palette, MakeTriple(200, 10, 20)},
      {4, false, ie8Palette, MakeTriple(5, 6, 7)},  {8, false, ie8Palette, MakeTriple(1, 2, 3)},
      {15, false, ie24Rgb, MakeTriple(0x1F << 3, 0x01 << 3, 0x02 << 3)},
      {16, false, ie24Rgb, MakeTriple(0x1F << 3, 0x3F << 2, 0x02 << 3)},
      {24, false, ie24Rgb, MakeTriple(30, 20, 10)}, {32, false, ie24Rgb, MakeTriple(30, 20, 10)},
  };
  for (const Case& c : cases) {
    for (TIELocation l : {ieMemory, ieFile}) {
      TSysBitmap s;
      s.SetBitsPerPixel(c.depth);
      s.SetSize(3, 2);
      uint8_t* r = s.ScanLine(0);
      switch (c.depth) {
        case 1:
          if (c.mono) s.SetMonochrome(true);
          else s.Palette()[1] = {200, 10, 20, 0};
          r[0] = 0x40;  // pixel 1 set
          break;
        case 4:
          s.Palette()[9] = {5, 6, 7, 0};
          r[0] = 0x09;  // high nibble is pixel 0
          break;
        case 8:
          s.Palette()[42] = {1, 2, 3, 0};
          r[1] = 42;
          break;
        case 15: {
          uint16_t v = (0x1F << 10) | (0x01 << 5) | 0x02;
          r[2] = uint8_t(v), r[3] = uint8_t(v >> 8);
          break;
        }
        case 16: {
          uint16_t v = (0x1F << 11) | (0x3F << 5) | 0x02;
          r[2] = uint8_t(v), r[3] = uint8_t(v >> 8);
          break;
        }
        // Bytes are stored B, G, R, so 10, 20, 30 reads as red 30, green 20, blue 10. At 32 bits
        // the fourth byte, 99, does not enter the colour.
        case 24: r[3] = 10, r[4] = 20, r[5] = 30; break;
        case 32: r[4] = 10, r[5] = 20, r[6] = 30, r[7] = 99; break;
      }
      auto b = BitmapIn(l);
      b->LoadFromVclBitmap(s);
      std::string what = std::to_string(c.depth) + (c.mono ? " mono " : " ") + LocName(l);
      EXPECT_EQ(b->Format(), c.expected) << what;
      EXPECT_EQ(b->Width(), 3) << what;
      EXPECT_EQ(b->PixelAsRgb(1, 0), c.pixel1) << what;
      EXPECT_FALSE(b->AllMax);
    }
  }
}

TEST(BitmapVcl, StoreEveryFormat) {
  struct Case {
    TIEPixelFormat f;
    int32_t depth;
    uint8_t expect;  // byte of pixel 1 in the system bitmap
  };
  // ie16Gray keeps the high byte, so 0x1234 becomes 0x12. ie32f is scaled by 255 and cut: 0.5
  // gives 127.5, stored as 127. The 0 for ie24Rgb is not compared; its bytes are checked
  // separately.
  const Case cases[] = {{ie1Bit, 1, 0x40}, {ie8Palette, 8, 42}, {ie8Gray, 8, 42}, {ie16Gray, 8, 0x12},
                        {ie24Rgb, 24, 0}, {ie32f, 8, 127}};
  for (const Case& c : cases) {
    auto b = BitmapIn(ieFile);
    b->AllocImage(3, 2, c.f);
    b->FillAll(0);
    uint8_t* r = b->GetRow(0);
    switch (c.f) {
      case ie1Bit: r[0] = 0x40; break;
      case ie8Palette: b->SetPaletteEntry(42, MakeTriple(9, 8, 7)); r = b->GetRow(0); r[1] = 42; break;
      case ie8Gray: r[1] = 42; break;
      case ie16Gray: r[2] = 0x34, r[3] = 0x12; break;
      case ie24Rgb: r[3] = 11, r[4] = 22, r[5] = 33; break;
      case ie32f: { float v = 0.5f; std::memcpy(r + 4, &v, 4); break; }
      default: break;
    }
    TSysBitmap s;
    // The target starts with a different depth and size, so the store has to reshape it.
    s.SetBitsPerPixel(24);
    s.SetSize(9, 9);
    b->StoreToVclBitmap(s);
    EXPECT_EQ(s.BitsPerPixel(), c.depth) << int(c.f);
    EXPECT_EQ(s.Width(), 3);
    EXPECT_EQ(s.Height(), 2);
    const uint8_t* sr = s.ScanLine(0);
    if (c.f == ie1Bit) {
      EXPECT_EQ(sr[0], 0x40);
      EXPECT_TRUE(s.Monochrome());
      EXPECT_EQ(s.Palette()[1].red, 255);
      EXPECT_EQ(s.Palette()[0].red, 0);
    } else if (c.f == ie24Rgb) {
      EXPECT_EQ(sr[3], 11);
      EXPECT_EQ(sr[5], 33);
    } else {
      EXPECT_EQ(sr[1], c.expect) << int(c.f);
      if (c.f == ie8Palette) EXPECT_EQ(s.Palette()[42].red, 9);
      else EXPECT_EQ(s.Palette()[200].red, 200);  // gray ramp
    }
  }
}

// For ie24Rgb the pixels decide, and one differing green byte is enough to make the image not
// gray. For ie8Palette the palette decides, whatever the pixels use.
TEST(BitmapQueries, IsGrayAndPixelAsRgb) {
  auto b = BitmapIn(ieFile);
  b->AllocImage(2, 2, ie24Rgb);
  b->FillAll(0x404040);
  EXPECT_TRUE(b->IsGray());
  b->GetRow(1)[4] = 1;
  EXPECT_FALSE(b->IsGray());
  b->AllocImage(2, 2, ie8Palette);
  for (int i = 0; i < 256; ++i) b->SetPaletteEntry(i, MakeTriple(uint8_t(i), uint8_t(i), uint8_t(i)));
  EXPECT_TRUE(b->IsGray());
  b->SetPaletteEntry(255, MakeTriple(1, 2, 3));  // unused entries count too
  EXPECT_FALSE(b->IsGray());
  b->AllocImage(2, 2, ie16Gray);
  // The sample is 0xAB00, low byte first; its high byte fills all three colour channels.
  b->GetRow(0)[2] = 0x00, b->GetRow(0)[3] = 0xAB;
  EXPECT_EQ(b->PixelAsRgb(1, 0), MakeTriple(0xAB, 0xAB, 0xAB));
  TIEBitmap none;
  // An empty bitmap answers black instead of failing.
  EXPECT_EQ(none.PixelAsRgb(0, 0), MakeTriple(0, 0, 0));
}

}  // namespace
}  // namespace k4i
