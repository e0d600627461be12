// PostScript writer: the shared encoders, the document's structure, and pages
// rendered by Ghostscript compared with the image.
#include <gtest/gtest.h>

#include <cstring>
// GCC 12 with the sanitizers warns inside <regex>'s own std::function
// members (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/ps/ps_helpers.h"
#include "codecs/ps/ps_writer.h"
#include "io/io_component.h"
#include "../../support/page_test_util.h"
#include "platform/last_error.h"

namespace k4i::test {
namespace {

using testsupport::HaveTool;
using testsupport::TTempDir;

// Builds the string from the byte range rather than from a C string, so zero bytes in the page
// data don't cut it short and CR LF pairs stay as written.
std::string FileText(const std::string& path) {
  auto b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Resumes one character after each hit, so overlapping matches are counted too. For the "~>" and
// line-end patterns used below, no overlap is possible.
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(PageEncoders, RunLength) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  std::vector<uint8_t> equal200(200, 9);
  // Worked from the filter's rules: a count byte of 0 to 127 announces that many plus one literal
  // bytes, 129 to 255 a run of 257 minus the count, and 128 ends the data. So 200 equal bytes
  // become runs of 128 (257 - 128 = 129) and 72 (257 - 72 = 185). In 1 2 2 2 the literal takes the
  // first 2 along with the 1, leaving a run of two (255).
  const Case cases[] = {
      {{1, 2, 2, 2}, {1, 1, 2, 255, 2, 128}},
      {equal200, {129, 9, 185, 9, 128}},
      {{5}, {0, 5, 128}},
      {{}, {128}},
      {{1, 2, 3}, {2, 1, 2, 3, 128}},
      // Each repeated byte starts the next literal: the worst expansion.
      {{1, 2, 2, 3, 3, 4, 4}, {1, 1, 2, 1, 2, 3, 1, 3, 4, 0, 4, 128}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    // The return value must equal the number of bytes produced, end marker included.
    EXPECT_EQ(RunLengthEncode(c.in.data(), static_cast<int32_t>(c.in.size()), out), static_cast<int32_t>(c.out.size()));
    EXPECT_EQ(out, c.out);
  }
  // Literals stop at 128 bytes.
  std::vector<uint8_t> ramp(300);
  // The cast wraps at 256, yet neighbours still differ (255 is followed by 0), so the whole ramp
  // is one literal stretch with no runs.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out;
  RunLengthEncode(ramp.data(), 300, out);
  // 300 bytes split into literals of 128, 128 and 44. Each has a count byte in front, at offsets
  // 0, 129 and 258, holding the length minus one. The size is the data, three count bytes and the
  // end marker.
  EXPECT_EQ(out[0], 127);
  EXPECT_EQ(out[129], 127);
  EXPECT_EQ(out[258], 43);
  EXPECT_EQ(out.size(), 300u + 3 + 1);
}

TEST(PageEncoders, Ascii85) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
    int32_t groups;
  };
  // Only a full group of four zero bytes shrinks to "z"; a single zero byte is a short group and
  // gives two characters. The last field counts encoded characters, without the "~>" and line end,
  // while the return value covers the whole output.
  const Case cases[] = {
      {{0, 0, 0, 0}, "z~>\r\n", 1},
      {{0}, "!!~>\r\n", 2},
      {{'M', 'a', 'n', ' '}, "9jqo^~>\r\n", 5},
      {{}, "~>\r\n", 0},
  };
  for (const Case& c : cases) {
    std::string out;
    int32_t groups = 0;
    EXPECT_EQ(Ascii85Encode(c.in.data(), static_cast<int32_t>(c.in.size()), out, groups),
              static_cast<int32_t>(c.out.size()));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(groups, c.groups);
  }
  // Lines break after the group that passes 74 characters: 15 groups of 5.
  std::vector<uint8_t> ones(80, 1);
  std::string out;
  int32_t groups = 0;
  // 80 bytes make 20 groups of five characters, hence 100. After 14 groups the line holds 70
  // characters and goes on; the fifteenth brings it to 75 and the break follows. The break itself
  // is not counted.
  Ascii85Encode(ones.data(), 80, out, groups);
  EXPECT_EQ(out.find("\r\n"), 75u);
  EXPECT_EQ(groups, 100);
}

// The encoders scan eight bytes at a time; byte-at-a-time coders written
// from the filters' definitions must agree on inputs whose runs, literals
// and zero groups start and end at every offset.
std::vector<uint8_t> PlainRunLength(const std::vector<uint8_t>& s) {
  std::vector<uint8_t> out;
  const size_t n = s.size();
  for (size_t j = 0; j < n;) {
    size_t k = 1;
    while (k < 128 && j + k < n && s[j + k] == s[j]) ++k;
    // Two equal bytes are enough for a run. The length is capped at 128, so the count byte lies
    // between 129 and 255 and cannot be mistaken for the end marker 128.
    if (k >= 2) {
      out.push_back(static_cast<uint8_t>(257 - k));
      out.push_back(s[j]);
      j += k;
      continue;
    }
    // The literal grows while each byte differs from the one before it, so it also takes the first
    // byte of a following run: 1 2 2 2 gives the literal 1 2 and then a run of two. The real
    // encoder has to split at the same places, because the outputs are compared byte for byte.
    size_t len = 1;
    while (len < 128 && j + len < n && s[j + len] != s[j + len - 1]) ++len;
    out.push_back(static_cast<uint8_t>(len - 1));
    out.insert(out.end(), s.begin() + j, s.begin() + j + len);
    j += len;
  }
  out.push_back(128);
  return out;
}

std::string PlainAscii85(const std::vector<uint8_t>& s) {
  std::string out;
  int line = 0;
  for (size_t i = 0; i < s.size(); i += 4) {
    const size_t n = std::min<size_t>(4, s.size() - i);
    uint32_t v = 0;
    // Packs the group with the first byte highest and fills a short last group with zero bytes.
    for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? s[i + k] : 0);
    // The size test matters: a short group of zeros also has the value 0 but must be written as
    // digits, or its length would be lost.
    if (n == 4 && v == 0) {
      out += 'z';
      ++line;
    } else {
      char d[5];
      // Base 85 digits come out lowest first, so the array is filled from the back. A group of n
      // bytes keeps only its first n + 1 digits.
      for (int k = 4; k >= 0; --k, v /= 85) d[k] = static_cast<char>('!' + v % 85);
      out.append(d, n + 1);
      line += static_cast<int>(n) + 1;
    }
    // Checked only after a whole group, so a group is never split across lines and a broken line
    // holds 75 to 79 characters.
    if (line > 74) out += "\r\n", line = 0;
  }
  return out + "~>\r\n";
}

