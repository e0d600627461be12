// CCITT fax strips and JPEG streams carried into PDF and PostScript pages
// unchanged through Kelvra4ImageConvertEx and the memory export, and the
// paths that decode them instead (Recompress, a pixel change, a turn, damaged
// or unsuitable data). Pages are rendered by Ghostscript and MuPDF at 72 dpi
// (the sources are 595 pixels wide, so one pixel is one point of the A4
// page) and poppler's pdfimages decodes the image objects; each is compared
// with our own decode of the source. Sources are made with ImageMagick and
// tiffcp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/codec_test_util.h"
#include "kelvra4image.h"

namespace k4i::test {
namespace {

// Both fixture hooks ask this, so a machine that lacks one of the five tools skips the suite
// instead of failing it.
bool HaveOracles() {
  return HaveTool("convert") && HaveTool("tiffcp") && HaveTool("gs") && HaveTool("mutool") && HaveTool("pdfimages");
}

// The sources, made once for the suite.
class CodedPassThrough : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the suite's first test. The commands form one chain joined by
  // &&, so a single failing tool gives a non-zero status, the directory is dropped and SetUp then
  // skips the tests.
  static void SetUpTestSuite() {
    if (!HaveOracles()) return;
    dir_ = std::make_unique<TTempDir>();
    const std::string d = dir_->Path() + "/";
    // Fixed seeds make the noise and the plasma repeatable. black.tif and white.tif hold the same
    // page with opposite photometric settings, and both stay uncompressed as plain input for
    // tiffcp.
    std::string cmd =
        "cd '" + d + "' && "
        "convert -size 595x400 xc:white -fill black -draw 'circle 200,200 200,50' -draw 'rectangle 400,20 580,90' "
        "-draw 'line 0,399 594,0' -seed 11 +noise Impulse -threshold 50% -monochrome page.png && "
        "convert page.png -type bilevel -depth 1 -compress none black.tif && "
        "convert page.png -type bilevel -depth 1 -define quantum:polarity=min-is-white -compress none white.tif && "
        "convert -size 595x400 -seed 3 plasma:fractal -depth 8 photo.png && "
        "convert photo.png -compress none rgb.tif && convert photo.png -colorspace gray -compress none gray.tif && "
        "convert photo.png -quality 85 rgb.jpg && convert photo.png -colorspace gray -quality 85 gray.jpg && "
        "convert photo.png -interlace JPEG -quality 85 progressive.jpg && "
        "convert photo.png -colorspace cmyk -quality 85 cmyk.jpg";
    // Each fax coding is made twice: from black.tif in the usual bit order, and from white.tif
    // with the bits of every byte reversed. A strip height of 100000 rows exceeds the 400 of the
    // page, so the whole image lands in one strip.
    for (const char* c : {"g4", "g3:1d", "g3:2d", "g3:1d:fill", "g3:2d:fill"}) {
      std::string n = c;
      // The codec's colons become underscores for the file name, so g3:1d:fill is stored as
      // g3_1d_fill.tif.
      std::replace(n.begin(), n.end(), ':', '_');
      cmd += " && tiffcp -c " + std::string(c) + " -r 100000 black.tif " + n + ".tif";
      cmd += " && tiffcp -c " + std::string(c) + " -r 100000 -f lsb2msb white.tif " + n + "_lsb_white.tif";
    }
    // With 16 rows to a strip, 400 rows make 25 strips, which gives the multi-strip cases. The r
    // in jpeg:r:90 keeps the samples as RGB, where jpeg_ycc.tif holds YCbCr. pages.tif joins four
    // differently coded files in the order PagesPassThroughOneByOne expects.
    cmd += " && tiffcp -c g4 -r 16 black.tif g4_strips.tif"
           " && tiffcp -c jpeg:90 -r 100000 rgb.tif jpeg_ycc.tif && tiffcp -c jpeg:r:90 -r 100000 rgb.tif jpeg_rgb.tif"
           " && tiffcp -c jpeg -r 100000 gray.tif jpeg_gray.tif && tiffcp -c jpeg -r 16 rgb.tif jpeg_strips.tif"
           " && tiffcp -c lzw gray.tif lzw.tif && tiffcp g4.tif lzw.tif g4_strips.tif jpeg_ycc.tif pages.tif";
    int st = -1;
    // The parentheses make the redirection cover the whole chain, not just its last command.
    RunTool("(" + cmd + ") >/dev/null 2>&1", &st);
    if (st != 0) dir_.reset();
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // A skip raised in SetUp keeps the test body from running, so the bodies may call Src without
  // checking dir_ themselves.
  void SetUp() override {
    if (!HaveOracles()) GTEST_SKIP() << "ImageMagick, tiffcp, Ghostscript, MuPDF or poppler missing";
    if (!dir_) GTEST_SKIP() << "the sources could not be made";
  }
  static std::string Src(const std::string& name) { return dir_->Path() + "/" + name; }
  // out_ is an ordinary member and GoogleTest builds a new fixture for each test, so output names
  // such as a.pdf can be reused between tests; the sources under dir_ are shared and must not be
  // changed.
  std::string Out(const std::string& name) { return out_.File(name); }

  static std::unique_ptr<TTempDir> dir_;
  TTempDir out_;
};
std::unique_ptr<TTempDir> CodedPassThrough::dir_;

bool Convert(const std::string& src, const std::string& dst, bool recompress = false, const TConvertParams* p = nullptr,
             bool autoOrient = false) {
  K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  o.Recompress = recompress ? 1 : 0;
  o.AutoOrient = autoOrient ? 1 : 0;
  int32_t ok = 0;
  // Success needs both the status and the flag, whose true value is -1. The flag starts at 0, so a
  // call that leaves it unset counts as a failure.
  return Kelvra4ImageConvertEx(src.c_str(), dst.c_str(), p, &o, &ok) == K4I_STATUS_OK && ok == -1;
}

// The string may contain zero bytes; std::string::find searches past them, which lets the tests
// look for dictionary keys in files that also hold binary data.
std::string Text(const std::string& path) {
  const std::vector<uint8_t> b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// pdfimages -list's encoding column of each image ("ccitt", "jpeg", "image").
std::vector<std::string> Encodings(const std::string& pdf) {
  // The listing opens with two heading lines, which tail skips; the ninth column is the encoding.
  // If the tool fails the list is empty and comparisons with an expected encoding fail.
  const std::string list = RunTool("pdfimages -list '" + pdf + "' 2>/dev/null | tail -n +3 | awk '{print $9}'");
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(list.substr(at, nl - at));
  return out;
}

// Our fax encoder writes these keys; data passed through does not.
bool FaxCodedAnew(const std::string& file) { return Text(file).find("/Uncompressed true") != std::string::npos; }

bool Decode(const std::string& path, TRefImage& out) { return DecodeWithImageMagick(path, out); }

// Page 'page' drawn at 72 dpi by Ghostscript (PDF or PostScript) or MuPDF.
bool Render(const std::string& file, const std::string& out, bool mupdf, TRefImage& img, int page = 1) {
  // Interpolation is switched off in Ghostscript so that pixels are not smoothed before the exact
  // comparison. Page numbers start at 1 here, and MuPDF is used for the PDF files alone.
  const std::string p = std::to_string(page);
  const std::string cmd = mupdf ? "mutool draw -q -r 72 -c rgb -o '" + out + "' '" + file + "' " + p
                                : "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r72 -dInterpolateControl=0 -dFirstPage=" + p +
                                      " -dLastPage=" + p + " -sOutputFile='" + out + "' '" + file + "'";
  int st = -1;
  RunTool(cmd + " 2>/dev/null", &st);
  return st == 0 && ReadRefImage(out, img);
}

// Pixels of want that differ from the top-left corner of got.
int64_t Mismatches(const TRefImage& want, const TRefImage& got) {
  // A picture that is too small gives -1, which fails a comparison with 0 just as a differing
  // pixel does. A larger one is allowed, because an A4 page drawn at 72 dpi extends below the 400
  // rows of the image.
  if (got.width < want.width || got.height < want.height) return -1;
  int64_t n = 0;
  for (int32_t y = 0; y < want.height; ++y)
    for (int32_t x = 0; x < want.width; ++x) {
      const TRGB a = want.At(x, y), b = got.At(x, y);
      // The comparison adds 0 or 1, so a pixel counts once however many of its channels differ.
      n += a.r != b.r || a.g != b.g || a.b != b.b;
    }
  return n;
}

// The PDF's pages and the PostScript's drawn by two renderers and the PDF's
// images decoded by poppler, against our own decode of the source.
void ExpectPagesShowTheSource(const std::string& src, const std::string& pdf, const std::string& ps,
                              const std::string& scratch, int page = 1) {
  // The reference is our own conversion of the page to PPM. A failing ASSERT in this helper
  // returns from the helper alone, and the calling test carries on with its next statement.
  TRefImage ours, img;
  const std::string ppm = scratch + "/ours.ppm";
  K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  // FirstPage counts from 0, while the renderers and pdfimages count from 1.
  o.FirstPage = page - 1;
  o.PageCount = 1;
  int32_t ok = 0;
  ASSERT_EQ(Kelvra4ImageConvertEx(src.c_str(), ppm.c_str(), nullptr, &o, &ok), K4I_STATUS_OK);
  ASSERT_EQ(ok, -1) << Kelvra4ImageLastError();
  ASSERT_TRUE(ReadRefImage(ppm, ours));
  ASSERT_TRUE(Render(pdf, scratch + "/gs.ppm", false, img, page)) << pdf;
  EXPECT_EQ(Mismatches(ours, img), 0) << "Ghostscript, " << pdf;
  ASSERT_TRUE(Render(pdf, scratch + "/mu.ppm", true, img, page)) << pdf;
  EXPECT_EQ(Mismatches(ours, img), 0) << "MuPDF, " << pdf;
  // An empty name means there is no PostScript file to check.
  if (!ps.empty()) {
    ASSERT_TRUE(Render(ps, scratch + "/gsps.ppm", false, img, page)) << ps;
    EXPECT_EQ(Mismatches(ours, img), 0) << "Ghostscript, " << ps;
  }
  int st = -1;
  const std::string p = std::to_string(page);
  // With -f and -l limited to one page, the first image extracted is numbered 000, whatever the
  // page number.
  RunTool("pdfimages -f " + p + " -l " + p + " -png '" + pdf + "' '" + scratch + "/pi' 2>/dev/null", &st);
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(Decode(scratch + "/pi-000.png", img));
  // Mismatches accepts a wider picture, so the width of the extracted image needs its own check.
  EXPECT_EQ(img.width, ours.width);
  EXPECT_EQ(Mismatches(ours, img), 0) << "pdfimages, " << pdf;
  // Later calls use the same scratch directory; removing the file keeps them from reading this
  // page's image by mistake.
  std::filesystem::remove(scratch + "/pi-000.png");
}

TEST_F(CodedPassThrough, FaxStripsOfEveryCodingFillOrderAndPhotometricShowTheSamePixels) {
  for (const char* name : {"g4", "g3_1d", "g3_2d", "g3_1d_fill", "g3_2d_fill", "g4_lsb_white", "g3_1d_lsb_white",
                           "g3_2d_lsb_white", "g3_1d_fill_lsb_white", "g3_2d_fill_lsb_white"}) {
    SCOPED_TRACE(name);
    const std::string src = Src(std::string(name) + ".tif"), pdf = Out("a.pdf"), ps = Out("a.ps");
    ASSERT_TRUE(Convert(src, pdf)) << Kelvra4ImageLastError();
    ASSERT_TRUE(Convert(src, ps)) << Kelvra4ImageLastError();
    // A fax page coded anew is listed as ccitt as well, so the two checks that follow are what
    // prove the strip was carried over.
    EXPECT_EQ(Encodings(pdf), std::vector<std::string>{"ccitt"});
    EXPECT_FALSE(FaxCodedAnew(pdf));
    EXPECT_FALSE(FaxCodedAnew(ps));
    // The strip as the file holds it (bits reversed for fill order 2).
    const std::string pdfText = Text(pdf);
    // The names containing white come from the min-is-white source, where BlackIs1 has to be
    // false; with the wrong value the page would appear inverted.
    EXPECT_NE(pdfText.find(std::string("/BlackIs1 ") + (std::strstr(name, "white") ? "false" : "true")), std::string::npos);
    ExpectPagesShowTheSource(src, pdf, ps, out_.Path());
  }
}

TEST_F(CodedPassThrough, ModifiedHuffmanStripsJoinIntoOnePage) {
  // 400 x 300 in strips of one row: drawn scaled, so against the decoded page.
  const std::string src = CorpusDir() + "/tiff/ccitt_rle.tiff";
  // The pt files take the default path and the rc files force recompression. Both place the image
  // identically, so any scaling by the renderer affects the two pictures alike and they can be
  // compared exactly.
  ASSERT_TRUE(Convert(src, Out("pt.pdf")));
  ASSERT_TRUE(Convert(src, Out("rc.pdf"), true));
  ASSERT_TRUE(Convert(src, Out("pt.ps")));
  ASSERT_TRUE(Convert(src, Out("rc.ps"), true));
  // In this coding every row starts on a byte boundary and does not refer to the row above, so
  // strips can be put end to end; the key tells the reader to skip the fill bits between rows.
  EXPECT_NE(Text(Out("pt.pdf")).find("/EncodedByteAlign true"), std::string::npos);
  EXPECT_FALSE(FaxCodedAnew(Out("pt.pdf")));
  EXPECT_TRUE(FaxCodedAnew(Out("rc.pdf")));
  for (bool mupdf : {false, true}) {
    TRefImage a, b;
    ASSERT_TRUE(Render(Out("pt.pdf"), Out("a.ppm"), mupdf, a));
    ASSERT_TRUE(Render(Out("rc.pdf"), Out("b.ppm"), mupdf, b));
    EXPECT_EQ(Mismatches(a, b), 0) << (mupdf ? "MuPDF" : "Ghostscript");
  }
  TRefImage a, b;
  ASSERT_TRUE(Render(Out("pt.ps"), Out("a.ppm"), false, a));
  ASSERT_TRUE(Render(Out("rc.ps"), Out("b.ppm"), false, b));
  EXPECT_EQ(Mismatches(a, b), 0);
}

TEST_F(CodedPassThrough, JpegStreamsKeepTheirBytesAndPixels) {
  for (const char* name : {"rgb.jpg", "gray.jpg", "progressive.jpg", "jpeg_ycc.tif", "jpeg_rgb.tif", "jpeg_gray.tif"}) {
    SCOPED_TRACE(name);
    const std::string src = Src(name), pdf = Out("a.pdf"), ps = Out("a.ps");
    ASSERT_TRUE(Convert(src, pdf)) << Kelvra4ImageLastError();
    ASSERT_TRUE(Convert(src, ps)) << Kelvra4ImageLastError();
    EXPECT_EQ(Encodings(pdf), std::vector<std::string>{"jpeg"});
    EXPECT_NE(Text(ps).find("/DCTDecode filter"), std::string::npos);
    ExpectPagesShowTheSource(src, pdf, ps, out_.Path());
    // The byte comparison below needs a source file that is itself a JPEG stream; a TIFF wraps its
    // stream in other data.
    if (std::string(name).find(".jpg") == std::string::npos) continue;
    // The coded data is the source's from the first scan on.
    int st = -1;
    RunTool("pdfimages -all '" + pdf + "' '" + Out("x") + "' 2>/dev/null", &st);
    const std::vector<uint8_t> got = ReadFileBytes(Out("x-000.jpg")), want = ReadFileBytes(src);
    // Finds the first start-of-scan marker, FF DA. The headers before it may differ between the
    // two files, so the comparison begins here.
    const auto scan = [](const std::vector<uint8_t>& d) {
      for (size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xDA) return d.begin() + std::ptrdiff_t(i);
      return d.end();
    };
    // Without this check a missing marker would leave an empty range to compare.
    ASSERT_NE(scan(got), got.end());
    EXPECT_TRUE(std::equal(scan(got), got.end(), scan(want), want.end()));
  }
}

TEST_F(CodedPassThrough, AdobeCmykJpegKeepsItsInksThroughTheDecodeArray) {
  const std::string src = Src("cmyk.jpg");
  ASSERT_TRUE(Convert(src, Out("a.pdf")));
  ASSERT_TRUE(Convert(src, Out("a.ps")));
  EXPECT_EQ(Encodings(Out("a.pdf")), std::vector<std::string>{"jpeg"});
  // Ghostscript's CMYK device shows the inks as the page has them; ImageMagick
  // reads the Adobe file's complemented inks back.
  int st = -1;
  // ImageMagick writes four raw bytes per pixel, one for each ink, which makes 595 x 400 x 4 =
  // 952000 bytes.
  RunTool("convert '" + src + "' -depth 8 cmyk:'" + Out("want.raw") + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0);
  const std::vector<uint8_t> want = ReadFileBytes(Out("want.raw"));
  ASSERT_EQ(want.size(), 595u * 400 * 4);
  for (const char* doc : {"a.pdf", "a.ps"}) {
    // tiff32nc renders straight to CMYK, so the inks are compared without a trip through RGB. The
    // crop keeps the top-left area of the page, where the image lies.
    RunTool("gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=tiff32nc -r72 -sOutputFile='" + Out("c.tif") + "' '" + Out(doc) +
                "' 2>/dev/null && convert '" + Out("c.tif") + "' -crop 595x400+0+0 -depth 8 cmyk:'" + Out("c.raw") + "'",
            &st);
    ASSERT_EQ(st, 0) << doc;
    const std::vector<uint8_t> got = ReadFileBytes(Out("c.raw"));
    // The sizes are compared first because this form of std::equal would read past the end of a
    // shorter second range.
    EXPECT_TRUE(got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin())) << doc;
  }
}

TEST_F(CodedPassThrough, MemoryExportCarriesTheJpegToo) {
  const std::vector<uint8_t> src = ReadFileBytes(Src("rgb.jpg"));
  K4IConvertOptions o = K4I_DEFAULT_OPTIONS;
  void* out = nullptr;
  size_t size = 0;
  int32_t ok = 0;
  ASSERT_EQ(Kelvra4ImageConvertMemory(src.data(), src.size(), "jpg", "pdf", nullptr, &o, &out, &size, &ok), K4I_STATUS_OK);
  ASSERT_EQ(ok, -1);
  // The returned buffer belongs to the caller; its bytes are copied to the file before
  // Kelvra4ImageFree releases it.
  WriteFileBytes(Out("m.pdf"), std::vector<uint8_t>(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + size));
  Kelvra4ImageFree(out);
  EXPECT_EQ(Encodings(Out("m.pdf")), std::vector<std::string>{"jpeg"});
  ExpectPagesShowTheSource(Src("rgb.jpg"), Out("m.pdf"), "", out_.Path());
}

TEST_F(CodedPassThrough, PagesPassThroughOneByOne) {
  // G4 in one strip, LZW gray, G4 in strips, JPEG in one strip.
  const std::string src = Src("pages.tif");
  ASSERT_TRUE(Convert(src, Out("p.pdf"))) << Kelvra4ImageLastError();
  ASSERT_TRUE(Convert(src, Out("p.ps"))) << Kelvra4ImageLastError();
  // The third page is listed as ccitt too, although a G4 image in several strips is coded anew;
  // the g4_strips.tif row in the next test shows the difference.
  EXPECT_EQ(Encodings(Out("p.pdf")), (std::vector<std::string>{"ccitt", "image", "ccitt", "jpeg"}));
  for (int page = 1; page <= 4; ++page) {
    SCOPED_TRACE(page);
    ExpectPagesShowTheSource(src, Out("p.pdf"), Out("p.ps"), out_.Path(), page);
  }
}

// What asks for the pixels, and data that cannot travel as it stands: the
// page is decoded and coded anew, as before.
TEST_F(CodedPassThrough, DecodedWhereAskedOrWhereTheDataCannotTravel) {
  TConvertParams gray;
  // The defaults are filled in first, so the three parameter sets differ from them in the colour
  // depth alone.
  Kelvra4ImageDefaultParams(&gray);
  gray.ColorDepth = -8;
  TConvertParams rgb;
  Kelvra4ImageDefaultParams(&rgb);
  rgb.ColorDepth = 24;
  TConvertParams bilevel;
  Kelvra4ImageDefaultParams(&bilevel);
  bilevel.ColorDepth = 1;
  // A depth the source already has changes no pixels, so rgb.jpg at 24 and g4.tif at 1 still pass
  // through, while g4.tif at 24 has to be decoded. Each G4 strip is coded as a separate block
  // starting from an imaginary white row, so several cannot simply be joined; separate JPEG strips
  // are separate streams.
  struct TCase {
    const char* src;
    bool recompress;
    const TConvertParams* params;
    const char* encoding;
    bool codedAnew;
  } cases[] = {
      {"rgb.jpg", true, nullptr, "image", false},        {"rgb.jpg", false, &gray, "image", false},
      {"rgb.jpg", false, &rgb, "jpeg", false},           {"g4.tif", true, nullptr, "ccitt", true},
      {"g4.tif", false, &rgb, "image", false},           {"g4.tif", false, &bilevel, "ccitt", false},
      {"g4_strips.tif", false, nullptr, "ccitt", true},  {"jpeg_strips.tif", false, nullptr, "image", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.src) + (c.recompress ? " recompress" : "") + (c.params ? " with a depth" : ""));
    ASSERT_TRUE(Convert(Src(c.src), Out("a.pdf"), c.recompress, c.params)) << Kelvra4ImageLastError();
    EXPECT_EQ(Encodings(Out("a.pdf")), std::vector<std::string>{c.encoding});
    // The codedAnew column matters for fax output alone, where the encoding name is the same on
    // both paths.
    if (std::string(c.encoding) == "ccitt") {
      EXPECT_EQ(FaxCodedAnew(Out("a.pdf")), c.codedAnew);
    }
    // The gray page no longer has the colours of the source, so it cannot match the reference.
    if (c.params == &gray) continue;
    ExpectPagesShowTheSource(Src(c.src), Out("a.pdf"), "", out_.Path());
  }
}

// Only the image data's encoding differs from the decoded path: paper, size
// and place on it are the same.
TEST_F(CodedPassThrough, PageGeometryIsTheDecodedPathsOne) {
  // The lines that place the image: paper, bounding box, matrix, size.
  const auto placing = [](const std::string& text) {
    std::string out, line;
    // The last line may lack a newline; the end of the text then stands in for it, and the step
    // past it ends the loop.
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
      nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      line = text.substr(at, nl - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto ends = [&](const char* s) {
        // The length test comes first because the subtraction would wrap round for a line shorter
        // than the suffix.
        const size_t n = std::strlen(s);
        return line.size() >= n && line.compare(line.size() - n, n, s) == 0;
      };
      // The first four are matched at the start of a line, as dictionary keys or PostScript
      // comments; the operators come after their numbers, so they are matched at the end.
      if (line.rfind("/MediaBox", 0) == 0 || line.rfind("%%BoundingBox", 0) == 0 || line.rfind("/Width ", 0) == 0 ||
          line.rfind("/Height ", 0) == 0 || ends(" cm") || ends(" translate") || ends(" scale"))
        out += line + ";";
    }
    return out;
  };
  for (const std::string& src : {CorpusDir() + "/jpeg/flower2.jpg", CorpusDir() + "/tiff/ccitt_rle.tiff", Src("g4.tif")})
    for (const char* ext : {"pdf", "ps", "eps"}) {
      SCOPED_TRACE(src + " " + ext);
      const std::string a = Out(std::string("a.") + ext), b = Out(std::string("b.") + ext);
      ASSERT_TRUE(Convert(src, a));
      ASSERT_TRUE(Convert(src, b, true));
      const std::string pa = placing(Text(a)), pb = placing(Text(b));
      // Two empty results would be equal as well, so the placing operator must be found before the
      // comparison means anything.
      EXPECT_NE(pa.find(std::string(ext) == "pdf" ? " cm;" : " scale;"), std::string::npos) << pa;
      EXPECT_EQ(pa, pb);
    }
}

TEST_F(CodedPassThrough, AnOrientationTurnDecodesThePage) {
  const std::string turned = CorpusDir() + "/jpeg/landscape_6.jpg", upright = CorpusDir() + "/jpeg/landscape_1.jpg";
  // Three runs separate the causes: a turn that is needed and requested decodes the page, the same
  // file passes through when no turn is requested, and requesting one for an upright file does not
  // force decoding.
  ASSERT_TRUE(Convert(turned, Out("t.pdf"), false, nullptr, true));
  EXPECT_EQ(Encodings(Out("t.pdf")), std::vector<std::string>{"image"});
  ASSERT_TRUE(Convert(turned, Out("n.pdf")));
  EXPECT_EQ(Encodings(Out("n.pdf")), std::vector<std::string>{"jpeg"});
  ASSERT_TRUE(Convert(upright, Out("u.pdf"), false, nullptr, true));
  EXPECT_EQ(Encodings(Out("u.pdf")), std::vector<std::string>{"jpeg"});
}

// Damaged data is never passed on: the page takes the decoding path, which
// reports the damage as it always did, and a failure leaves no file.
TEST_F(CodedPassThrough, DamagedDataTakesTheDecodingPath) {
  // A strip whose byte count runs past the end of the file.
  std::vector<uint8_t> tif = ReadFileBytes(Src("g4.tif"));
  ASSERT_GT(tif.size(), 16u);
  // Bytes 4 to 7 of a TIFF header give the offset of the first directory, read here as
  // little-endian.
  const uint32_t ifd = uint32_t(tif[4]) | uint32_t(tif[5]) << 8 | uint32_t(tif[6]) << 16 | uint32_t(tif[7]) << 24;
  ASSERT_LT(ifd + 2, tif.size());
  const uint16_t n = uint16_t(tif[ifd] | tif[ifd + 1] << 8);
  bool patched = false;
  // A directory is a two-byte count followed by 12-byte entries; the bound keeps the last byte of
  // an entry inside the file.
  for (uint16_t i = 0; i < n && ifd + 2 + 12 * (i + 1) <= tif.size(); ++i) {
    uint8_t* e = tif.data() + ifd + 2 + 12 * i;
    // Tag 279 is StripByteCounts. With field type 3 the value is a 16-bit number, so two bytes are
    // set to 0xFF; otherwise four bytes receive four times the file size.
    if ((e[0] | e[1] << 8) == 279) {
      const uint32_t big = uint32_t(tif.size()) * 4;
      if ((e[2] | e[3] << 8) == 3) e[8] = 0xFF, e[9] = 0xFF;
      else std::memcpy(e + 8, &big, 4);
      patched = true;
    }
  }
  // If the tag were not found, the rest would run on an undamaged file and prove nothing about
  // damage.
  ASSERT_TRUE(patched);
  WriteFileBytes(Out("long.tif"), tif);
  ASSERT_TRUE(Convert(Out("long.tif"), Out("a.pdf")));
  ASSERT_TRUE(Convert(Out("long.tif"), Out("b.pdf"), true));
  // The conversion still succeeds, but the fax data must come from our encoder and not from the
  // damaged strip.
  EXPECT_TRUE(FaxCodedAnew(Out("a.pdf")));
  TRefImage a, b;
  ASSERT_TRUE(Render(Out("a.pdf"), Out("a.ppm"), false, a));
  ASSERT_TRUE(Render(Out("b.pdf"), Out("b.ppm"), false, b));
  EXPECT_EQ(Mismatches(a, b), 0);

  // JPEG streams cut short: in the scan, and before it.
  const std::vector<uint8_t> jpg = ReadFileBytes(Src("rgb.jpg"));
  // The first length drops the two-byte end marker, the second cuts within the scan, and 200 bytes
  // end before the scan begins.
  for (size_t keep : {jpg.size() - 2, jpg.size() / 2, size_t(200)}) {
    SCOPED_TRACE(keep);
    WriteFileBytes(Out("cut.jpg"), std::vector<uint8_t>(jpg.begin(), jpg.begin() + std::ptrdiff_t(keep)));
    // Output left by the previous length would make the existence check below pass for the wrong
    // reason.
    std::filesystem::remove(Out("a.pdf"));
    std::filesystem::remove(Out("b.pdf"));
    const bool passed = Convert(Out("cut.jpg"), Out("a.pdf"));
    const bool decoded = Convert(Out("cut.jpg"), Out("b.pdf"), true);
    // Whether a cut file can be converted is left open; what matters is that both paths agree, and
    // that a.pdf exists exactly when its conversion succeeded.
    EXPECT_EQ(passed, decoded);
    EXPECT_EQ(std::filesystem::exists(Out("a.pdf")), passed);
    if (passed) {
      EXPECT_EQ(Encodings(Out("a.pdf")), std::vector<std::string>{"image"});
    }
  }
}

}  // namespace
}  // namespace k4i::test
