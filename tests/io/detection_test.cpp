// Content detection: corpus files of every format under their own, wrong and
// no extensions, the boundary cases of the tests' order, and the 12-byte
// stream headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "codec_api/file_types.h"
#include "io/detection.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "io/registry.h"
#include "codec_api/stream_header.h"
#include "kelvra4image.h"
#include "platform/last_error.h"
#include "platform/stream.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::TTempDir;

std::string Corpus() { return testsupport::SharedDir() + "/corpus"; }

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  TFileStream f(path, TFileMode::fmCreate);
  ASSERT_TRUE(f.WriteExact(bytes.data(), static_cast<int32_t>(bytes.size())));
}

// The corpus folder of each format with a content test, and its code.
const std::map<std::string, int32_t> kFolderCodes = {
    {"bmp", file_type::Bmp}, {"gif", file_type::Gif}, {"jpeg", file_type::Jpeg}, {"pcx", file_type::Pcx},
    {"png", file_type::Png}, {"ico", file_type::Ico}, {"cur", file_type::Cur},   {"tga", file_type::Tga},
    {"pnm", file_type::Pxm}, {"tiff", file_type::Tiff}, {"avi", file_type::AviFrame},
    {"jp2", file_type::Jp2}};

// Corpus files whose content is not what their folder says, by the format's
// own definition: the detection answer is right for them.
const std::map<std::string, int32_t> kExceptions = {
    {"bmp/clipboard.dib", file_type::None},      // a headerless DIB: no "BM"
    {"cur/no_cursors.cur", file_type::None},     // 6 bytes: no directory entry
    {"jpeg/empty.jpg", file_type::None},
    {"jpeg/f012a4321f00f12af6b1eee7580ffb9c.jpg", file_type::None},  // no start of image
    {"jpeg/138d3b9e0d9fbf641b8135981e597c3a.jpg", file_type::None},  // FF D8 FE, not FF D8 FF
    {"jpeg/21a84b8472f6d18f5bb5c0026e97cfaa.jpg", file_type::None},  // FF D8 FE
    {"jpeg/jpg-size-6x6.jpg", file_type::Png},   // a PNG file under a .jpg name
    {"png/xs1n0g01.png", file_type::None},       // PngSuite's damaged signatures
    {"png/xs2n0g01.png", file_type::None},
    {"png/xs4n0g01.png", file_type::None},
    {"pnm/courB08.pbm", file_type::Png},         // a PNG file under a .pbm name
    {"pnm/negative_size.ppm", file_type::None},  // a header no pixmap can have
    {"jp2/crash-4fb027452e6988530aa5dabee76eecacb3b79f8a.j2k", file_type::Jp2},  // a JP2 file under .j2k
};

struct TCorpusFile {
  std::string Rel;  // folder/name
  int32_t Code;     // what detection must answer
};

std::vector<TCorpusFile> CorpusFiles() {
  std::vector<TCorpusFile> out;
  if (!fs::exists(Corpus())) return out;
  for (const auto& [folder, code] : kFolderCodes) {
    for (const auto& f : fs::directory_iterator(Corpus() + "/" + folder)) {
      const std::string rel = folder + "/" + f.path().filename().string();
      auto x = kExceptions.find(rel);
      int32_t expected = code;
      // The JPEG 2000 folder holds files and bare code streams.
      if (folder == "jp2") expected = f.path().extension() == ".jp2" ? file_type::Jp2 : file_type::J2k;
      out.push_back({rel, x == kExceptions.end() ? expected : x->second});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Rel < b.Rel; });
  return out;
}

// Every file of every folder with a content test, from the start of a
// stream and from a position after other bytes (the tests read from the
// stream's position, which they leave as it was).
TEST(FindStreamFormat, CorpusFilesAreRecognisedByContent) {
  const std::vector<TCorpusFile> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const TCorpusFile& c : files) {
    std::vector<uint8_t> bytes = ReadFileBytes(Corpus() + "/" + c.Rel);
    TMemoryStream s(bytes);
    EXPECT_EQ(FindStreamFormat(s), c.Code) << c.Rel;
    EXPECT_EQ(s.Position(), 0) << c.Rel;
    const uint8_t before[7] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    TMemoryStream t;
    t.Write(before, 7);
    t.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    t.SetPosition(7);
    EXPECT_EQ(FindStreamFormat(t), c.Code) << c.Rel << " after 7 bytes";
    EXPECT_EQ(t.Position(), 7) << c.Rel;
  }
}

