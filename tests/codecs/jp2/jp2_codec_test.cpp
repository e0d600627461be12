// The JPEG 2000 reader and writer: signatures, colour models built with
// OpenJPEG itself, what the writer puts into the code stream, refusals
// before decoding, streams at an offset, progress, and damaged data.
#include <openjpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "codecs/jp2/opj_bridge.h"
#include "jp2_test_util.h"
#include "io/io_component.h"
#include "platform/limits.h"

namespace k4i {
namespace {

using namespace jp2test;
using namespace opj_detail;

// Encodes a hand-built OpenJPEG image losslessly, so that a test can give
// the reader what our writer never makes (sYCC, signed samples).
std::vector<uint8_t> EncodeWithOpenJpeg(opj_image_t* image, OPJ_CODEC_FORMAT format) {
  TImage owned(image);
  opj_cparameters_t ep;
  opj_set_default_encoder_parameters(&ep);
  ep.tcp_numlayers = 1;
  ep.tcp_rates[0] = 0;
  ep.cp_disto_alloc = 1;
  ep.numresolution = 1;
  TCodec codec(opj_create_compress(format));
  TMessages m;
  RouteMessages(codec.get(), m);
  TMemoryStream s;
  TStreamContext ctx{&s};
  TOpjStream out = MakeOutputStream(ctx);
  EXPECT_TRUE(opj_setup_encoder(codec.get(), &ep, image) && opj_start_compress(codec.get(), image, out.get()) &&
              opj_encode(codec.get(), out.get()) && opj_end_compress(codec.get(), out.get()))
      << m.errors;
  return s.Data();
}

opj_image_t* NewImage(uint32_t w, uint32_t h, std::vector<opj_image_cmptparm_t> cp, OPJ_COLOR_SPACE cs) {
  opj_image_t* img = opj_image_create(static_cast<OPJ_UINT32>(cp.size()), cp.data(), cs);
  img->x1 = w;
  img->y1 = h;
  return img;
}

opj_image_cmptparm_t Comp(uint32_t w, uint32_t h, uint32_t prec, uint32_t dx = 1, uint32_t dy = 1, bool sgnd = false) {
  opj_image_cmptparm_t c{};
  c.dx = dx;
  c.dy = dy;
  c.w = (w + dx - 1) / dx;
  c.h = (h + dy - 1) / dy;
  c.prec = prec;
  c.sgnd = sgnd ? 1 : 0;
  return c;
}

TEST(Jp2Signature, RecognisesBothFormsAndRestoresThePosition) {
  const uint8_t jp2[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0};
  const uint8_t j2k[] = {0xFF, 0x4F, 0xFF, 0x51, 0};
  struct Case {
    const uint8_t* data;
    size_t size;
    bool isJp2, isJ2k;
  } cases[] = {
      {jp2, sizeof jp2, true, false},
      {jp2, 11, false, false},  // cut inside the signature box
      {j2k, sizeof j2k, false, true},
      {j2k, 3, false, false},
      {jp2 + 1, 8, false, false},
  };
  for (const Case& c : cases) {
    TSpanStream s(c.data, c.size);
    EXPECT_EQ(IsJp2Stream(s), c.isJp2);
    EXPECT_EQ(IsJ2kStream(s), c.isJ2k);
    EXPECT_EQ(s.Position(), 0);
  }
  const TRead r = ReadBytes({'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.error.find("not a JPEG 2000"), std::string::npos);
}

// A JP2 saying sYCC, chroma subsampled 2 x 2: every pixel of a block takes
// the block's chroma, converted with the rounded tables.
TEST(Jp2Read, SubsampledYCbCrUsesTheTables) {
  const uint32_t w = 4, h = 2;
  opj_image_t* img = NewImage(w, h, {Comp(w, h, 8), Comp(w, h, 8, 2, 2), Comp(w, h, 8, 2, 2)}, OPJ_CLRSPC_SYCC);
  const int32_t y[8] = {100, 100, 100, 100, 50, 50, 200, 200};
  std::memcpy(img->comps[0].data, y, sizeof y);
  img->comps[1].data[0] = 128, img->comps[2].data[0] = 228;  // left block: Cr + 100
  img->comps[1].data[1] = 28, img->comps[2].data[1] = 128;   // right block: Cb - 100
  const TRead r = ReadBytes(EncodeWithOpenJpeg(img, OPJ_CODEC_JP2));
  ASSERT_FALSE(r.aborted) << r.error;
  ASSERT_EQ(r.bitmap->Width(), 4);
  // Left: R = 100 + round(1.402 x 100) = 240, G = 100 - round(0.71414 x 100)
  // = 29, B = 100. Right, Y 100: R 100, G = 100 + round(0.34414 x 100) =
  // 134, B = 100 - round(1.772 x 100) = 0 after clamping; Y 200: B 23.
  const int want[4][2][3] = {{{240, 29, 100}, {190, 0, 50}},
                             {{240, 29, 100}, {190, 0, 50}},
                             {{100, 134, 0}, {200, 234, 23}},
                             {{100, 134, 0}, {200, 234, 23}}};
  for (int x = 0; x < 4; ++x)
    for (int yy = 0; yy < 2; ++yy)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(Channel(*r.bitmap, x, yy, c), want[x][yy][c]) << x << "," << yy << "," << c;
}

// An image whose origin is off the reference grid's corner, with 2 x 2
// subsampled chroma: our sample positions agree with OpenJPEG's own
// upsampling.
TEST(Jp2Read, OffsetSubsampledComponentsMatchOpenJpeg) {
  TTempDir tmp;
  const uint32_t x0 = 3, y0 = 1, x1 = 14, y1 = 8;
  std::vector<opj_image_cmptparm_t> cp;
  for (uint32_t d : {1u, 2u, 2u}) {
    opj_image_cmptparm_t c{};
    c.dx = c.dy = d;
    c.x0 = (x0 + d - 1) / d;
    c.y0 = (y0 + d - 1) / d;
    c.w = (x1 + d - 1) / d - c.x0;
    c.h = (y1 + d - 1) / d - c.y0;
    c.prec = 8;
    cp.push_back(c);
  }
  opj_image_t* img = opj_image_create(3, cp.data(), OPJ_CLRSPC_UNSPECIFIED);
  img->x0 = x0, img->y0 = y0, img->x1 = x1, img->y1 = y1;
  for (uint32_t k = 0; k < 3; ++k)
    for (uint32_t i = 0; i < img->comps[k].w * img->comps[k].h; ++i)
      img->comps[k].data[i] = static_cast<int32_t>((i * 37 + k * 80) % 256);
  const std::vector<uint8_t> bytes = EncodeWithOpenJpeg(img, OPJ_CODEC_J2K);
  const TRead r = ReadBytes(bytes);
  ASSERT_FALSE(r.aborted) << r.error;
  EXPECT_EQ(r.bitmap->Width(), 11);
  EXPECT_EQ(r.bitmap->Height(), 7);
  const std::string file = tmp.File("offset.j2k");
  WriteBytes(file, bytes);
  TPnm ref;
  if (!OpjDecode(file, tmp, ref)) GTEST_SKIP() << "opj_decompress missing";
  // Both read it as YCbCr (subsampled chroma, no colour signalling) with
  // different rounding: a level or two apart. The first column and row lie
  // before the first chroma sample (odd origin): opj_decompress gives them
  // neutral chroma, while the position rule's truncating division takes
  // the nearest chroma sample, as the rule is written; those two lines are
  // left out of the comparison.
  for (int y = 1; y < 7; ++y)
    for (int x = 1; x < 11; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(Channel(*r.bitmap, x, y, c), ref.Top8(x, y, c), 2) << x << "," << y;
}

// Signed samples are shifted by half their range: 0 is mid-gray.
TEST(Jp2Read, SignedSamplesAreCentred) {
  opj_image_t* img = NewImage(3, 1, {Comp(3, 1, 8, 1, 1, true)}, OPJ_CLRSPC_GRAY);
  img->comps[0].data[0] = -128, img->comps[0].data[1] = 0, img->comps[0].data[2] = 127;
  const TRead r = ReadBytes(EncodeWithOpenJpeg(img, OPJ_CODEC_J2K));
  ASSERT_FALSE(r.aborted) << r.error;
  EXPECT_EQ(Channel(*r.bitmap, 0, 0, 0), 0);
  EXPECT_EQ(Channel(*r.bitmap, 1, 0, 0), 128);
  EXPECT_EQ(Channel(*r.bitmap, 2, 0, 1), 255);
}

TEST(Jp2Read, CmykIsRefusedWithAReason) {
  opj_image_t* img = NewImage(2, 2, {Comp(2, 2, 8), Comp(2, 2, 8), Comp(2, 2, 8), Comp(2, 2, 8)}, OPJ_CLRSPC_SRGB);
  std::vector<uint8_t> bytes = EncodeWithOpenJpeg(img, OPJ_CODEC_JP2);
  // OpenJPEG writes no CMYK colr box: the sRGB one (enumcs 16, after
  // "colr", method, precedence, approximation) becomes CMYK (12).
  const uint8_t colr[] = {'c', 'o', 'l', 'r', 1, 0, 0, 0, 0, 0, 16};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(colr), std::end(colr));
  ASSERT_NE(at, bytes.end());
  at[10] = 12;
  const TRead r = ReadBytes(bytes);
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.error.find("CMYK"), std::string::npos) << r.error;
}

// A JP2 palette (pclr and cmap boxes added to a gray file made here):
// OpenJPEG applies it, and the picture is the palette's colours.
TEST(Jp2Read, PaletteBoxesGiveTheirColours) {
  auto index = MemoryBitmap(6, 3, ie24Rgb);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) std::memset(index->GetRow(y) + 3 * x, (x + y) % 4, 3);
  TIOParamsVals p;
  p.J2kColorSpace = 0;
  std::vector<uint8_t> file = WriteBytes(*index, p, TJ2kContainer::Jp2);
  const uint8_t kColr[] = {'c', 'o', 'l', 'r', 1, 0, 0, 0, 0, 0, 17};
  auto colr = std::search(file.begin(), file.end(), std::begin(kColr), std::end(kColr));
  ASSERT_NE(colr, file.end());
  colr[10] = 16;  // sRGB
  const uint8_t palette[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
  // pclr: 4 entries, 3 columns of 8 bits; cmap: channel i from column i.
  std::vector<uint8_t> boxes = {0, 0, 0, 8 + 3 + 3 + 12, 'p', 'c', 'l', 'r', 0, 4, 3, 7, 7, 7};
  for (const auto& e : palette) boxes.insert(boxes.end(), e, e + 3);
  boxes.insert(boxes.end(), {0, 0, 0, 20, 'c', 'm', 'a', 'p', 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2});
  // jp2h starts at 32 (after the 12-byte signature and the 20-byte ftyp).
  ASSERT_EQ(std::string(file.begin() + 36, file.begin() + 40), "jp2h");
  const size_t jp2hEnd = 32 + ((size_t{file[34]} << 8) | file[35]);
  file.insert(file.begin() + static_cast<long>(jp2hEnd), boxes.begin(), boxes.end());
  const uint32_t len = static_cast<uint32_t>(jp2hEnd - 32 + boxes.size());
  file[34] = static_cast<uint8_t>(len >> 8), file[35] = static_cast<uint8_t>(len);
  const TRead r = ReadBytes(file);
  ASSERT_FALSE(r.aborted) << r.error;
  EXPECT_EQ(r.params->SamplesPerPixel, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(Channel(*r.bitmap, x, y, c), palette[(x + y) % 4][c]) << x << "," << y;
}

// Header fields patched into a small code stream; each is refused before
// any decoding with a reason naming it.
TEST(Jp2Read, RefusesImpossibleHeadersBeforeDecoding) {
  auto card = TestCard(16, 16);
  TIOParamsVals p;
  p.J2kColorSpace = 0;
  const std::vector<uint8_t> base = WriteBytes(*card, p, TJ2kContainer::CodeStream);
  ASSERT_EQ(base[2], 0xFF);
  ASSERT_EQ(base[3], 0x51);
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // SIZ: marker at 2, Xsiz at 8, Ysiz 12, XTsiz 24, YTsiz 28, Ssiz of
  // component 0 at 42.
  std::vector<uint8_t> huge = base;
  put32(huge, 8, 60000), put32(huge, 12, 60000), put32(huge, 24, 60000), put32(huge, 28, 60000);
  TRead r = ReadBytes(huge);
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.error.find("2 GiB"), std::string::npos) << r.error;
  EXPECT_EQ(ReadBytes(huge, true).aborted, false) << "the header alone is fine";

  std::vector<uint8_t> deep = base;
  deep[42] = 16;  // 17-bit samples
  r = ReadBytes(deep);
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.error.find("precision of 17 bits"), std::string::npos) << r.error;

  const uint64_t saved = MaxPixels();
  SetMaxPixels(255);
  r = ReadBytes(base);
  SetMaxPixels(saved);
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.error.find("KELVRA4IMAGE_MAX_PIXELS"), std::string::npos) << r.error;
}

// OpenJPEG's header read takes a few KiB per tile, so a stream declaring
// more tiles than its bytes can hold (each needs SOT and SOD, 14 bytes) is
// refused before it; the header alone is refused too. Both containers.
TEST(Jp2Read, TilesTheStreamCannotHoldAreRefusedFirst) {
  auto card = TestCard(16, 16);
  TIOParamsVals p;
  p.J2kColorSpace = 0;
  for (TJ2kContainer c : {TJ2kContainer::CodeStream, TJ2kContainer::Jp2}) {
    std::vector<uint8_t> b = WriteBytes(*card, p, c);
    const uint8_t socSiz[] = {0xFF, 0x4F, 0xFF, 0x51};
    const size_t at = std::search(b.begin(), b.end(), socSiz, socSiz + 4) - b.begin();
    ASSERT_LT(at + 32, b.size());
    for (size_t field : {8u, 12u, 24u, 28u}) {  // Xsiz, Ysiz, XTsiz, YTsiz
      const uint32_t v = field < 20 ? 4000 : 1;
      for (int i = 0; i < 4; ++i) b[at + field + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    for (bool paramsOnly : {false, true}) {
      const TRead r = ReadBytes(b, paramsOnly);
      EXPECT_TRUE(r.aborted);
      EXPECT_NE(r.error.find("truncated JPEG 2000 file: tile-parts ends at byte"), std::string::npos) << r.error;
    }
  }
}

TEST(Jp2Read, ThousandsOfComponentsAreRefused) {
  // A SIZ segment of 5000 one-pixel components (38 + 3 x 5000 bytes).
  const uint32_t n = 5000, lsiz = 38 + 3 * n;
  std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51, static_cast<uint8_t>(lsiz >> 8), static_cast<uint8_t>(lsiz), 0, 0};
  for (uint32_t v : {1u, 1u, 0u, 0u, 1u, 1u, 0u, 0u})
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  b.push_back(static_cast<uint8_t>(n >> 8)), b.push_back(static_cast<uint8_t>(n));
  for (uint32_t i = 0; i < n; ++i) b.insert(b.end(), {7, 1, 1});
  b.insert(b.end(), {0xFF, 0xD9});
  const TRead r = ReadBytes(b);
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(r.error.empty());
}

// A code stream of empty tiles (every tile-part holds no packet data), as
// small as its markers: SIZ of size x size 8-bit components in tiles of
// tile x tile, a main COD (code blocks of 2^(cb + 2), precincts of 2^pp or
// none for pp < 0, or kHalving: 64 at the full resolution, halved at each
// lower one down to 2, as opj_compress -c [64,64] writes), and optionally a
// COC for component 1 and a COD in the first tile-part header with
// precincts of 2^cocPp and 2^tilePp.
constexpr int kHalving = 100;

struct TCodingCase {
  uint32_t size, comps, tile;
  uint8_t cb;
  int pp, cocPp, tilePp;
};

std::vector<uint8_t> EmptyTilesStream(const TCodingCase& c) {
  std::vector<uint8_t> b = {0xFF, 0x4F};
  auto u8 = [&](uint32_t v) { b.push_back(static_cast<uint8_t>(v)); };
  auto u16 = [&](uint32_t v) { u8(v >> 8), u8(v); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v); };
  const uint32_t levels = 5;
  u16(0xFF51), u16(38 + 3 * c.comps), u16(0);
  for (uint32_t v : {c.size, c.size, 0u, 0u, c.tile, c.tile, 0u, 0u}) u32(v);
  u16(c.comps);
  for (uint32_t k = 0; k < c.comps; ++k) u8(7), u8(1), u8(1);
  auto style = [&](int pp) {
    u8(levels), u8(c.cb), u8(c.cb), u8(0), u8(1);  // reversible 5/3
    for (uint32_t r = 0; pp >= 0 && r <= levels; ++r) {
      const int e = pp == kHalving ? std::max(1, 6 - static_cast<int>(levels - r)) : pp;
      u8(e << 4 | e);
    }
  };
  auto cod = [&](int pp) {
    u16(0xFF52), u16(12 + (pp >= 0 ? levels + 1 : 0)), u8(pp >= 0 ? 1 : 0), u8(0), u16(1), u8(c.comps == 3 ? 1 : 0);
    style(pp);
  };
  cod(c.pp);
  if (c.cocPp >= 0) {
    u16(0xFF53), u16(9 + levels + 1), u8(1), u8(1);
    style(c.cocPp);
  }
  u16(0xFF5C), u16(3 + 3 * levels + 1), u8(2 << 5);  // no quantisation, 2 guard bits
  for (uint32_t i = 0; i < 3 * levels + 1; ++i) u8(8 << 3);
  const uint32_t tiles = ((c.size + c.tile - 1) / c.tile) * ((c.size + c.tile - 1) / c.tile);
  for (uint32_t t = 0; t < tiles; ++t) {
    const bool own = t == 0 && c.tilePp >= 0;
    u16(0xFF90), u16(10), u16(t), u32(14 + (own ? 2 + 12 + levels + 1 : 0)), u8(0), u8(1);
    if (own) cod(c.tilePp);
    u16(0xFF93);
  }
  u16(0xFFD9);
  return b;
}

// OpenJPEG allocates a structure for every precinct and code block of a
// tile before decoding it, data or not: 2 x 2 precincts (which cut the code
// blocks to one coefficient) cost about 550 bytes per sample, a 4096 x 4096
// stream of 108 bytes more than 8 GB. The estimate from SIZ, COD and COC
// refuses such streams before OpenJPEG sees the header, under a 16 M pixel
// limit and without one, wherever the small precincts are declared. The
// same geometry at a size whose structures fit the budget passes, and so
// does the default geometry at 4096 x 4096 (decoding real data of both is
// the next test's and the benchmark's job).
TEST(Jp2Read, PrecinctAndCodeBlockBudget) {
  const struct {
    const char* name;
    TCodingCase c;
    bool refused;
  } rows[] = {
      {"4096 square, 4 x 4 blocks, 2 x 2 precincts", {4096, 3, 4096, 0, 1, -1, -1}, true},
      {"2048 square, one component", {2048, 1, 2048, 0, 1, -1, -1}, true},
      {"small precincts only in a COC", {4096, 3, 4096, 4, -1, 1, -1}, true},
      {"small precincts only in a tile-part COD", {4096, 3, 4096, 4, -1, -1, 1}, true},
      {"4096 tiles of 64 x 64, 4 x 4 blocks", {4096, 1, 64, 0, 2, -1, -1}, true},
      {"the same geometry at 96 x 96", {96, 3, 96, 0, 1, -1, -1}, false},
      {"16 x 16 blocks, precincts of 64 halving down", {4096, 3, 4096, 2, kHalving, -1, -1}, false},
      {"64 x 64 blocks in 1024 x 1024 tiles", {4096, 3, 1024, 4, -1, -1, -1}, false},
  };
  const uint64_t saved = MaxPixels();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> b = EmptyTilesStream(row.c);
    for (uint64_t limit : {uint64_t{16777216}, saved}) {
      SetMaxPixels(limit);
      TSpanStream s(b.data(), b.size());
      const std::string why = CheckJ2kSizeMarker(s, false, true);
      EXPECT_EQ(s.Position(), 0);
      if (row.refused) {
        EXPECT_NE(why.find("too many precincts and code blocks"), std::string::npos) << why;
        const TRead r = ReadBytes(b);
        EXPECT_TRUE(r.aborted);
        EXPECT_NE(r.error.find("too many precincts and code blocks"), std::string::npos) << r.error;
      } else {
        EXPECT_EQ(why, "");
      }
      // The header alone costs nothing: it is read.
      EXPECT_FALSE(ReadBytes(b, true).aborted);
    }
    SetMaxPixels(saved);
  }
}

