// PDF writer: the object syntax, the document's structure and cross-reference
// table, and what PDF tools make of our files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
// GCC 12 with the sanitizers warns inside <regex>'s own std::function
// members (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <random>
#include <regex>

#include "../../support/page_test_util.h"
#include "codecs/pdf/pdf_objects.h"
#include "codecs/pdf/pdf_writer.h"
#include "io/io_component.h"
#include "platform/last_error.h"
#include "platform/limits.h"

namespace k4i::test {
namespace {

using testsupport::HaveTool;
using testsupport::RunOutput;
using testsupport::TTempDir;

std::string FileText(const std::string& path) {
  // The bytes are copied unchanged, zeros included, so an index into the string is also an offset
  // in the file. The cross-reference and stream length checks depend on that.
  auto b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Takes an rvalue so that temporaries can be passed directly; a named array or dictionary needs
// std::move.
std::string Written(TIEPDFObject&& o) {
  TPdfWriter w;
  o.WriteTo(w);
  return w.Bytes();
}

TEST(PdfObjects, Syntax) {
  EXPECT_EQ(Written(TIEPDFStringObject("a(b)c\\d\n\t\b\f\r")), "(a\\(b\\)c\\\\d\\n\\t\\b\\f\\r)");
  // Bytes outside printable ASCII become octal escapes, one for each UTF-8 byte: C3 A9 gives
  // \303\251. Three digits are written even for 01, since a shorter escape could swallow a digit
  // that follows it.
  EXPECT_EQ(Written(TIEPDFStringObject("caf\xC3\xA9\x01")), "(caf\\303\\251\\001)");
  // Names use # and two hex digits instead of a backslash, so # itself has to be escaped as #23.
  EXPECT_EQ(Written(TIEPDFNameObject("A B#\xFF")), "/A#20B#23#FF");
  EXPECT_EQ(Written(TIEPDFNumericObject(-1)), "-1");
  EXPECT_EQ(Written(TIEPDFNumericObject(595)), "595");
  EXPECT_EQ(Written(TIEPDFBooleanObject(true)), "true");
  EXPECT_EQ(Written(TIEPDFRefObject(7)), "7 0 R");
  TIEPDFArrayObject a;
  a.Add(new TIEPDFNumericObject(0));
  a.Add(new TIEPDFNameObject("X"));
  EXPECT_EQ(Written(std::move(a)), "[0 /X ]");
  TIEPDFDictionaryObject d;
  d.Add("Type", new TIEPDFNameObject("Page"));
  d.Add("Count", new TIEPDFNumericObject(2));
  EXPECT_EQ(Written(std::move(d)), "<< /Type /Page\n/Count 2\n>>");
}

// Offsets of "N 0 obj" lines in the file, checked against the table.
void ExpectCrossReferenceMatches(const std::string& t, size_t objects) {
  // Searches from the end, because the last startxref is the one a PDF reader uses. The keyword
  // and its newline take 10 characters, and the number after them is the table's offset.
  const size_t x = t.rfind("startxref\n");
  ASSERT_NE(x, std::string::npos);
  const size_t xref = std::stoul(t.substr(x + 10));
  ASSERT_EQ(t.compare(xref, 5, "xref\n"), 0);
  // The table counts entry 0, the head of the free list, so 7 objects give "0 8".
  const std::string head = "xref\n0 " + std::to_string(objects + 1) + "\n0000000000 65535 f \n";
  ASSERT_EQ(t.compare(xref, head.size(), head), 0);
  for (size_t i = 1; i <= objects; ++i) {
    // An entry is exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter n, a space
    // and a newline. PDF readers index the table by that size, so the entry of object 3 starts 40
    // bytes after the head.
    const std::string entry = t.substr(xref + head.size() + 20 * (i - 1), 20);
    ASSERT_TRUE(std::regex_match(entry, std::regex("\\d{10} 00000 n \n"))) << entry;
    const size_t off = std::stoul(entry.substr(0, 10));
    // The 6 is the length of " 0 obj"; for object 12 the comparison covers the 8 characters "12 0
    // obj".
    EXPECT_EQ(t.compare(off, std::to_string(i).size() + 6, std::to_string(i) + " 0 obj"), 0) << "object " << i;
  }
  // The trailer must follow the last entry directly, which rules out more entries than the caller
  // expects.
  EXPECT_EQ(t.compare(xref + head.size() + 20 * objects, 7, "trailer"), 0);
}

TEST(PdfWriter, OneImageDocument) {
  TTempDir dir;
  DOdereVaRO io;
  FillColourTestImage(*io.IEBitmap(), 119, 50);
  io.Params().PdfCompression = 1;  // run-length is for bilevel images only
  io.Params().PdfTitle = "A (small) test";
  const std::string f = dir.File("a.pdf");
  io.SaveFile(f);
  ASSERT_FALSE(io.Aborting) << LastErrorText();
  const std::string t = FileText(f);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // four bytes above 127 in the second line mark the file as binary for transfer tools.
  EXPECT_EQ(t.rfind("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n1 0 obj\n<< /Type /Catalog\n/Pages 6 0 R\n>>\nendobj\n", 0), 0u);
  EXPECT_NE(t.find("2 0 obj\n<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm1 3 0 R\n>>\n>>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      t, std::regex("3 0 obj\n<< /Type /XObject\n/Subtype /Image\n/Length \\d+\n/Filter /FlateDecode\n"
                    "/DecodeParms << /Predictor 2\n/Colors 3\n/BitsPerComponent 8\n/Columns 119\n>>\n"
                    "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n/Width 119\n/Height 50\n>>\nstream\n")));
  // The image is scaled to the page width of 595 with its proportions kept: 595 * 50 / 119 = 250
  // high. It sits at the top of the page, so its lower edge is at 842 - 250 = 592.
  EXPECT_NE(t.find("stream\nq\n595 0 0 250 0 592 cm\n/lm1 Do\nQ\nendstream"), std::string::npos);
  EXPECT_NE(t.find("<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n/Parent 6 0 R\n>>"),
            std::string::npos);
  EXPECT_NE(t.find("6 0 obj\n<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>"), std::string::npos);
  // The parentheses of the title must appear in the file with a backslash before each. The date is
  // matched only by its 14 digits because it changes with every run.
  EXPECT_TRUE(std::regex_search(t, std::regex("7 0 obj\n<< /Title \\(A \\\\\\(small\\\\\\) test\\)\n/CreationDate \\(D:\\d{14}\\)\n>>")));
  // Size is one more than the highest object number, here 7 + 1, as entry 0 counts.
  EXPECT_NE(t.find("trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n"), std::string::npos);
  ExpectCrossReferenceMatches(t, 7);
  if (HaveTool("qpdf")) {
    // Starts at a failing value, so the check cannot pass unless the command's status is really
    // stored.
    int st = -1;
    RunOutput("qpdf --check " + f, &st);
    EXPECT_EQ(st, 0);
  }
  if (HaveTool("pdfinfo")) {
    const std::string info = RunOutput("pdfinfo " + f);
    EXPECT_NE(info.find("Title:           A (small) test"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size:       595 x 842 pts"), std::string::npos) << info;
  }
}

TEST(PdfWriter, InformationStringsAreEscaped) {
  TTempDir dir;
  DOdereVaRO io;
  FillColourTestImage(*io.IEBitmap(), 8, 8);
  TIOParamsVals& p = io.Params();
  // Unescaped, this text would close the string and the dictionary early, and its final backslash
  // would escape the closing parenthesis.
  p.PdfAuthor = ") >> endobj \\";
  p.PdfSubject = "line\nbreak";
  // The euro sign is three UTF-8 bytes, E2 82 AC, expected below as \342\202\254.
  p.PdfKeywords = "\xE2\x82\xAC";
  const std::string f = dir.File("i.pdf");
  io.SaveFile(f);
  ASSERT_FALSE(io.Aborting);
  const std::string t = FileText(f);
  EXPECT_NE(t.find("/Author (\\) >> endobj \\\\)\n/Subject (line\\nbreak)\n/Keywords (\\342\\202\\254)\n"),
            std::string::npos);
  ExpectCrossReferenceMatches(t, 7);
  if (HaveTool("qpdf")) {
    int st = -1;
    RunOutput("qpdf --check " + f, &st);
    EXPECT_EQ(st, 0);
  }
}

TEST(PdfWriter, ImagesListedWithTheirFilters) {
  if (!HaveTool("pdfimages")) GTEST_SKIP() << "poppler-utils not installed";
  struct Case {
    const char* layout;
    int compression;
    const char* listed;  // color comp bpc enc
  };
  const Case cases[] = {
      {"rgb", 0, "rgb     3   8  image"},
      {"rgb", 4, "rgb     3   8  jpeg"},
      {"gray", 2, "gray    1   8  image"},
      {"palette", 2, "index   1   8  image"},  // one sample of a colour image: its palette
      {"palette", 4, "rgb     3   8  jpeg"},   // no palette in JPEG data
      {"bilevel", 0, "gray    1   1  image"},
      {"bilevel", 1, "gray    1   1  image"},
      {"bilevel", 2, "gray    1   1  ccitt"},
      {"bilevel", 3, "gray    1   1  ccitt"},
      {"bilevel", 4, "gray    1   1  ccitt"},  // no JPEG for bilevel pages: Group 4
  };
  TTempDir dir;
  for (const Case& c : cases) {
    DOdereVaRO io;
    const std::string layout = c.layout;
    if (layout == "bilevel") FillBilevelTestImage(*io.IEBitmap(), 33, 20);
    else FillColourTestImage(*io.IEBitmap(), 33, 20);
    if (layout == "gray")
      for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 33; ++x) {
          uint8_t* p = io.IEBitmap()->GetRow(y) + 3 * x;
          p[0] = p[1] = p[2];
        }
    io.Params().BitsPerSample = layout == "bilevel" ? 1 : 8;
    io.Params().SamplesPerPixel = layout == "rgb" ? 3 : 1;
    io.Params().PdfCompression = static_cast<uint8_t>(c.compression);
    const std::string f = dir.File("l.pdf");
    io.SaveFile(f);
    ASSERT_FALSE(io.Aborting) << LastErrorText();
    const std::string list = RunOutput("pdfimages -list " + f);
    EXPECT_NE(list.find(std::string("image      33    20  ") + c.listed), std::string::npos) << c.layout << " " << c.compression << "\n" << list;
  }
}

TEST(PdfWriter, MultiPageDocumentFinishedByTheComponent) {
  TTempDir dir;
  const std::string f = dir.File("m.pdf");
  {
    // The inner scope is part of the test. No call here finishes the document; that happens when
    // the component is destroyed, and the file must exist only after the closing brace.
    DOdereVaRO io;
    // The paper is as many points as the image has pixels, so rendering at 40 x 30 maps one pixel
    // to one point and the comparison below can demand a difference of 0.
    io.Params().PdfPaperWidth = 40;
    io.Params().PdfPaperHeight = 30;
    io.BeginPdfDocument(f);
    for (int i = 0; i < 3; ++i) {
      // The image is drawn again for each page before it is marked and added, so each page carries
      // only its own mark.
      FillColourTestImage(*io.IEBitmap(), 40, 30);
      // Page i is marked by a black first pixel row prefix of length i + 1.
      for (int x = 0; x <= i; ++x) std::memset(io.IEBitmap()->GetRow(0) + 3 * x, 0, 3);
      io.AddPdfPage();
      ASSERT_FALSE(io.Aborting) << LastErrorText();
    }
    EXPECT_FALSE(std::filesystem::exists(f));
  }
  const std::string t = FileText(f);
  // Every page takes three objects: image, contents and page. After the catalog and the shared
  // resources in 1 and 2, the pages land on 5, 8 and 11, and the page tree and information bring
  // the total to 13.
  EXPECT_NE(t.find("/Kids [5 0 R 8 0 R 11 0 R ]\n/Count 3"), std::string::npos);
  ExpectCrossReferenceMatches(t, 13);
  if (!HaveTool("gs")) GTEST_SKIP() << "ghostscript not installed";
  for (int page = 1; page <= 3; ++page) {
    TIEBitmap expect;
    FillColourTestImage(expect, 40, 30);
    // Pages count from 1 here and from 0 in the writing loop, so x < page blackens the same pixels
    // as x <= i did.
    for (int x = 0; x < page; ++x) std::memset(expect.GetRow(0) + 3 * x, 0, 3);
    TRefImage img = RenderPage(f, 40, 30, page);
    ASSERT_EQ(img.width, 40);
    EXPECT_EQ(MaxDifference(img, expect), 0) << "page " << page;
  }
}

TEST(PdfWriter, DefaultBilevelPageIsGroup4) {
  TTempDir dir;
  DOdereVaRO io;
  FillBilevelTestImage(*io.IEBitmap(), 50, 20);
  io.Params().BitsPerSample = io.Params().SamplesPerPixel = 1;
  const std::string f = dir.File("g4.pdf");
  io.SaveFile(f);
  ASSERT_FALSE(io.Aborting) << LastErrorText();
  const std::string t = FileText(f);
  std::smatch m;
  // K -1 selects Group 4. The data has no end-of-block code, so a decoder relies on Rows to know
  // where to stop, and the regex insists on it. The compression parameter is left untouched to get
  // the default.
  ASSERT_TRUE(std::regex_search(t, m, std::regex("/Length (\\d+)\n/Filter /CCITTFaxDecode\n/DecodeParms << /K -1\n"
                                                 "/BlackIs1 true\n/Columns 50\n/Rows 20\n/EndOfLine false\n"
                                                 "/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>\n"
                                                 "/ColorSpace /DeviceGray\n/BitsPerComponent 1\n/Width 50\n/Height 20\n>>\nstream\n")));
  // The match ends just after "stream\n", so this is the offset of the first data byte.
  const size_t data = m.position(0) + m.length(0);
  // Length must lead exactly to the newline before endstream, and that newline is not part of the
  // data.
  EXPECT_EQ(t.compare(data + std::stoul(m[1]), 10, "\nendstream"), 0);
  ExpectCrossReferenceMatches(t, 7);
}

// Colour and gray pages of several deflate pieces: the same bytes on one
// thread and on four, and the stream inflates to the rows less predictor 2.
// Tall enough for ten pieces of rows, so that four worker threads share the
// bitmap (under ThreadSanitizer this is the test of the writer's threads).
// With or without matching (a gradient keeps the predictor either way).
// The document written on one worker thread (text[0]) and on `more`
// (text[1]): the same bytes but for the creation dates, which may differ
// by a second. False when a write aborts.
bool WriteOnOneAndOnMoreThreads(TIEBitmap& b, TIOParamsVals& params, int32_t more, std::string text[2]) {
  const int32_t saved = WorkerThreads();
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    SetWorkerThreads(i == 0 ? 1 : more);
    TMemoryStream s;
    TLocalProgress progress;
    WritePdfStream(s, b, params, progress);
    ok = !progress.aborting;
    text[i].assign(s.Data().begin(), s.Data().end());
  }
  SetWorkerThreads(saved);
  const std::regex date("/CreationDate \\(D:\\d+\\)");
  EXPECT_EQ(std::regex_replace(text[0], date, ""), std::regex_replace(text[1], date, ""));
  return ok;
}

TEST(PdfWriter, FlateRowsAreThePixels) {
  constexpr int32_t kHeight = 1200;
  for (const bool matching : {false, true})
  for (const bool gray : {false, true}) {
    TIEBitmap b;
    FillColourTestImage(b, 701, kHeight);
    if (gray) b.ChangeFormat(ie8Gray);
    TIOParamsVals params;
    params.SamplesPerPixel = gray ? 1 : 3;
    params.PdfFlateMatching = matching;
    std::string text[2];
    ASSERT_TRUE(WriteOnOneAndOnMoreThreads(b, params, 4, text));
    const int colors = gray ? 1 : 3;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text[0], m, std::regex("/Length (\\d+)\n/Filter /FlateDecode\n/DecodeParms << /Predictor 2\n"
                                                         "/Colors " + std::to_string(colors) + "\n[^]*?stream\n")));
    const size_t at = m.position(0) + m.length(0), length = std::stoul(m[1]);
    const size_t rowBytes = 701 * colors;
    std::vector<uint8_t> rows(rowBytes * kHeight + 1);
    uLongf got = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &got, reinterpret_cast<const Bytef*>(text[0].data() + at), length), Z_OK);
    ASSERT_EQ(got, rowBytes * kHeight);
    bool same = true;
    for (int32_t y = 0; y < kHeight && same; ++y) {
      uint8_t* r = rows.data() + rowBytes * y;
      for (size_t k = colors; k < rowBytes; ++k) r[k] = static_cast<uint8_t>(r[k] + r[k - colors]);
      const uint8_t* p = b.GetRow(y);
      for (int32_t x = 0; x < 701 && same; ++x)
        for (int c = 0; c < colors; ++c) same = same && r[colors * x + c] == (gray ? p[x] : p[3 * x + 2 - c]);
      EXPECT_TRUE(same) << "row " << y << (gray ? " gray" : " rgb");
    }
  }
}

