/*
 * Builds the table of seeds and read functions that the reader tests walk: a row pairs a function
 * making a small file in memory with one that reads bytes and reports what came out. Seeds come
 * from the library's writers, from bytes put together by hand, from test builders and from corpus
 * files. Image formats are read from a stream, metafiles and AVI from a temporary file, and both
 * ways end in OutcomeOf. The last-error text lives outside the component, so a read clears it
 * first and copies it into the outcome at the end.
 */
#include "reader_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>

#include "codecs/bmp/bmp_codec.h"
#include "codecs/gif/gif.h"
#include "codecs/ico/ico_codec.h"
#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/pcx/pcx_codec.h"
#include "codecs/jp2/jp2_codec.h"
#include "codecs/tiff/tiff_codec.h"
#include "codecs/png/png_codec.h"
#include "codecs/pxm/pxm_codec.h"
#include "codecs/tga/tga_codec.h"
#include "codecs/wbmp/wbmp_codec.h"
#include "image/mask.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "codec_api/lzw_functions.h"
#include "platform/last_error.h"
#include "platform/sys_bitmap.h"
#include "../io/adapters/avi_builder.h"
#include "../io/adapters/metafile_builder.h"
#include "test_support.h"
#include "../codecs/gif/gif_builder.h"
#include "../codecs/jp2/jp2_test_util.h"
#include "../codecs/png/png_test_util.h"

namespace k4i::readertable {
namespace {

// What the component's bitmap and parameters hold after a read.
TReadOutcome OutcomeOf(DOdereVaRO& io) {
  TReadOutcome out;
  TIEBitmap& b = *io.IEBitmap();
  out.aborted = io.Aborting;
  out.message = LastErrorText();
  // An empty bitmap is reported as 0 x 0, which lets a test spot a read that did not abort and yet
  // gave no image. The declared size is kept apart, so the two can be compared.
  out.width = b.Empty() ? 0 : b.Width();
  out.height = b.Empty() ? 0 : b.Height();
  out.declaredWidth = io.Params().Width;
  out.declaredHeight = io.Params().Height;
  return out;
}

// Reads the bytes as the export does: through the format object's load
// frame, into a component bound to a 24-bit system bitmap. The setup picks
// what a caller may ask for (a palette kept as indices, a later image).
TReadOutcome ReadThroughFormat(const std::vector<uint8_t>& d, int32_t code, void (*setup)(TIOParamsVals&)) {
  EnsureLibraryInitialized();
  ClearLastErrorText();
  // Declared before the component, so it is destroyed after it: the component is given the
  // bitmap's address and must not outlive it.
  TSysBitmap sys;
  sys.SetBitsPerPixel(24);
  DOdereVaRO io;
  io.SetAttachedBitmap(&sys);
  // Runs after the bitmap is attached and before the load, the last point where parameters can
  // still steer the reader. Null leaves them at their defaults.
  if (setup) setup(io.Params());
  TSpanStream s(d.data(), d.size());
  try {
    // The lookup result is dereferenced unchecked, so the code must belong to a registered format.
    io.LoadFormatStream(*FindFormat(code), s);
  } catch (const std::exception& e) {
    // An exception becomes an aborted outcome, and the "raised: " prefix tells it apart from a
    // reader that aborted with its own message. What is not derived from std::exception still
    // reaches the test.
    io.Aborting = true;
    SetLastErrorText(std::string("raised: ") + e.what());
  }
  return OutcomeOf(io);
}

// Turns a format code and a setup into template arguments, so that every pair gives a plain
// function without captures. TReaderRow::read is a function pointer and could not hold a capturing
// lambda.
template <int32_t kCode, void (*kSetup)(TIOParamsVals&) = nullptr>
TReadOutcome ReadAs(const std::vector<uint8_t>& d) {
  return ReadThroughFormat(d, kCode, kSetup);
}

void Indexed(TIOParamsVals& p) { p.LoadPaletteIndexed = true; }
// The index counts from 0, so 1 asks for the second image.
void SecondImage(TIOParamsVals& p) { p.IcoImageIndex = 1; }
// The GIF composition draws the frames up to the one asked for.
void ThirdFrame(TIOParamsVals& p) { p.GifImageIndex = 2; }

namespace ft = file_type;

// Seeds: small files from our own writers (9 x 5 pixels, every row and
// colour different) or written out by hand.
std::unique_ptr<TIEBitmap> Sample(int32_t w = 9, int32_t h = 5) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->AllocImage(w, h, ie24Rgb);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = b->GetRow(y) + 3 * x;
      // The casts keep the low 8 bits. Pixel (3, 2) gets the bytes 20, 100, 120, since 3 ^ 2 is 1;
      // at x = 8 the third byte is 320 - 256 = 64.
      p[0] = static_cast<uint8_t>((x ^ y) * 20);
      p[1] = static_cast<uint8_t>(y * 50);
      p[2] = static_cast<uint8_t>(x * 40);
    }
  return b;
}

