// Portable bitmap/graymap/pixmap reader and writer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "../../support/codec_test_util.h"
#include "codecs/pxm/pxm_codec.h"
#include "platform/last_error.h"

namespace k4i::test {
namespace {

// Everything one read leaves behind. It owns its bitmap through a unique pointer and so can't be
// copied, which is why Read fills one passed by reference.
struct TRead {
  std::unique_ptr<TIEBitmap> bmp = MemBitmap();
  TIOParamsVals params;
  bool aborted = false;
  std::string message;
};

void Read(const std::string& text, TRead& r) {
  TSpanStream s(text.data(), text.size());
  TLocalProgress p;
  // The error text outlives a single read; without clearing it, a message from an earlier file
  // could be taken for this one's.
  ClearLastErrorText();
  ReadPxmStream(s, *r.bmp, r.params, false, p);
  r.aborted = p.aborting;
  r.message = LastErrorText();
}

// A negative limit means no limit, while 0 is a real one that lets nothing through. The bytes
// written so far are returned even if the writer aborted, and callers that don't care about that
// can leave the pointer null.
std::string Write(TIEBitmap& bmp, TIOParamsVals& params, bool* aborted = nullptr, int64_t limit = -1) {
  TMemoryStream s;
  if (limit >= 0) s.SetWriteLimit(limit);
  TLocalProgress p;
  WritePxmStream(s, bmp, params, p);
  if (aborted) *aborted = p.aborting;
  return std::string(s.Data().begin(), s.Data().end());
}

TEST(PxmRead, PlainBitmapWithComment) {
  TRead r;
  Read("P1\n# made by hand\n3 2\n0 1 0\n1 0 1\n", r);
  ASSERT_FALSE(r.aborted) << r.message;
  ASSERT_EQ(r.bmp->Format(), ie1Bit);
  ASSERT_EQ(r.params.PxmComments, std::vector<std::string>{"made by hand"});
  // In a plain bitmap file 1 is black, while a set bit in the image is white, so the expected
  // values are the file's digits inverted: 0 1 0 reads as white, black, white.
  const bool white[2][3] = {{true, false, true}, {false, true, false}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(GetBit(r.bmp->GetRow(y), x) != 0, white[y][x]) << x << "," << y;
  EXPECT_EQ(r.params.BitsPerSample, 1);
  // The format carries no resolution, so the default has to remain.
  EXPECT_EQ(r.params.DpiX(), DefaultDpiX);
}

TEST(PxmRead, SamplesAreScaledByTheMaximum) {
  struct Case {
    std::string file;
    TRGB want0, want1;
  };
  // Samples become sample * 255 / maximum, truncated: 50 of 100 is 127.5 and gives 127. In the
  // two-byte case 3 * 256 + 232 = 1000 is the maximum and 1 * 256 + 244 = 500 is half of it.
  // Digits inside a comment must not be taken for samples. The one-pixel case lists the same
  // colour twice because its first and last pixel coincide.
  const Case cases[] = {
      {std::string("P5 2 1 15\n") + char(15) + char(0), TRGB{255, 255, 255}, TRGB{0, 0, 0}},
      {"P2 2 1 100\n50 100\n", TRGB{127, 127, 127}, TRGB{255, 255, 255}},
      {"P3 2 1 255\n1 2 3 # comment 9 9\n 40 50 60\n", MakeTriple(1, 2, 3), MakeTriple(40, 50, 60)},
      {std::string("P6 2 1 255\n") + char(1) + char(2) + char(3) + char(4) + char(5) + char(6), MakeTriple(1, 2, 3),
       MakeTriple(4, 5, 6)},
      // Two-byte samples above a maximum of 255, big-endian.
      {std::string("P5 2 1 1000\n") + char(3) + char(232) + char(1) + char(244), TRGB{255, 255, 255},
       TRGB{127, 127, 127}},
      {std::string("P6 1 1 100\n") + char(100) + char(50) + char(0) + " ", MakeTriple(255, 127, 0),
       MakeTriple(255, 127, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 12));
    TRead r;
    Read(c.file, r);
    ASSERT_FALSE(r.aborted) << r.message;
    EXPECT_EQ(r.bmp->PixelAsRgb(0, 0), c.want0);
    EXPECT_EQ(r.bmp->PixelAsRgb(r.bmp->Width() - 1, 0), c.want1);
  }
}

TEST(PxmRead, BadFilesAbortWithoutABitmap) {
  const char* cases[] = {
      "P7 1 1 255\n",        // not P1-P6
      "P5 0 4 255\n",        // zero width
      "P6 32 x 255\n",       // height not a number
      "P5 2 2 0\nabcd",      // maximum 0
      "P5 3 3 255\nab",      // truncated
      "P4 99999 99999\n",    // size far beyond the data
      "P6 3000000 2000000 255\n",
      "P6 32 358888888632 255\n",
      "P2 2 111111111 7\n1 2",  // plain data far short of the size
      "P1 40000 40000\n0101",
      "",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    TRead r;
    Read(c, r);
    EXPECT_TRUE(r.aborted);
    EXPECT_FALSE(r.message.empty());
    // Must hold even where the header is valid and the data fails later: the 3 by 3 graymap needs
    // nine bytes and has two.
    EXPECT_TRUE(r.bmp->Empty());
  }
}

TEST(PxmRead, ContentTest) {
  // The zero width in "P1 0 2" shows that the test reads the dimensions as well and doesn't stop
  // at the two magic characters.
  struct Case {
    std::string text;
    bool is;
  } cases[] = {{"P6 # c\n3 2 255\n", true}, {"P4\n3 2\n", true},   {"P1 0 2\n", false},
               {"P8 3 2 255\n", false},     {"\x89PNG\r\n", false}, {"", false}};
  for (const Case& c : cases) {
    TSpanStream s(c.text.data(), c.text.size());
    s.SetPosition(0);
    EXPECT_EQ(IsPxmStream(s), c.is) << c.text;
    // The stream has to be back at its start, so that a reader can follow the content test.
    EXPECT_EQ(s.Position(), 0);
  }
}

TEST(PxmWrite, HeaderCarriesTheComments) {
  auto img = MemBitmap();
  img->AllocImage(4, 3, ie24Rgb);
  for (int y = 0; y < 3; ++y) std::memset(img->GetRow(y), 0x40, 12);
  TIOParamsVals params;
  params.PxmComments = {"a", "b"};
  std::string out = Write(*img, params);
  // The header's 21 bytes are 4 for the magic line, 4 for each comment, 1 for the empty line
  // between them and 8 for the dimensions and maximum.
  EXPECT_EQ(out.substr(0, 21), "P6 \n# a\n\n# b\n4 3 255\n");
  // 4 * 3 pixels of three bytes make the 36 bytes after the header.
  EXPECT_EQ(out.size(), 21u + 36u);
  // A line break inside a comment cannot end the comment early.
  params.PxmComments = {"x\n5 5 1"};
  out = Write(*img, params);
  TRead r;
  Read(out, r);
  // If the line break survived, the reader would find "5 5 1" where it expects the dimensions and
  // report a width of 5.
  EXPECT_EQ(r.params.Width, 4);
}

TEST(PxmWrite, BilevelRoundTripAndGray) {
  auto bw = MemBitmap();
  bw->AllocImage(11, 3, ie1Bit);
  for (int y = 0; y < 3; ++y) {
    // 11 pixels use one full byte and three bits of the next. The first byte changes from row to
    // row, so swapped or repeated rows would show.
    bw->GetRow(y)[0] = static_cast<uint8_t>(0x5A + y);
    bw->GetRow(y)[1] = 0xC0;
  }
  TIOParamsVals params;
  TRead r;
  // The parameters are still at their defaults here: the one-bit format of the bitmap is enough to
  // get a bilevel file.
  Read(Write(*bw, params), r);
  ASSERT_EQ(r.bmp->Format(), ie1Bit);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(GetBit(r.bmp->GetRow(y), x), GetBit(bw->GetRow(y), x));

  // One 8-bit sample per pixel gives gray samples only for a gray image; a
  // colour image keeps its colours (the fields are also what an 8-bit
  // palette reader leaves). The gray pixel is the last one.
  struct TCase {
    TRGB first;
    const char* header;
    std::string data;
  } cases[] = {
      {MakeTriple(200, 100, 50), "P6 2 1 255\n", std::string("\xC8\x64\x32\x5A\x5A\x5A")},
      {MakeTriple(7, 7, 7), "P5 2 1 255\n", std::string("\x07\x5A")},
  };
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.header);
    auto rgb = MemBitmap();
    rgb->AllocImage(2, 1, ie24Rgb);
    const TRGB gray = MakeTriple(90, 90, 90);
    // Copies the triple as raw bytes, which relies on its three bytes lying in the order the
    // bitmap stores them.
    std::memcpy(rgb->GetRow(0), &c.first, 3);
    std::memcpy(rgb->GetRow(0) + 3, &gray, 3);
    EXPECT_EQ(Write(*rgb, params), c.header + c.data);
  }
}

TEST(PxmWrite, ShortWriteAborts) {
  auto img = MemBitmap();
  img->AllocImage(30, 30, ie24Rgb);
  for (int y = 0; y < 30; ++y) std::memset(img->GetRow(y), 7, static_cast<size_t>(img->RowBytes()));
  // 0 stops the first write, 5 falls inside the header, and 100 falls inside the 2700 bytes of
  // pixels.
  for (int64_t limit : {0, 5, 100}) {
    TIOParamsVals params;
    bool aborted = false;
    Write(*img, params, &aborted, limit);
    EXPECT_TRUE(aborted) << limit;
  }
}

TEST(PxmWrite, NetpbmReadsWhatWeWrite) {
  if (!HaveTool("pnmtopnm")) GTEST_SKIP() << "netpbm missing";
  TTempDir tmp;
  auto img = MemBitmap();
  img->AllocImage(13, 5, ie24Rgb);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) {
      // The largest products are 12 * 19 = 228, 4 * 50 = 200 and 12 * 4 = 48, so nothing wraps in
      // the casts. A row takes 39 bytes, and any padding written after it would shift what netpbm
      // reads.
      TRGB c = MakeTriple(static_cast<uint8_t>(x * 19), static_cast<uint8_t>(y * 50), static_cast<uint8_t>(x * y));
      std::memcpy(img->GetRow(y) + x * 3, &c, 3);
    }
  for (int kind : {4, 5, 6}) {
    SCOPED_TRACE(kind);
    TIOParamsVals params;
    params.BitsPerSample = kind == 4 ? 1 : 8;
    params.SamplesPerPixel = kind == 6 ? 3 : 1;
    std::unique_ptr<TIEBitmap> src = MemBitmap();
    // Each kind works on its own copy, because the steps below change the pixels or the format.
    src->CopyFrom(*img);
    if (kind == 4) src->ChangeFormat(ie1Bit);
    // P5 is written for gray images only.
    if (kind == 5)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) std::memset(src->GetRow(y) + x * 3, src->GetRow(y)[x * 3 + 1], 3);
    std::string out = Write(*src, params);
    const std::string path = tmp.File("x.pnm");
    WriteFileBytes(path, std::vector<uint8_t>(out.begin(), out.end()));
    std::string info = RunTool("pamfile '" + path + "'");
    EXPECT_NE(info.find(kind == 4 ? "PBM raw, 13 by 5" : kind == 5 ? "PGM raw, 13 by 5  maxval 255"
                                                                   : "PPM raw, 13 by 5  maxval 255"),
              std::string::npos)
        << info;
    // The second tool turns bitmaps and graymaps into a pixmap too, so one parser serves all three
    // kinds.
    std::string ppm = RunTool("pnmtopnm '" + path + "' | ppmtoppm");
    TRefImage ref;
    ASSERT_TRUE(ParseNetpbm(std::vector<uint8_t>(ppm.begin(), ppm.end()), ref));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 13; ++x) {
        TRGB want = src->PixelAsRgb(x, y);
        if (kind == 5) {
          // The three channels are already equal and the weights sum to 100, so this returns the
          // same gray; it states the formula the writer is expected to follow.
          uint8_t g = static_cast<uint8_t>((21 * want.r + 71 * want.g + 8 * want.b) / 100);
          want = TRGB{g, g, g};
        }
        ASSERT_EQ(ref.At(x, y), want) << x << "," << y;
      }
  }
}

