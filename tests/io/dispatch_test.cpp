// LoadFile/SaveFile dispatch, the registry path end to end (through formats
// registered by the tests), the helpers of the adapters and AsyncMode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "codecs/tga/tga_codec.h"
#include "io/io_component.h"
#include "io/registry.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "../support/test_formats.h"

namespace k4i {
namespace {

using namespace testing_formats;

// Collects what the component's callbacks report. Counts and lists add up over every operation run
// while hooked, so later checks in a test expect running totals, not per-call values.
struct Events {
  std::vector<int32_t> progress;
  int finished = 0;
  std::vector<std::string> order;
  // Both handlers capture this object's address, so it must stay in place and alive for as long as
  // the component may call them. Hooking another Events replaces both handlers.
  void Hook(DOdereVaRO& io) {
    io.OnProgress = [this](void*, int32_t p) {
      progress.push_back(p);
      order.push_back("progress");
    };
    io.OnFinishWork = [this](void*) {
      ++finished;
      order.push_back("finish");
    };
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  // The last error text outlives a single test, so it is cleared before and after each one;
  // otherwise a check on the message could match text left by an earlier failure.
  void SetUp() override {
    Register();
    ClearLastErrorText();
  }
  void TearDown() override { ClearLastErrorText(); }
  TTempDir dir_;
};

// A colon counts as a delimiter just like either slash, so "d:name" has no extension and a dot
// inside a folder name is ignored. Lowercasing touches ASCII letters only: in the last case X
// becomes x while the byte 0xC4 stays as it is.
TEST(ExtractLowerExt, LastDotAfterTheLastDelimiter) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {{"PHOTO.JPG", ".jpg"},         {"photo.jpg", ".jpg"},  {"photo.jpg.bak", ".bak"},
               {"/a.b/file", ""},             {"c:x.TIF", ".tif"},    {"C:\\dir.d\\img", ""},
               {"d:name", ""},                {"a.", "."},            {"", ""},
               {"/x/Y.TiFf", ".tiff"},        {"a.\xC4X", ".\xC4x"}};
  for (const Case& c : cases) EXPECT_EQ(ExtractLowerExt(c.path), c.ext) << c.path;
}

TEST_F(DispatchTest, UnknownExtensionLoadFailsOnceAndClearsTheName) {
  DOdereVaRO io;
  Events ev;
  ev.Hook(io);
  // These values tell apart what a failed load resets from what it keeps: the name, type and IPTC
  // record must go, while JpegQuality, a setting for saving, must survive.
  io.Params().FileName = "before.png";
  io.Params().FileType = 8;
  io.Params().IptcInfo.AddRecord(2, 5, 1, "x");
  io.Params().JpegQuality = 42;
  io.LoadFile(dir_.File("a.xyz"));
  EXPECT_TRUE(io.Aborting);
  // Even a load that finds no reader reports 100 before the finish event, so a progress display
  // still reaches its end.
  EXPECT_EQ(ev.progress, std::vector<int32_t>{100});
  EXPECT_EQ(ev.finished, 1);
  EXPECT_EQ(ev.order, (std::vector<std::string>{"progress", "finish"}));
  EXPECT_TRUE(io.Params().FileName.empty());
  EXPECT_EQ(io.Params().FileType, 0);
  EXPECT_EQ(io.Params().IptcInfo.Count(), 0);  // ResetInfo ran
  EXPECT_EQ(io.Params().JpegQuality, 42);
  EXPECT_NE(LastErrorText().find("a.xyz"), std::string::npos);

  // No extension at all, and an extension after the last dot only.
  for (const char* n : {"noext", "photo.jpg.bak", "dir.k4it/file"}) {
    Events e2;
    // The handlers from the previous round point at an Events that no longer exists, so the
    // component has to be hooked again before the next load.
    e2.Hook(io);
    io.Aborting = false;
    io.LoadFile(dir_.File(n));
    EXPECT_TRUE(io.Aborting) << n;
    EXPECT_EQ(e2.finished, 1) << n;
  }
}

TEST_F(DispatchTest, EmptyNames) {
  DOdereVaRO io;
  Events ev;
  ev.Hook(io);
  io.LoadFile("");
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ev.finished, 1);
  io.SaveFile("");  // does nothing at all
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ev.finished, 1);
  // The empty save is repeated with the flag cleared: the first call shows that it does not reset
  // Aborting, this one that it does not set it.
  io.Aborting = false;
  io.SaveFile("");
  EXPECT_FALSE(io.Aborting);
}