// Real data in the smallest geometry OpenJPEG writes (4 x 4 code blocks,
// 2 x 2 precincts, hence one-coefficient blocks above the lowest
// resolution) reads back exactly when the image is small enough.
TEST(Jp2Read, SmallCodeBlocksAndPrecinctsStillRead) {
  auto card = TestCard(48, 40);
  opj_image_t* img = NewImage(48, 40, {Comp(48, 40, 8), Comp(48, 40, 8), Comp(48, 40, 8)}, OPJ_CLRSPC_SRGB);
  for (uint32_t k = 0; k < 3; ++k)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 48; ++x) img->comps[k].data[y * 48 + x] = Channel(*card, x, y, static_cast<int>(k));
  TImage owned(img);
  opj_cparameters_t ep;
  opj_set_default_encoder_parameters(&ep);
  ep.tcp_numlayers = 1;
  ep.tcp_rates[0] = 0;
  ep.cp_disto_alloc = 1;
  ep.cblockw_init = ep.cblockh_init = 4;
  ep.csty |= 0x01;
  ep.res_spec = ep.numresolution;
  for (int i = 0; i < ep.res_spec; ++i) ep.prcw_init[i] = ep.prch_init[i] = 2;
  TCodec codec(opj_create_compress(OPJ_CODEC_J2K));
  TMessages m;
  RouteMessages(codec.get(), m);
  TMemoryStream s;
  TStreamContext ctx{&s};
  TOpjStream out = MakeOutputStream(ctx);
  ASSERT_TRUE(opj_setup_encoder(codec.get(), &ep, img) && opj_start_compress(codec.get(), img, out.get()) &&
              opj_encode(codec.get(), out.get()) && opj_end_compress(codec.get(), out.get()))
      << m.errors;
  out.reset();
  const TRead r = ReadBytes(s.Data());
  ASSERT_FALSE(r.aborted) << r.error;
  int64_t bad = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 48; ++x)
      for (int c = 0; c < 3; ++c) bad += Channel(*r.bitmap, x, y, c) != Channel(*card, x, y, c);
  EXPECT_EQ(bad, 0);
}