// Runs one writer on the sample image and returns the bytes it put in the stream. It takes a
// callable with the arguments stream, bitmap, parameters and progress, so the library's own writer
// functions fit as well as the lambdas below that set parameters first.
template <class W>
std::vector<uint8_t> Written(W write) {
  EnsureLibraryInitialized();
  auto img = Sample();
  TIOParamsVals p;
  // Set whatever the format, since this function does not know which writer it is about to run.
  p.GifLzwEncoder = LzwDefaults().GifEncoder;
  TMemoryStream out;
  TLocalProgress progress;
  write(out, *img, p, progress.rec);
  return out.Data();
}

// The length is passed in because binary seeds hold zero bytes: a strlen would end the "pgm-16"
// pixels after their second byte.
std::vector<uint8_t> Text(const char* s, size_t n) { return std::vector<uint8_t>(s, s + n); }

// version 2 writes the 12-byte core header.
std::vector<uint8_t> Bmp(int bps, int spp, int rle, int version = 1) {
  // The bitmap handed over is the 24-bit sample whatever the arguments; the parameters alone
  // choose the layout written. So 4 bits with 1 sample asks for a 4-bit file, and 8 with 3 for a
  // 24-bit one.
  return Written([=](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    p.BitsPerSample = bps;
    p.SamplesPerPixel = spp;
    p.BmpCompression = static_cast<uint8_t>(rle);
    p.BmpVersion = static_cast<uint8_t>(version);
    WriteBmpStream(s, b, p, pr);
  });
}
std::vector<uint8_t> Pcx(int bps, int spp, bool rle) {
  return Written([=](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    p.BitsPerSample = bps;
    p.SamplesPerPixel = spp;
    p.PcxCompressed = rle;
    WritePcxStream(s, b, p, pr);
  });
}
std::vector<uint8_t> Tiff(int bps, int spp, uint8_t compression) {
  return Written([=](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    p.BitsPerSample = bps;
    p.SamplesPerPixel = spp;
    p.TiffCompression = compression;
    WriteTiffStream(s, &b, p, pr);
  });
}
std::vector<uint8_t> J2k(TJ2kContainer container, int bps) {
  return Written([=](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    p.BitsPerSample = bps;
    p.SamplesPerPixel = 3;
    WriteJ2kStream(s, b, p, container, pr);
  });
}
std::vector<uint8_t> Tga(int bps, int spp, bool rle, bool alpha) {
  return Written([=](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
    p.BitsPerSample = bps;
    p.SamplesPerPixel = spp;
    p.TgaCompressed = rle;
    // Filled with one value, 128, and passed only when alpha is wanted. It lives until the lambda
    // returns, so the pointer stays good for the whole write.
    TIEMask mask;
    mask.AllocMask(b.Width(), b.Height(), 8);
    mask.FillMask(128);
    WriteTgaStream(s, b, p, alpha ? &mask : nullptr, pr);
  });
}
// Does not go through Written, because the icon writer takes two more lists: three bit depths and
// three sizes, for the three images of the file. The 12 x 12 sample is at least as large as each
// of those sizes.
std::vector<uint8_t> Ico() {
  auto img = Sample(12, 12);
  TIOParamsVals p;
  TMemoryStream out;
  TLocalProgress progress;
  WriteIcoStream(out, *img, p, {4, 32, 1}, {{8, 8}, {6, 6}, {9, 3}}, progress.rec);
  return out.Data();
}
std::vector<uint8_t> Cur() {
  auto d = Ico();
  // The type field of the icon header starts at byte 2, low byte first: 1 marks an icon, 2 a
  // cursor. The rest of the file stays as the icon writer left it.
  d[2] = 2;
  return d;
}
// Type 0, a zero header byte, width 13 and height 3, then the pixels. A row of 13 bits fills 2
// bytes, so three rows take the remaining 6 bytes.
const uint8_t kWbmpSmall[] = {0, 0, 13, 3, 0xFF, 0xF8, 0x12, 0x34, 0xAA, 0x50};
std::vector<uint8_t> WbmpWide() {
  // Five header bytes and two rows of 200 / 8 = 25 bytes make 55. The width needs two bytes with 7
  // bits in each, the top bit of the first saying that more follows: 0x81 0x48 is 1 * 128 + 72 =
  // 200.
  std::vector<uint8_t> d(55, 0x3C);  // 200 x 2 pixels
  const uint8_t head[] = {0, 0, 0x81, 0x48, 2};
  std::copy(std::begin(head), std::end(head), d.begin());
  return d;
}

