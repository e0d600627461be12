// The format table: codes and extensions name one entry each, the registry
// and the list are built from it, and what the list says is what happens.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include <fstream>
#include <set>

#include "io/formats.h"
#include "io/io_component.h"
#include "io/registry.h"
#include "platform/last_error.h"
#include "platform/stream.h"
#include "platform/sys_bitmap.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

TEST(FormatTable, CodesAndExtensionsAreUnique) {
  std::set<int32_t> codes;
  std::set<std::string> exts;
  for (const TFormat* f : Formats()) {
    const TFormat& e = *f;
    EXPECT_TRUE(codes.insert(e.Code).second) << e.ListName;
    std::string list = e.Extensions;
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find(' ', start);
      if (end == std::string::npos) end = list.size();
      std::string x = list.substr(start, end - start);
      EXPECT_EQ(x[0], '.') << e.ListName;
      EXPECT_TRUE(exts.insert(x).second) << x;
      EXPECT_EQ(FindFormatByExtension(x), &e) << x;
      start = end + 1;
    }
  }
  EXPECT_EQ(FindFormatByExtension(".pix"), FindFormat(file_type::Tga));
  EXPECT_EQ(FindFormatByExtension(""), nullptr);
}

TEST(FormatTable, RecordsFollowTheEntries) {
  std::vector<TIEFileFormatInfo> records = RegisteredFormats();
  size_t i = 0;
  for (const TFormat* f : Formats()) {
    const TFormat& e = *f;
    if (!e.RecordName) continue;
    ASSERT_LT(i, records.size());
    EXPECT_EQ(records[i].FileType, e.Code);
    EXPECT_EQ(records[i].FullName, e.RecordName);
    EXPECT_EQ(records[i].ReadFunction != nullptr, e.RecordReads) << e.RecordName;
    EXPECT_EQ(records[i].WriteFunction != nullptr, e.RecordWrites) << e.RecordName;
    ++i;
  }
  EXPECT_EQ(GetFileExtensionByType(file_type::Tiff, 4), "G3F");
  EXPECT_EQ(GetFileExtensionByType(file_type::Tga, 5), "PIX");
}

// A format the list calls readable fails on garbage as damaged data, one it
// calls unreadable as not supported; the same for writing a small image.
TEST(FormatTable, TheListSaysWhatReallyWorks) {
  testsupport::TTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string list = FormatListText();
  for (const TFormat* f : Formats()) {
    const TFormat& e = *f;
    std::string ext = std::string(e.Extensions).substr(0, std::string(e.Extensions).find(' '));
    if (e.Reads()) {
      std::string src = dir.File(std::string("in") + ext);
      std::ofstream(src, std::ios::binary) << "not an image at all, just some bytes";
      DOdereVaRO io;
      ClearLastErrorText();
      io.LoadFile(src);
      EXPECT_TRUE(io.Aborting) << ext;
      bool unsupported = LastErrorText().find("not supported yet") != std::string::npos;
      EXPECT_EQ(unsupported, !e.Reads()) << ext << ": " << LastErrorText();
    }
    if (e.Writes()) {
      DOdereVaRO io;
      io.IEBitmap()->AllocImage(4, 4, ie24Rgb);
      ClearLastErrorText();
      io.SaveFile(dir.File(std::string("out") + ext));
      bool unsupported = LastErrorText().find("not supported yet") != std::string::npos;
      EXPECT_EQ(unsupported, !e.Writes()) << ext << ": " << LastErrorText();
      EXPECT_EQ(io.Aborting, !e.Writes()) << ext;
    }
    std::string line = std::string(e.ListName);
    size_t at = list.find("\n" + line + " ");
    ASSERT_NE(at, std::string::npos) << line;
    std::string row = list.substr(at + 1, list.find('\n', at + 1) - at - 1);
    std::string want = std::string(e.Reads() ? "yes   " : "no    ") + (e.Writes() ? "yes" : "no");
    EXPECT_EQ(row.substr(row.size() - want.size()), want) << row;
    // The row's words: the extensions as the entry lists them, then the two
    // answers, each standing apart.
    std::istringstream words(row.substr(22));
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    std::istringstream listed(e.Extensions);
    std::vector<std::string> exts;
    for (std::string t; listed >> t;) exts.push_back(t);
    exts.push_back(e.Reads() ? "yes" : "no");
    exts.push_back(e.Writes() ? "yes" : "no");
    EXPECT_EQ(w, exts) << row;
  }
}