// The same files as files under a wrong extension and without one; with
// VerifyExtension the wrong name gives 0 (the extension's record disagrees),
// the right one the content's code.
TEST(FindFileFormat, WrongAndMissingExtensions) {
  const std::vector<TCorpusFile> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  TTempDir dir;
  std::map<std::string, int> perFolder;
  for (const TCorpusFile& c : files) {
    // Every file went through FindStreamFormat above; a sample here.
    if (++perFolder[c.Rel.substr(0, c.Rel.find('/'))] > 10) continue;
    const std::string src = Corpus() + "/" + c.Rel;
    const std::string wrongExt = c.Code == file_type::Gif ? ".bmp" : ".gif";
    const std::string wrong = dir.File("file" + wrongExt), bare = dir.File("file");
    fs::copy_file(src, wrong, fs::copy_options::overwrite_existing);
    fs::copy_file(src, bare, fs::copy_options::overwrite_existing);
    EXPECT_EQ(FindFileFormat(wrong, false), c.Code) << c.Rel;
    EXPECT_EQ(FindFileFormat(bare, false), c.Code) << c.Rel;
    EXPECT_EQ(FindFileFormat(wrong, true), 0) << c.Rel;
    EXPECT_EQ(FindFileFormat(bare, true), 0) << c.Rel;
    TIEFileFormatInfo own;
    const bool agrees = FindFormatByExt(fs::path(src).extension().string().substr(1), &own) && own.FileType == c.Code;
    EXPECT_EQ(FindFileFormat(src, true), agrees ? c.Code : 0) << c.Rel;
  }
}

// Through the export: a file converts under a wrong extension and under none
// exactly when it converts under its own, and a success leaves no error text.
TEST(FindStreamFormat, ExportLoadsByContentUnderWrongNames) {
  const std::vector<TCorpusFile> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  // Under Wine the copies cannot be removed while the system still holds
  // them; the POSIX run covers the loading.
  if (!k4i::testsupport::kPosixShell) GTEST_SKIP() << "needs POSIX file removal";
  TTempDir dir;
  std::map<std::string, int> perFolder;
  int converted = 0;
  for (const TCorpusFile& c : files) {
    const std::string folder = c.Rel.substr(0, c.Rel.find('/'));
    const std::string src = Corpus() + "/" + c.Rel;
    // A few small files per folder keep the suite fast. An AVI frame is
    // detected but loads only by its extension (typed loading has no AVI
    // code), so AVI files are not converted under other names.
    if (folder == "avi" || fs::file_size(src) > 65536 || perFolder[folder] >= 6) continue;
    ++perFolder[folder];
    const std::string ownExt = fs::path(c.Rel).extension().string();
    const std::string wrongExt = c.Code == file_type::Png ? ".jpg" : ".png";
    int32_t own = 0;
    const std::string out = dir.File("out.bmp");
    ConvertFilesWithImageIE(src.c_str(), out.c_str(), nullptr, &own);
    if (own) ++converted;
    for (const std::string& name : {"in" + wrongExt, std::string("in"), std::string("in.dat")}) {
      const std::string in = dir.File(name);
      fs::copy_file(src, in, fs::copy_options::overwrite_existing);
      int32_t ok = 0;
      EXPECT_EQ(ConvertFilesWithImageIE(in.c_str(), out.c_str(), nullptr, &ok), K4I_STATUS_OK);
      EXPECT_EQ(ok, own) << c.Rel << " as " << name << ": " << Kelvra4ImageLastError();
      if (ok) {
        EXPECT_STREQ(Kelvra4ImageLastError(), "") << c.Rel << " as " << name;
      }
      fs::remove(in);
    }
  }
  EXPECT_GE(perFolder.size(), 9u);
  EXPECT_GE(converted, 30);
}

// The boundaries of the tests, each a small fixture.
TEST(FindStreamFormat, Boundaries) {
  auto detect = [](const std::vector<uint8_t>& b) {
    TMemoryStream s(b);
    return FindStreamFormat(s);
  };
  std::vector<uint8_t> bmp14 = {'B', 'M'};
  bmp14.resize(14, 0);
  EXPECT_NE(detect(bmp14), file_type::Bmp) << "a BMP stream must exceed 14 bytes";
  bmp14.push_back(0);
  EXPECT_EQ(detect(bmp14), file_type::Bmp);

  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  gif.resize(13, 0);
  EXPECT_EQ(detect(gif), file_type::None) << "a GIF stream must exceed 13 bytes";
  gif.push_back(0);
  EXPECT_EQ(detect(gif), file_type::Gif);

  // PCX: byte 0 is 10, byte 1 at most 5, more than 128 bytes.
  std::vector<uint8_t> pcx(129, 0);
  pcx[0] = 0x0A, pcx[1] = 5;
  EXPECT_EQ(detect(pcx), file_type::Pcx);
  pcx[1] = 6;
  EXPECT_NE(detect(pcx), file_type::Pcx);
  pcx[1] = 5;
  pcx.resize(128);
  EXPECT_NE(detect(pcx), file_type::Pcx);

  for (const char* order : {"II", "MM"}) {
    std::vector<uint8_t> tiff = {uint8_t(order[0]), uint8_t(order[1])};
    tiff.resize(9, 0);
    EXPECT_EQ(detect(tiff), file_type::Tiff) << order;
    tiff.resize(8);
    EXPECT_NE(detect(tiff), file_type::Tiff) << order << ": must exceed 8 bytes";
  }

  std::vector<uint8_t> avi = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
  EXPECT_EQ(detect(avi), file_type::AviFrame);
  avi[11] = 'X';
  EXPECT_EQ(detect(avi), file_type::None);
  EXPECT_EQ(detect({}), file_type::None);
}

