/*
 * Checks the JPEG reader and writer by driving them over streams in memory and comparing the
 * result with the source image, with the bytes of the file or with what plain libjpeg sees. The
 * typical path is a synthetic bitmap through Encode into bytes, then Decode into a bitmap plus a
 * parameter record that reports what the file declared. LibInspect and LibEncodeUnknown bypass the
 * codec, so that a mistake shared by its reader and writer cannot cancel itself out. Failures show
 * up in the progress object's aborting flag and in the last-error text, which the fixture clears
 * before each test.
 */
#include "codecs/jpeg/jpeg_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

extern "C" {
#include <jpeglib.h>
}

#include "codecs/jpeg/jpeg_glue.h"
#include "io/io_component.h"
#include "kelvra4image.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "jpeg_test_util.h"
#include "../../support/test_support.h"

namespace k4i {
namespace {

using namespace jpegtest;

class JpegCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureLibraryInitialized();
    // The last-error text outlives a test, so it is cleared here; otherwise a message left by an
    // earlier test could satisfy a check such as HasLastErrorText.
    ClearLastErrorText();
  }
};

// What plain libjpeg (defaults, no adapter) makes of a stream.
struct TLibView {
  J_COLOR_SPACE space;
  int components;
  bool jfif, adobe;
  std::vector<uint8_t> firstPixel;  // in the file's own colour space
};

// Reads the header and one row with libjpeg alone. The standard error manager ends the process on
// a fatal error, so this must only be given streams that are expected to be valid.
TLibView LibInspect(const std::vector<uint8_t>& data) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&c, TRUE);
  TLibView v{c.jpeg_color_space, c.num_components, c.saw_JFIF_marker != 0, c.saw_Adobe_marker != 0, {}};
  // Asking for the file's own colour space as output turns conversion off, so firstPixel holds
  // stored components. It has to come after jpeg_read_header, which resets the output choice, and
  // before jpeg_start_decompress, which fixes it.
  c.out_color_space = c.jpeg_color_space;
  jpeg_start_decompress(&c);
  std::vector<uint8_t> row(static_cast<size_t>(c.output_width) * c.output_components);
  JSAMPROW r = row.data();
  jpeg_read_scanlines(&c, &r, 1);
  v.firstPixel.assign(row.begin(), row.begin() + c.output_components);
  // Only one row has been read, and jpeg_finish_decompress would raise an error over the unread
  // rows, so the decompression is aborted instead.
  jpeg_abort_decompress(&c);
  jpeg_destroy_decompress(&c);
  return v;
}

// One colour space code with what libjpeg must report for it. A tolerance of zero or less marks a
// case whose pixels cannot match the coloured source, and selects the equal-components check
// instead of the mean difference.
struct TSpaceCase {
  uint8_t space;
  J_COLOR_SPACE expected;
  int components;
  double tolerance;
};