// Lossless round trips through both containers, every depth the writer
// takes, and the decoded values read back through our reader.
TEST(Jp2Write, LosslessRoundTrips) {
  auto card = TestCard(37, 23);
  struct Case {
    TJ2kContainer container;
    uint8_t colorSpace;
    int bits;
  } cases[] = {{TJ2kContainer::Jp2, 1, 8}, {TJ2kContainer::CodeStream, 1, 8}, {TJ2kContainer::Jp2, 2, 8},
               {TJ2kContainer::CodeStream, 0, 8}, {TJ2kContainer::Jp2, 1, 12}, {TJ2kContainer::Jp2, 0, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.colorSpace) + "/" + std::to_string(c.bits));
    TIOParamsVals p;
    p.J2kColorSpace = c.colorSpace;
    p.BitsPerSample = c.bits;
    bool aborted = true;
    const std::vector<uint8_t> bytes = WriteBytes(*card, p, c.container, &aborted);
    ASSERT_FALSE(aborted);
    TSpanStream s(bytes.data(), bytes.size());
    EXPECT_EQ(c.container == TJ2kContainer::Jp2 ? IsJp2Stream(s) : IsJ2kStream(s), true);
    const TRead r = ReadBytes(bytes);
    ASSERT_FALSE(r.aborted) << r.error;
    EXPECT_EQ(r.params->BitsPerSample, c.bits);
    EXPECT_EQ(r.params->SamplesPerPixel, c.colorSpace == 0 ? 1 : 3);
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) {
        const uint8_t* px = card->GetRow(y) + 3 * x;
        const int gray = (21 * px[2] + 71 * px[1] + 8 * px[0]) / 100;
        for (int k = 0; k < 3; ++k) {
          // v x maxval / 255 keeps its top 8 bits: the 8-bit value again.
          const int want = c.colorSpace == 0 ? gray : px[2 - k];
          ASSERT_EQ(Channel(*r.bitmap, x, y, k), want) << x << "," << y;
        }
      }
  }
}