// A JPEG that starts with FF D8 FF is found by the marker scan near the end
// of the order, which also finds one a few bytes in; stronger tests that
// come before it keep their files even when FF D8 FF appears in them.
TEST(FindStreamFormat, JpegMarkerScanComesAfterTheStrongTests) {
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  b.AllocImage(4, 4, ie24Rgb);
  DOdereVaRO io;
  io.IEBitmap()->CopyFrom(b);
  TMemoryStream jpeg;
  io.SaveStreamAs(jpeg, file_type::Jpeg);
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(jpeg.Data()[0], 0xFF);
  jpeg.SetPosition(0);
  EXPECT_EQ(FindStreamFormat(jpeg), file_type::Jpeg);
  std::vector<uint8_t> late(40 + jpeg.Data().size(), 0x20);
  std::copy(jpeg.Data().begin(), jpeg.Data().end(), late.begin() + 40);
  TMemoryStream lateStream(late);
  EXPECT_EQ(FindStreamFormat(lateStream), file_type::Jpeg) << "start of image 40 bytes in";
  std::vector<uint8_t> tooLate(100 + jpeg.Data().size(), 0x20);
  std::copy(jpeg.Data().begin(), jpeg.Data().end(), tooLate.begin() + 100);
  TMemoryStream tooLateStream(tooLate);
  EXPECT_EQ(FindStreamFormat(tooLateStream), file_type::None) << "beyond the first 100 bytes";

  // A binary pixmap whose pixels hold FF D8 FF stays a pixmap.
  const std::string ppm = "P6\n4 4\n255\n";
  std::vector<uint8_t> pxm(ppm.begin(), ppm.end());
  pxm.resize(ppm.size() + 48, 0x10);
  pxm[ppm.size()] = 0xFF, pxm[ppm.size() + 1] = 0xD8, pxm[ppm.size() + 2] = 0xFF;
  TMemoryStream pxmStream(pxm);
  EXPECT_EQ(FindStreamFormat(pxmStream), file_type::Pxm);
}

std::vector<uint8_t> SavedAs(int32_t code, int32_t w = 5, int32_t h = 3) {
  DOdereVaRO io;
  io.IEBitmap()->AllocImage(w, h, ie24Rgb);
  TMemoryStream s;
  io.SaveStreamAs(s, code);
  EXPECT_FALSE(io.Aborting) << code << ": " << LastErrorText();
  return s.Data();
}

TEST(FindFileFormat, IconAndCursorShareALayoutSoTheExtensionDecides) {
  TTempDir dir;
  std::vector<uint8_t> ico = SavedAs(file_type::Ico);
  std::vector<uint8_t> cur = ico;
  cur[2] = 2;  // the directory's type: 1 icon, 2 cursor
  WriteBytes(dir.File("x.ico"), cur);
  WriteBytes(dir.File("y.cur"), ico);
  EXPECT_EQ(FindFileFormat(dir.File("x.ico"), false), file_type::Cur);
  EXPECT_EQ(FindFileFormat(dir.File("x.ico"), true), file_type::Ico);
  EXPECT_EQ(FindFileFormat(dir.File("y.cur"), false), file_type::Ico);
  EXPECT_EQ(FindFileFormat(dir.File("y.cur"), true), file_type::Cur);
  // Other extensions still disagree with an icon.
  WriteBytes(dir.File("z.bmp"), ico);
  EXPECT_EQ(FindFileFormat(dir.File("z.bmp"), true), 0);
}

TEST(FindFileFormat, BmpNamedGifAndMissingFiles) {
  TTempDir dir;
  WriteBytes(dir.File("x.gif"), SavedAs(file_type::Bmp));
  EXPECT_EQ(FindFileFormat(dir.File("x.gif"), false), file_type::Bmp);
  EXPECT_EQ(FindFileFormat(dir.File("x.gif"), true), 0);
  EXPECT_EQ(FindFileFormat(dir.File("missing.bmp"), false), 0);
  EXPECT_EQ(FindFileFormat(dir.File("missing.bmp"), true), 0);
  EXPECT_EQ(FindFileFormat(dir.Path(), false), 0) << "a folder";
}