TEST(PageEncoders, AgreeWithPlainCoders) {
  uint32_t seed = 99;
  // A fixed seed and 32-bit wraparound give the same inputs on each execution, so a failing round
  // number can be reproduced. The upper 16 bits are returned.
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> in;
    // A lower bound rather than an exact length, as the last stretch may run past it. Zero leaves
    // the input empty.
    const size_t size = next() % 700;
    while (in.size() < size) {
      // Runs of 1 to 300 equal bytes, often zero, between literal stretches.
      const uint8_t b = next() % 3 ? 0 : static_cast<uint8_t>(next());
      // Three stretches in four are short, which shifts the starting offsets; the rest reach up to
      // 300 and so cross the 128-byte limit.
      const size_t run = next() % 4 ? 1 + next() % 12 : 1 + next() % 300;
      if (next() % 2) in.insert(in.end(), run, b);
      else for (size_t k = 0; k < run; ++k) in.push_back(static_cast<uint8_t>(next()));
    }
    std::vector<uint8_t> rle;
    RunLengthEncode(in.data(), static_cast<int32_t>(in.size()), rle);
    ASSERT_EQ(rle, PlainRunLength(in)) << "round " << round;
    std::string text;
    int32_t groups = 0;
    Ascii85Encode(in.data(), static_cast<int32_t>(in.size()), text, groups);
    ASSERT_EQ(text, PlainAscii85(in)) << "round " << round;
  }
}