TEST(Jp2Write, BilevelIsOneBitGrayAndReadsBackAsBilevel) {
  auto b = MemoryBitmap(13, 5, ie1Bit);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) SetBit(b->GetRow(y), x, (x * 7 + y * 3) % 5 < 2);
  TIOParamsVals p;
  p.J2kColorSpace = 1;
  p.BitsPerSample = 8;
  const std::vector<uint8_t> bytes = WriteBytes(*b, p, TJ2kContainer::Jp2);
  EXPECT_EQ(p.J2kColorSpace, 0);
  EXPECT_EQ(p.BitsPerSample, 1);
  const TRead r = ReadBytes(bytes);
  ASSERT_FALSE(r.aborted) << r.error;
  ASSERT_EQ(r.bitmap->Format(), ie1Bit);
  EXPECT_EQ(r.params->BitsPerSample, 1);
  EXPECT_EQ(r.params->SamplesPerPixel, 1);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) EXPECT_EQ(GetBit(r.bitmap->GetRow(y), x) != 0, GetBit(b->GetRow(y), x) != 0);
}

TEST(Jp2Write, RefusesWhatItCannotWrite) {
  auto card = TestCard(4, 4);
  struct Case {
    uint8_t colorSpace;
    int bits;
    const char* words;
  } cases[] = {{3, 8, "colour space 3"}, {1, 0, "0 bits"}, {1, 17, "17 bits"}};
  for (const Case& c : cases) {
    TIOParamsVals p;
    p.J2kColorSpace = c.colorSpace;
    p.BitsPerSample = c.bits;
    bool aborted = false;
    ClearLastErrorText();
    WriteBytes(*card, p, TJ2kContainer::Jp2, &aborted);
    EXPECT_TRUE(aborted);
    EXPECT_NE(LastErrorText().find(c.words), std::string::npos) << LastErrorText();
  }
  // A full stream is a failure, not a short file reported as written.
  TIOParamsVals p;
  TMemoryStream s;
  s.SetWriteLimit(100);
  TLocalProgress progress;
  WriteJ2kStream(s, *TestCard(64, 64), p, TJ2kContainer::Jp2, progress);
  EXPECT_TRUE(progress.aborting);
}