TEST_F(JpegCodecTest, EveryColourSpaceRoundTripsAndIsDeclared) {
  const TSpaceCase cases[] = {
      {0, JCS_RGB, 3, 3.0}, {1, JCS_GRAYSCALE, 1, -1}, {2, JCS_YCbCr, 3, 4.0}, {3, JCS_CMYK, 4, 5.0},
      {4, JCS_YCCK, 4, 5.0},
  };
  // Neither side is a multiple of 8 or 16 (67 = 4 * 16 + 3), so the partial blocks at the right
  // and bottom edges are exercised as well.
  auto src = Gradient(67, 41);
  for (const TSpaceCase& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.space));
    TIOParamsVals wp;
    wp.JpegColorSpace = tc.space;
    wp.JpegQuality = 95;
    std::vector<uint8_t> data = Encode(*src, wp);
    ASSERT_FALSE(data.empty());
    TLibView lib = LibInspect(data);
    EXPECT_EQ(lib.space, tc.expected);
    EXPECT_EQ(lib.components, tc.components);
    // A JFIF header would make readers take three components for YCbCr, so
    // RGB files carry only the Adobe marker.
    EXPECT_EQ(lib.jfif, tc.space != 0);
    // The Adobe marker's transform flag is what tells RGB from YCbCr and CMYK from YCCK, so codes
    // 0, 3 and 4 need it. With the line above, codes 3 and 4 are expected to carry both markers.
    EXPECT_EQ(lib.adobe, tc.space == 0 || tc.space >= 3);

    TIOParamsVals rp;
    TDecoded d = Decode(data, rp);
    ASSERT_FALSE(d.aborting);
    EXPECT_EQ(rp.JpegColorSpace, tc.space);
    EXPECT_EQ(rp.SamplesPerPixel, tc.components);
    EXPECT_EQ(d.bitmap->Format(), ie24Rgb);
    ASSERT_EQ(d.bitmap->Width(), 67);
    ASSERT_EQ(d.bitmap->Height(), 41);
    if (tc.tolerance > 0) {
      EXPECT_LT(MeanDiff(*src, *d.bitmap), tc.tolerance);
    } else {
      // Gray comes back with three equal components.
      const uint8_t* p = d.bitmap->GetRow(20) + 30 * 3;
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
    }
  }
}

// Bitmap rows hold blue first, while the file must hold red first. Three clearly different values
// make a missing swap visible: it would store 40, 10, 250. Quality 100 on a flat colour keeps the
// coding error within 2.
TEST_F(JpegCodecTest, RgbFilesStoreRedGreenBlueComponents) {
  auto red = Solid(16, 16, MakeTriple(250, 10, 40));
  TIOParamsVals wp;
  wp.JpegColorSpace = 0;
  wp.JpegQuality = 100;
  TLibView lib = LibInspect(Encode(*red, wp));
  ASSERT_EQ(lib.firstPixel.size(), 3u);
  EXPECT_NEAR(lib.firstPixel[0], 250, 2);
  EXPECT_NEAR(lib.firstPixel[1], 10, 2);
  EXPECT_NEAR(lib.firstPixel[2], 40, 2);
}

TEST_F(JpegCodecTest, CmykIsWrittenAndReadInAdobeInvertedForm) {
  // Adobe CMYK stores ink complements: pure red (no cyan, full magenta)
  // is stored with its first byte near 255 and its second near 0.
  auto red = Solid(16, 16, MakeTriple(255, 0, 0));
  TIOParamsVals wp;
  wp.JpegColorSpace = 3;
  wp.JpegQuality = 100;
  std::vector<uint8_t> data = Encode(*red, wp);
  TLibView lib = LibInspect(data);
  EXPECT_TRUE(lib.adobe);
  ASSERT_EQ(lib.firstPixel.size(), 4u);
  EXPECT_GT(lib.firstPixel[0], 250);  // complement of cyan 0
  EXPECT_LT(lib.firstPixel[1], 5);    // complement of full magenta
  TIOParamsVals rp;
  TDecoded d = Decode(data, rp);
  const uint8_t* last = d.bitmap->GetRow(15) + 15 * 3;  // last pixel of a row converted too
  // Bytes 0 and 1 are blue and green, byte 2 is red, so the round trip must give back pure red and
  // not its complement.
  EXPECT_LT(last[0], 6);
  EXPECT_LT(last[1], 6);
  EXPECT_GT(last[2], 249);
}