TEST(PageEncoders, FitSize) {
  int32_t fw = 0, fh = 0;
  // The width limits the scale here: 595 / 119 = 5, so the height becomes 50 * 5 = 250, well
  // within 842.
  FitSize(119, 50, 595, 842, fw, fh);
  EXPECT_EQ(fw, 595);
  EXPECT_EQ(fh, 250);
  // Now the height limits it: one pixel of width would scale to 842 / 100000 of a point.
  FitSize(1, 100000, 595, 842, fw, fh);
  EXPECT_EQ(fw, 1);  // at least one point
  EXPECT_EQ(fh, 842);
}

TEST(PsWriter, ColourPageStructure) {
  TTempDir dir;
  DOdereVaRO io;
  FillColourTestImage(*io.IEBitmap(), 119, 50);
  io.Params().PsCompression = 0;
  const std::string f = dir.File("a.ps");
  io.SaveFile(f);
  ASSERT_FALSE(io.Aborting) << LastErrorText();
  const std::string t = FileText(f);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(t.rfind("%!PS-Adobe-3.0\r\n%%Creator: ZozavIz by VeZureduvedu\r\n%%Title: No Title\r\n", 0), 0u);
  // The page count is followed by blanks; the two-page document below has the same field with a 2
  // in it. The box corner is 594 841 on a page of 595 by 842 points.
  EXPECT_NE(t.find("%%Pages: 1     \r\n%%BoundingBox: 0 0 594 841\r\n"), std::string::npos);
  // The image hangs from the top edge: the origin moves up to 842 and the negative height of 250
  // makes rows run downwards. The width fills the paper, five points to a pixel.
  EXPECT_NE(t.find("0 842 translate\r\n595 -250 scale\r\n119 50 8\r\n[ 119 0 0 50 0 0 ]\r\n"), std::string::npos);
  EXPECT_NE(t.find("true 3\r\n%%BeginData:      "), std::string::npos);
  // Each of the 50 rows has a separate Ascii85 block for each colour, and each block ends with
  // "~>": 50 * 3 = 150.
  EXPECT_EQ(Count(t, "~>"), 150u);  // three blocks per row
  EXPECT_NE(t.find("%%EndData\r\nshowpage\r\n%%Trailer\r\nend\r\n%%EOF\r\n"), std::string::npos);
  // Only the form of the date is checked, as its value depends on when the test runs.
  EXPECT_TRUE(std::regex_search(t, std::regex("%%CreationDate: [A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\r\n")));
  // Every line ends with CR LF.
  EXPECT_EQ(Count(t, "\n"), Count(t, "\r\n"));
}

TEST(PsWriter, TitleCannotBreakTheHeader) {
  TTempDir dir;
  DOdereVaRO io;
  FillColourTestImage(*io.IEBitmap(), 4, 4);
  // CR, LF and the control character each become one question mark, so the "%%EOF" stays inside
  // the title line instead of starting a line of its own.
  io.Params().PsTitle = "one\r\n%%EOF\x01 two";
  io.SaveFile(dir.File("t.ps"));
  ASSERT_FALSE(io.Aborting);
  EXPECT_NE(FileText(dir.File("t.ps")).find("%%Title: one??%%EOF? two\r\n"), std::string::npos);
}

