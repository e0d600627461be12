// What we write, read by other software: opj_decompress and ImageMagick
// give back our pixels from lossless streams, rate-limited streams come
// near the size asked for, and JP2 files carry the boxes readers expect.
// Through the export and the command line: photo, gray and bilevel
// sources to .jp2/.j2k, and JPEG 2000 sources to PNG and BMP.
#include <gtest/gtest.h>

#include <random>

#include "jp2_test_util.h"
#include "kelvra4image.h"

namespace k4i {
namespace {

using namespace jp2test;

// Encodes generated or corpus pictures, saves the bytes in a temporary directory and has a second
// decoder judge them against our own decode of the same file. Some tests call the codec in memory,
// and the export tests go through Convert or the command-line program. External tools are probed
// first, and what depends on them is skipped where they are missing. Here ImageMagick turns a file
// into an 8-bit PAM for ParsePnm; false means no tool, a failing exit status or unparsable output.
bool MagickDecode(const std::string& file, const TTempDir& tmp, TPnm& out) {
  if (!HaveTool("convert")) return false;
  const std::string pam = tmp.File("magick.pam");
  int st = -1;
  RunOutput("convert '" + file + "' -depth 8 'PAM:" + pam + "'", &st);
  return st == 0 && ParsePnm(ReadFileBytes(pam), out);
}

// Random bytes hardly compress, so a rate limit really decides the stream's size; a smooth picture
// could end up below the target by itself. The fixed seed gives the same picture on every run.
std::unique_ptr<TIEBitmap> Noise(int w, int h, uint32_t seed) {
  auto b = MemoryBitmap(w, h, ie24Rgb);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 3 * w; ++x) b->GetRow(y)[x] = static_cast<uint8_t>(rng());
  return b;
}

struct TBox {
  std::string type;
  std::vector<uint8_t> body;
};

// Splits one level of boxes; for a box that holds others, call it again on that box's body. A
// malformed length ends the walk, and the boxes found so far are returned.
std::vector<TBox> Boxes(const uint8_t* p, size_t n) {
  std::vector<TBox> out;
  size_t i = 0;
  while (i + 8 <= n) {
    // The big-endian length counts its own 8 header bytes: a length of 12 at offset 0 gives a body
    // of bytes 8 to 11 and the next box at 12. Length 0 means the box runs to the end of the data.
    const uint32_t len = (uint32_t{p[i]} << 24) | (uint32_t{p[i + 1]} << 16) | (uint32_t{p[i + 2]} << 8) | p[i + 3];
    const size_t end = len == 0 ? n : i + len;
    // Lengths 1 to 7 cannot cover the header, so the body's range would be reversed; an end past n
    // would read beyond the buffer.
    if (len != 0 && (len < 8 || end > n)) break;
    out.push_back({std::string(reinterpret_cast<const char*>(p + i + 4), 4),
                   std::vector<uint8_t>(p + i + 8, p + end)});
    i = end;
  }
  return out;
}

TEST(Jp2Interop, OtherDecodersReadOurLosslessStreams) {
  if (!HaveTool("opj_decompress")) GTEST_SKIP() << "opj_decompress missing";
  TTempDir tmp;
  auto card = TestCard(61, 33);
  struct Case {
    TJ2kContainer container;
    uint8_t colorSpace;
    int bits;
    const char* ext;
  } cases[] = {{TJ2kContainer::Jp2, 1, 8, "jp2"}, {TJ2kContainer::CodeStream, 1, 8, "j2k"},
               {TJ2kContainer::Jp2, 0, 8, "jp2"}, {TJ2kContainer::Jp2, 1, 12, "jp2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.colorSpace) + "/" + std::to_string(c.bits));
    TIOParamsVals p;
    p.J2kColorSpace = c.colorSpace;
    p.BitsPerSample = c.bits;
    const std::string file = tmp.File(std::string("out.") + c.ext);
    // The inner WriteBytes encodes the card, the outer one saves the result to disk.
    WriteBytes(file, WriteBytes(*card, p, c.container));
    const TRead ours = ReadBytes(ReadFileBytes(file));
    ASSERT_FALSE(ours.aborted) << ours.error;
    TPnm opj;
    ASSERT_TRUE(OpjDecode(file, tmp, opj));
    // The oracle must see the declared depth: 12 bits give a maxval of 4095.
    EXPECT_EQ(opj.maxval, (1 << c.bits) - 1);
    EXPECT_EQ(opj.depth, c.colorSpace == 0 ? 1 : 3);
    // Compared with our own decode and not with the card, because a one-component stream cannot
    // hold the card's colours. Mismatches takes the top 8 bits, so a 12-bit 4095 counts as 255.
    EXPECT_EQ(Mismatches(*ours.bitmap, opj), 0);
    TPnm magick;
    // ImageMagick scales 12-bit samples to 8 bits with rounding; only the
    // 8-bit streams are compared exactly.
    if (c.bits == 8 && MagickDecode(file, tmp, magick)) {
      EXPECT_EQ(Mismatches(*ours.bitmap, magick), 0);
    }
  }
}

TEST(Jp2Interop, RateLimitedStreamsComeNearTheAskedSize) {
  auto noise = Noise(256, 256, 7);
  // Uncompressed size, 196608 bytes: a rate of 0.05 asks for about 9830 bytes, and the 5%
  // tolerance accepts roughly 9339 to 10322.
  const double raw = 256.0 * 256 * 3;
  for (double rate : {0.05, 0.2}) {
    SCOPED_TRACE(rate);
    TIOParamsVals p;
    p.J2kRate = rate;
    const std::vector<uint8_t> bytes = WriteBytes(*noise, p, TJ2kContainer::CodeStream);
    // OpenJPEG's rate allocation lands a little under the target.
    EXPECT_NEAR(static_cast<double>(bytes.size()) / (raw * rate), 1.0, 0.05);
    const TRead r = ReadBytes(bytes);
    EXPECT_FALSE(r.aborted) << r.error;
  }
  // 1 or more, and 0 or below, mean lossless.
  for (double rate : {1.0, 5.0, 0.0, -1.0}) {
    TIOParamsVals p;
    p.J2kRate = rate;
    const TRead r = ReadBytes(WriteBytes(*noise, p, TJ2kContainer::CodeStream));
    ASSERT_FALSE(r.aborted);
    // One row stands for the picture: 256 pixels of 3 bytes are 768.
    EXPECT_EQ(std::memcmp(r.bitmap->GetRow(100), noise->GetRow(100), 768), 0) << rate;
  }
}

TEST(Jp2Interop, Jp2BoxesAndCodingStyleAsOtherReadersExpect) {
  auto card = TestCard(40, 30);
  for (uint8_t colorSpace : {0, 1}) {
    TIOParamsVals p;
    p.J2kColorSpace = colorSpace;
    const std::vector<uint8_t> bytes = WriteBytes(*card, p, TJ2kContainer::Jp2);
    const std::vector<TBox> top = Boxes(bytes.data(), bytes.size());
    // Must stop the test on failure, since the lines below index all four boxes.
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[0].type, "jP  ");
    EXPECT_EQ(top[1].type, "ftyp");
    EXPECT_EQ(std::string(top[1].body.begin(), top[1].body.begin() + 4), "jp2 ");
    EXPECT_EQ(top[2].type, "jp2h");
    EXPECT_EQ(top[3].type, "jp2c");
    // The body of jp2h is itself a run of boxes.
    const std::vector<TBox> header = Boxes(top[2].body.data(), top[2].body.size());
    ASSERT_GE(header.size(), 2u);
    EXPECT_EQ(header[0].type, "ihdr");
    ASSERT_GE(header[0].body.size(), 14u);
    // Height and width are 4-byte big-endian fields, so for sizes below 256 the last byte, at
    // index 3 or 7, holds the whole value.
    EXPECT_EQ(header[0].body[3], 30);  // height
    EXPECT_EQ(header[0].body[7], 40);  // width
    EXPECT_EQ(header[0].body[9], colorSpace == 0 ? 1 : 3);
    // The depth is stored less one, with the top bit marking signed samples.
    EXPECT_EQ(header[0].body[10], 7);  // 8 bits, unsigned
    EXPECT_EQ(header[1].type, "colr");
    ASSERT_GE(header[1].body.size(), 7u);
    // The enumerated colour space is a 4-byte field at bytes 3 to 6, after three single-byte
    // fields; its low byte is enough here.
    EXPECT_EQ(header[1].body[6], colorSpace == 0 ? 17 : 16);  // greyscale or sRGB
  }
  // A plain return, not a skip: the box checks above have already run and should count.
  if (!HaveTool("opj_dump")) return;
  TTempDir tmp;
  // The newline in the first pattern matters: without it "prg=0" would also match "prg=0x1". A
  // qmfbid of 1 is the reversible wavelet that lossless streams need, 0 the irreversible one
  // expected once a rate limit applies.
  struct Case {
    uint8_t progression;
    double rate;
    const char* prg;
    const char* qmfbid;
  } cases[] = {{0, 1, "prg=0\n", "qmfbid=1"}, {1, 1, "prg=0x1", "qmfbid=1"}, {1, 0.1, "prg=0x1", "qmfbid=0"}};
  for (const Case& c : cases) {
    TIOParamsVals p;
    p.J2kProgression = c.progression;
    p.J2kRate = c.rate;
    const std::string file = tmp.File("dump.jp2");
    WriteBytes(file, WriteBytes(*card, p, TJ2kContainer::Jp2));
    const std::string dump = RunOutput("opj_dump -i '" + file + "'");
    EXPECT_NE(dump.find(c.prg), std::string::npos) << dump;
    EXPECT_NE(dump.find(c.qmfbid), std::string::npos);
    EXPECT_NE(dump.find("numcomps=3"), std::string::npos);
    EXPECT_NE(dump.find("mct=1"), std::string::npos);
  }
}

// Hands back the export's own result, where the callers expect -1 for success; ok starts at 0 so
// that an untouched value reads as failure. The rate of 1 keeps JPEG 2000 output lossless, which
// the exact comparisons rely on.
int32_t Convert(const std::string& in, const std::string& out, int32_t depth) {
  TConvertParams rec{};
  rec.JpegQuality = 80;
  rec.Jpeg2000Rate = 1;
  rec.ColorDepth = depth;
  int32_t ok = 0;
  ConvertFilesWithImageIE(in.c_str(), out.c_str(), &rec, &ok);
  return ok;
}

TEST(Jp2Export, PhotoGrayAndBilevelSourcesToJpeg2000) {
  const std::string pnm = SharedDir() + "/corpus/pnm";
  if (!std::filesystem::exists(pnm + "/hopper_8bit.ppm")) GTEST_SKIP() << "corpus not present";
  TTempDir tmp;
  for (const char* ext : {".jp2", ".j2k"}) {
    SCOPED_TRACE(ext);
    // A photo, losslessly: the same pixels as the source read by netpbm's
    // own format.
    const std::string photo = tmp.File(std::string("photo") + ext);
    ASSERT_EQ(Convert(pnm + "/hopper_8bit.ppm", photo, 24), -1) << Kelvra4ImageLastError();
    TPnm src;
    ASSERT_TRUE(ParsePnm(ReadFileBytes(pnm + "/hopper_8bit.ppm"), src));
    TRead r = ReadBytes(ReadFileBytes(photo));
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(Mismatches(*r.bitmap, src), 0);
    TPnm opj;
    if (OpjDecode(photo, tmp, opj)) {
      EXPECT_EQ(Mismatches(*r.bitmap, opj), 0);
    }

    // 256 grays: gray pixels, written as RGB (J2kColorSpace stays 1).
    const std::string gray = tmp.File(std::string("gray") + ext);
    ASSERT_EQ(Convert(pnm + "/hopper_8bit.ppm", gray, -8), -1) << Kelvra4ImageLastError();
    r = ReadBytes(ReadFileBytes(gray));
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(r.params->BitsPerSample, 8);
    for (int y = 0; y < src.height; ++y)
      for (int x = 0; x < src.width; ++x) {
        // Integer luminance with weights adding up to 100, truncated: (200, 100, 50) gives 11700 /
        // 100 = 117. White stays 255.
        const int g = (21 * src.At(x, y, 0) + 71 * src.At(x, y, 1) + 8 * src.At(x, y, 2)) / 100;
        ASSERT_EQ(Channel(*r.bitmap, x, y, 0), g);
        ASSERT_EQ(Channel(*r.bitmap, x, y, 2), g);
      }

    // A bilevel source: one-bit gray, read back as ie1Bit.
    const std::string bilevel = tmp.File(std::string("bilevel") + ext);
    // Depth 24 is asked for, yet the bilevel source must stay at one bit.
    ASSERT_EQ(Convert(pnm + "/gen-im-comment-plain.pbm", bilevel, 24), -1) << Kelvra4ImageLastError();
    r = ReadBytes(ReadFileBytes(bilevel));
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(r.bitmap->Format(), ie1Bit);
    EXPECT_EQ(r.params->BitsPerSample, 1);
    if (OpjDecode(bilevel, tmp, opj)) {
      EXPECT_EQ(opj.maxval, 1);
      // A set one-bit sample is 128 in Top8 but 255 in Channel, so Mismatches compares ie1Bit
      // pixels only as zero or not.
      EXPECT_EQ(Mismatches(*r.bitmap, opj), 0);
    }
  }
}

// Alpha and subsampling in files other programs wrote, against
// opj_decompress (-upsample: every component on the image grid) and
// ImageMagick. All are lossless 8-bit streams of one source, so the
// decoders see the same integer samples and must agree exactly: tolerance
// 0 on every channel, alpha included.
// - opj_compress and ImageMagick mark the alpha in a JP2 cdef box; a code
//   stream, and Pillow's JP2, have four components and no box: the fourth
//   is the alpha for every decoder here.
// - opj_compress -s 2,2 subsamples all three components alike: RGB on a
//   grid twice as coarse. opj_decompress and ffmpeg show the RGB source;
//   ImageMagick 6 takes three subsampled components for YCbCr (OpenJPEG's
//   old heuristic, which tests only the second component's step) and shows
//   magenta, so that row has opj_decompress alone. Nothing in the stream
//   asks for YCbCr: it is YCbCr only when chroma is subsampled relative to
//   the first component.
TEST(Jp2Interop, AlphaAndEqualSubsamplingAsOtherDecodersSeeThem) {
  if (!HaveTool("opj_compress") || !HaveTool("opj_decompress") || !HaveTool("convert"))
    GTEST_SKIP() << "OpenJPEG's tools or ImageMagick missing";
  TTempDir tmp;
  const std::string src = tmp.File("src.png"), rgb = tmp.File("rgb.png");
  RunOutput("convert -size 64x48 xc:black -alpha set -channel R -fx 'i/w' -channel G -fx 'j/h' -channel B -fx '1-i/w' "
            "-channel A -fx '(i+j)/(w+h)' +channel 'PNG32:" + src + "'");
  RunOutput("convert '" + src + "' -alpha off 'PNG24:" + rgb + "'");
  const bool pillow = RunOutput("/usr/bin/python3 -c 'import PIL' 2>&1").empty();
  const struct {
    const char* name;
    const char* file;
    std::string make;
    bool alpha, magick;
  } rows[] = {
      {"opj_compress JP2, cdef", "o.jp2", "opj_compress -i '" + src + "' -o '%s'", true, true},
      {"opj_compress code stream, four components", "o.j2k", "opj_compress -i '" + src + "' -o '%s'", true, true},
      {"ImageMagick JP2, cdef", "m.jp2", "convert '" + src + "' '%s'", true, true},
      {"Pillow JP2, four components", "p.jp2",
       pillow ? "/usr/bin/python3 -c \"import PIL.Image as I; I.open('" + src + "').save('%s')\"" : "", true, true},
      {"opj_compress -s 2,2, RGB", "s.j2k", "opj_compress -s 2,2 -i '" + rgb + "' -o '%s'", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.make.empty()) continue;  // Pillow missing
    const std::string file = tmp.File(row.file);
    std::string cmd = row.make;
    cmd.replace(cmd.find("%s"), 2, file);
    RunOutput(cmd + " >/dev/null 2>&1");
    const TRead ours = ReadBytes(ReadFileBytes(file));
    ASSERT_FALSE(ours.aborted) << ours.error;
    ASSERT_EQ(ours.mask != nullptr, row.alpha);
    std::vector<TPnm> oracles(1);
    ASSERT_TRUE(OpjDecode(file, tmp, oracles[0]));
    if (row.magick) {
      oracles.emplace_back();
      ASSERT_TRUE(MagickDecode(file, tmp, oracles.back()));
    }
    for (const TPnm& ref : oracles) {
      ASSERT_EQ(ref.width, ours.bitmap->Width());
      ASSERT_EQ(ref.height, ours.bitmap->Height());
      ASSERT_EQ(ref.depth, row.alpha ? 4 : 3);
      EXPECT_EQ(Mismatches(*ours.bitmap, ref), 0);
      int64_t alphaOff = 0;
      for (int y = 0; row.alpha && y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) alphaOff += ours.mask->MaskRow(y)[x] != ref.Top8(x, y, 3);
      EXPECT_EQ(alphaOff, 0);
    }
  }
  // Through the command line the alpha goes from PNG to JP2 and back.
  const std::string bin = std::string(K4I_BINARY_DIR) + "/kelvra4image";
  if (!std::filesystem::exists(bin)) return;
  const std::string jp2 = tmp.File("cli.jp2"), back = tmp.File("back.png");
  int st = -1;
  RunOutput("'" + bin + "' '" + src + "' '" + jp2 + "' && '" + bin + "' '" + jp2 + "' '" + back + "'", &st);
  ASSERT_EQ(st, 0);
  TPnm want, got;
  ASSERT_TRUE(MagickDecode(src, tmp, want));
  ASSERT_TRUE(MagickDecode(back, tmp, got));
  ASSERT_EQ(got.depth, 4);
  EXPECT_EQ(got.samples, want.samples);
}

// What we write with alpha: a JP2 with a cdef box marking the last
// component as opacity, and a code stream of one more component; both
// read by opj_decompress and ImageMagick with the alpha, exactly
// (lossless). An opaque alpha channel adds nothing.
TEST(Jp2Interop, AlphaIsWrittenForOtherDecoders) {
  if (!HaveTool("opj_decompress") || !HaveTool("convert")) GTEST_SKIP() << "opj_decompress or ImageMagick missing";
  TTempDir tmp;
  auto card = TestCard(37, 29);
  TIEBitmap alpha;
  alpha.SetLocationField(ieMemory);
  alpha.AllocImage(37, 29, ie8Gray);
  for (int y = 0; y < 29; ++y)
    for (int x = 0; x < 37; ++x) alpha.GetRow(y)[x] = static_cast<uint8_t>((x * 7 + y * 3) & 255);
  TIEBitmap opaque;
  opaque.SetLocationField(ieMemory);
  opaque.AllocImage(37, 29, ie8Gray);
  for (int y = 0; y < 29; ++y) std::fill(opaque.GetRow(y), opaque.GetRow(y) + 37, uint8_t{255});
  const struct {
    const char* name;
    TJ2kContainer container;
    int colourSpace;
    TIEBitmap* alpha;
    int depth;
  } rows[] = {
      {"RGBA JP2", TJ2kContainer::Jp2, 1, &alpha, 4},
      {"RGBA code stream", TJ2kContainer::CodeStream, 1, &alpha, 4},
      {"gray and alpha JP2", TJ2kContainer::Jp2, 0, &alpha, 2},
      {"opaque alpha JP2", TJ2kContainer::Jp2, 1, &opaque, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TIOParamsVals p;
    p.J2kColorSpace = row.colourSpace;
    bool aborted = true;
    const std::vector<uint8_t> bytes = WriteBytes(*card, p, row.container, &aborted, row.alpha);
    ASSERT_FALSE(aborted);
    if (row.container == TJ2kContainer::Jp2) {
      bool cdef = false;
      for (const TBox& b : Boxes(bytes.data(), bytes.size()))
        if (b.type == "jp2h")
          for (const TBox& inner : Boxes(b.body.data(), b.body.size())) cdef = cdef || inner.type == "cdef";
      EXPECT_EQ(cdef, row.depth == 2 || row.depth == 4);
    }
    const std::string file = tmp.File(row.container == TJ2kContainer::Jp2 ? "a.jp2" : "a.j2k");
    WriteBytes(file, bytes);
    const TRead ours = ReadBytes(bytes);
    ASSERT_FALSE(ours.aborted) << ours.error;
    EXPECT_EQ(ours.mask != nullptr, row.depth % 2 == 0);
    std::vector<TPnm> oracles(2);
    ASSERT_TRUE(OpjDecode(file, tmp, oracles[0]));
    ASSERT_TRUE(MagickDecode(file, tmp, oracles[1]));
    for (const TPnm& ref : oracles) {
      const int colour = row.depth <= 2 ? 1 : 3;
      ASSERT_GE(ref.depth, colour);
      // ImageMagick may widen gray to RGB; the alpha is its last channel.
      const bool withAlpha = ref.depth == 2 || ref.depth == 4;
      EXPECT_EQ(withAlpha, row.depth % 2 == 0);
      EXPECT_EQ(Mismatches(*ours.bitmap, ref), 0);
      int64_t off = 0;
      for (int y = 0; withAlpha && y < 29; ++y)
        for (int x = 0; x < 37; ++x) off += ref.Top8(x, y, ref.depth - 1) != alpha.GetRow(y)[x];
      EXPECT_EQ(off, 0);
    }
  }
}

TEST(Jp2Export, CommandLineJp2ToPngAndJ2kToBmp) {
  // K4I_CLI overrides the program from the build directory.
  const char* cli = std::getenv("K4I_CLI");
  const std::string bin = cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
  if (!std::filesystem::exists(CorpusJp2Dir()) || !HaveTool("convert") || !std::filesystem::exists(bin))
    GTEST_SKIP() << "corpus, ImageMagick or the command-line tool missing";
  TTempDir tmp;
  struct Case {
    const char* source;
    const char* dest;
  } cases[] = {{"test-card-lossless.jp2", "out.png"}, {"gen-rgb8-tiled32-rpcl.j2k", "out.bmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string src = CorpusJp2Dir() + "/" + c.source, dst = tmp.File(c.dest);
    int st = -1;
    RunOutput("'" + bin + "' '" + src + "' '" + dst + "'", &st);
    ASSERT_EQ(st, 0);
    TPnm got;
    ASSERT_TRUE(MagickDecode(dst, tmp, got));
    const TRead ours = ReadBytes(ReadFileBytes(src));
    ASSERT_FALSE(ours.aborted);
    // PNG and BMP keep the pixels exactly, so no tolerance is needed. This checks the program's
    // output against our decoder; the next comparison checks that decoder against OpenJPEG.
    EXPECT_EQ(Mismatches(*ours.bitmap, got), 0);
    TPnm opj;
    if (OpjDecode(src, tmp, opj)) {
      EXPECT_EQ(Mismatches(*ours.bitmap, opj), 0);
    }
  }
}

}  // namespace
}  // namespace k4i