// 16-bit pixels with 5-6-5 bit fields, 3 x 2, written out by hand.
std::vector<uint8_t> BmpBitFields16() {
  std::vector<uint8_t> d;
  // Appends the low bytes of a value, lowest first: le(0x07E0, 4) gives E0 07 00 00.
  auto le = [&d](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Three 2-byte pixels make 6 bytes, and a BMP row is padded to a multiple of 4, so each of the
  // two rows ends in two zeros and takes 8 bytes.
  const uint8_t pixels[] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  d = {'B', 'M'};
  // File size 14 + 40 + 12 + 16 = 82. The three masks stand between the 40-byte header and the
  // pixels, so the pixel offset below is 66 and not 54. Both sums must follow a change in the
  // layout.
  le(14 + 40 + 12 + sizeof pixels, 4);
  le(0, 4);
  le(14 + 40 + 12, 4);
  for (uint32_t v : {40u, 3u, 2u}) le(v, 4);  // header size, width, height
  le(1, 2);
  le(16, 2);
  le(3, 4);  // bit fields
  le(sizeof pixels, 4);
  for (int i = 0; i < 4; ++i) le(0, 4);  // resolutions, colours used and important
  for (uint32_t mask : {0xF800u, 0x07E0u, 0x001Fu}) le(mask, 4);
  d.insert(d.end(), std::begin(pixels), std::end(pixels));
  return d;
}

// An animation with a comment, local tables, an interlaced first frame and
// transparency; frames inside a larger screen, one reaching past it.
std::vector<uint8_t> GifAnimation() {
  using giftest::Palette;
  // The values stay below 16, to fit the 16-colour palettes and the code size of 4. Pixel 40, the
  // first of the second row, is (280 + 1) % 16 = 9.
  std::vector<uint8_t> px(40 * 30);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7 + i / 40) % 16);
  // 200 values are one 20 x 10 frame; both small frames use them.
  const std::vector<uint8_t> small(px.begin(), px.begin() + 200);
  // The last frame starts at (30, 25) and is 20 x 10, so it would end at (50, 35) on a 40 x 30
  // screen: 10 x 5 pixels of it lie inside. Frame and screen sizes differ here, which is why the
  // rows with this seed set sizeMayDiffer.
  return giftest::TGifBuilder()
      .Header(40, 30, Palette(16), 1)
      .Comment({"hello"})
      .Gce(2, 4, 3)
      .Image(0, 0, 40, 30, px, 4, {}, true)
      .Gce(1, 4)
      .Image(5, 5, 20, 10, small, 4, Palette(16))
      .Image(30, 25, 20, 10, small, 4)
      .Trailer()
      .d;
}