TEST(PsWriter, MultiPageDocument) {
  TTempDir dir;
  const std::string f = dir.File("m.ps");
  {
    // The inner scope makes the component's destructor run before the file is read back below.
    DOdereVaRO io;
    // Paper of the image's own size puts one pixel on one point, so the rendered pages can be
    // compared without scaling.
    io.Params().PsPaperWidth = 40;
    io.Params().PsPaperHeight = 30;
    io.BeginPsDocument(f);
    FillColourTestImage(*io.IEBitmap(), 40, 30);
    io.Params().PsCompression = 0;
    io.AddPsPage();
    ASSERT_FALSE(io.Aborting) << LastErrorText();
    EXPECT_FALSE(std::filesystem::exists(f));  // not in place before the document ends
    FillBilevelTestImage(*io.IEBitmap(), 40, 30);
    io.Params().BitsPerSample = 1;
    io.Params().SamplesPerPixel = 1;
    io.AddPsPage();
    ASSERT_FALSE(io.Aborting) << LastErrorText();
    // The component's destruction finishes the document.
  }
  const std::string t = FileText(f);
  EXPECT_NE(t.find("%%Pages: 2     \r\n"), std::string::npos);
  // A missing first marker would give npos and fail here; a missing second one passes this line
  // but fails the next, so the pair proves that both pages are present and in order.
  EXPECT_LT(t.find("%%Page: 1 1\r\n"), t.find("%%Page: 2 2\r\n"));
  EXPECT_LT(t.find("%%Page: 2 2\r\n"), t.find("%%Trailer"));
  // The structure checks above have already run, so without Ghostscript only the comparison of
  // pixels is left out.
  if (!HaveTool("gs")) GTEST_SKIP() << "ghostscript not installed";
  TIEBitmap colour, bilevel;
  FillColourTestImage(colour, 40, 30);
  FillBilevelTestImage(bilevel, 40, 30);
  TRefImage p1 = RenderPage(f, 40, 30, 1), p2 = RenderPage(f, 40, 30, 2);
  ASSERT_EQ(p1.width, 40);
  ASSERT_EQ(p2.width, 40);
  EXPECT_EQ(MaxDifference(p1, colour), 0);
  EXPECT_EQ(MaxDifference(p2, bilevel), 0);
}