// Tiny images still encode (fewer resolution levels), 1 x 1 included.
TEST(Jp2Write, TinyImages) {
  for (int w : {1, 2, 3})
    for (int h : {1, 2, 5}) {
      auto card = TestCard(w, h);
      TIOParamsVals p;
      bool aborted = true;
      const TRead r = ReadBytes(WriteBytes(*card, p, TJ2kContainer::CodeStream, &aborted));
      ASSERT_FALSE(aborted || r.aborted) << w << "x" << h << " " << r.error;
      EXPECT_EQ(std::memcmp(r.bitmap->GetRow(h - 1), card->GetRow(h - 1), 3 * static_cast<size_t>(w)), 0);
    }
}

// The reader and writer start at the stream's position, not at 0.
TEST(Jp2Stream, ReadsAndWritesAtTheStreamsPosition) {
  auto card = TestCard(20, 10);
  TIOParamsVals p;
  TMemoryStream s;
  s.Write("prefix", 6);
  TLocalProgress wp;
  WriteJ2kStream(s, *card, p, TJ2kContainer::Jp2, wp);
  ASSERT_FALSE(wp.aborting);
  s.SetPosition(6);
  TRead r;
  TLocalProgress rp;
  ReadJ2kStream(s, *r.bitmap, *r.params, rp, false);
  ASSERT_FALSE(rp.aborting) << LastErrorText();
  EXPECT_EQ(std::memcmp(r.bitmap->GetRow(9), card->GetRow(9), 60), 0);
  EXPECT_EQ(std::memcmp(s.Data().data(), "prefix", 6), 0);
}