// Written by libpng itself: a 4-bit palette image, interlaced, with
// transparent entries, and an interlaced RGBA image.
std::vector<uint8_t> PngPaletteInterlaced() {
  pngtest::TPngFixture pal;
  pal.width = 21;
  pal.height = 13;
  pal.colorType = PNG_COLOR_TYPE_PALETTE;
  pal.bitDepth = 4;
  pal.interlaced = true;
  pal.palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // Two alpha values for three colours: the first is fully transparent, the second half, and the
  // third is opaque, as PNG treats entries past the end of the list.
  pal.trnsAlpha = {0, 128};
  for (int y = 0; y < pal.height; ++y) {
    // 21 pixels of 4 bits are 84 bits, so a row takes 11 bytes and the last half byte is padding.
    std::vector<uint8_t> row(11);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(((y + i) % 3) * 0x11 + 0x01);
    pal.rows.push_back(row);
  }
  return pngtest::EncodePng(pal);
}
std::vector<uint8_t> PngRgbaInterlaced() {
  pngtest::TPngFixture s;
  s.width = 3;
  s.height = 2;
  s.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  s.interlaced = true;
  // Three pixels of 4 bytes per row, with alpha from 0 to 255. At 3 x 2 some interlace passes hold
  // no pixel: the second, for one, starts at column 4.
  s.rows = {{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0}, {255, 255, 255, 255, 0, 0, 0, 0, 128, 128, 128, 64}};
  return pngtest::EncodePng(s);
}

// The codec tests' photo-like card: gradients with sharp edges, 24 x 16.
std::vector<uint8_t> J2kCard(TJ2kContainer container) {
  EnsureLibraryInitialized();
  auto card = jp2test::TestCard(24, 16);
  // Left at the defaults, unlike J2k above, which sets the sample layout itself.
  TIOParamsVals p;
  return jp2test::WriteBytes(*card, p, container);
}

// Real TIFF files of other writers: tiles with a predictor, planar
// configuration 2, JPEG in strips, 16-bit big-endian deflate, a palette.
template <const char* kName>
std::vector<uint8_t> CorpusTiff() {
  // Gives an empty vector when the file is not there, which is why the rows using it set
  // corpusSeed.
  return testsupport::ReadFileBytes(testsupport::SharedDir() + "/corpus/tiff/" + kName);
}
// Named arrays because a string literal cannot be a template argument. Each name makes its own
// CorpusTiff function, which a row can point to.
constexpr char kTiledLzw[] = "gen-lzw-pred2-tiled.tif", kPalPackBits[] = "sample-pal8-packbits.tiff",
               kJpegStrips[] = "gen-jpeg-rgb-q50.tif", kDeflate16[] = "16bit.MM.deflate.tif",
               kPlanar[] = "gen-planar2-packbits.tif";

// sizeof counts the zero bytes inside the text, and the 1 taken off is the closing zero. The
// argument must be a literal; with a pointer, sizeof would give the pointer's size.
#define K4I_TEXT(s) [] { return Text(s, sizeof(s) - 1); }