TEST_F(DispatchTest, SaveWithoutWriterCreatesNothing) {
  DOdereVaRO io;
  Events ev;
  ev.Hook(io);
  io.IEBitmap()->AllocImage(2, 2, ie24Rgb);
  // "A.CUR" checks that letter case does not get a name past the refusal.
  for (const char* n : {"a.cur", "a.wmf", "a.emf", "a.avi", "a.xyz", "A.CUR"}) {
    io.Aborting = false;
    io.SaveFile(dir_.File(n));
    EXPECT_TRUE(io.Aborting) << n;
  }
  // A save refused for lack of a writer sets Aborting but raises no finish event, unlike a load
  // with an unknown extension or a save whose writer fails.
  EXPECT_EQ(ev.finished, 0);
  EXPECT_TRUE(dir_.List().empty());
}

// ".pix" is one of the Targa record's extensions: such files are read and
// written as Targa (the record's placeholders would report success for
// doing nothing).
TEST_F(DispatchTest, PixIsReadAndWrittenAsTarga) {
  DOdereVaRO io;
  io.IEBitmap()->AllocImage(3, 2, ie24Rgb);
  io.SaveFile(dir_.File("b.pix"));
  ASSERT_FALSE(io.Aborting) << LastErrorText();
  {
    // The stream sits in its own block so that the file is closed before the load below opens it
    // again.
    TFileStream f(dir_.File("b.pix"), TFileMode::fmOpenRead);
    EXPECT_TRUE(IsTgaStream(f));
  }
  DOdereVaRO in;
  in.LoadFile(dir_.File("b.pix"));
  EXPECT_FALSE(in.Aborting) << LastErrorText();
  EXPECT_EQ(in.Params().FileType, 11);
  EXPECT_EQ(in.IEBitmap()->Width(), 3);
  EXPECT_EQ(in.IEBitmap()->Height(), 2);
  // A missing .pix file: the open error propagates.
  EXPECT_THROW(io.LoadFile(dir_.File("missing.pix")), EFileError);
}