TEST(PxmCorpus, EveryFileLoadsLikeTheReferenceOrFailsCleanly) {
  const std::string dir = CorpusDir() + "/pnm";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no corpus";
  const std::set<std::string> refused = {
      "courB08.pbm",        // a PNG under a PBM name
      "negative_size.ppm",  // height beyond 32 bits
  };
  int compared = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    auto data = ReadFileBytes(e.path().string());
    TRead r;
    Read(std::string(data.begin(), data.end()), r);
    // These files have to fail with a message; being listed and loading anyway is an error as
    // well.
    if (refused.count(name)) {
      EXPECT_TRUE(r.aborted);
      EXPECT_FALSE(r.message.empty());
      continue;
    }
    ASSERT_FALSE(r.aborted) << r.message;
    TRefImage ref;
    // A file without a reference image must still load, but its pixels are not compared and it is
    // not counted.
    if (!ReadRefImage(SharedDir() + "/corpus-ref/pnm/" + name + ".pam", ref)) continue;
    ASSERT_EQ(ref.width, r.bmp->Width());
    ASSERT_EQ(ref.height, r.bmp->Height());
    // Scaling truncates here, the reference rounds.
    int maxd = 0;
    for (int y = 0; y < ref.height; ++y)
      for (int x = 0; x < ref.width; ++x) {
        TRGB a = r.bmp->PixelAsRgb(x, y), b = ref.At(x, y);
        maxd = std::max({maxd, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
      }
    // Truncating and rounding differ by at most one level: 127.5 is 127 here and 128 in the
    // reference.
    EXPECT_LE(maxd, 1);
    ++compared;
  }
  // Keeps the test from passing with hardly any comparisons if the reference images are missing.
  EXPECT_GT(compared, 25);
}

// A source of zero bytes that claims a terabyte: the magic is looked for in
// the first two bytes only, so the reader and the sniffer stop at once.
class TZeroStream : public TStream {
 public:
  // Always delivers the full count and never reports an end, so a reader that kept searching for
  // the magic would go on for a very long time.
  int32_t Read(void* buffer, int32_t count) override {
    std::memset(buffer, 0, static_cast<size_t>(count));
    pos_ += count;
    return count;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Positions are not checked against the size; an offset from the end is added to the claimed
    // terabyte.
    pos_ = origin == TSeekOrigin::soBeginning ? offset : origin == TSeekOrigin::soCurrent ? pos_ + offset : Size() + offset;
    return pos_;
  }
  // The 64-bit literal is needed, as shifting a plain int by 40 is undefined.
  int64_t Size() override { return int64_t{1} << 40; }
  void SetSize(int64_t) override {}

 private:
  int64_t pos_ = 0;
};

TEST(PxmRead, MagicOnlyAtTheStart) {
  TZeroStream zeros;
  EXPECT_FALSE(IsPxmStream(zeros));
  // The content test must put the position back even when it finds nothing.
  EXPECT_EQ(zeros.Position(), 0);
  auto bmp = MemBitmap();
  TIOParamsVals params;
  TLocalProgress progress;
  ClearLastErrorText();
  ReadPxmStream(zeros, *bmp, params, false, progress);
  EXPECT_TRUE(progress.aborting);
  EXPECT_EQ(LastErrorText(), "not a PNM file (no P1-P6 magic at the start)");
  TRead r;
  // Without the leading blank and line break this would be a valid one-pixel graymap, so the abort
  // is due to them alone.
  Read(" \nP5 1 1 255\nx", r);  // white space before the magic
  EXPECT_TRUE(r.aborted);
}

// Millions of comment lines are read in linear time and only the first few
// are kept.
TEST(PxmRead, CommentFloodIsCapped) {
  std::string text = "P5\n";
  // 17 bytes a line make about 8.5 million bytes of comments between the magic and the width.
  for (int i = 0; i < 500000; ++i) text += "# a comment line\n";
  text += "2 1 255\nab";
  TRead r;
  Read(text, r);
  ASSERT_FALSE(r.aborted) << r.message;
  // The comments past the cap are dropped but still skipped properly, so the dimensions behind
  // them are found.
  EXPECT_EQ(r.bmp->Width(), 2);
  EXPECT_EQ(r.params.PxmComments.size(), 1024u);
  EXPECT_EQ(r.params.PxmComments.front(), "a comment line");
}

}  // namespace
}  // namespace k4i::test
