// Typed dispatch: loading and saving as a given format code, loading a
// stream by its content, header-only reads, and loading a file by content
// when its extension's reader refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "codec_api/file_types.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "platform/last_error.h"
#include "platform/stream.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

using testsupport::TTempDir;

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  TFileStream f(path, TFileMode::fmCreate);
  ASSERT_TRUE(f.WriteExact(bytes.data(), static_cast<int32_t>(bytes.size())));
}

// A 5 x 3 picture with distinct pixels, saved as the code.
std::vector<uint8_t> Saved(int32_t code) {
  DOdereVaRO io;
  TIEBitmap& b = *io.IEBitmap();
  b.AllocImage(5, 3, ie24Rgb);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      uint8_t* px = b.GetRow(y) + x * 3;
      px[0] = 90, px[1] = uint8_t(y * 80), px[2] = uint8_t(x * 50);
    }
  TMemoryStream s;
  io.SaveStreamAs(s, code);
  EXPECT_FALSE(io.Aborting) << code << ": " << LastErrorText();
  return s.Data();
}

// Every format with a stream saver and loader: saved with SaveStreamAs,
// loaded back with LoadStream (by content; WBMP has no content test and
// loads only with LoadStreamAs), its header read without touching the
// bitmap or the stream's position.
TEST(TypedDispatch, StreamRoundTripAndHeaderOfEveryStreamFormat) {
  for (const TFormat* f : Formats()) {
    const TFormat& e = *f;
    if (!e.Write || !e.Read) continue;
    SCOPED_TRACE(e.ListName);
    ClearLastErrorText();
    TMemoryStream s(Saved(e.Code));
    DOdereVaRO io;
    if (e.Code == file_type::Wbmp) {
      io.LoadStream(s);
      EXPECT_TRUE(io.Aborting);
      s.SetPosition(0);
      io.LoadStreamAs(s, e.Code);
    } else {
      io.LoadStream(s);
    }
    EXPECT_FALSE(io.Aborting) << LastErrorText();
    EXPECT_EQ(io.Params().FileType, e.Code);
    EXPECT_TRUE(io.Params().FileName.empty());
    const bool icon = e.Code == file_type::Ico;
    EXPECT_EQ(io.IEBitmap()->Width(), icon ? io.Params().IcoSizes[0].Width : 5);

    DOdereVaRO head;
    head.IEBitmap()->AllocImage(2, 2, ie8Gray);
    head.Params().FileName = "kept";
    s.SetPosition(0);
    if (e.Code == file_type::Wbmp) head.ReadStreamHeaderAs(s, e.Code);
    else head.ReadStreamHeader(s);
    EXPECT_EQ(head.Params().FileType, e.Code);
    EXPECT_EQ(head.Params().Width, icon ? head.Params().IcoSizes[0].Width : 5);
    EXPECT_EQ(head.Params().Height, icon ? head.Params().IcoSizes[0].Height : 3);
    EXPECT_GT(head.Params().BitsPerSample, 0);
    EXPECT_EQ(head.IEBitmap()->Width(), 2) << "the bitmap keeps its content";
    EXPECT_EQ(head.IEBitmap()->Format(), ie8Gray);
    EXPECT_EQ(head.Params().FileName, "kept");
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(TypedDispatch, ReadFileHeader) {
  TTempDir dir;
  const std::vector<uint8_t> bmp = Saved(file_type::Bmp);
  WriteBytes(dir.File("x.bmp"), bmp);
  WriteBytes(dir.File("x.gif"), bmp);
  DOdereVaRO io;
  io.IEBitmap()->AllocImage(7, 7, ie24Rgb);
  io.IEBitmap()->GetRow(0)[2] = 1;  // red of pixel 0
  int finished = 0;
  io.OnFinishWork = [&finished](void*) { ++finished; };
  io.ReadFileHeader(dir.File("x.bmp"));
  EXPECT_EQ(io.Params().FileType, file_type::Bmp);
  EXPECT_EQ(io.Params().Width, 5);
  EXPECT_EQ(io.Params().Height, 3);
  EXPECT_EQ(io.Params().BitsPerSample, 8);
  EXPECT_EQ(io.Params().FileName, dir.File("x.bmp"));
  EXPECT_EQ(io.IEBitmap()->Width(), 7);
  EXPECT_EQ(io.IEBitmap()->GetRow(0)[2], 1) << "no pixels decoded into the bitmap";
  EXPECT_EQ(finished, 1);

  // Content and extension disagree: nothing recognised.
  io.ReadFileHeader(dir.File("x.gif"));
  EXPECT_EQ(io.Params().FileType, 0);
  EXPECT_EQ(io.Params().FileName, dir.File("x.gif"));
  // ReadFileHeaderAs takes the caller's word, and fails for a wrong one.
  io.ReadFileHeaderAs(dir.File("x.gif"), file_type::Bmp);
  EXPECT_EQ(io.Params().FileType, file_type::Bmp);
  io.ReadFileHeaderAs(dir.File("x.gif"), file_type::Gif);
  EXPECT_EQ(io.Params().FileType, 0);
  // A code without a header reader recognises nothing.
  for (int32_t code : {0, 9, 15, 17, 18, 12345}) {
    io.ReadFileHeaderAs(dir.File("x.bmp"), code);
    EXPECT_EQ(io.Params().FileType, 0) << code;
  }

  EXPECT_NO_THROW(io.ReadFileHeader(dir.File("missing.bmp")));
  EXPECT_EQ(io.Params().FileType, 0);
  EXPECT_EQ(io.Params().FileName, dir.File("missing.bmp"));
  EXPECT_NO_THROW(io.ReadFileHeaderAs(dir.File("missing.bmp"), file_type::Bmp));
  EXPECT_EQ(io.Params().FileType, 0);
  ClearLastErrorText();
}

TEST(TypedDispatch, CodesWithoutAnOwnLoaderOrSaver) {
  DOdereVaRO io;
  io.IEBitmap()->AllocImage(2, 2, ie24Rgb);
  TMemoryStream out;
  io.SaveStreamAs(out, file_type::Cur);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(out.Size(), 0);
  for (int32_t code : {0, 9, 10, 15, 12345}) {
    io.Aborting = false;
    io.SaveStreamAs(out, code);
    EXPECT_TRUE(io.Aborting) << code;
    EXPECT_EQ(out.Size(), 0) << code;
  }

  TTempDir dir;
  WriteBytes(dir.File("x.avi"), Saved(file_type::Bmp));
  for (int32_t code : {file_type::AviFrame, file_type::Ps, file_type::Pdf, 0, 12345}) {
    io.Aborting = false;
    io.LoadFileAs(dir.File("x.avi"), code);
    EXPECT_TRUE(io.Aborting) << code;
  }
  io.LoadFileAs(dir.File("x.avi"), file_type::Bmp);
  EXPECT_FALSE(io.Aborting) << LastErrorText();
  EXPECT_EQ(io.Params().FileType, file_type::Bmp);
  EXPECT_EQ(io.Params().FileName, dir.File("x.avi"));

  // Bytes no test recognises.
  std::vector<uint8_t> junk(64, 'j');
  TMemoryStream s(junk);
  ClearLastErrorText();
  io.LoadStream(s);
  EXPECT_TRUE(io.Aborting);
  EXPECT_EQ(io.Params().FileType, 0);
  EXPECT_FALSE(LastErrorText().empty());
  ClearLastErrorText();
}

// A source whose extension's reader refuses its content, or whose extension
// names no reader, loads by content; the extension's own test is asked
// first, so a Targa file whose first byte looks like PCX stays a Targa file.
TEST(TypedDispatch, LoadFileFallsBackToContent) {
  TTempDir dir;
  const std::vector<uint8_t> png = Saved(file_type::Png);
  for (const char* name : {"photo.jpg", "photo.dat", "photo", "photo.tif"}) {
    WriteBytes(dir.File(name), png);
    DOdereVaRO io;
    ClearLastErrorText();
    io.LoadFile(dir.File(name));
    EXPECT_FALSE(io.Aborting) << name << ": " << LastErrorText();
    EXPECT_EQ(io.Params().FileType, file_type::Png) << name;
    EXPECT_EQ(io.Params().FileName, dir.File(name)) << name;
    EXPECT_EQ(io.IEBitmap()->Width(), 5) << name;
    EXPECT_TRUE(LastErrorText().empty()) << name << ": " << LastErrorText();
  }

  // Targa with a 10-byte identification field: byte 0 is 10 and byte 1 is 0,
  // which the PCX test also accepts.
  const uint8_t header[18] = {10, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8, 0, 24, 0};
  std::vector<uint8_t> tga(18 + 10 + 8 * 8 * 3, 0x40);
  std::copy(header, header + 18, tga.begin());
  std::fill(tga.begin() + 18, tga.begin() + 28, uint8_t('i'));
  WriteBytes(dir.File("t.tga"), tga);
  DOdereVaRO io;
  io.LoadFile(dir.File("t.tga"));
  EXPECT_FALSE(io.Aborting) << LastErrorText();
  EXPECT_EQ(io.Params().FileType, file_type::Tga);
  EXPECT_EQ(io.IEBitmap()->Width(), 8);

  // Bytes no test recognises fail as before, with the extension's reason.
  WriteBytes(dir.File("junk.png"), std::vector<uint8_t>(64, 'j'));
  WriteBytes(dir.File("junk.dat"), std::vector<uint8_t>(64, 'j'));
  ClearLastErrorText();
  io.LoadFile(dir.File("junk.png"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_NE(LastErrorText().find("PNG"), std::string::npos) << LastErrorText();
  ClearLastErrorText();
  io.LoadFile(dir.File("junk.dat"));
  EXPECT_TRUE(io.Aborting);
  EXPECT_NE(LastErrorText().find("no reader"), std::string::npos) << LastErrorText();
  ClearLastErrorText();
}

// A header-only read of a camera JPEG gives the resolution and EXIF fields a
// full load gives (the EXIF resolution where the file has no JFIF density).
TEST(ReadFileHeader, JpegExifAsALoadGivesIt) {
  const std::string dir = testsupport::SharedDir() + "/corpus/jpeg/";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no corpus";
  for (const char* name : {"DSCN0010.jpg", "Canon_40D.jpg", "Fujifilm_FinePix6900ZOOM.jpg"}) {
    SCOPED_TRACE(name);
    DOdereVaRO full, header;
    full.LoadFile(dir + name);
    ASSERT_FALSE(full.Aborting);
    header.ReadFileHeader(dir + name);
    ASSERT_FALSE(header.Aborting);
    EXPECT_EQ(header.Params().DpiX(), full.Params().DpiX());
    EXPECT_EQ(header.Params().DpiY(), full.Params().DpiY());
    EXPECT_EQ(header.Params().ExifMake, full.Params().ExifMake);
    EXPECT_FALSE(header.Params().ExifMake.empty());
    EXPECT_EQ(header.Params().ExifOrientation(), full.Params().ExifOrientation());
  }
}

}  // namespace
}  // namespace k4i