TEST_F(DispatchTest, RegistryLoadAndSaveEndToEnd) {
  DOdereVaRO io;
  Events ev;
  ev.Hook(io);
  // The upper-case extension makes this load depend on the lookup ignoring case.
  WriteTestImage(dir_.File("In.K4IT"), 3, 2, MakeTriple(200, 100, 50));
  io.LoadFile(dir_.File("In.K4IT"));
  ASSERT_FALSE(io.Aborting) << LastErrorText();
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  EXPECT_EQ(io.IEBitmap()->PixelAsRgb(2, 1), MakeTriple(200, 100, 50));
  EXPECT_EQ(io.Params().FileType, kCode);
  EXPECT_EQ(io.Params().FileName, dir_.File("In.K4IT"));
  EXPECT_EQ(ev.progress, (std::vector<int32_t>{50, 100}));
  EXPECT_EQ(ev.finished, 1);

  io.SaveFile(dir_.File("out.k4it"));
  ASSERT_FALSE(io.Aborting);
  // Equal bytes prove the round trip: the pixels read from the first file are written back without
  // change.
  EXPECT_EQ(ReadFileBytes(dir_.File("out.k4it")), ReadFileBytes(dir_.File("In.K4IT")));
  // A successful save also moves FileName to the destination, so it no longer names the file that
  // was loaded.
  EXPECT_EQ(io.Params().FileName, dir_.File("out.k4it"));
  EXPECT_EQ(ev.finished, 2);
  EXPECT_EQ(dir_.List().size(), 2u);

  // A damaged file: Aborting, reported, and still one DoFinishWork.
  WriteFileBytes(dir_.File("bad.k4it"), {'K', '4', 'T', '1', 5, 5, 1, 2});
  // The damaged file has only two bytes after its 6-byte header. The reader's own message must
  // reach LastErrorText unchanged, and no exception may leave LoadFile.
  io.LoadFile(dir_.File("bad.k4it"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ev.finished, 3);
  EXPECT_EQ(LastErrorText(), "truncated test image");
}

// A FIFO is read to its end before the registry's reader sees it.
TEST_F(DispatchTest, RegistryLoadsFromAFifo) {
  // The skip acts at run time only; the #if below is still needed because mkfifo does not exist on
  // Windows and the body would not compile there.
  K4I_SKIP_UNLESS_POSIX("a FIFO");
#if !defined(_WIN32)
  WriteTestImage(dir_.File("src.k4it"), 3, 2, MakeTriple(1, 2, 3));
  std::string fifo = dir_.File("pipe.k4it");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens the other end, so the writer needs its
  // own thread; on the test's thread it would wait forever for a load that never starts.
  std::thread writer([&] {
    auto bytes = ReadFileBytes(dir_.File("src.k4it"));
    FILE* f = std::fopen(fifo.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  });
  DOdereVaRO io;
  io.LoadFile(fifo);
  // Join before the ASSERT: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  writer.join();
  ASSERT_FALSE(io.Aborting) << LastErrorText();
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  EXPECT_EQ(io.IEBitmap()->PixelAsRgb(2, 1), MakeTriple(1, 2, 3));
#endif
}

// A stream that fills up like a disk: the stream savers say so in the
// system's words, not as a codec's short write.
TEST_F(DispatchTest, StreamSaveIntoAFullStreamSaysNoSpaceLeft) {
  TIEBitmap bmp;
  bmp.AllocImage(64, 64, ie24Rgb);
  // Varied bytes keep the picture from shrinking to almost nothing as a flat one would. The raw
  // pixels take 64 x 64 x 3 = 12288 bytes, against a stream limit of 200.
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64 * 3; ++x) bmp.GetRow(y)[x] = static_cast<uint8_t>(x * 7 + y * 13);
  for (int kind = 0; kind < 2; ++kind) {
    DOdereVaRO io;
    io.SetIEBitmap(&bmp);
    TMemoryStream full;
    full.SetWriteLimit(200);
    // Cleared in each round, so the JPEG save cannot pass on the message the PNG save left behind.
    ClearLastErrorText();
    try {
      if (kind == 0) io.SavePngStream(full);
      else io.SaveJpegStream(full);
    } catch (const EIEException&) {
      // The PNG writer may raise as well; the reason is recorded first.
    }
    EXPECT_TRUE(io.Aborting) << kind;
    EXPECT_NE(LastErrorText().find("No space left on device"), std::string::npos) << kind << ": " << LastErrorText();
  }
}

TEST_F(DispatchTest, FailingRegistrySaveLeavesNoFileAndKeepsTheOldOne) {
  DOdereVaRO io;
  Events ev;
  ev.Hook(io);
  io.IEBitmap()->AllocImage(2, 2, ie24Rgb);
  io.SaveFile(dir_.File("new.k4ifail"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ev.finished, 1);
  EXPECT_TRUE(dir_.List().empty());

  WriteFileBytes(dir_.File("old.k4ifail"), {'o', 'l', 'd'});
  io.SaveFile(dir_.File("old.k4ifail"));
  EXPECT_TRUE(io.Aborting);
  // The failing writer must not cost the user the previous file: the old content is still there
  // byte for byte.
  EXPECT_EQ(ReadFileBytes(dir_.File("old.k4ifail")), (std::vector<uint8_t>{'o', 'l', 'd'}));

  // A writer that raises: the error propagates, the frame still finishes.
  WriteFileBytes(dir_.File("old.k4ithrow"), {'o'});
  // Cleared so that the check after the throw proves the raising path sets the flag itself.
  io.Aborting = false;
  EXPECT_THROW(io.SaveFile(dir_.File("old.k4ithrow")), EIEException);
  EXPECT_TRUE(io.Aborting);
  // One finish for each of the three saves so far: the two that fail and the one that raises.
  EXPECT_EQ(ev.finished, 3);
  EXPECT_EQ(ReadFileBytes(dir_.File("old.k4ithrow")), (std::vector<uint8_t>{'o'}));
  // Only the two files written by the test itself remain, so the failed saves leave no partial or
  // temporary file in the folder.
  EXPECT_EQ(dir_.List().size(), 2u);

  // A destination in a missing folder cannot be created: the error propagates.
  EXPECT_THROW(io.SaveFile(dir_.File("no/such/dir/x.k4it")), EFileError);
}

TEST_F(DispatchTest, FramesFinishAndCleanUp) {
  DOdereVaRO io;
  Events ev;
  ev.Hook(io);
  WriteTestImage(dir_.File("in.k4it"), 2, 2, MakeTriple(1, 2, 3));
  // A load frame that reads, builds a mask and sets a resolution below 2.
  DOdereVaRO::TLoadFrameOptions lo;
  lo.FileType = 77;
  lo.FormatName = "test";
  lo.MaskToAlpha = true;
  // One resolution below 2 and one valid: after the load the 1 has become 300, while 150 is kept.
  io.Params().SetDpiX(1);
  io.Params().SetDpiY(150);
  io.Params().TgaAuthor = "reset by the frame";
  io.IEBitmap()->AllocImage(1, 1, ie24Rgb);
  // Gives the old image an alpha channel, so that its absence inside the codec shows the frame
  // dropped it before calling the codec.
  io.IEBitmap()->GetAlpha();
  // Starts as true, so the later check for false also fails if the codec is never called.
  bool alphaAtCodec = true;
  io.RunLoadFrame(dir_.File("in.k4it"), lo, [&](TStream& s, TProgressRec& p, std::unique_ptr<TIEMask>& mask) {
    EXPECT_FALSE(io.Aborting);
    EXPECT_TRUE(io.Params().TgaAuthor.empty());
    alphaAtCodec = io.IEBitmap()->HasAlpha();
    // The test format takes a 6-byte header plus three bytes per pixel: 2 x 2 x 3 = 12.
    EXPECT_EQ(s.Size(), 6 + 12);
    io.IEBitmap()->AllocImage(2, 2, ie24Rgb);
    // The codec hands its mask back through the reference. With MaskToAlpha set, the frame turns
    // it into the bitmap's alpha, which is why the odd value 9 at (1, 0) is looked up there
    // afterwards.
    mask = std::make_unique<TIEMask>();
    mask->AllocMask(2, 2, 8);
    mask->FillMask(255);
    mask->SetMaskPixel(1, 0, 9);
    p.Report(10);
  });
  EXPECT_FALSE(io.Aborting);
  EXPECT_FALSE(alphaAtCodec);
  EXPECT_EQ(io.Params().DpiX(), 300);
  EXPECT_EQ(io.Params().DpiY(), 150);
  EXPECT_EQ(io.Params().FileType, 77);
  EXPECT_EQ(io.IEBitmap()->AlphaAt(1, 0), 9);
  // The 10 comes from the codec and the closing 100 from the frame, so a codec need not report the
  // end itself.
  EXPECT_EQ(ev.progress, (std::vector<int32_t>{10, 100}));

  // A save frame whose codec fails: no file, and the frame finishes once.
  DOdereVaRO::TSaveFrameOptions so;
  so.FormatName = "test";
  // Three bytes are written before the abort, yet no file may appear: output counts only once the
  // codec has succeeded.
  io.RunSaveFrame(dir_.File("out.bin"), so, [&](TStream& s, TProgressRec& p) {
    s.Write("abc", 3);
    p.Abort();
  });
  EXPECT_TRUE(io.Aborting);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.bin")));
  EXPECT_NE(LastErrorText().find("out.bin"), std::string::npos);
  // Aborting is still set from the failed save and is not reset here, so this also shows that a
  // save frame clears it on entry.
  io.RunSaveFrame(dir_.File("out.bin"), so, [&](TStream& s, TProgressRec&) { s.Write("abc", 3); });
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(ReadFileBytes(dir_.File("out.bin")), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // One load and two saves, each finishing once.
  EXPECT_EQ(ev.finished, 3);
  // A codec that raises leaves Aborting set and the old file in place.
  EXPECT_THROW(io.RunSaveFrame(dir_.File("out.bin"), so, [&](TStream& s, TProgressRec&) {
    s.Write("zz", 2);
    throw EIEJpegException("boom");
  }),
               EIEJpegException);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(ReadFileBytes(dir_.File("out.bin")), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(dir_.List().size(), 2u);
  // A missing source: the open error propagates after Aborting was set.
  io.Aborting = false;
  EXPECT_THROW(io.RunLoadFrame(dir_.File("missing"), lo, [](TStream&, TProgressRec&, std::unique_ptr<TIEMask>&) {}),
               EFileError);
  EXPECT_TRUE(io.Aborting);
}

TEST_F(DispatchTest, PrepareBitmapUpdateViewNativePixelFormat) {
  DOdereVaRO io;
  // With no list of formats any bitmap is accepted, even one without an image; with a list, the
  // current format must be in it.
  EXPECT_TRUE(io.PrepareBitmap());
  io.IEBitmap()->AllocImage(2, 2, ie8Gray);
  EXPECT_TRUE(io.PrepareBitmap({ie8Gray, ie24Rgb}));
  EXPECT_FALSE(io.PrepareBitmap({ie1Bit}));

  TSysBitmap sys;
  sys.SetBitsPerPixel(24);
  sys.SetSize(3, 3);
  io.SetAttachedBitmap(&sys);
  sys.SetSize(5, 4);  // changed outside: seen after PrepareBitmap
  EXPECT_TRUE(io.PrepareBitmap({ie24Rgb}));
  EXPECT_EQ(io.IEBitmap()->Width(), 5);
  io.IEBitmap()->GetAlpha();
  // UpdateView must both drop the alpha channel and mark the attached bitmap as changed. The count
  // is compared with its earlier value because the size changes above may have raised it already.
  uint32_t before = sys.ModifiedCount();
  io.UpdateView();
  EXPECT_FALSE(io.IEBitmap()->HasAlpha());
  EXPECT_GT(sys.ModifiedCount(), before);

  // The native format switch and LoadPaletteIndexed move together in both directions.
  io.SetNativePixelFormat(true);
  EXPECT_TRUE(io.NativePixelFormat());
  EXPECT_TRUE(io.Params().LoadPaletteIndexed);
  io.SetNativePixelFormat(false);
  EXPECT_FALSE(io.Params().LoadPaletteIndexed);
}

// The shorter side is rescaled and both resolutions take the value of the side that is kept. For
// 10 x 20 at 100 x 200 the width becomes 10 / 100 x 200 = 20 and both end at 200; for 20 x 10 at
// 100 x 50 the height becomes 10 / 50 x 100 = 20 and both end at 100.
TEST_F(DispatchTest, AdjustDpiMakesSquarePixels) {
  struct Case {
    int32_t w, h, dx, dy;
    int32_t nw, nh, rdx, rdy;
  } cases[] = {
      {10, 20, 100, 200, 20, 20, 200, 200},  // height >= width: new width
      {20, 10, 100, 50, 20, 20, 100, 100},   // height < width: new height
      {9, 20, 300, 100, 3, 20, 100, 100},    // Trunc(9 / 300 x 100) = 3
      {10, 20, 100, 100, 10, 20, 100, 100},  // equal: nothing
      {10, 20, 0, 100, 10, 20, 0, 100},      // not positive: nothing
  };
  for (const Case& c : cases) {
    DOdereVaRO io;
    io.IEBitmap()->AllocImage(c.w, c.h, ie24Rgb);
    // The low byte of the fill colour is red, hence the triple (255, 0, 0) expected at the far
    // corner after scaling.
    io.IEBitmap()->FillAll(0x0000FF);
    io.IEBitmap()->GetAlpha();
    io.Params().SetDpiX(c.dx);
    io.Params().SetDpiY(c.dy);
    io.AdjustDpi();
    EXPECT_EQ(io.IEBitmap()->Width(), c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(io.IEBitmap()->Height(), c.nh);
    EXPECT_EQ(io.Params().DpiX(), c.rdx);
    EXPECT_EQ(io.Params().DpiY(), c.rdy);
    EXPECT_EQ(io.IEBitmap()->Format(), ie24Rgb);
    // Must be an ASSERT, since the next line dereferences the alpha channel.
    ASSERT_TRUE(io.IEBitmap()->HasAlpha());
    EXPECT_EQ(io.IEBitmap()->AlphaChannel()->Width(), c.nw);
    EXPECT_EQ(io.IEBitmap()->PixelAsRgb(c.nw - 1, c.nh - 1), MakeTriple(255, 0, 0));
  }
}

TEST_F(DispatchTest, AsyncModeRunsOnAnIOThreadAndDestroyWaits) {
  WriteTestImage(dir_.File("in.k4islow"), 4, 3, MakeTriple(9, 8, 7));
  // Declared outside the block so that it outlives the component and its thread, and can be
  // examined once the destructor has waited.
  TIEBitmap target;
  int finished = 0;
  {
    DOdereVaRO io;
    // A bitmap supplied from outside is what lets AsyncMode use a thread; the component with its
    // own bitmap at the end of this test stays on the caller's.
    io.SetIEBitmap(&target);
    io.AsyncMode = true;
    io.OnFinishWork = [&](void*) { ++finished; };
    // Reset to the id that belongs to no thread, so the checks below can tell a reader that never
    // ran from one that ran elsewhere.
    LastReaderThread() = {};
    io.LoadFile(dir_.File("in.k4islow"));
    // At most one, not exactly one: the thread may already be done when this line runs.
    EXPECT_LE(io.RunningThreads(), 1u);
  }  // waits for the thread
  // Read only after the block has ended; before that the load could still be running and the count
  // not yet final.
  EXPECT_EQ(finished, 1);
  EXPECT_NE(LastReaderThread(), std::this_thread::get_id());
  EXPECT_NE(LastReaderThread(), std::thread::id());
  EXPECT_EQ(target.Width(), 4);
  EXPECT_EQ(target.PixelAsRgb(3, 2), MakeTriple(9, 8, 7));

  {
    DOdereVaRO io;
    io.SetIEBitmap(&target);
    io.AsyncMode = true;
    io.SaveFile(dir_.File("out.k4it"));
  }
  // Destruction waits for saves too, so the file is complete here: 6 header bytes plus 4 x 3 x 3 =
  // 36 bytes of pixels.
  EXPECT_EQ(ReadFileBytes(dir_.File("out.k4it")).size(), 6u + 36u);

  // An owned bitmap keeps every operation on the caller's thread.
  DOdereVaRO own;
  own.AsyncMode = true;
  own.LoadFile(dir_.File("in.k4islow"));
  EXPECT_EQ(LastReaderThread(), std::this_thread::get_id());
  EXPECT_EQ(own.RunningThreads(), 0u);
  EXPECT_EQ(own.IEBitmap()->Width(), 4);
}

}  // namespace
}  // namespace k4i