TEST(Jp2Progress, ReportsEachRowAndStopsWhenAborted) {
  auto card = TestCard(8, 50);
  TIOParamsVals p;
  const std::vector<uint8_t> bytes = WriteBytes(*card, p, TJ2kContainer::CodeStream);
  std::vector<int32_t> seen;
  bool aborting = false;
  TIEProgressEvent ev = [&](void*, int32_t per) {
    seen.push_back(per);
    if (seen.size() == 10) aborting = true;
  };
  TProgressRec rec;
  rec.OnProgress = &ev;
  rec.Aborting = &aborting;
  TSpanStream s(bytes.data(), bytes.size());
  auto bmp = MemoryBitmap(1, 1, ie24Rgb);
  ReadJ2kStream(s, *bmp, p, rec, false);
  ASSERT_EQ(seen.size(), 10u) << "stops at the next row once Aborting is set";
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[9], 18);  // Trunc(9 x 100 / 50)
}

// Worker threads change nothing in the result.
TEST(Jp2Threads, ThreadedDecodeMatches) {
  auto card = TestCard(300, 200);
  TIOParamsVals p;
  const int32_t saved = WorkerThreads();
  SetWorkerThreads(4);
  const std::vector<uint8_t> bytes = WriteBytes(*card, p, TJ2kContainer::Jp2);
  const TRead threaded = ReadBytes(bytes);
  SetWorkerThreads(1);
  const TRead single = ReadBytes(bytes);
  SetWorkerThreads(saved);
  ASSERT_FALSE(threaded.aborted || single.aborted);
  for (int y = 0; y < 200; ++y) ASSERT_EQ(std::memcmp(threaded.bitmap->GetRow(y), single.bitmap->GetRow(y), 900), 0);
  EXPECT_EQ(std::memcmp(single.bitmap->GetRow(199), card->GetRow(199), 900), 0);
}