// A file of n components in no known colour space, written by plain libjpeg.
std::vector<uint8_t> LibEncodeUnknown(int components, int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  // Given a null buffer and size 0, jpeg_mem_dest allocates the output itself and leaves it to the
  // caller, hence the copy and std::free at the end. Both variables must stay alive until
  // jpeg_finish_compress has stored the final address and size.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = JCS_UNKNOWN;
  // The defaults are derived from in_color_space, so that field and input_components must be set
  // first.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_UNKNOWN);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * components);
  // Each component is constant over the image: component k holds k * 60, so two components give 0,
  // 60, 0, 60 and so on. Flat planes survive the coding almost unchanged, which permits the tight
  // tolerance of the test below.
  for (int x = 0; x < w * components; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>(x % components * 60);
  for (int y = 0; y < h; ++y) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  std::free(mem);
  return out;
}

// Two components: the library reports an unknown colour space.
TEST_F(JpegCodecTest, UnknownColourSpacesFillThePixelsWithoutOverrun) {
  TIOParamsVals rp;
  rp.JpegColorSpace = 2;
  TDecoded d = Decode(LibEncodeUnknown(2, 21, 9), rp);
  ASSERT_FALSE(d.aborting);
  EXPECT_EQ(rp.JpegColorSpace, 2);  // left as it was
  // This is the last pixel of the last row of the 21 x 9 image, where a wrong step from two stored
  // components to three bitmap bytes would show.
  const uint8_t* p = d.bitmap->GetRow(8) + 20 * 3;
  EXPECT_NEAR(p[0], 0, 3);
  EXPECT_NEAR(p[1], 60, 3);
  EXPECT_NEAR(p[2], 0, 3);  // the first component again
}

// The start of image may lie at offsets 0 to 99: 99 junk bytes are skipped and 100 are too many.
// IsJpegStream must agree with the reader about that limit and put the stream back at position 0,
// so that a caller can probe first and read afterwards.
TEST_F(JpegCodecTest, StartOfImageIsSearchedWithinHundredBytes) {
  auto src = Gradient(8, 8);
  TIOParamsVals wp;
  std::vector<uint8_t> jpeg = Encode(*src, wp);
  for (size_t junk : {0u, 1u, 99u, 100u, 150u}) {
    std::vector<uint8_t> data(junk, 0x20);
    data.insert(data.end(), jpeg.begin(), jpeg.end());
    TIOParamsVals rp;
    TDecoded d = Decode(data, rp);
    EXPECT_EQ(d.aborting, junk >= 100) << junk;
    TSpanStream s(data.data(), data.size());
    EXPECT_EQ(IsJpegStream(s), junk < 100);
    EXPECT_EQ(s.Position(), 0);
  }
  // An empty stream is refused like any other without a start of image, and it leaves an error
  // text.
  TIOParamsVals rp;
  EXPECT_TRUE(Decode({}, rp).aborting);
  EXPECT_TRUE(HasLastErrorText());
}

TEST_F(JpegCodecTest, DensityBecomesResolution) {
  auto src = Gradient(8, 8);
  TIOParamsVals wp;
  wp.SetDpiX(150);
  wp.SetDpiY(72);
  std::vector<uint8_t> data = Encode(*src, wp);
  // The JFIF segment follows the two bytes of the start of image: marker at 2, length at 4,
  // identifier at 6, version at 11, units at 13, then the two big-endian densities at 14 and 16.
  ASSERT_EQ(data[13], 1);  // JFIF units: dots per inch
  TIOParamsVals rp;
  Decode(data, rp);
  EXPECT_EQ(rp.DpiX(), 150);
  EXPECT_EQ(rp.DpiY(), 72);
  // Units 2 (dots per centimetre), 118 x 118: 299 dpi.
  data[13] = 2;
  // 118 dots per centimetre times 2.54 is 299.72; the expected 299 shows that the fraction is
  // dropped, not rounded.
  data[14] = 0, data[15] = 118, data[16] = 0, data[17] = 118;
  Decode(data, rp);
  EXPECT_EQ(rp.DpiX(), 299);
  EXPECT_EQ(rp.DpiY(), 299);
  // Zero resolution is written as the default.
  TIOParamsVals zp;
  std::vector<uint8_t> z = Encode(*src, zp);
  EXPECT_EQ((z[14] << 8) | z[15], DefaultDpiX);
}

// Scale code 0 picks the strongest reduction that still covers the wanted size: 1600 / 8 = 200
// satisfies a width of 200, but 201 needs denominator 4, which gives 400. If a wanted dimension is
// 0 there is no reduction. Codes 1 to 4 force the denominators 1, 2, 4 and 8 whatever the wanted
// size.
TEST_F(JpegCodecTest, ScaleIsChosenFromTheWantedSize) {
  auto big = Gradient(1600, 1200);
  TIOParamsVals wp;
  wp.JpegQuality = 30;
  std::vector<uint8_t> data = Encode(*big, wp);
  struct {
    uint8_t scale;
    int32_t wantW, wantH;
    int32_t denom;
  } cases[] = {{0, 200, 150, 8}, {0, 201, 150, 4}, {0, 0, 150, 1}, {1, 0, 0, 1}, {2, 0, 0, 2}, {3, 0, 0, 4},
               {4, 0, 0, 8}, {0, 1600, 1200, 1}};
  for (auto& tc : cases) {
    TIOParamsVals rp;
    rp.JpegScale = tc.scale;
    rp.Width = tc.wantW;
    rp.Height = tc.wantH;
    Decode(data, rp, true);
    EXPECT_EQ(rp.JpegScaleDenom, tc.denom) << tc.wantW << "x" << tc.wantH;
    EXPECT_EQ(rp.Width, 1600 / tc.denom);
    EXPECT_EQ(rp.Height, 1200 / tc.denom);
    // The unscaled width is reported separately, because Width is input (the wanted size) before
    // the call and output (the scaled size) after it.
    EXPECT_EQ(rp.JpegOriginalWidth, 1600);
  }
  TIOParamsVals rp;
  rp.JpegScale = 3;
  TDecoded d = Decode(data, rp);
  EXPECT_EQ(d.bitmap->Width(), 400);
  EXPECT_EQ(d.bitmap->Height(), 300);
}

// One parameter record is reused, so each option is switched off again before the next is tried.
// The Huffman comparison needs the quality still at 95, because high was measured there.
TEST_F(JpegCodecTest, WriterOptionsReachTheFile) {
  auto src = Gradient(160, 120);
  TIOParamsVals p;
  p.JpegQuality = 30;
  size_t low = Encode(*src, p).size();
  p.JpegQuality = 95;
  size_t high = Encode(*src, p).size();
  EXPECT_LT(low * 2, high);
  p.JpegOptimalHuffman = true;
  EXPECT_LT(Encode(*src, p).size(), high);
  p.JpegOptimalHuffman = false;
  p.JpegProgressive = true;
  std::vector<uint8_t> prog = Encode(*src, p);
  TIOParamsVals rp;
  TDecoded d = Decode(prog, rp);
  EXPECT_FALSE(d.aborting);
  EXPECT_TRUE(rp.JpegProgressive);
  p.JpegProgressive = false;
  for (uint8_t dct : {1, 2}) {
    p.JpegDctMethod = dct;
    // Smoothing alters the pixels before they are coded, so the allowed mean difference is wider
    // here than in the colour space test.
    p.JpegSmoothing = 50;
    std::vector<uint8_t> data = Encode(*src, p);
    TIOParamsVals r2;
    r2.JpegDctMethod = dct;
    TDecoded d2 = Decode(data, r2);
    EXPECT_LT(MeanDiff(*src, *d2.bitmap), 6.0);
  }
}

// The writer takes 24 bits only; the component's save frame converts a copy.
TEST_F(JpegCodecTest, OneBitBitmapsAreWrittenAsColourThroughTheFrame) {
  TIEBitmap bits;
  bits.SetLocationField(ieMemory);
  bits.AllocImage(20, 4, ie1Bit);
  // 0xF0 is four set bits and four clear ones, so each row alternates four white and four black
  // pixels: x = 0 is white and x = 5 is black.
  for (int32_t y = 0; y < 4; ++y) std::memset(bits.GetRow(y), 0xF0, static_cast<size_t>(bits.RowBytes()));
  TIOParamsVals p;
  p.JpegQuality = 100;
  EXPECT_TRUE(Encode(bits, p).empty());  // refused, not guessed at

  DOdereVaRO io;
  io.SetIEBitmap(&bits);
  io.Params().JpegQuality = 100;
  TMemoryStream out;
  io.SaveJpegStream(out);
  ASSERT_FALSE(io.Aborting);
  TIOParamsVals rp;
  TDecoded d = Decode(out.Data(), rp);
  EXPECT_GT(d.bitmap->GetRow(1)[0], 240);            // first pixel white
  EXPECT_LT(d.bitmap->GetRow(1)[3 * 5 + 1], 15);     // fifth black
  EXPECT_EQ(bits.Format(), ie1Bit);                  // the caller's bitmap is untouched
}

TEST_F(JpegCodecTest, MarkersAreKeptExceptTheLeadingJfifHeader) {
  auto src = Gradient(24, 16);
  TIOParamsVals wp;
  // The explicit length of 16 keeps the zero bytes inside the payload; a plain literal would end
  // at the first of them.
  std::vector<uint8_t> exif = Bytes(std::string("Exif\0\0MM\0*\0\0\0\x08\0\0", 16));
  std::vector<uint8_t> comment = Bytes("made here");
  std::vector<uint8_t> adobe = Bytes("Adobe\0d\0\0\0\0\1");
  wp.JpegMarkers.AddMarker(0xE1, exif.data(), static_cast<int32_t>(exif.size()));
  wp.JpegMarkers.AddMarker(0xFE, comment.data(), static_cast<int32_t>(comment.size()));
  wp.JpegMarkers.AddMarker(0xEE, adobe.data(), static_cast<int32_t>(adobe.size()));
  std::vector<uint8_t> data = Encode(*src, wp);
  std::vector<TSegment> segs = Segments(data);
  ASSERT_GE(segs.size(), 4u);
  EXPECT_EQ(segs[1].marker, 0xE0);  // the library's JFIF header first
  EXPECT_EQ(segs[2].marker, 0xE1);
  EXPECT_EQ(segs[3].marker, 0xFE);
  // A copied Adobe marker could declare a transform that differs from the components really
  // written, so the caller's one must not reach the file.
  for (const TSegment& s : segs) EXPECT_NE(s.marker, 0xEE);

  TIOParamsVals rp;
  Decode(data, rp);
  // Two come back although the file also has a JFIF header: that one is not recorded, since the
  // writer produces its own and would otherwise repeat it on the next save.
  ASSERT_EQ(rp.JpegMarkers.Count(), 2);
  EXPECT_EQ(rp.JpegMarkers.MarkerType(0), 0xE1);
  EXPECT_EQ(std::vector<uint8_t>(rp.JpegMarkers.MarkerData(0), rp.JpegMarkers.MarkerData(0) + 16), exif);
  EXPECT_EQ(rp.JpegMarkers.MarkerType(1), 0xFE);

  // A second APP0 after the first one is an ordinary marker.
  std::vector<uint8_t> jfxx = Bytes(std::string("JFXX\0\x10", 6));
  wp.JpegMarkers.AddMarker(0xE0, jfxx.data(), 6);
  TIOParamsVals r2;
  Decode(Encode(*src, wp), r2);
  // Four markers were added and the Adobe one is dropped, which leaves three. Only the first APP0
  // counts as the header.
  ASSERT_EQ(r2.JpegMarkers.Count(), 3);
  EXPECT_EQ(r2.JpegMarkers.MarkerType(2), 0xE0);
}

TEST_F(JpegCodecTest, TablesComeFromASeparateStream) {
  auto src = Gradient(32, 32);
  TIOParamsVals wp;
  std::vector<uint8_t> full = Encode(*src, wp);
  // Split into a tables-only stream (SOI, DQT, DHT, EOI) and an image
  // without them, as JPEG-compressed TIFF stores them.
  std::vector<uint8_t> tables = {0xFF, 0xD8}, image = {0xFF, 0xD8};
  std::vector<TSegment> segs = Segments(full);
  for (size_t i = 1; i < segs.size(); ++i) {
    std::vector<uint8_t>& to = segs[i].marker == 0xDB || segs[i].marker == 0xC4 ? tables : image;
    // A scan header's length does not cover the entropy-coded data behind it, so the scan segment
    // is taken up to the end of the file, including the end of image.
    size_t end = segs[i].marker == 0xDA ? full.size() : segs[i].offset + segs[i].length;
    to.insert(to.end(), full.begin() + static_cast<long>(segs[i].offset), full.begin() + static_cast<long>(end));
  }
  // The tables stream needs an end of image of its own; libjpeg recognises a tables-only stream by
  // reaching that marker before any frame.
  tables.push_back(0xFF);
  tables.push_back(0xD9);
  TIOParamsVals rp;
  TSpanStream ts(tables.data(), tables.size());
  TDecoded d = Decode(image, rp, false, &ts);
  ASSERT_FALSE(d.aborting);
  TDecoded ref = Decode(full, rp);
  // The same scan data decoded with the same tables must give identical pixels, so no tolerance is
  // allowed.
  EXPECT_EQ(MeanDiff(*d.bitmap, *ref.bitmap), 0.0);
  // Without the tables the quantisation tables are missing.
  TIOParamsVals r2;
  EXPECT_TRUE(Decode(image, r2).aborting);
}

TEST_F(JpegCodecTest, NoColourConversionGivesStoredComponents) {
  auto gray = Solid(16, 16, MakeTriple(128, 128, 128));
  TIOParamsVals wp;
  wp.JpegQuality = 100;
  std::vector<uint8_t> data = Encode(*gray, wp);
  TIOParamsVals rp;
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  TSpanStream in(data.data(), data.size());
  TLocalProgress prog;
  // ReadJpegStream is called directly with true as its fourth argument, the request for
  // unconverted components. Neutral gray 128 has a luminance of 128, and both chroma components
  // sit at their midpoint of 128.
  ReadJpegStream(in, nullptr, b, true, false, prog, rp);
  ASSERT_FALSE(prog.aborting);
  const uint8_t* p = b.GetRow(3);
  EXPECT_NEAR(p[0], 128, 1);  // Y
  EXPECT_NEAR(p[1], 128, 1);  // Cb
  EXPECT_NEAR(p[2], 128, 1);  // Cr
}

TEST_F(JpegCodecTest, LibraryErrorsCarryTheLibraryMessage) {
  auto src = Gradient(16, 16);
  TIOParamsVals wp;
  std::vector<uint8_t> data = Encode(*src, wp);
  std::vector<TSegment> segs = Segments(data);
  ASSERT_EQ(segs.back().marker, 0xDA);
  // Counting from the marker: two marker bytes, two length bytes, the component count, then at
  // offset 5 the first selector. The frame has no component 9, so libjpeg raises a fatal error
  // that names the number.
  data[segs.back().offset + 5] = 9;  // first component selector of the SOS
  TIOParamsVals rp;
  EXPECT_TRUE(Decode(data, rp).aborting);
  // People get the number; the codec's own text keeps its placeholder.
  EXPECT_NE(LastErrorText().find("Invalid component ID 9 in SOS"), std::string::npos) << LastErrorText();

  // The writer raises: a marker longer than a segment can hold.
  std::vector<uint8_t> big(65535, 0x41);
  // The 16-bit segment length counts its own two bytes, so a payload can have at most 65533 bytes
  // and 65535 is refused.
  wp.JpegMarkers.AddMarker(0xE5, big.data(), 65535);
  TMemoryStream out;
  TLocalProgress prog;
  try {
    WriteJpegStream(out, *src, wp, prog);
    FAIL() << "no exception";
  } catch (const EIEJpegException& e) {
    EXPECT_STREQ(e.what(), "Bogus marker length");
  }
  EXPECT_TRUE(prog.aborting);
}

TEST_F(JpegCodecTest, ErrorExitKeepsPlaceholdersAndFillsThemForPeople) {
  jpeg_glue::TJpegErrorMgr e;
  bool aborting = false;
  jpeg_glue::InitErrorMgr(e, &aborting);
  jpeg_decompress_struct c{};
  ASSERT_TRUE(jpeg_glue::GuardCreateDecompress(&c, &e));
  // The jump target must be armed before error_exit is called, because that function does not
  // return: it jumps back here with a nonzero value and the block is skipped. The message is built
  // from msg_code and msg_parm, so they are set first.
  if (!setjmp(e.jump)) {
    c.err->msg_code = JERR_BAD_COMPONENT_ID;
    c.err->msg_parm.i[0] = 9;
    c.err->error_exit(reinterpret_cast<j_common_ptr>(&c));
  }
  EXPECT_TRUE(aborting);
  EXPECT_STREQ(e.message, "Invalid component ID ? in SOS");
  EXPECT_STREQ(e.filled, "Invalid component ID 9 in SOS");
  // A warning keeps its filled text for a failure that follows it.
  c.err->msg_code = JWRN_EXTRANEOUS_DATA;
  c.err->msg_parm.i[0] = 3;
  c.err->msg_parm.i[1] = 0xd9;
  // Level -1 is libjpeg's mark for a warning; unlike error_exit, this call returns.
  c.err->emit_message(reinterpret_cast<j_common_ptr>(&c), -1);
  EXPECT_STREQ(e.lastWarning, "Corrupt JPEG data: 3 extraneous bytes before marker 0xd9");
  jpeg_destroy_decompress(&c);
}

// Corpus files libjpeg refuses: the message names the real values.
TEST_F(JpegCodecTest, RefusalsNameTheirNumbers) {
  struct Case {
    const char* file;
    const char* says;
  } cases[] = {
      {"jpeg/jpeg_lossless_sel1.jpg", "Unsupported JPEG process: SOF type 0xc3"},
      {"jpeg/max_size.jpg", "Maximum supported image dimension is 65500 pixels"},
  };
  for (const Case& c : cases) {
    const std::string path = testsupport::SharedDir() + "/corpus/" + c.file;
    // A missing corpus file skips the rest of the test, including the cases after it.
    if (testsupport::ReadFileBytes(path).empty()) GTEST_SKIP() << "no corpus file " << path;
    testsupport::TTempDir dir;
    int32_t ok = 0;
    // This goes through the exported conversion call, so it also checks that the filled text, not
    // the one with placeholders, reaches Kelvra4ImageLastError.
    ConvertFilesWithImageIE(path.c_str(), dir.File("out.bmp").c_str(), nullptr, &ok);
    EXPECT_EQ(ok, 0) << c.file;
    EXPECT_NE(std::string(Kelvra4ImageLastError()).find(c.says), std::string::npos) << Kelvra4ImageLastError();
  }
}

TEST_F(JpegCodecTest, ShortWriteAbortsWithoutRaising) {
  auto src = Gradient(300, 200);
  TIOParamsVals wp;
  wp.JpegQuality = 95;
  const int64_t full = static_cast<int64_t>(Encode(*src, wp).size());
  // The limits fail the write at the first byte, early in the file and at the very last byte. The
  // last case shows that a loss in the final flush is reported too.
  for (int64_t limit : {int64_t{0}, int64_t{100}, full - 1}) {
    TMemoryStream out;
    out.SetWriteLimit(limit);
    TLocalProgress prog;
    EXPECT_NO_THROW(WriteJpegStream(out, *src, wp, prog));
    EXPECT_TRUE(prog.aborting) << limit;
  }
  // A bitmap without an image is refused before any byte is written.
  TIEBitmap empty;
  TMemoryStream out;
  TLocalProgress prog;
  WriteJpegStream(out, empty, wp, prog);
  EXPECT_TRUE(prog.aborting);
  EXPECT_EQ(out.Size(), 0);
}

TEST_F(JpegCodecTest, HugeDeclaredSizeIsRefusedBeforeAllocating) {
  auto src = Gradient(16, 16);
  TIOParamsVals wp;
  std::vector<uint8_t> data = Encode(*src, wp);
  for (const TSegment& s : Segments(data))
    if (s.marker == 0xC0) {
      // 65500 is the largest dimension libjpeg accepts, so the header passes the library and the
      // codec's own size check has to refuse it. At three bytes per pixel the image would take
      // about 12.9 billion bytes.
      data[s.offset + 5] = 0xFF, data[s.offset + 6] = 0xDC;  // height 65500
      data[s.offset + 7] = 0xFF, data[s.offset + 8] = 0xDC;  // width 65500
    }
  TIOParamsVals rp;
  TDecoded d = Decode(data, rp);
  EXPECT_TRUE(d.aborting);
  // Width 0 shows that the bitmap was never allocated, while the original width is already filled
  // in from the header.
  EXPECT_EQ(d.bitmap->Width(), 0);
  EXPECT_EQ(rp.JpegOriginalWidth, 65500);
  EXPECT_NE(LastErrorText().find("too large"), std::string::npos) << LastErrorText();
}

TEST_F(JpegCodecTest, ProgressRunsToHundredInRowSteps) {
  auto src = Gradient(10, 50);
  TIOParamsVals wp;
  std::vector<uint8_t> data = Encode(*src, wp);
  std::vector<int32_t> seen;
  TIEProgressEvent ev = [&seen](void*, int32_t per) { seen.push_back(per); };
  TLocalProgress prog;
  // The progress record holds the address of ev, so ev must outlive the read.
  prog.rec.OnProgress = &ev;
  TIOParamsVals rp;
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  TSpanStream in(data.data(), data.size());
  ReadJpegStream(in, nullptr, b, false, false, prog, rp);
  // There is one call per row: with 50 rows each step is 2 percent, from 2 after the first row to
  // 100 after the last.
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.front(), 2);
  EXPECT_EQ(seen.back(), 100);
}