// Metafiles and AVI files are read from files: through the component's
// LoadFile on a temporary file, into a bitmap laid out as the export lays it out.
TReadOutcome ReadThroughFile(const std::vector<uint8_t>& d, const char* ext) {
  EnsureLibraryInitialized();
  ClearLastErrorText();
  static const testsupport::TTempDir dir;  // one folder for every read of the process
  // The name depends on the extension alone, so a read replaces the file of the one before it.
  // Reads with the same extension must therefore not run at the same time.
  const std::string path = dir.File(std::string("in") + ext);
  {
    // Opening truncates, so a short cut leaves no tail of a longer file before it. The inner block
    // closes the stream, and so flushes the bytes, before LoadFile opens the path.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  }
  TSysBitmap sys;
  sys.SetBitsPerPixel(24);
  DOdereVaRO io;
  io.SetAttachedBitmap(&sys);
  try {
    io.LoadFile(path);
  } catch (const std::exception& e) {
    io.Aborting = true;
    SetLastErrorText(std::string("raised: ") + e.what());
  }
  return OutcomeOf(io);
}
TReadOutcome ReadEmf(const std::vector<uint8_t>& d) { return ReadThroughFile(d, ".emf"); }
TReadOutcome ReadWmf(const std::vector<uint8_t>& d) { return ReadThroughFile(d, ".wmf"); }
TReadOutcome ReadAvi(const std::vector<uint8_t>& d) { return ReadThroughFile(d, ".avi"); }

// An EMF with a brush, a rectangle, a 16-bit polygon and a two-character
// ExtTextOutW with advance widths (string and widths found by offsets).
std::vector<uint8_t> Emf() {
  metafiletest::TEmfBuilder e(1270, 635);
  // Creates a green solid brush under handle 1, selects that handle, then draws the rectangle that
  // it fills.
  e.Rec(39, {1, 0, 0x00FF00, 0}).Rec(37, {1}).Rec(43, {4, 4, 30, 20});
  metafiletest::TBytes poly;
  // The bounds, then the number of points; the three 16-bit pairs that follow must match that 3.
  poly.I32s({0, 0, 47, 23, 3});
  poly.I16s({10, 2, 40, 2, 25, 20});
  e.Raw(86, poly.b);
  metafiletest::TBytes text;
  // The offsets count from the start of the record. Its 8 bytes of type and size and these 17
  // values of 4 bytes put the string at 76, and two 2-byte characters put the widths at 80. A
  // longer string moves the second offset.
  text.I32s({0, 0, 47, 23, 1, 0, 0, 6, 18, 2, 76, 0, 0, 0, 0, 0, 80});
  text.I16s({'H', 'i'});
  text.I32s({8, 8});
  e.Raw(84, text.b);
  return e.Finish();
}
std::vector<uint8_t> Wmf() {
  metafiletest::TWmfBuilder w(96, 48, 96);
  // WMF numbers objects in the order they are made, so the first brush is 0. The rectangle's
  // values are stored last to first: bottom 40, right 60, top 5, left 5.
  w.Rec(0x02FC, {0, 0x00FF, 0, 0}).Rec(0x012D, {0}).Rec(0x041B, {40, 60, 5, 5});
  w.Rec(0x0324, {3, 10, 2, 40, 2, 25, 20});
  w.Rec(0x0521, {2, 'H' | ('i' << 8), 30, 10});  // TEXTOUT "Hi" at (10, 30)
  return w.Finish();
}

}  // namespace

