// Helpers of the PNG tests: file access, PAM parsing, a chunk walker over PNG
// bytes, and an independent PNG encoder (libpng driven directly) for fixtures.
#pragma once
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codecs/png/png_codec.h"
#include "color/quantizer.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"
#include "../../support/test_support.h"

namespace k4i::pngtest {

inline std::string SharedDir() { return K4I_SHARED_DIR; }

// A file that cannot be opened gives an empty vector, the same as an empty file; Chunks then finds
// nothing in it.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The real ImageMagick, not a wrapper in front of it.
inline std::string ConvertTool() {
  if (!HaveTool("convert")) return "";  // none under Windows
  return std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
}

using testsupport::TTempDir;

// A PAM as 8-bit RGBA (gray is spread to RGB, 16-bit samples keep their
// high byte, a missing alpha is 255).
struct TPam {
  int width = 0, height = 0, depth = 0;
  std::vector<uint8_t> data;  // 4 bytes per pixel
  // No range check: x and y must lie inside the image. At width 37, Px(5, 2) starts at byte (2 *
  // 37 + 5) * 4 = 316. The cast makes the product size_t, so it is not computed in int.
  const uint8_t* Px(int x, int y) const { return &data[(static_cast<size_t>(y) * width + x) * 4]; }
};

// Only maxval 255 or 65535 with at most 4 channels passes. out is written after that test, so a
// failed parse leaves it untouched.
inline bool ParsePam(const std::vector<uint8_t>& b, TPam& out) {
  testsupport::TPamImage img;
  if (!testsupport::ParsePamImage(b, img) || (img.maxval != 255 && img.maxval != 65535) || img.depth > 4) return false;
  out.width = img.width;
  out.height = img.height;
  out.depth = img.depth;
  out.data = img.Rgba8();
  return true;
}

// Decodes a file with ImageMagick to 8-bit RGBA PAM; false when unavailable.
inline bool ImageMagickRgba(const std::string& file, const std::string& pamOut, TPam& pam) {
  std::string tool = ConvertTool();
  if (tool.empty()) return false;
  // The forced type keeps ImageMagick from writing a gray or opaque picture with fewer channels,
  // and the PAM: prefix sets the output format whatever the file is called.
  std::string cmd = tool + " '" + file + "' -colorspace sRGB -type TrueColorAlpha -depth 8 'PAM:" + pamOut +
                    "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  return ParsePam(ReadFileBytes(pamOut), pam);
}

struct TChunk {
  std::string type;
  std::vector<uint8_t> data;
};

// Needs 4 readable bytes. They are widened before the shift, since a byte of 0x80 or more shifted
// by 24 does not fit an int. 00 01 86 A0 gives 100000.
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Starts behind the 8 signature bytes, which are not compared, and steps 12 + len per chunk:
// length, type and CRC take 4 bytes each. CRCs are not checked. A chunk that runs past the end
// stops the walk, and the ones before it are returned.
inline std::vector<TChunk> Chunks(const std::vector<uint8_t>& png) {
  std::vector<TChunk> out;
  size_t p = 8;
  while (p + 12 <= png.size()) {
    uint32_t len = Be32(&png[p]);
    if (p + 12 + len > png.size()) break;
    TChunk c;
    c.type.assign(reinterpret_cast<const char*>(&png[p + 4]), 4);
    c.data.assign(png.begin() + static_cast<long>(p + 8), png.begin() + static_cast<long>(p + 8 + len));
    out.push_back(std::move(c));
    p += 12 + len;
  }
  return out;
}

// Returns the first match or null. The pointer leads into cs, so callers must keep the vector in a
// variable for as long as they use the chunk.
inline const TChunk* FindChunk(const std::vector<TChunk>& cs, const std::string& type) {
  for (const auto& c : cs)
    if (c.type == type) return &c;
  return nullptr;
}

// The inflated IDAT stream (filter byte + row for each row).
inline std::vector<uint8_t> InflateIdat(const std::vector<TChunk>& cs) {
  // The zlib stream may be split over several IDAT chunks at any byte, so the parts are joined in
  // file order first.
  std::vector<uint8_t> z;
  for (const auto& c : cs)
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  // The inflated size is not known beforehand, so the buffer grows from 1 MiB by factors of 4 up
  // to 256 MiB. A stream that does not fit even then, or that zlib rejects, gives an empty vector.
  for (size_t room = size_t{1} << 20;; room *= 4) {
    std::vector<uint8_t> out(room);
    uLongf n = static_cast<uLongf>(out.size());
    const int rc = uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size()));
    if (rc == Z_BUF_ERROR && room < (size_t{1} << 28)) continue;
    if (rc != Z_OK) return {};
    out.resize(n);
    return out;
  }
}

// Appends one chunk with its CRC.
inline void PutChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  auto be = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(v >> s));
  };
  be(static_cast<uint32_t>(data.size()));
  // The CRC covers type and data but not the length, so its start is noted after the length is in
  // place.
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  be(static_cast<uint32_t>(crc32(0, &png[start], static_cast<uInt>(png.size() - start))));
}