// The writer converts row bands on worker threads when the bitmap's rows
// stay in memory and on one thread when they are mapped from a temporary
// file: either way the code stream is the one-thread one, byte for byte,
// and decodes to the source. 133 rows: four full bands and a short one.
TEST(Jp2Threads, ThreadedEncodeWritesTheSameBytes) {
  const int w = 61, h = 133;
  auto card = TestCard(w, h);
  auto bilevel = MemoryBitmap(w, h, ie1Bit);
  auto inFile = std::make_unique<TIEBitmap>();
  inFile->SetLocationField(ieFile);
  inFile->FileThreshold = 1;
  inFile->AllocImage(w, h, ie24Rgb);
  ASSERT_EQ(inFile->Location(), ieFile);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) SetBit(bilevel->GetRow(y), x, (x * 5 + y * 3) % 7 < 3);
    std::memcpy(inFile->GetRow(y), card->GetRow(y), 3 * static_cast<size_t>(w));
  }
  struct Case {
    const char* name;
    TIEBitmap* bitmap;
    uint8_t colorSpace;
    int bits;
  } cases[] = {{"rgb8", card.get(), 1, 8},          {"rgb12", card.get(), 1, 12}, {"gray16", card.get(), 0, 16},
               {"bilevel", bilevel.get(), 1, 8}, {"file rows", inFile.get(), 1, 8}};
  const int32_t saved = WorkerThreads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParamsVals p, q;
    p.J2kColorSpace = q.J2kColorSpace = c.colorSpace;
    p.BitsPerSample = q.BitsPerSample = c.bits;
    bool aborted = true;
    SetWorkerThreads(4);
    const std::vector<uint8_t> threaded = WriteBytes(*c.bitmap, p, TJ2kContainer::CodeStream, &aborted);
    ASSERT_FALSE(aborted);
    SetWorkerThreads(1);
    const std::vector<uint8_t> single = WriteBytes(*c.bitmap, q, TJ2kContainer::CodeStream);
    EXPECT_TRUE(threaded == single);
    if (c.bits != 8 || c.colorSpace != 1) continue;
    const TRead r = ReadBytes(threaded);
    ASSERT_FALSE(r.aborted) << r.error;
    for (int y = 0; y < h; ++y) {
      if (c.bitmap == bilevel.get()) {
        for (int x = 0; x < w; ++x) ASSERT_EQ(GetBit(r.bitmap->GetRow(y), x), GetBit(bilevel->GetRow(y), x));
      } else {
        ASSERT_EQ(std::memcmp(r.bitmap->GetRow(y), card->GetRow(y), 3 * static_cast<size_t>(w)), 0) << y;
      }
    }
  }
  SetWorkerThreads(saved);
}