// A flat drawing (white with repeated dark marks, the look of a plan or a
// text page) is coded by string matching on its raw rows: no predictor,
// the rows as they are, within 1.3 x of zlib's best level on the same rows,
// and the same bytes for any thread count.
TEST(PdfWriter, FlatDrawingIsMatchedOnRawRows) {
  constexpr int32_t kWidth = 1600, kHeight = 1200;
  TIEBitmap b;
  b.AllocImage(kWidth, kHeight, ie24Rgb);
  std::mt19937 rng(3);
  std::vector<uint8_t> glyphs(26 * 16 * 12);
  for (uint8_t& g : glyphs) g = rng() % 3 == 0;
  for (int32_t y = 0; y < kHeight; ++y) {
    uint8_t* r = b.GetRow(y);
    for (int32_t x = 0; x < kWidth; ++x) {
      // Lines of "letters" 12 pixels wide and 16 high, chosen at random.
      const int line = y / 24, in = y % 24, col = x / 12;
      const bool ink = in < 16 && x > 40 && x < kWidth - 40 &&
                       glyphs[((line * 131 + col * 17) % 26) * 192 + in * 12 + x % 12] != 0;
      r[3 * x] = ink ? 40 : 255, r[3 * x + 1] = ink ? 20 : 255, r[3 * x + 2] = ink ? 10 : 255;
    }
  }
  TIOParamsVals params;
  params.PdfFlateMatching = true;
  std::string text[2];
  ASSERT_TRUE(WriteOnOneAndOnMoreThreads(b, params, 5, text));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text[0], m, std::regex("/Length (\\d+)\n/Filter /FlateDecode\n/ColorSpace /DeviceRGB\n[^]*?stream\n")));
  const size_t at = m.position(0) + m.length(0), length = std::stoul(m[1]);
  const size_t rowBytes = kWidth * 3;
  std::vector<uint8_t> rows(rowBytes * kHeight + 1), pixels(rowBytes * kHeight);
  uLongf got = rows.size();
  ASSERT_EQ(uncompress(rows.data(), &got, reinterpret_cast<const Bytef*>(text[0].data() + at), length), Z_OK);
  ASSERT_EQ(got, rowBytes * kHeight);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) pixels[rowBytes * y + 3 * x + c] = b.GetRow(y)[3 * x + 2 - c];
  rows.resize(got);
  EXPECT_TRUE(rows == pixels);
  std::vector<uint8_t> best(compressBound(pixels.size()));
  uLongf bestSize = best.size();
  ASSERT_EQ(compress2(best.data(), &bestSize, pixels.data(), pixels.size(), 9), Z_OK);
  EXPECT_LE(static_cast<double>(length), 1.3 * static_cast<double>(bestSize)) << length << " against " << bestSize;
}