// Recomputes the CRC of every chunk that fits, so that damage reaches the
// decoder's inner layers instead of stopping at the CRC test.
inline void FixCrcs(std::vector<uint8_t>& png) {
  size_t p = 8;
  while (p + 12 <= png.size()) {
    uint32_t len = Be32(&png[p]);
    // The first comparison keeps the sum in the second from wrapping where size_t has 32 bits. The
    // repair ends at the first chunk that does not fit.
    if (len > png.size() || p + 12 + len > png.size()) break;
    uint32_t c = static_cast<uint32_t>(crc32(0, &png[p + 4], static_cast<uInt>(len + 4)));
    for (int i = 0; i < 4; ++i) png[p + 8 + len + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
    p += 12 + len;
  }
}

// Options of the fixture encoder.
struct TPngFixture {
  int width = 0, height = 0, colorType = PNG_COLOR_TYPE_RGB, bitDepth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<png_byte> trnsAlpha;  // palette tRNS
  bool hasTrnsColor = false;
  png_color_16 trnsColor{};
  bool hasBkgd = false;
  png_color_16 bkgd{};
  png_uint_32 ppmX = 0, ppmY = 0;
  // Needs height entries, each long enough for a full row at colorType and bitDepth.
  std::vector<std::vector<uint8_t>> rows;  // as libpng takes them (big-endian 16-bit)
};

inline void FixtureWrite(png_structp png, png_bytep data, size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  v->insert(v->end(), data, data + n);
}
// Must exist although a vector has nothing to flush: given a null function, libpng uses its own,
// which takes the io pointer for a FILE.
inline void FixtureFlush(png_structp) {}

// Encodes a PNG with libpng directly (an encoder independent of ours).
inline std::vector<uint8_t> EncodePng(const TPngFixture& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so a fixture it rejects yields an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, FixtureWrite, FixtureFlush);
  png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trnsAlpha.empty())
    png_set_tRNS(png, info, s.trnsAlpha.data(), static_cast<int>(s.trnsAlpha.size()), nullptr);
  if (s.hasTrnsColor) png_set_tRNS(png, info, nullptr, 0, &s.trnsColor);
  if (s.hasBkgd) png_set_bKGD(png, info, &s.bkgd);
  if (s.ppmX) png_set_pHYs(png, info, s.ppmX, s.ppmY, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  // Gives 7 passes for Adam7 and 1 otherwise. Full rows go in on each pass and libpng picks out
  // the pixels that belong to it.
  int passes = png_set_interlace_handling(png);
  for (int p = 0; p < passes; ++p)
    for (int y = 0; y < s.height; ++y) png_write_row(png, s.rows[static_cast<size_t>(y)].data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Result of one ReadPngStream call.
struct TReadResult {
  bool aborted = false;
  std::unique_ptr<TIEBitmap> bitmap;
  std::unique_ptr<TIEMask> mask;
  std::unique_ptr<TIOParamsVals> params;
  int64_t endPosition = 0;
};

inline TReadResult ReadPng(TStream& s, bool noMask = false, bool indexed = false, TRGB background = TRGB{0, 0, 0},
                           bool paramsOnly = false) {
  TReadResult r;
  r.bitmap = std::make_unique<TIEBitmap>();
  r.bitmap->SetLocationField(ieMemory);
  r.bitmap->FileThreshold = 0x7FFFFFFF;
  r.params = std::make_unique<TIOParamsVals>();
  // These two steer the read and so are set before it. PngBackground is also an output, as a bKGD
  // chunk in the file replaces it.
  r.params->LoadPaletteIndexed = indexed;
  r.params->PngBackground = background;
  TLocalProgress progress;
  ReadPngStream(s, *r.bitmap, *r.params, progress, paramsOnly, r.mask, noMask);
  r.aborted = progress.aborting;
  r.endPosition = s.Position();
  return r;
}

inline TReadResult ReadPngBytes(const std::vector<uint8_t>& bytes, bool noMask = false, bool indexed = false,
                                TRGB background = TRGB{0, 0, 0}) {
  TMemoryStream s(bytes);
  return ReadPng(s, noMask, indexed, background);
}

// Writes a bitmap through WritePngStream into memory.
inline std::vector<uint8_t> WritePng(TIEBitmap& b, TIOParamsVals& p, const TIEMask* mask = nullptr,
                                     bool* aborted = nullptr) {
  // After an abort whatever the stream holds is still returned; pass aborted to tell the cases
  // apart.
  TMemoryStream s;
  TLocalProgress progress;
  WritePngStream(s, b, p, mask, progress);
  if (aborted) *aborted = progress.aborting;
  return s.Data();
}

inline std::unique_ptr<TIEBitmap> MemoryBitmap(int w, int h, TIEPixelFormat f) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->FileThreshold = 0x7FFFFFFF;
  b->AllocImage(w, h, f);
  return b;
}

// Whether the colour quantizer gives a few-colour image its exact colours.
inline bool QuantizerKeepsExactColours() {
  auto b = MemoryBitmap(3, 1, ie24Rgb);
  const TRGB colors[3] = {MakeTriple(250, 10, 10), MakeTriple(10, 250, 10), MakeTriple(10, 10, 250)};
  // Copying the triples as they stand relies on TRGB being three bytes in the row's blue-green-red
  // order.
  std::memcpy(b->GetRow(0), colors, sizeof colors);
  TRGB pal[16];
  TIEQuantizer q(*b, pal, 16, -1);
  for (const TRGB& c : colors) {
    int i = q.MapColor(c);
    if (i < 0 || i >= 16 || pal[i] != c) return false;
  }
  return true;
}

}  // namespace k4i::pngtest