// A file each writer made: its own signature test knows it, the others' do
// not, and its header-only read gives the size without pixels.
TEST(FormatTable, SignatureAndHeaderReadOnWrittenFiles) {
  testsupport::TTempDir dir;
  std::vector<std::pair<const TFormat*, std::vector<uint8_t>>> files;
  for (const TFormat* f : Formats()) {
    const TFormat& e = *f;
    if (!e.Writes()) continue;
    std::string ext = std::string(e.Extensions).substr(0, std::string(e.Extensions).find(' '));
    DOdereVaRO io;
    io.IEBitmap()->AllocImage(16, 12, ie24Rgb);
    io.SaveFile(dir.File("h" + ext));
    ASSERT_FALSE(io.Aborting) << ext;
    files.emplace_back(&e, testsupport::ReadFileBytes(dir.File("h" + ext)));
  }
  for (const auto& [e, bytes] : files) {
    if (e->ReadHeader) {
      TMemoryStream s;
      s.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
      s.SetPosition(0);
      TIEBitmap b;
      TIOParamsVals p;
      TLocalProgress progress;
      e->ReadHeader(s, b, p, progress);
      EXPECT_FALSE(progress.aborting) << e->ListName;
      // An icon holds the sizes its parameters asked for.
      if (e->Code != file_type::Ico) {
        EXPECT_EQ(p.Width, 16) << e->ListName;
        EXPECT_EQ(p.Height, 12) << e->ListName;
      }
      EXPECT_TRUE(b.Empty()) << e->ListName;
    }
    for (const auto& [other, unused] : files) {
      bool taken = false;
      for (const TSignature& sig : other->Signatures) taken = taken || sig.Test(bytes);
      if (!other->Signatures.empty()) {
        EXPECT_EQ(taken, other == e) << other->ListName << " on " << e->ListName;
      }
    }
  }
}

// The load frame applies the pixel limit to the size the header declares,
// before the reader runs: these headers declare 26000 x 26000 over a few
// bytes of data, and the refusal names the limit, not the missing data
// that the reader itself would find first.
TEST(FormatTable, TheLoadFrameRefusesADeclaredSizeOverThePixelLimit) {
  auto le16 = [](std::vector<uint8_t>& d, size_t at, uint16_t v) {
    d[at] = static_cast<uint8_t>(v);
    d[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  std::vector<uint8_t> pcx(200, 0);
  pcx[0] = 0x0A, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8, pcx[65] = 3;
  le16(pcx, 8, 25999), le16(pcx, 10, 25999), le16(pcx, 66, 26000);
  std::vector<uint8_t> tga(64, 0);
  tga[2] = 2, tga[16] = 24;
  le16(tga, 12, 26000), le16(tga, 14, 26000);
  const std::string ppm = "P6\n26000 26000\n255\nabcdef";
  // 26000 as WBMP's multi-byte integer: 1, 75, 16 in 7-bit groups.
  const std::vector<uint8_t> wbmp = {0, 0, 0x81, 0xCB, 0x10, 0x81, 0xCB, 0x10, 0xFF, 0xFF};
  const struct {
    int32_t code;
    std::vector<uint8_t> bytes;
  } cases[] = {{file_type::Pcx, pcx},
               {file_type::Tga, tga},
               {file_type::Pxm, std::vector<uint8_t>(ppm.begin(), ppm.end())},
               {file_type::Wbmp, wbmp}};
  testsupport::TPixelLimit limit;
  for (const auto& c : cases) {
    const TFormat& f = *FindFormat(c.code);
    SCOPED_TRACE(f.ListName);
    ClearLastErrorText();
    TSysBitmap sys;
    sys.SetBitsPerPixel(24);
    DOdereVaRO io;
    io.SetAttachedBitmap(&sys);
    TSpanStream s(c.bytes.data(), c.bytes.size());
    io.LoadFormatStream(f, s);
    EXPECT_TRUE(io.Aborting);
    EXPECT_NE(LastErrorText().find(std::string(f.MessageName) + " image of 26000 x 26000 pixels exceeds the limit"),
              std::string::npos)
        << LastErrorText();
    EXPECT_LT(io.IEBitmap()->Width(), 26000);
  }
}

}  // namespace
}  // namespace k4i