// Damaged input: every cut and a bounded set of byte flips (fixed seed)
// must end cleanly; cuts inside the entropy data are library warnings.
TEST_F(JpegCodecTest, TruncatedAndFlippedStreamsEndCleanly) {
  auto src = Gradient(40, 24);
  TIOParamsVals wp;
  wp.JpegQuality = 90;
  std::vector<uint8_t> base = Encode(*src, wp);
  wp.JpegProgressive = true;
  std::vector<uint8_t> prog = Encode(*src, wp);
  // The last segment listed is the scan header, so its end is where the entropy-coded data begins.
  size_t scanStart = Segments(base).back().offset + Segments(base).back().length;
  for (const std::vector<uint8_t>* file : {&base, &prog}) {
    for (size_t cut = 0; cut < file->size(); cut += 7) {
      std::vector<uint8_t> part(file->begin(), file->begin() + static_cast<long>(cut));
      TIOParamsVals rp;
      TDecoded d = Decode(part, rp);
      // Only baseline cuts more than 8 bytes into the scan have a fixed outcome: a full-height
      // bitmap and at least one warning. Earlier cuts and progressive files need only return.
      if (file == &base && cut > scanStart + 8) {
        EXPECT_FALSE(d.aborting) << cut;
        EXPECT_GT(rp.JpegWarningCount, 0) << cut;
        EXPECT_EQ(d.bitmap->Height(), 24);
      }
    }
  }
  std::mt19937 rng(20240611);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> bad = (i & 1) ? prog : base;
    // Odd rounds damage the progressive file and even rounds the baseline one, with one to four
    // changes each. The XOR value lies between 1 and 255, never 0, so every step really alters its
    // byte.
    for (int k = 0; k < 1 + i % 4; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    TIOParamsVals rp;
    Decode(bad, rp);
  }
}

}  // namespace
}  // namespace k4i