// A component that never began a document has none to add to or end: a
// page is refused with a message, an end does nothing, no file appears.
TEST(PsWriter, PagesAndEndsWithoutABegunDocument) {
  TTempDir dir;
  struct TCase {
    const char* what;
    void (DOdereVaRO::*add)();
    void (DOdereVaRO::*end)();
    const char* message;
  };
  const TCase cases[] = {
      {"PostScript", &DOdereVaRO::AddPsPage, &DOdereVaRO::EndPsDocument, "no PostScript document is open"},
      {"PDF", &DOdereVaRO::AddPdfPage, &DOdereVaRO::EndPdfDocument, "no PDF document is open"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The first error text is kept until cleared, so the second case would otherwise see the
    // PostScript message.
    ClearLastErrorText();
    {
      // Scoped so that the destructor has run too before the directory is checked; it must not
      // leave a file behind either.
      DOdereVaRO io;
      FillColourTestImage(*io.IEBitmap(), 4, 4);
      (io.*c.end)();
      EXPECT_FALSE(io.Aborting);
      (io.*c.add)();
      EXPECT_TRUE(io.Aborting);
      EXPECT_EQ(LastErrorText(), c.message);
      (io.*c.end)();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

// Each layout and compression rendered at one image pixel per device pixel.
struct TRenderCase {
  const char* ext;
  const char* layout;  // "rgb", "gray", "bilevel"
  int compression;     // PsCompression or PdfCompression
  // Given per case because compression alone doesn't decide it: 3 in PostScript and 4 in PDF are
  // lossy for rgb and gray but exact for bilevel.
  bool lossy;
};

class PageRender : public ::testing::TestWithParam<TRenderCase> {};

TEST_P(PageRender, RendersToTheImage) {
  if (!HaveTool("gs")) GTEST_SKIP() << "ghostscript not installed";
  const TRenderCase c = GetParam();
  const std::string layout = c.layout;
  // 61 is no multiple of 8, so a bilevel row ends in a partly used byte: seven full bytes and five
  // bits.
  const int32_t w = 61, h = 37;
  TTempDir dir;
  DOdereVaRO io;
  TIOParamsVals& p = io.Params();
  TIEBitmap expect;
  if (layout == "bilevel") {
    FillBilevelTestImage(*io.IEBitmap(), w, h);
    FillBilevelTestImage(expect, w, h);
    p.BitsPerSample = p.SamplesPerPixel = 1;
  } else {
    FillColourTestImage(*io.IEBitmap(), w, h);
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
    if (layout == "gray") {
      TIEBitmap& b = *io.IEBitmap();
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          uint8_t* px = b.GetRow(y) + 3 * x;
          // The right side is computed from the old bytes before any is overwritten. The weights
          // add up to 100, so a pixel that is already gray keeps its value if the formula is
          // applied again.
          px[0] = px[1] = px[2] = static_cast<uint8_t>((21 * px[2] + 71 * px[1] + 8 * px[0]) / 100);
        }
      p.SamplesPerPixel = 1;
    }
    expect.AllocImage(w, h, ie24Rgb);
    // The expected image is copied before saving, so nothing the save does to the component's
    // bitmap can reach it.
    for (int32_t y = 0; y < h; ++y) std::memcpy(expect.GetRow(y), io.IEBitmap()->GetRow(y), 3 * w);
  }
  // The extension selects the writer, so the settings of both formats are filled in.
  p.PsPaperWidth = p.PdfPaperWidth = w;
  p.PsPaperHeight = p.PdfPaperHeight = h;
  p.PsCompression = p.PdfCompression = static_cast<uint8_t>(c.compression);
  p.JpegQuality = 95;
  const std::string f = dir.File(std::string("page") + c.ext);
  io.SaveFile(f);
  ASSERT_FALSE(io.Aborting) << LastErrorText();
  const TRefImage page = RenderPage(f, w, h);
  ASSERT_EQ(page.width, w) << "ghostscript could not render " << f;
  ASSERT_EQ(page.height, h);
  if (c.lossy) {
    // The page must show what a JPEG decoder makes of the embedded data
    // (the rounding of Ghostscript's decoder differs a little from ours).
    TMemoryStream jpeg;
    TLocalProgress progress;
    TIOParamsVals q;
    q.JpegQuality = 95;
    q.JpegColorSpace = layout == "gray" ? 1 : 2;
    // The expected image goes through the JPEG coder at the quality used for the page and is then
    // replaced by its decoded form, so the loss of compression itself doesn't count as a
    // difference.
    WriteJpegStream(jpeg, expect, q, progress);
    // Writing left the position at the end; the reader has to start from the first byte.
    jpeg.SetPosition(0);
    ReadJpegStream(jpeg, nullptr, expect, false, false, progress, q);
    ASSERT_FALSE(progress.aborting);
    // 40 dB corresponds to a root mean square error of about 2.55 levels out of 255.
    EXPECT_GT(Psnr(page, expect), 40.0);
  } else {
    EXPECT_EQ(MaxDifference(page, expect), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ps, PageRender,
    ::testing::Values(TRenderCase{".ps", "rgb", 0, false}, TRenderCase{".eps", "rgb", 1, false},
                      TRenderCase{".ps", "rgb", 3, true}, TRenderCase{".ps", "gray", 0, false},
                      TRenderCase{".ps", "gray", 3, true}, TRenderCase{".ps", "bilevel", 0, false},
                      TRenderCase{".ps", "bilevel", 1, false}, TRenderCase{".eps", "bilevel", 2, false},
                      TRenderCase{".ps", "bilevel", 3, false}, TRenderCase{".pdf", "bilevel", 2, false},
                      TRenderCase{".pdf", "bilevel", 3, false}, TRenderCase{".pdf", "bilevel", 4, false},
                      TRenderCase{".pdf", "rgb", 0, false}, TRenderCase{".pdf", "rgb", 4, true},
                      TRenderCase{".pdf", "gray", 2, false}, TRenderCase{".pdf", "gray", 4, true},
                      TRenderCase{".pdf", "bilevel", 0, false}, TRenderCase{".pdf", "bilevel", 1, false}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the leading dot of the
      // extension is skipped: ".ps", "rgb", 0 becomes "ps_rgb_0". Names must be unique, so a new
      // case may not repeat all three values.
      return std::string(info.param.ext + 1) + "_" + info.param.layout + "_" + std::to_string(info.param.compression);
    });

TEST(PsWriter, EpsBoundingBoxIsWhereTheImageIs) {
  TTempDir dir;
  DOdereVaRO io;
  FillColourTestImage(*io.IEBitmap(), 119, 50);
  const std::string f = dir.File("a.eps");
  io.SaveFile(f);
  ASSERT_FALSE(io.Aborting);
  const std::string t = FileText(f);
  EXPECT_EQ(t.rfind("%!PS-Adobe-3.0 EPSF-3.0\r\n", 0), 0u);
  // The image is 595 by 250 points at the top of the page, so its lower edge is at 842 - 250 =
  // 592.
  EXPECT_NE(t.find("%%BoundingBox: 0 592 595 842\r\n"), std::string::npos);
  if (!HaveTool("gs")) GTEST_SKIP() << "ghostscript not installed";
  // The bbox device reports on the error stream, so that is merged into the captured output.
  const std::string bbox = testsupport::RunOutput("gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=bbox " + f + " 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bbox, m, std::regex("%%BoundingBox: (\\d+) (\\d+) (\\d+) (\\d+)"))) << bbox;
  const int want[] = {0, 592, 595, 842};
  // Match 0 is the whole line, so the numbers start at 1. One point of tolerance allows for the
  // device's rounding.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::stoi(m[i + 1]), want[i], 1) << bbox;
}

TEST(PsWriter, ShortWriteAborts) {
  TIEBitmap b;
  FillColourTestImage(b, 30, 20);
  TIOParamsVals params;
  // The limits stop the writer at different depths of the document. Each must stay below the size
  // of the full output, or nothing would abort.
  for (int64_t limit : {0, 100, 400, 2000}) {
    TMemoryStream s;
    s.SetWriteLimit(limit);
    TLocalProgress progress;
    ClearLastErrorText();
    WritePsStream(s, b, params, progress);
    EXPECT_TRUE(progress.aborting) << limit;
    EXPECT_NE(LastErrorText().find("cannot write"), std::string::npos);
  }
}

TEST(PsWriter, ThroughTheExportAndPs2pdf) {
  if (!HaveTool("ps2pdf")) GTEST_SKIP() << "ps2pdf not installed";
  TTempDir dir;
  for (const char* name : {"a.ps", "a.eps"}) {
    DOdereVaRO io;
    FillColourTestImage(*io.IEBitmap(), 50, 40);
    io.SaveFile(dir.File(name));
    ASSERT_FALSE(io.Aborting);
    // Starts at a failing value, so the check passes only if the run really reports 0.
    int status = -1;
    const std::string err = testsupport::RunOutput("ps2pdf " + dir.File(name) + " " + dir.File("out.pdf") + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    // Error output is merged in, so even a warning from a successful conversion fails the test.
    EXPECT_EQ(err, "");
  }
}

}  // namespace
}  // namespace k4i::test

namespace k4i::test {
namespace {

// A page handed coded data holds no decoded pixels: data of another size
// than the page fails the page rather than drawing the blank bitmap.
TEST(PsCodedPage, CodedDataOfAnotherSizeFailsThePage) {
  TIEBitmap b;
  FillBilevelTestImage(b, 64, 32);
  TIOParamsVals params;
  params.CodedImage.kind = TCodedKind::Fax;
  // One pixel wider than the bitmap, with the height equal, so the width alone has to cause the
  // refusal.
  params.CodedImage.width = 65;
  params.CodedImage.height = 32;
  params.CodedImage.data.assign(16, 0);
  TMemoryStream s;
  TLocalProgress progress;
  ClearLastErrorText();  // the first reason is kept: start from none
  WritePsStream(s, b, params, progress);
  EXPECT_TRUE(progress.aborting);
  EXPECT_NE(LastErrorText().find("does not match"), std::string::npos);
}

}  // namespace
}  // namespace k4i::test