const std::vector<TReaderRow>& ReaderTable() {
  // Built on the first call and kept until the process ends, so pointers to rows stay valid. The
  // rows hold functions, so no seed is made until a test calls one. Order matters: RowForFixture
  // takes the first row of a format, so a new row placed ahead of the others changes how that
  // format's crash fixtures are read.
  static const std::vector<TReaderRow> rows = {
      {"bmp", "bmp-rgb24", ".bmp", [] { return Bmp(8, 3, 0); }, ReadAs<ft::Bmp>},
      {"bmp", "bmp-rle8", ".bmp", [] { return Bmp(8, 1, 1); }, ReadAs<ft::Bmp, Indexed>},
      {"bmp", "bmp-rle4", ".bmp", [] { return Bmp(4, 1, 1); }, ReadAs<ft::Bmp>},
      {"bmp", "bmp-1bit", ".bmp", [] { return Bmp(1, 1, 0); }, ReadAs<ft::Bmp>},
      {"pcx", "pcx-rgb-rle", ".pcx", [] { return Pcx(8, 3, true); }, ReadAs<ft::Pcx>},
      {"tiff", "tiff-lzw", ".tif", [] { return Tiff(8, 3, ioTIFF_LZW); }, ReadAs<ft::Tiff>},
      {"tiff", "tiff-packbits-palette", ".tif", [] { return Tiff(8, 1, ioTIFF_PACKBITS); }, ReadAs<ft::Tiff>},
      {"tiff", "tiff-g4", ".tif", [] { return Tiff(1, 1, ioTIFF_G4FAX); }, ReadAs<ft::Tiff>},
      {"tiff", "tiff-g3-2d", ".tif", [] { return Tiff(1, 1, ioTIFF_G3FAX2D); }, ReadAs<ft::Tiff>},
      {"tiff", "tiff-jpeg", ".tif", [] { return Tiff(8, 3, ioTIFF_JPEG); }, ReadAs<ft::Tiff>},
      {"jp2", "jp2-rgb", ".jp2", [] { return J2k(TJ2kContainer::Jp2, 8); }, ReadAs<ft::Jp2>},
      {"j2k", "j2k-rgb", ".j2k", [] { return J2k(TJ2kContainer::CodeStream, 8); }, ReadAs<ft::J2k>},
      {"pcx", "pcx-256-rle", ".pcx", [] { return Pcx(8, 1, true); }, ReadAs<ft::Pcx>},
      {"pcx", "pcx-16", ".pcx", [] { return Pcx(4, 1, false); }, ReadAs<ft::Pcx>},
      {"pcx", "pcx-1bit-rle", ".pcx", [] { return Pcx(1, 1, true); }, ReadAs<ft::Pcx>},
      {"tga", "tga-rgb-rle", ".tga", [] { return Tga(8, 3, true, false); }, ReadAs<ft::Tga>},
      {"tga", "tga-map-rle", ".tga", [] { return Tga(8, 1, true, false); }, ReadAs<ft::Tga>},
      {"tga", "tga-16", ".tga", [] { return Tga(4, 1, false, false); }, ReadAs<ft::Tga>},
      {"tga", "tga-rgba", ".tga", [] { return Tga(8, 4, false, true); }, ReadAs<ft::Tga>},
      {"pxm", "pbm-plain", ".pbm", K4I_TEXT("P1\n# c\n5 3\n0 1 0 1 1\n1 1 0 0 0\n0 0 0 1 1\n"), ReadAs<ft::Pxm>},
      {"pxm", "pgm-plain", ".pgm", K4I_TEXT("P2\n4 2\n# c\n15\n0 5 10 15\n15 10 5 0\n"), ReadAs<ft::Pxm>},
      {"pxm", "ppm-plain", ".ppm", K4I_TEXT("P3 2 2 255\n1 2 3 4 5 6\n7 8 9 10 11 12\n"), ReadAs<ft::Pxm>},
      {"pxm", "pbm", ".pbm", K4I_TEXT("P4\n10 2\n\xAA\x80\x55\x40"), ReadAs<ft::Pxm>},
      {"pxm", "pgm", ".pgm", K4I_TEXT("P5 3 2 255\nabcdef"), ReadAs<ft::Pxm>},
      {"pxm", "pgm-16", ".pgm", K4I_TEXT("P5 2 2 1000\n\x03\xE8\x00\x01\x02\x00\x01\xF4"), ReadAs<ft::Pxm>},
      {"pxm", "ppm", ".ppm", K4I_TEXT("P6 2 2 255\nabcdefghijkl"), ReadAs<ft::Pxm>},
      {"wbmp", "wbmp", ".wbmp", [] { return std::vector<uint8_t>(std::begin(kWbmpSmall), std::end(kWbmpSmall)); },
       ReadAs<ft::Wbmp>},
      {"wbmp", "wbmp-wide", ".wbmp", WbmpWide, ReadAs<ft::Wbmp>},
      {"ico", "ico", ".ico", Ico, ReadAs<ft::Ico>},
      {"ico", "ico-second", ".ico", Ico, ReadAs<ft::Ico, SecondImage>},
      {"cur", "cur", ".cur", Cur, ReadAs<ft::Cur>},
      {"gif", "gif", ".gif", [] { return Written(WriteGifStream); }, ReadAs<ft::Gif>, true},
      {"jpeg", "jpeg", ".jpg", [] { return Written(WriteJpegStream); }, ReadAs<ft::Jpeg>},
      {"png", "png", ".png",
       [] {
         // Wrapped because the PNG writer takes one more argument than Written passes; the GIF and
         // JPEG writers above fit as they are.
         return Written([](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr) {
           WritePngStream(s, b, p, nullptr, pr);
         });
       },
       ReadAs<ft::Png>},
      {"emf", "emf", ".emf", Emf, ReadEmf},
      {"wmf", "wmf-placeable", ".wmf", Wmf, ReadWmf},
      // Small palettes keep the seeds short (every cut length is read).
      // Wine's system has no BI_RLE4 decompressor: there the run-length row
      // is coded BI_RLE8.
      {"avi", "avi-rle4", ".avi", [] { return avitest::HandMadeAvi(testsupport::kUnderWine ? 8 : 4, 5, 3, true); }, ReadAvi},
      {"avi", "avi-1bit", ".avi", [] { return avitest::HandMadeAvi(1, 9, 3, false); }, ReadAvi},
      // Layouts the codecs' own tests name.
      {"bmp", "bmp-4bit", ".bmp", [] { return Bmp(4, 1, 0); }, ReadAs<ft::Bmp>},
      {"bmp", "bmp-rle4-indexed", ".bmp", [] { return Bmp(4, 1, 1); }, ReadAs<ft::Bmp, Indexed>},
      {"bmp", "bmp-rle8-rgb", ".bmp", [] { return Bmp(8, 1, 1); }, ReadAs<ft::Bmp>},
      {"bmp", "bmp-core-4bit", ".bmp", [] { return Bmp(4, 1, 0, 2); }, ReadAs<ft::Bmp>},
      {"bmp", "bmp-bitfields16", ".bmp", BmpBitFields16, ReadAs<ft::Bmp>},
      {"gif", "gif-animation", ".gif", GifAnimation, ReadAs<ft::Gif>, true},
      {"gif", "gif-animation-composed", ".gif", GifAnimation, ReadAs<ft::Gif, ThirdFrame>, true},
      {.format = "png", .name = "png-palette-interlaced", .ext = ".png", .seed = PngPaletteInterlaced,
       .read = ReadAs<ft::Png, Indexed>, .cutsAbort = true, .repair = pngtest::FixCrcs},
      {.format = "png", .name = "png-rgba-interlaced", .ext = ".png", .seed = PngRgbaInterlaced,
       .read = ReadAs<ft::Png>, .cutsAbort = true, .repair = pngtest::FixCrcs},
      {.format = "jp2", .name = "jp2-card", .ext = ".jp2", .seed = [] { return J2kCard(TJ2kContainer::Jp2); },
       .read = ReadAs<ft::Jp2>, .maxCuts = 60},
      {.format = "j2k", .name = "j2k-card", .ext = ".j2k", .seed = [] { return J2kCard(TJ2kContainer::CodeStream); },
       .read = ReadAs<ft::J2k>, .maxCuts = 60},
      {.format = "tiff", .name = "tiff-corpus-tiled-lzw", .ext = ".tif", .seed = CorpusTiff<kTiledLzw>,
       .read = ReadAs<ft::Tiff>, .corpusSeed = true, .maxCuts = 100},
      {.format = "tiff", .name = "tiff-corpus-palette-packbits", .ext = ".tif", .seed = CorpusTiff<kPalPackBits>,
       .read = ReadAs<ft::Tiff>, .corpusSeed = true, .maxCuts = 100},
      {.format = "tiff", .name = "tiff-corpus-jpeg-strips", .ext = ".tif", .seed = CorpusTiff<kJpegStrips>,
       .read = ReadAs<ft::Tiff>, .corpusSeed = true, .maxCuts = 100},
      {.format = "tiff", .name = "tiff-corpus-deflate16-be", .ext = ".tif", .seed = CorpusTiff<kDeflate16>,
       .read = ReadAs<ft::Tiff>, .corpusSeed = true, .maxCuts = 100},
      {.format = "tiff", .name = "tiff-corpus-planar-packbits", .ext = ".tif", .seed = CorpusTiff<kPlanar>,
       .read = ReadAs<ft::Tiff>, .corpusSeed = true, .maxCuts = 100},
  };
  return rows;
}

// googletest finds this through the argument's namespace, so it must stay in the one that declares
// TReaderRow.
void PrintTo(const TReaderRow& row, std::ostream* os) { *os << row.name; }

// Expects a non-empty path relative to the crash folder, since its first component is read
// unchecked: "bmp/a.bmp" gives "bmp" and with it the row "bmp-rgb24".
const TReaderRow* RowForFixture(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string folder = p.begin()->string();
  // The extension wins over the folder, so "ico/a.cur" goes to the cursor reader. The comparison
  // is case-sensitive.
  const std::string format = p.extension() == ".cur" ? "cur" : folder == "cur" ? "cur" : folder;
  for (const TReaderRow& row : ReaderTable())
    if (format == row.format) return &row;
  return nullptr;
}

}  // namespace k4i::readertable