// Threaded, the writer still reports from the calling thread only, from 0
// and never going back, and stops before encoding once Aborting is set
// (how many bands the calling thread itself takes varies, so the abort
// comes at the first report).
TEST(Jp2Progress, ThreadedWriteReportsInOrderAndStops) {
  auto card = TestCard(40, 640);
  const int32_t saved = WorkerThreads();
  SetWorkerThreads(4);
  for (const size_t abortAt : {size_t(0), size_t(1)}) {
    std::vector<int32_t> seen;
    bool aborting = false;
    const std::thread::id caller = std::this_thread::get_id();
    bool otherThread = false;
    TIEProgressEvent ev = [&](void*, int32_t per) {
      otherThread |= std::this_thread::get_id() != caller;
      seen.push_back(per);
      if (seen.size() == abortAt) aborting = true;
    };
    TProgressRec rec;
    rec.OnProgress = &ev;
    rec.Aborting = &aborting;
    TIOParamsVals p;
    TMemoryStream s;
    WriteJ2kStream(s, *card, p, TJ2kContainer::CodeStream, rec);
    EXPECT_FALSE(otherThread);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LE(seen.back(), 100);
    if (abortAt) {
      EXPECT_TRUE(aborting);
      EXPECT_EQ(seen.size(), abortAt);
      EXPECT_EQ(s.Size(), 0) << "nothing is encoded after an abort";
    } else {
      EXPECT_FALSE(aborting);
      EXPECT_GT(s.Size(), 0);
    }
  }
  SetWorkerThreads(saved);
}

// Damage to the test card in either container: rows of the reader table
// (tests/support/reader_table.cpp).

}  // namespace
}  // namespace k4i

namespace k4i {
namespace {

// The component's stream loader and saver: the container chosen by the
// caller, the file type found by the loader, a palette image converted
// first.
TEST(Jp2Adapter, StreamLoaderAndSaver) {
  using namespace jp2test;
  for (uint8_t container : {0, 1}) {
    auto src = MemoryBitmap(9, 4, ie8Palette);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 9; ++x) src->GetRow(y)[x] = static_cast<uint8_t>((x + y) % 4);
    for (int i = 0; i < 4; ++i) src->SetPaletteEntry(i, MakeTriple(static_cast<uint8_t>(60 * i), 10, 200));
    DOdereVaRO io;
    io.SetIEBitmap(src.get());
    TMemoryStream s;
    io.SaveJ2kStream(s, container);
    ASSERT_FALSE(io.Aborting) << LastErrorText();
    EXPECT_EQ(src->Format(), ie24Rgb);
    auto dst = MemoryBitmap(1, 1, ie24Rgb);
    DOdereVaRO in;
    in.SetIEBitmap(dst.get());
    s.SetPosition(0);
    in.LoadJ2kStream(s);
    ASSERT_FALSE(in.Aborting) << LastErrorText();
    EXPECT_EQ(in.Params().FileType, container == 0 ? 13 : 14);
    EXPECT_EQ(std::memcmp(dst->GetRow(3), src->GetRow(3), 27), 0);
  }
}

}  // namespace
}  // namespace k4i
