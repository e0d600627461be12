// The export driven with raw 100-byte records, through test formats of the
// registry, and the record's mapping onto the parameter set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "color/image_processing.h"
#include "../support/test_formats.h"
#include "entry/convert_params.h"
#include "kelvra4image.h"
#include "platform/last_error.h"

namespace k4i {
namespace {

using namespace testing_formats;

// A record laid out byte by byte, little-endian, as a host would.
struct RawRecord {
  // Seven 32-bit fields fill the bytes from 72 to 99: JPEG quality, JPEG 2000 rate, then the BMP,
  // PCX, TGA and TIFF compressions and the colour depth. What lies before them belongs to the
  // host.
  uint8_t b[100];
  // The fill comes first, so that it stays only in the first 72 bytes; the seven Puts overwrite
  // the rest with the library's default values. A test then changes just the fields it is about.
  RawRecord() {
    std::memset(b, 0xCC, sizeof b);  // HostData is never read
    Put(72, 80);
    Put(76, 1);
    Put(80, 0);
    Put(84, 1);
    Put(88, 1);
    Put(92, 0);
    Put(96, 0);
  }
  // Splits the value by shifts, so the layout does not depend on the machine's byte order: Put(80,
  // 0x101) stores 01 01 00 00. Negative values are given in two's complement, 0xFFFFFFF8 for -8.
  // The offset must not exceed 96, and the returned reference lets calls be chained.
  RawRecord& Put(int off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  const TConvertParams* Ptr() const { return reinterpret_cast<const TConvertParams*>(b); }
};

// Gives each test its own temporary folder with a readable 3 by 2 source image in it, after
// registering the test formats.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    src_ = dir_.File("in.k4it");
    WriteTestImage(src_, 3, 2, MakeTriple(10, 20, 30));
  }
  uint32_t Convert(const std::string& src, const std::string& dst, const TConvertParams* p, int32_t& ok) {
    // Neither of the two results the tests expect, so a 0 or -1 found afterwards was stored by the
    // call.
    ok = 12345;
    return ConvertFilesWithImageIE(src.c_str(), dst.c_str(), p, &ok);
  }
  TTempDir dir_;
  std::string src_;
};

TEST_F(ExportTest, RecordFieldsReachTheWriter) {
  // Each row changes one field of the default record and checks what the writer received. The BMP,
  // PCX and TIFF fields count by their low byte alone: 256 gives 0, 0x101 gives 1 and 0x305 gives
  // 5. The TGA field counts as a whole, so 256 still turns compression on.
  struct Case {
    const char* what;
    int off;
    uint32_t value;
    void (*check)(const TParamsSnapshot&);
  } cases[] = {
      {"quality", 72, 75, [](const TParamsSnapshot& s) { EXPECT_EQ(s.JpegQuality, 75); }},
      {"rate -1", 76, 0xFFFFFFFFu, [](const TParamsSnapshot& s) { EXPECT_EQ(s.J2kRate, -1.0); }},
      {"rate 7", 76, 7, [](const TParamsSnapshot& s) { EXPECT_EQ(s.J2kRate, 7.0); }},
      {"bmp 256", 80, 256, [](const TParamsSnapshot& s) { EXPECT_EQ(s.BmpCompression, 0); }},
      {"bmp 0x101", 80, 0x101, [](const TParamsSnapshot& s) { EXPECT_EQ(s.BmpCompression, 1); }},
      {"pcx 256", 84, 256, [](const TParamsSnapshot& s) { EXPECT_FALSE(s.PcxCompressed); }},
      {"pcx 2", 84, 2, [](const TParamsSnapshot& s) { EXPECT_TRUE(s.PcxCompressed); }},
      {"tga 256", 88, 256, [](const TParamsSnapshot& s) { EXPECT_TRUE(s.TgaCompressed); }},
      {"tga 0", 88, 0, [](const TParamsSnapshot& s) { EXPECT_FALSE(s.TgaCompressed); }},
      {"tiff 0x305", 92, 0x305, [](const TParamsSnapshot& s) { EXPECT_EQ(s.TiffCompression, 5); }},
      {"depth 24", 96, 24, [](const TParamsSnapshot& s) {
         // The depth is split into samples: 24 becomes 3 samples of 8 bits, 32 becomes 4 of 8,
         // while 4 stays one sample of 4 bits.
         EXPECT_EQ(s.BitsPerSample, 8);
         EXPECT_EQ(s.SamplesPerPixel, 3);
       }},
      {"depth 32", 96, 32, [](const TParamsSnapshot& s) {
         EXPECT_EQ(s.BitsPerSample, 8);
         EXPECT_EQ(s.SamplesPerPixel, 4);
       }},
      {"depth 4", 96, 4, [](const TParamsSnapshot& s) {
         EXPECT_EQ(s.BitsPerSample, 4);
         EXPECT_EQ(s.SamplesPerPixel, 1);
       }},
      // 16 and 0 leave what the reader set (8 and 3 for the test reader).
      {"depth 16", 96, 16, [](const TParamsSnapshot& s) {
         EXPECT_EQ(s.BitsPerSample, 8);
         EXPECT_EQ(s.SamplesPerPixel, 3);
       }},
      {"depth -8", 96, 0xFFFFFFF8u, [](const TParamsSnapshot& s) {
         // A negative depth asks for gray: its magnitude becomes the bits of a single sample.
         EXPECT_EQ(s.BitsPerSample, 8);
         EXPECT_EQ(s.SamplesPerPixel, 1);
         EXPECT_EQ(s.JpegColorSpace, 2);  // not a JPEG destination
       }},
  };
  for (const Case& c : cases) {
    RawRecord r;
    r.Put(c.off, c.value);
    int32_t ok;
    // The snapshot outlives a conversion, so the rise of the counter by one shows that the values
    // checked below come from this case and not from the one before.
    int before = LastWrite().Writes;
    ASSERT_EQ(Convert(src_, dir_.File("out.k4it"), r.Ptr(), ok), 0u) << c.what;
    EXPECT_EQ(ok, -1) << c.what << ": " << Kelvra4ImageLastError();
    ASSERT_EQ(LastWrite().Writes, before + 1);
    SCOPED_TRACE(c.what);
    c.check(LastWrite());
    EXPECT_EQ(LastWrite().FileType, kCode);
  }
  // No record: the reader's values reach the writer untouched.
  int32_t ok;
  ASSERT_EQ(Convert(src_, dir_.File("out.k4it"), nullptr, ok), 0u);
  EXPECT_EQ(ok, -1);
  EXPECT_EQ(LastWrite().JpegQuality, 80);
  EXPECT_TRUE(LastWrite().TgaCompressed);
  EXPECT_EQ(ReadFileBytes(dir_.File("out.k4it")), ReadFileBytes(src_));
  EXPECT_STREQ(Kelvra4ImageLastError(), "");
}

// Tests the two steps without a conversion: ReadConvertRecord decodes the bytes,
// ApplyConvertRecord turns the fields into parameters and, for the gray depths, changes the image.
TEST(ConvertRecord, TableAndIconRule) {
  RawRecord r;
  // Values that tell the field widths apart. As signed 32-bit numbers 0xFFFFFF9C is -100 and
  // 0x80000000 is INT32_MIN; of 0x12345601 only the low byte 1 counts, and of 0xFF00 the low byte
  // 0.
  r.Put(72, 0xFFFFFF9Cu).Put(76, 0x80000000u).Put(80, 0x12345601u).Put(84, 0xFF00).Put(88, 0x80000000u);
  r.Put(92, 0xAB07).Put(96, 1);
  TConvertRecord rec = ReadConvertRecord(r.b);
  EXPECT_EQ(rec.JpegQuality, -100);
  EXPECT_EQ(rec.Jpeg2000Rate, INT32_MIN);
  EXPECT_EQ(rec.BmpCompression, 1);
  EXPECT_EQ(rec.PcxCompression, 0);
  EXPECT_EQ(rec.TgaCompression, INT32_MIN);
  EXPECT_EQ(rec.TiffCompression, 7);
  TIOParamsVals p;
  // A dot in the folder name and capitals in the extension must not hide the icon rule. No image
  // processor is needed here, as depth 1 asks for no gray reduction.
  ApplyConvertRecord(rec, "C:\\Out.Dir\\X.ICO", p, nullptr);
  EXPECT_EQ(p.JpegQuality, -100);
  EXPECT_EQ(p.J2kRate, -2147483648.0);
  EXPECT_FALSE(p.PcxCompressed);
  // INT32_MIN has a zero low byte, so this holds only because the whole field is compared with
  // zero.
  EXPECT_TRUE(p.TgaCompressed);
  EXPECT_EQ(p.BitsPerSample, 1);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  EXPECT_EQ(p.IcoBitCount[0], 1);

  // An .ico destination takes the depth into IcoBitCount[0] unchanged, even 0 or -4; other names
  // leave the 8 that was there, as a.icon and a.ico.png show. A JPEG name sets colour space 1 only
  // with a gray depth: -4 with x.jpg gives 1, 8 with x.jpg keeps 2.
  struct Case {
    int32_t depth;
    const char* dst;
    int32_t ico0, bps, spp;
    uint8_t jpegColorSpace;
  } cases[] = {
      {0, "a.ico", 0, 8, 3, 2},       {24, "a.ico", 24, 8, 3, 2},   {16, "a.ico", 16, 8, 3, 2},
      {-4, "a.ico", -4, 4, 1, 2},     {-8, "a.icon", 8, 8, 1, 2},   {24, "a.ico.png", 8, 8, 3, 2},
      {-8, "OUT.JPEG", 8, 8, 1, 1},   {-8, "x.jpe", 8, 8, 1, 1},    {-4, "x.jpg", 8, 4, 1, 1},
      {-8, "out.png", 8, 8, 1, 2},    {8, "x.jpg", 8, 8, 1, 2},
  };
  for (const Case& c : cases) {
    TIOParamsVals q;
    TIEBitmap bmp;
    bmp.AllocImage(2, 2, ie24Rgb);
    bmp.FillAll(0x102030);
    DIduraDeDara proc(&bmp);
    RawRecord rr;
    rr.Put(96, static_cast<uint32_t>(c.depth));
    ApplyConvertRecord(ReadConvertRecord(rr.b), c.dst, q, &proc);
    EXPECT_EQ(q.IcoBitCount[0], c.ico0) << c.depth << " " << c.dst;
    EXPECT_EQ(q.BitsPerSample, c.bps) << c.depth << " " << c.dst;
    EXPECT_EQ(q.SamplesPerPixel, c.spp) << c.depth << " " << c.dst;
    EXPECT_EQ(q.JpegColorSpace, c.jpegColorSpace) << c.depth << " " << c.dst;
    if (c.depth == -4 || c.depth == -8) {
      EXPECT_TRUE(bmp.IsGray()) << c.depth;
    }
  }
}

// Failures come back in two ways. An error that escapes the conversion gives 0x8000FFFF; a
// refusal, or a failure that the reader or writer reports itself, gives 0. In both ok is 0 and the
// last error holds the reason.
TEST_F(ExportTest, FailuresWriteNothingAndSayWhy) {
  int32_t ok;
  // Missing source: an escaping error.
  EXPECT_EQ(Convert(dir_.File("missing.k4it"), dir_.File("o.k4it"), nullptr, ok), 0x8000FFFFu);
  EXPECT_EQ(ok, 0);
  // The system's own words: POSIX "No such file...", Windows "File not found".
  const std::string missing = Kelvra4ImageLastError();
  EXPECT_TRUE(missing.find("No such file") != std::string::npos || missing.find("not found") != std::string::npos)
      << missing;
  // Unknown extensions.
  EXPECT_EQ(Convert(src_, dir_.File("o.xyz"), nullptr, ok), 0u);
  EXPECT_EQ(ok, 0);
  EXPECT_NE(std::string(Kelvra4ImageLastError()).find("no writer"), std::string::npos) << Kelvra4ImageLastError();
  EXPECT_EQ(Convert(dir_.File("in.xyz"), dir_.File("o.k4it"), nullptr, ok), 0u);
  EXPECT_EQ(ok, 0);
  EXPECT_NE(std::string(Kelvra4ImageLastError()).find("no reader"), std::string::npos);
  // Damaged source: the load ends the conversion, no destination.
  WriteFileBytes(dir_.File("bad.k4it"), {'K', '4', 'T', '1', 9, 9});
  EXPECT_EQ(Convert(dir_.File("bad.k4it"), dir_.File("o.k4it"), nullptr, ok), 0u);
  EXPECT_EQ(ok, 0);
  // The reader's reason, with the file named.
  EXPECT_EQ(std::string(Kelvra4ImageLastError()), "cannot read \"" + dir_.File("bad.k4it") + "\": truncated test image");
  // A failing writer, a raising writer, an unwritable folder.
  EXPECT_EQ(Convert(src_, dir_.File("o.k4ifail"), nullptr, ok), 0u);
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(Kelvra4ImageLastError(), "test writer gave up");
  EXPECT_EQ(Convert(src_, dir_.File("o.k4ithrow"), nullptr, ok), 0x8000FFFFu);
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(Kelvra4ImageLastError(), "test writer raised");
  EXPECT_EQ(Convert(src_, dir_.File("none/o.k4it"), nullptr, ok), 0x8000FFFFu);
  EXPECT_NE(std::string(Kelvra4ImageLastError()).find("cannot create"), std::string::npos);
  // Empty names.
  EXPECT_EQ(Convert(src_, "", nullptr, ok), 0u);
  EXPECT_EQ(ok, 0);
  EXPECT_NE(std::string(Kelvra4ImageLastError()), "");
  EXPECT_EQ(Convert("", dir_.File("o.k4it"), nullptr, ok), 0u);
  EXPECT_EQ(ok, 0);
  auto names = dir_.List();
  std::sort(names.begin(), names.end());
  // Only the source and the damaged file planted above are left: no failed call created a
  // destination or left a partial one behind.
  EXPECT_EQ(names, (std::vector<std::string>{"bad.k4it", "in.k4it"}));

  // An existing destination survives every failure unchanged.
  for (const char* d : {"keep.k4ifail", "keep.k4ithrow"}) {
    WriteFileBytes(dir_.File(d), {'o', 'l', 'd'});
    Convert(src_, dir_.File(d), nullptr, ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(ReadFileBytes(dir_.File(d)), (std::vector<uint8_t>{'o', 'l', 'd'})) << d;
  }
  WriteFileBytes(dir_.File("keep.k4it"), {'o', 'l', 'd'});
  Convert(dir_.File("bad.k4it"), dir_.File("keep.k4it"), nullptr, ok);
  EXPECT_EQ(ReadFileBytes(dir_.File("keep.k4it")), (std::vector<uint8_t>{'o', 'l', 'd'}));
  // The five are in.k4it, bad.k4it and the three keep files.
  EXPECT_EQ(dir_.List().size(), 5u);  // no temporary file left anywhere

  // Null pointers are refused, not followed.
  EXPECT_EQ(ConvertFilesWithImageIE(nullptr, nullptr, nullptr, &ok), 0u);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(ConvertFilesWithImageIE(src_.c_str(), dir_.File("n.k4it").c_str(), nullptr, nullptr), 0u);
}

TEST_F(ExportTest, LastErrorIsPerThreadAndClearedBySuccess) {
  int32_t ok;
  Convert(src_, dir_.File("o.xyz"), nullptr, ok);
  std::string mine = Kelvra4ImageLastError();
  ASSERT_FALSE(mine.empty());
  // Not empty, so that the empty string found later proves the thread read its own message.
  std::string other = "unset";
  std::thread t([&] {
    other = Kelvra4ImageLastError();
    int32_t ok2;
    ConvertFilesWithImageIE(src_.c_str(), dir_.File("t.k4it").c_str(), nullptr, &ok2);
    EXPECT_EQ(ok2, -1);
  });
  t.join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(Kelvra4ImageLastError(), mine);
  Convert(src_, dir_.File("o.k4it"), nullptr, ok);
  EXPECT_EQ(ok, -1);
  EXPECT_STREQ(Kelvra4ImageLastError(), "");
}

// The notice says what a TIFF compression could not hold; it is empty after
// a conversion that wrote what was asked and after a failure.
TEST_F(ExportTest, NoticeSaysWhatACompressionCouldNotHold) {
  int32_t ok;
  RawRecord jpeg8, g4, none;
  jpeg8.Put(92, 7).Put(96, 8);  // JPEG of an 8-bit palette
  g4.Put(92, 4).Put(96, 24);    // fax data of a colour image
  none.Put(92, 0).Put(96, 8);
  Convert(src_, dir_.File("p.tif"), jpeg8.Ptr(), ok);
  // Falling back to uncompressed data still counts as success; the last notice, not the result,
  // tells of it.
  ASSERT_EQ(ok, -1);
  EXPECT_STREQ(Kelvra4ImageLastNotice(), "TIFF: JPEG data cannot hold a palette image; written uncompressed");
  Convert(src_, dir_.File("c.tif"), g4.Ptr(), ok);
  ASSERT_EQ(ok, -1);
  EXPECT_STREQ(Kelvra4ImageLastNotice(),
               "TIFF: CCITT fax data holds only black and white, not a colour image; written uncompressed");
  Convert(src_, dir_.File("n.tif"), none.Ptr(), ok);
  ASSERT_EQ(ok, -1);
  EXPECT_STREQ(Kelvra4ImageLastNotice(), "");
  // Leaves a notice behind on purpose, so that the failure in the next call has something to
  // clear.
  Convert(src_, dir_.File("p.tif"), jpeg8.Ptr(), ok);
  Convert(src_, dir_.File("o.xyz"), jpeg8.Ptr(), ok);
  EXPECT_EQ(ok, 0);
  EXPECT_STREQ(Kelvra4ImageLastNotice(), "");
}

// A new file gets the mode the umask gives; a replaced one keeps its own.
TEST_F(ExportTest, NewFileTakesTheUmaskAndAReplacedOneKeepsItsMode) {
  K4I_SKIP_UNLESS_POSIX("permission bits and the umask");
  // The umask belongs to the whole process, so the old one is kept and put back before the checks.
  // 027 turns the usual 0666 into 0640.
  mode_t old = ::umask(027);
  int32_t ok;
  Convert(src_, dir_.File("perm.k4it"), nullptr, ok);
  WriteFileBytes(dir_.File("exists.k4it"), {1});
  ::chmod(dir_.File("exists.k4it").c_str(), 0600);
  Convert(src_, dir_.File("exists.k4it"), nullptr, ok);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("perm.k4it").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(dir_.File("exists.k4it").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // More than the one byte written above: the content was replaced although the mode stayed.
  EXPECT_GT(st.st_size, 1);
}

TEST(SharedLibrary, ExportsExactlyTheCApi) {
  std::string lib = std::string(K4I_BINARY_DIR) + "/libkelvra4image.so";
  if (!std::filesystem::exists(lib)) GTEST_SKIP() << "no " << lib;
  if (std::system("command -v nm >/dev/null 2>&1") != 0) GTEST_SKIP() << "nm is missing";
  // -D reads the dynamic symbol table, which is what other programs link against, and
  // --defined-only drops the functions the library imports.
  std::string cmd = "nm -D --defined-only '" + lib + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> text;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::string l = line;
    // "address type name"; only code and data symbols count.
    auto a = l.find(' '), b = l.find(' ', a + 1);
    // A line needs two spaces to hold a type letter and a name. In "1040 T f" they are at 4 and 6,
    // so the type is at 5 and the name starts at 7.
    if (a == std::string::npos || b == std::string::npos) continue;
    char type = l[a + 1];
    std::string name = l.substr(b + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // Absolute symbols, type A, are left out; GNU ld makes one for each version node.
    if (type == 'T' || type == 'D' || type == 'B' || type == 'R' || type == 'W' || type == 'V' || type == 'i')
      text.push_back(name);
  }
  ASSERT_EQ(::pclose(f), 0);
  std::sort(text.begin(), text.end());
  // Every symbol carries the version node.
  EXPECT_EQ(text, (std::vector<std::string>{"ConvertFilesWithImageIE@@KELVRA4IMAGE_1",
                                            "Kelvra4ImageConvertEx@@KELVRA4IMAGE_1.1",
                                            "Kelvra4ImageConvertMemory@@KELVRA4IMAGE_1.1",
                                            "Kelvra4ImageConvertWithProgress@@KELVRA4IMAGE_1",
                                            "Kelvra4ImageDefaultOptions@@KELVRA4IMAGE_1.1",
                                            "Kelvra4ImageDefaultParams@@KELVRA4IMAGE_1",
                                            "Kelvra4ImageFormatOfBytes@@KELVRA4IMAGE_1",
                                            "Kelvra4ImageFormats@@KELVRA4IMAGE_1",
                                            "Kelvra4ImageFree@@KELVRA4IMAGE_1.1",
                                            "Kelvra4ImageLastError@@KELVRA4IMAGE_1",
                                            "Kelvra4ImageLastNotice@@KELVRA4IMAGE_1.1",
                                            "Kelvra4ImageLastWarnings@@KELVRA4IMAGE_1.1",
                                            "Kelvra4ImageReadDetails@@KELVRA4IMAGE_1.1",
                                            "Kelvra4ImageReadInfo@@KELVRA4IMAGE_1",
                                            "Kelvra4ImageRemovePartialFiles@@KELVRA4IMAGE_1",
                                            "Kelvra4ImageVersion@@KELVRA4IMAGE_1"}));
}

}  // namespace
}  // namespace k4i