// A registered record's content test runs before the built-in tests.
TEST(FindStreamFormat, RegisteredTestsComeFirst) {
  static constexpr int32_t kTryCode = 9101;
  if (!FindFormatByType(kTryCode, nullptr)) {
    TIEFileFormatInfo r;
    r.FileType = kTryCode;
    r.FullName = "content test of the detection tests";
    r.Extensions = "K4TRY";
    r.TryFunction = [](TStream& s) {
      uint8_t b[5] = {};
      s.Read(b, 5);
      s.SetPosition(s.Position() + 3);  // a careless test: detection puts the position back
      return std::memcmp(b, "BMK4T", 5) == 0;
    };
    RegisterFormat(r);
  }
  std::vector<uint8_t> b = {'B', 'M', 'K', '4', 'T'};
  b.resize(40, 0);
  TMemoryStream s(b);
  EXPECT_EQ(FindStreamFormat(s), kTryCode);
  EXPECT_EQ(s.Position(), 0);
  b[2] = 'X';
  TMemoryStream t(b);
  EXPECT_EQ(FindStreamFormat(t), file_type::Bmp);
}

// The 12-byte stream headers: written by the JPEG, PCX and TIFF stream savers when
// StreamHeaders is set, recognised by detection, skipped by the loaders,
// which leave the stream after the data so that images can follow each other.
TEST(StreamHeaders, WrittenDetectedAndReadBack) {
  struct Case {
    int32_t code;
    const char* magic;
  } cases[] = {{file_type::Jpeg, "JFIF"}, {file_type::Pcx, "PCX2"}, {file_type::Tiff, "TIFF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magic);
    DOdereVaRO io;
    io.StreamHeaders = true;
    TMemoryStream s;
    for (int32_t w : {6, 9}) {
      io.IEBitmap()->AllocImage(w, 4, ie24Rgb);
      io.SaveStreamAs(s, c.code);
      ASSERT_FALSE(io.Aborting) << LastErrorText();
    }
    const std::vector<uint8_t>& d = s.Data();
    ASSERT_GT(d.size(), 24u);
    EXPECT_EQ(std::memcmp(d.data(), c.magic, 5), 0);
    const uint32_t first = d[8] | (d[9] << 8) | (d[10] << 16) | (uint32_t(d[11]) << 24);
    ASSERT_LT(12 + first + 12, d.size());
    EXPECT_EQ(std::memcmp(d.data() + 12 + first, c.magic, 5), 0) << "the second header follows the first data";
    const uint32_t second = d[first + 20] | (d[first + 21] << 8) | (d[first + 22] << 16) | (uint32_t(d[first + 23]) << 24);
    EXPECT_EQ(24 + first + second, d.size());

    s.SetPosition(0);
    EXPECT_EQ(FindStreamFormat(s), c.code);
    DOdereVaRO in;
    for (int32_t w : {6, 9}) {
      in.LoadStream(s);
      EXPECT_FALSE(in.Aborting) << LastErrorText();
      EXPECT_EQ(in.Params().FileType, c.code);
      EXPECT_EQ(in.IEBitmap()->Width(), w);
    }
    EXPECT_EQ(s.Position(), s.Size());
  }
  // A header of exactly 12 bytes with no data after it is not recognised.
  std::vector<uint8_t> h = {'T', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0};
  TMemoryStream bare(h);
  EXPECT_EQ(FindStreamFormat(bare), file_type::None);
  h.push_back(0);
  TMemoryStream one(h);
  EXPECT_EQ(FindStreamFormat(one), file_type::Tiff);
}

TEST(StreamHeaders, PcxLoaderTakesTheOlderHeaderAndRequiresOneWhenAsked) {
  std::vector<uint8_t> pcx = SavedAs(file_type::Pcx, 7, 2);
  std::vector<uint8_t> old = {'P', 'C', 'X', 0, 0, 0, 0, 0};
  const uint32_t n = static_cast<uint32_t>(pcx.size());
  old.insert(old.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
  old.insert(old.end(), pcx.begin(), pcx.end());
  TMemoryStream s(old);
  EXPECT_EQ(FindStreamFormat(s), file_type::Pcx);
  DOdereVaRO io;
  io.LoadStream(s);
  EXPECT_FALSE(io.Aborting) << LastErrorText();
  EXPECT_EQ(io.IEBitmap()->Width(), 7);

  TMemoryStream plain(pcx);
  io.StreamHeaders = true;
  ClearLastErrorText();
  io.LoadStreamAs(plain, file_type::Pcx);
  EXPECT_TRUE(io.Aborting);
  EXPECT_NE(LastErrorText().find("stream header"), std::string::npos) << LastErrorText();
  io.StreamHeaders = false;
  plain.SetPosition(0);
  io.LoadStreamAs(plain, file_type::Pcx);
  EXPECT_FALSE(io.Aborting);
  ClearLastErrorText();
}

}  // namespace
}  // namespace k4i