TEST(PdfWriter, ShortWriteAborts) {
  TIEBitmap b;
  FillColourTestImage(b, 30, 20);
  TIOParamsVals params;
  // The limits stop the output at different depths: 0 at the very first byte, 10 just after the
  // 9-byte version line, and 500 further into the document. A failed write must set aborting
  // wherever it happens.
  for (int64_t limit : {0, 10, 500}) {
    TMemoryStream s;
    s.SetWriteLimit(limit);
    TLocalProgress progress;
    WritePdfStream(s, b, params, progress);
    EXPECT_TRUE(progress.aborting) << limit;
  }
}

}  // namespace
}  // namespace k4i::test

namespace k4i::test {
namespace {

// A page handed coded data holds no decoded pixels: data of another size
// than the page fails the page rather than drawing the blank bitmap.
TEST(PdfCodedPage, CodedDataOfAnotherSizeFailsThePage) {
  TIEBitmap b;
  FillBilevelTestImage(b, 64, 32);
  for (const TCodedKind kind : {TCodedKind::Fax, TCodedKind::Jpeg}) {
    TIOParamsVals params;
    params.CodedImage.kind = kind;
    params.CodedImage.width = 64;
    params.CodedImage.height = 33;
    params.CodedImage.components = 1;
    params.CodedImage.data.assign(16, 0);
    TMemoryStream s;
    TLocalProgress progress;
    ClearLastErrorText();  // the first reason is kept: start from none
    WritePdfStream(s, b, params, progress);
    EXPECT_TRUE(progress.aborting);
    EXPECT_NE(LastErrorText().find("does not match"), std::string::npos);
  }
}

}  // namespace
}  // namespace k4i::test
