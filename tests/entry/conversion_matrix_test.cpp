// Conversions between every pair of formats through the export, with and
// without a record: sizes, stored depths, compression and pixels, by the rule
// each writer follows for the depth it is asked for. Every format we read is
// also a source, and its files are checked with ImageMagick; TIFF and JPEG
// 2000 files are read back by our readers too. PostScript and PDF, which we
// only write, are checked by Ghostscript's rendering and by pdfimages.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>
#include <iostream>

#include "image/gray.h"
#include "../support/codec_test_util.h"
#include "io/io_component.h"
#include "kelvra4image.h"

namespace k4i::test {
namespace {

// Every format we write, with the tool that checks its files: ImageMagick
// (through libtiff and OpenJPEG for TIFF and JPEG 2000), Ghostscript's
// rendering for PostScript, pdfimages for PDF, which extracts the image as
// stored. The formats we also read are the sources of the pairs.
enum class TOracle { kMagick, kGhostscript, kPdfImages };
struct TFormat {
  std::string ext;
  bool weRead;
  TOracle oracle;
  // A fault of the writer that is known and being fixed elsewhere: the
  // check accepts the faulty result beside the right one. Empty when the
  // writer is sound; remove it with the fix.
  const char* knownGap = "";
};
const std::vector<TFormat> kFormats = {
    {"bmp", true, TOracle::kMagick},  {"ppm", true, TOracle::kMagick},  {"pgm", true, TOracle::kMagick},
    {"pbm", true, TOracle::kMagick},  {"wbmp", true, TOracle::kMagick}, {"pcx", true, TOracle::kMagick},
    {"tga", true, TOracle::kMagick},  {"ico", true, TOracle::kMagick},  {"jpg", true, TOracle::kMagick},
    {"gif", true, TOracle::kMagick},  {"png", true, TOracle::kMagick},  {"tif", true, TOracle::kMagick},
    {"jp2", true, TOracle::kMagick},  {"j2k", true, TOracle::kMagick},
    {"ps", false, TOracle::kGhostscript},
    {"pdf", false, TOracle::kPdfImages},
};
const TFormat& FormatOf(const std::string& ext) {
  for (const TFormat& f : kFormats)
    if (f.ext == ext) return f;
  ADD_FAILURE() << ext << " is not in the table";
  return kFormats.front();
}
std::vector<std::string> Exts(bool sourcesOnly) {
  std::vector<std::string> v;
  for (const TFormat& f : kFormats)
    if (f.weRead || !sourcesOnly) v.push_back(f.ext);
  return v;
}
bool IsJ2k(const std::string& e) { return e == "jp2" || e == "j2k"; }
bool IsPage(const std::string& e) { return e == "ps" || e == "pdf"; }
constexpr int kW = 17, kH = 11;

bool IsPixmap(const std::string& e) { return e == "ppm" || e == "pgm" || e == "pbm"; }

// ---------------------------------------------------------------------------
// Fixtures, written as portable pixmaps by hand.

enum TFixture { fxColour, fxPhoto, fxBilevel, fxGray };
const char* const kFixtureNames[] = {"colour", "photo", "bilevel", "gray"};

std::string WriteFixture(const TTempDir& dir, TFixture f) {
  std::string data;
  const std::string name = kFixtureNames[f];
  std::string path;
  if (f == fxBilevel) {
    data = "P4\n17 11\n";
    for (int y = 0; y < kH; ++y) {
      uint8_t row[3] = {0, 0, 0};
      for (int x = 0; x < kW; ++x)
        if ((x / 3 + y / 2) % 2 == 0 || x == y) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      data.append(reinterpret_cast<char*>(row), 3);
    }
    path = dir.File(name + "_src.pbm");
  } else if (f == fxGray) {
    data = "P5\n17 11\n255\n";
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) data.push_back(static_cast<char>(std::min(255, x * 14 + y * 3)));
    path = dir.File(name + "_src.pgm");
  } else {
    static const uint8_t colours[6][3] = {{255, 0, 0}, {0, 200, 0}, {0, 0, 255},
                                          {250, 240, 10}, {0, 0, 0}, {255, 255, 255}};
    data = "P6\n17 11\n255\n";
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t p[3];
        if (f == fxColour) {
          std::memcpy(p, colours[(x / 4 + 2 * (y / 4)) % 6], 3);
        } else {
          p[0] = static_cast<uint8_t>(x * 15);
          p[1] = static_cast<uint8_t>(y * 23);
          p[2] = static_cast<uint8_t>(std::max(0, 220 - 7 * x - 9 * y));
        }
        data.append(reinterpret_cast<char*>(p), 3);
      }
    path = dir.File(name + "_src.ppm");
  }
  WriteFileBytes(path, std::vector<uint8_t>(data.begin(), data.end()));
  return path;
}

// ---------------------------------------------------------------------------
// The export.

enum TOutcome { kDone, kFailed };

// Every conversion of the table is expected to succeed; a failure fails.
TOutcome Convert(const std::string& src, const std::string& dst, const TConvertParams* rec, std::string* why) {
  int32_t ok = 0;
  uint32_t status = ConvertFilesWithImageIE(src.c_str(), dst.c_str(), rec, &ok);
  if (status == K4I_STATUS_OK && ok == -1) return kDone;
  *why = Kelvra4ImageLastError();
  return kFailed;
}

TConvertParams Record(int32_t depth, int32_t bmpRle = 0, int32_t pcxRle = 1, int32_t tgaRle = 1) {
  TConvertParams r;
  std::memset(&r, 0, sizeof r);
  r.JpegQuality = 80;
  r.Jpeg2000Rate = 1;
  r.BmpCompression = bmpRle;
  r.PcxCompression = pcxRle;
  r.TgaCompression = tgaRle;
  r.ColorDepth = depth;
  return r;
}

// What our own reader leaves in the parameter set: that is what the writer
// sees when no record (or a code that changes nothing) is passed.
struct TReaderState {
  int32_t bps = 0, spp = 0, icoBits = 0;
  bool bilevel = false, jpegGray = false, tgaGray = false, alpha = false, gray = false;
};

TReaderState ReadState(const std::string& path) {
  EnsureLibraryInitialized();
  DOdereVaRO io;
  TIEBitmap bmp;
  io.SetIEBitmap(&bmp);
  io.LoadFile(path);
  TReaderState s;
  const TIOParamsVals& p = io.Params();
  s.bps = p.BitsPerSample;
  s.spp = p.SamplesPerPixel;
  s.icoBits = p.IcoBitCount[0];
  s.bilevel = bmp.Format() == ie1Bit;
  s.jpegGray = p.JpegColorSpace == 1;
  s.tgaGray = p.TgaGrayLevel;
  // Transparency counts only where some pixel is not opaque.
  s.alpha = false;
  if (TIEBitmap* a = bmp.HasAlpha() ? bmp.AlphaChannel() : nullptr) {
    for (int32_t y = 0; y < a->Height() && !s.alpha; ++y)
      for (int32_t x = 0; x < a->Width() && !s.alpha; ++x)
        s.alpha = a->Format() == ie1Bit ? !GetBit(a->GetRow(y), x) : a->GetRow(y)[x] != 255;
  }
  s.gray = bmp.IsGray();
  return s;
}

// ---------------------------------------------------------------------------
// Reading the files: the stored depth from the header, ImageMagick for the
// rest. Targa files of 1 and 4 bits, which ImageMagick does not read, are
// decoded here.

uint32_t Le16(const std::vector<uint8_t>& b, size_t o) { return o + 1 < b.size() ? b[o] | (b[o + 1] << 8) : 0; }
uint32_t Le32(const std::vector<uint8_t>& b, size_t o) { return Le16(b, o) | (Le16(b, o + 2) << 16); }

// Bits per pixel as the file stores them; -1 when the header is not there.
int StoredDepth(const std::string& ext, const std::vector<uint8_t>& b) {
  if (b.size() < 4) return -1;
  if (ext == "bmp") return b.size() > 30 ? static_cast<int>(Le16(b, 28)) : -1;
  if (IsPixmap(ext)) return b[1] == '4' ? 1 : b[1] == '5' ? 8 : b[1] == '6' ? 24 : -1;
  if (ext == "wbmp") return b[0] == 0 && b[1] == 0 ? 1 : -1;
  if (ext == "pcx") return b.size() > 66 ? b[3] * b[65] : -1;
  if (ext == "tga") return b.size() > 18 ? b[16] : -1;
  if (ext == "ico") {
    size_t off = Le32(b, 18);
    return off + 16 < b.size() ? static_cast<int>(Le16(b, off + 14)) : -1;
  }
  if (ext == "jpg") {
    for (size_t i = 2; i + 9 < b.size(); ++i)
      if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2)) return b[i + 9] * 8;
    return -1;
  }
  if (ext == "png") {
    if (b.size() < 26) return -1;
    int t = b[25], d = b[24];
    return t == 2 ? 3 * d : t == 6 ? 4 * d : t == 4 ? 2 * d : d;
  }
  if (ext == "tif") {
    // Our writer's files are little-endian; the first value of a field.
    if (b.size() < 8 || b[0] != 'I' || b[1] != 'I') return -1;
    const size_t ifd = Le32(b, 4);
    if (ifd + 2 > b.size()) return -1;
    uint32_t bps = 1, spp = 1;
    for (uint32_t i = 0, n = Le16(b, ifd); i < n; ++i) {
      const size_t e = ifd + 2 + 12 * i;
      if (e + 12 > b.size()) return -1;
      const uint32_t tag = Le16(b, e), count = Le32(b, e + 4);
      const uint32_t v = count <= 2 ? Le16(b, e + 8) : Le16(b, Le32(b, e + 8));
      if (tag == 258) bps = v;
      if (tag == 277) spp = v;
    }
    return static_cast<int>(bps * spp);
  }
  if (IsJ2k(ext)) {
    // The SIZ segment: components times the first component's precision.
    for (size_t i = 0; i + 44 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0x4F && b[i + 2] == 0xFF && b[i + 3] == 0x51) {
        const size_t siz = i + 2;
        return static_cast<int>((b[siz + 38] << 8 | b[siz + 39]) * ((b[siz + 40] & 0x7F) + 1));
      }
    return -1;
  }
  if (ext == "ps") {
    // A palette page: the bits of its image dictionary; others: the line
    // after the scale line, width, height, bits per sample.
    const std::string t(b.begin(), b.end());
    if (const size_t bpc = t.find("/BitsPerComponent "); t.find("/Indexed") != std::string::npos && bpc != std::string::npos)
      return std::atoi(t.c_str() + bpc + 18);
    const size_t scale = t.find(" scale\r\n");
    if (scale == std::string::npos) return -1;
    std::istringstream line(t.substr(scale + 8, 40));
    int w = 0, h = 0, bps = -1;
    line >> w >> h >> bps;
    return t.find("colorimage") != std::string::npos ? 3 * bps : bps;
  }
  if (ext == "pdf") {
    const std::string t(b.begin(), b.end());
    const size_t bpc = t.find("/BitsPerComponent ");
    if (bpc == std::string::npos) return -1;
    const bool rgb = t.find("/DeviceRGB") != std::string::npos && t.find("/Indexed") == std::string::npos;
    return std::atoi(t.c_str() + bpc + 18) * (rgb ? 3 : 1);
  }
  if (ext == "gif") {
    if (b.size() < 13) return -1;
    if (b[10] & 0x80) return (b[10] & 7) + 1;
    size_t p = 13;
    while (p + 10 < b.size() && b[p] == 0x21) {  // skip extensions
      p += 2;
      while (p < b.size() && b[p]) p += b[p] + 1;
      ++p;
    }
    return p + 10 < b.size() && b[p] == 0x2C && (b[p + 9] & 0x80) ? (b[p + 9] & 7) + 1 : -1;
  }
  return -1;
}

bool DecodeLowDepthTga(const std::vector<uint8_t>& b, TRefImage& out) {
  if (b.size() < 18 || (b[2] != 1 && b[2] != 3) || (b[16] != 1 && b[16] != 4)) return false;
  const int bits = b[16], w = static_cast<int>(Le16(b, 12)), h = static_cast<int>(Le16(b, 14));
  size_t p = 18 + b[0];
  std::vector<TRGB> map;
  if (b[1] == 1) {
    if (b[7] != 24) return false;
    for (uint32_t i = 0; i < Le16(b, 5); ++i, p += 3) {
      if (p + 3 > b.size()) return false;
      map.push_back(TRGB{b[p], b[p + 1], b[p + 2]});
    }
  } else {
    map = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  }
  const size_t rowBytes = (static_cast<size_t>(w) * bits + 7) / 8;
  if (p + rowBytes * h > b.size()) return false;
  out.width = w;
  out.height = h;
  out.rgb.assign(static_cast<size_t>(w) * h, TRGB{});
  out.alpha.assign(out.rgb.size(), 255);
  for (int y = 0; y < h; ++y) {
    const int dy = (b[17] & 0x20) ? y : h - 1 - y;
    for (int x = 0; x < w; ++x) {
      uint8_t v = b[p + y * rowBytes + x * bits / 8];
      unsigned idx = bits == 1 ? (v >> (7 - x % 8)) & 1 : (x % 2 ? v & 15 : v >> 4);
      if (idx >= map.size()) return false;
      out.rgb[static_cast<size_t>(dy) * w + x] = map[idx];
    }
  }
  return true;
}

struct TSeen {
  bool read = false;
  std::string magick, klass, compression;  // for PDF: pdfimages' colour and encoding
  int width = 0, height = 0;
  int depth = -1;  // PDF: components times bits as pdfimages lists them
  TRefImage pixels;
};

// PostScript pages of ours as Ghostscript draws them, at the resolution that
// puts one image pixel on one device pixel: a page draws the image W x H at
// the top-left corner of the paper (595 x 842 points), scaled to FW x FH,
// and 72 x W / FW dots per inch turn FW points into W pixels. One render for
// all pages of one scale.
struct TPageScale {
  int fw = 0, w = 0, h = 0;
  bool operator<(const TPageScale& o) const { return std::tie(fw, w, h) < std::tie(o.fw, o.w, o.h); }
};
TPageScale ScaleOf(const std::string& file) {
  const std::vector<uint8_t> bytes = ReadFileBytes(file);
  const std::string t(bytes.begin(), bytes.end());
  TPageScale s;
  const size_t translate = t.find(" translate\r\n");
  if (translate == std::string::npos) return s;
  std::istringstream lines(t.substr(translate + 12, 60));
  std::string minusFh, scale;
  lines >> s.fw >> minusFh >> scale;
  if (scale != "scale") return TPageScale{};
  // A palette page gives its size in the image dictionary.
  const size_t dict = t.find("<< /ImageType 1 /Width ", translate);
  if (dict != std::string::npos) {
    std::istringstream d(t.substr(dict + 23, 60));
    std::string key;
    d >> s.w >> key >> s.h;
  } else {
    lines >> s.w >> s.h;
  }
  return s;
}
void SeePostScript(const std::vector<std::string>& files, const TTempDir& dir, std::map<std::string, TSeen>& seen) {
  std::map<TPageScale, std::vector<std::string>> byScale;
  for (const auto& f : files) byScale[ScaleOf(f)].push_back(f);
  int group = 0;
  for (const auto& [scale, pages] : byScale) {
    if (scale.fw <= 0 || scale.w <= 0 || scale.h <= 0) continue;  // not read: the check fails
    const std::string out = dir.File("ps" + std::to_string(++group) + "_page");
    std::ostringstream cmd;
    cmd.precision(12);
    cmd << "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r" << 72.0 * scale.w / scale.fw
        << " -dDEVICEWIDTHPOINTS=595 -dDEVICEHEIGHTPOINTS=842 -dFIXEDMEDIA -dInterpolateControl=0 -sOutputFile='"
        << out << "%d.ppm'";
    for (const auto& f : pages) cmd << " '" << f << "'";
    RunTool(cmd.str());
    for (size_t i = 0; i < pages.size(); ++i) {
      TRefImage page;
      if (!ReadRefImage(out + std::to_string(i + 1) + ".ppm", page) || page.width < scale.w || page.height < scale.h)
        continue;
      TSeen& s = seen[pages[i]];
      s.pixels.width = s.width = scale.w;
      s.pixels.height = s.height = scale.h;
      for (int y = 0; y < scale.h; ++y)
        for (int x = 0; x < scale.w; ++x) {
          s.pixels.rgb.push_back(page.At(x, y));
          s.pixels.alpha.push_back(255);
        }
      s.read = true;
    }
  }
}

// A PDF of ours as pdfimages sees it: one image, its layout, its pixels.
void SeePdf(const std::string& file, const TTempDir& dir, TSeen& s) {
  std::istringstream list(RunTool("pdfimages -list '" + file + "'"));
  std::string line;
  std::vector<std::string> images;
  while (std::getline(list, line))
    if (line.find(" image ") != std::string::npos) images.push_back(line);
  if (images.size() != 1) return;
  std::istringstream f(images[0]);
  std::string page, num, type, interp;
  int comp = 0, bpc = 0;
  f >> page >> num >> type >> s.width >> s.height >> s.klass >> comp >> bpc >> s.compression;
  s.depth = comp * bpc;
  const std::string prefix = dir.File(std::filesystem::path(file).stem().string() + "_pdf");
  RunTool("pdfimages '" + file + "' '" + prefix + "'");
  s.read = ReadRefImage(prefix + "-000.ppm", s.pixels) || ReadRefImage(prefix + "-000.pbm", s.pixels);
}

// One identify and one mogrify for the whole batch. File base names must
// differ (mogrify names its outputs after them).
std::map<std::string, TSeen> SeeAll(const std::vector<std::string>& all, const TTempDir& dir) {
  std::map<std::string, TSeen> seen;
  std::vector<std::string> files, ps;
  for (const auto& f : all) {
    const std::string ext = f.substr(f.rfind('.') + 1);
    const TOracle o = FormatOf(ext).oracle;
    // Kept out of ImageMagick's batch, which stops at a file it cannot read.
    TRefImage low;
    if (ext == "tga" && DecodeLowDepthTga(ReadFileBytes(f), low)) {
      TSeen& s = seen[f];
      s.pixels = low;
      s.read = true;
      s.width = s.pixels.width;
      s.height = s.pixels.height;
      continue;
    }
    if (o == TOracle::kMagick) files.push_back(f);
    else if (o == TOracle::kGhostscript) ps.push_back(f);
    else SeePdf(f, dir, seen[f]);
  }
  SeePostScript(ps, dir, seen);
  if (files.empty()) return seen;
  std::string list;
  for (const auto& f : files) list += " '" + f + "'";
  std::istringstream info(RunTool("identify -format '%i|%m|%w|%h|%r|%C\\n'" + list));
  for (std::string line; std::getline(info, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
    if (f.size() < 6 || seen.count(f[0])) continue;
    TSeen& s = seen[f[0]];
    s.magick = f[1];
    s.width = std::atoi(f[2].c_str());
    s.height = std::atoi(f[3].c_str());
    s.klass = f[4];
    s.compression = f[5];
  }
  const std::string pamDir = dir.File("pam");
  std::filesystem::create_directories(pamDir);
  RunTool("mogrify -path '" + pamDir + "' -format pam -depth 8" + list);
  for (const auto& f : files) {
    TSeen& s = seen[f];
    auto bytes = ReadFileBytes(f);
    const std::string ext = f.substr(f.rfind('.') + 1);
    const std::string base = std::filesystem::path(f).stem().string();
    s.read = !s.magick.empty() && ReadRefImage(pamDir + "/" + base + ".pam", s.pixels);
    // ImageMagick reads 1-bit PCX with the bit sense flipped, against the
    // header palette and netpbm; netpbm reads only run-length files.
    if (ext == "pcx" && StoredDepth(ext, bytes) == 1) {
      const std::string ppm = RunTool("pcxtoppm '" + f + "'");
      if (!ParseNetpbm(std::vector<uint8_t>(ppm.begin(), ppm.end()), s.pixels)) {
        for (TRGB& c : s.pixels.rgb) c = TRGB{uint8_t(~c.b), uint8_t(~c.g), uint8_t(~c.r)};
      }
    }
  }
  return seen;
}

// ---------------------------------------------------------------------------
// The writers' depth rules.

struct TAsked {
  int32_t bps, spp, icoBits;
  bool bilevel, jpegGray, tgaGray, grayOption, alpha, gray;
};

TAsked AskedFor(const TReaderState& s, const TConvertParams* rec, const std::string& ext) {
  TAsked a{s.bps, s.spp, s.icoBits, s.bilevel, s.jpegGray, s.tgaGray, false, s.alpha, s.gray};
  if (!rec) return a;
  const int32_t c = rec->ColorDepth;
  if (c == 1 || c == 4 || c == 8) {
    a.bps = c;
    a.spp = 1;
  } else if (c == 24 || c == 32) {
    a.bps = 8;
    a.spp = c / 8;
  } else if (c == -4 || c == -8) {
    a.bps = -c;
    a.spp = 1;
    a.grayOption = true;
    a.gray = true;
    if (ext == "jpg") a.jpegGray = true;
  }
  if (ext == "ico") a.icoBits = c;
  return a;
}

int IcoDepth(const TAsked& a) {
  const int b = a.icoBits;
  if (b == 8 || b == 32) return b;
  if (b >= 5) return 24;
  if (b == 4 || b == 1) return b;
  if (b != 0) return 24;
  // A bilevel image reaches the icon writer as one 1-bit sample.
  const int32_t spp = a.bilevel ? 1 : a.spp, bps = a.bilevel ? 1 : a.bps;
  if (spp == 3 && bps == 8) return 24;
  if (spp == 4 && bps == 8) return 32;
  if (spp == 1 && (bps == 1 || bps == 4)) return bps;
  return 8;
}

int ExpectedDepth(const std::string& ext, const TAsked& a) {
  if (ext == "bmp") return a.bps == 1 || a.bps == 4 ? a.bps : a.spp == 1 ? 8 : 24;
  // The name picks the kind; otherwise one 8-bit sample gives gray samples
  // for a gray image only.
  if (ext == "pbm") return 1;
  if (ext == "pgm") return 8;
  if (ext == "ppm") return 24;
  if (IsPixmap(ext)) return (a.bps == 1 && a.spp == 1) || a.bilevel ? 1 : (a.bps == 8 && a.spp == 1 && a.gray) ? 8 : 24;
  if (ext == "wbmp") return 1;
  if (ext == "pcx") {
    if (a.bps == 1) return 1;
    const int d = a.bps * a.spp;
    return d == 4 || d == 8 || d == 24 ? d : 24;
  }
  if (ext == "tga") return a.spp == 1 && (a.bps == 1 || a.bps == 4 || a.bps == 8) ? a.bps : 24;
  if (ext == "ico") return IcoDepth(a);
  if (ext == "jpg") return a.jpegGray ? 8 : 24;
  // One bit leaves no table entry for transparency: two bits then.
  if (ext == "gif") return a.bps == 1 && a.alpha ? 2 : a.bps >= 1 && a.bps <= 8 ? a.bps : 8;
  // A bilevel image asked for more bits is widened first (8-bit gray).
  if (ext == "png") return a.spp == 1 ? a.bps : 24;
  // One sample of 2 to 8 bits: the quantizer's palette or gray levels.
  if (ext == "tif") return a.spp == 1 && a.bps >= 1 && a.bps <= 8 ? a.bps : 24;
  // A bilevel bitmap is one 1-bit component; everything else three
  // components of the bits asked for.
  if (IsJ2k(ext)) return a.bilevel ? 1 : 3 * a.bps;
  // Bilevel pages for one bit (the default compressions are fax, which
  // holds black and white only); one sample of more bits: gray pages for a
  // gray image, 8-bit palette pages otherwise; colour pages otherwise.
  if (IsPage(ext)) {
    if (a.spp == 1 && a.bps == 1) return 1;
    return a.spp == 1 ? 8 : 24;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Pixel rules.

int Gray(const TRGB& c) { return GrayOf(c); }
bool IsGrayImage(const TRefImage& im) {
  return std::all_of(im.rgb.begin(), im.rgb.end(), [](const TRGB& c) { return c.r == c.g && c.g == c.b; });
}
size_t Distinct(const TRefImage& im) {
  std::set<int> s;
  for (const TRGB& c : im.rgb) s.insert(c.r | (c.g << 8) | (c.b << 16));
  return s.size();
}

struct TCheck {
  std::string ext;
  int depth;              // stored bits per pixel
  bool grayResult;        // the output holds gray(source)
  bool grayLevels16;      // the gray option's 16 levels
  int sampleBits = 8;     // JPEG 2000: each channel scaled to this many bits
  int paletteBits = 0;    // pages: 8-bit indices into a palette of 2^paletteBits colours
};

// Compares output with source, allowing for the resampling of icons (the
// output pixel must lie within the colours of the source pixels around it)
// and for the losses the depth and the format bring.
void ComparePixels(const TRefImage& src0, const TRefImage& out0, const TCheck& c) {
  TRefImage src = src0, out = out0;
  if (c.ext == "ico") {
    // The image is fitted inside the 64 x 64 square, keeping its aspect
    // ratio, on transparent pixels: the comparison looks at the fitted part.
    ASSERT_EQ(out.width, 64);
    ASSERT_EQ(out.height, 64);
    const double scale = std::min(64.0 / src.width, 64.0 / src.height);
    const int fw = std::clamp(static_cast<int>(std::lround(src.width * scale)), 1, 64);
    const int fh = std::clamp(static_cast<int>(std::lround(src.height * scale)), 1, 64);
    const int x0 = (64 - fw) / 2, y0 = (64 - fh) / 2;
    TRefImage fit;
    fit.width = fw, fit.height = fh;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const bool inside = x >= x0 && x < x0 + fw && y >= y0 && y < y0 + fh;
        if (inside) {
          fit.rgb.push_back(out.At(x, y));
          fit.alpha.push_back(out.alpha.empty() ? 255 : out.AlphaAt(x, y));
        } else if (out.alpha.size() == out.rgb.size()) {
          EXPECT_EQ(out.AlphaAt(x, y), 0) << "the icon's margin is not transparent at " << x << "," << y;
        }
      }
    out = fit;
  } else if (src.alpha.size() == src.rgb.size() && out.rgb.size() == src.rgb.size()) {
    // Transparent source pixels (an icon's margin) have no colour to keep.
    for (size_t i = 0; i < src.rgb.size(); ++i)
      if (src.alpha[i] == 0) out.rgb[i] = src.rgb[i];
  }
  // The gray option's 16 levels are 16 x (gray div 16) before the writer.
  if (c.grayResult)
    for (TRGB& p : src.rgb) p.r = p.g = p.b = static_cast<uint8_t>(c.grayLevels16 ? Gray(p) / 16 * 16 : Gray(p));
  const bool icon = c.ext == "ico";
  // Icons are resampled: an output pixel lies within the colours of the
  // source pixels around the point it comes from.
  auto around = [&](int x, int y, int lo[3], int hi[3]) {
    int x0 = x, x1 = x, y0 = y, y1 = y;
    if (icon) {
      x0 = std::max(0, x * src.width / out.width - 1), x1 = std::min(src.width - 1, x0 + 2);
      y0 = std::max(0, y * src.height / out.height - 1), y1 = std::min(src.height - 1, y0 + 2);
    }
    for (int k = 0; k < 3; ++k) lo[k] = 255, hi[k] = 0;
    for (int sy = y0; sy <= y1; ++sy)
      for (int sx = x0; sx <= x1; ++sx) {
        const TRGB s = src.At(sx, sy);
        const int v[3] = {s.r, s.g, s.b};
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
      }
  };
  auto grayOf = [](const int v[3]) {
    return Gray(MakeTriple(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2])));
  };
  if (!icon) {
    ASSERT_EQ(out.width, src.width);
    ASSERT_EQ(out.height, src.height);
  }
  const bool bilevelOut = c.depth == 1;
  const int colourBits = c.paletteBits ? c.paletteBits : c.depth;
  const bool palette =
      ((c.depth == 4 || c.depth == 8) && !IsPixmap(c.ext) && c.ext != "jpg" && !IsPage(c.ext)) || c.paletteBits > 0;
  const bool lossy = c.ext == "jpg";
  if (c.grayResult) {
    EXPECT_TRUE(IsGrayImage(out)) << "gray asked for, colour written";
  }
  if (bilevelOut || palette) {
    EXPECT_LE(Distinct(out), size_t{1} << colourBits);
  }

  if (bilevelOut) {
    // Two colours, split by a threshold on the source's brightness (for an
    // icon, on the brightness of the resampled pixel, which lies between the
    // darkest and the lightest source pixel around it).
    int darkMax = -1, lightMin = 256, outDark = 256;
    for (const TRGB& p : out.rgb) outDark = std::min(outDark, Gray(p));
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        int lo[3], hi[3];
        around(x, y, lo, hi);
        if (Gray(out.At(x, y)) == outDark) darkMax = std::max(darkMax, grayOf(lo));
        else lightMin = std::min(lightMin, grayOf(hi));
      }
    EXPECT_LT(darkMax, lightMin) << "bilevel result does not follow the source's brightness";
    if (Distinct(src) == 2 && !icon) {
      EXPECT_EQ(Distinct(out), 2u);
    }
    return;
  }
  double sum = 0, lumaSum = 0;
  int worst = 0, lumaWorst = 0;
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      int lo[3], hi[3];
      around(x, y, lo, hi);
      const TRGB o = out.At(x, y);
      const int v[3] = {o.r, o.g, o.b};
      // Brightness is kept at full resolution by JPEG, colour is not.
      const int lumaLo = grayOf(lo), lumaHi = grayOf(hi);
      const int luma = Gray(o), dl = luma < lumaLo ? lumaLo - luma : luma > lumaHi ? luma - lumaHi : 0;
      lumaSum += dl;
      lumaWorst = std::max(lumaWorst, dl);
      for (int k = 0; k < 3; ++k) {
        const int d = v[k] < lo[k] ? lo[k] - v[k] : v[k] > hi[k] ? v[k] - hi[k] : 0;
        sum += d;
        worst = std::max(worst, d);
      }
    }
  const double mean = sum / (3.0 * out.width * out.height);
  if (c.sampleBits < 8) {
    // Trunc(v / 255 x maxval), scaled back by the reader: below one step.
    EXPECT_LE(worst, 255 / ((1 << c.sampleBits) - 1)) << c.sampleBits << "-bit samples";
  } else if (lossy) {
    EXPECT_LE(lumaSum / (out.width * out.height), 6.0);
    EXPECT_LE(lumaWorst, 48);
    EXPECT_LE(mean, 32.0);
  } else if (palette || c.grayLevels16) {
    EXPECT_LE(mean, colourBits == 4 || c.grayLevels16 ? 16.0 : 6.0);
    // 255 colours of an icon come from the network, trained on a few
    // thousand resampled pixels: rare blends land further away.
    EXPECT_LE(worst, colourBits == 4 || c.grayLevels16 ? 64 : icon ? 96 : 40);
  } else {
    EXPECT_EQ(worst, 0) << "a lossless conversion changed pixels";
  }
  // Resampling an icon after the reduction makes levels in between.
  if (c.grayLevels16 && !lossy && !icon) {
    std::set<int> levels;
    for (const TRGB& p : out.rgb) levels.insert(p.r);
    EXPECT_LE(levels.size(), 16u);
  }
}

// One conversion to check: its source, record and output.
struct TJob {
  std::string src, dst, ext;
  const TConvertParams* rec;
  TReaderState state;
};

void CheckJob(const TJob& j, const std::map<std::string, TSeen>& seen) {
  SCOPED_TRACE(j.dst);
  const TSeen& in = seen.at(j.src);
  const TSeen& out = seen.at(j.dst);
  ASSERT_TRUE(in.read) << "no reader could decode the source " << j.src;
  ASSERT_TRUE(out.read) << "the oracle cannot read what we wrote";
  const TAsked a = AskedFor(j.state, j.rec, j.ext);
  const int depth = ExpectedDepth(j.ext, a);
  const auto bytes = ReadFileBytes(j.dst);
  const int stored = StoredDepth(j.ext, bytes);
  EXPECT_EQ(stored, depth) << "stored depth";
  if (j.ext == "pdf") {
    EXPECT_EQ(out.depth, stored) << "pdfimages lists another depth";
    EXPECT_EQ(out.compression, stored == 1 ? "ccitt" : "image") << "bilevel pages are Group 4, others deflated";
  }
  if (j.ext != "ico") {
    EXPECT_EQ(out.width, in.width);
    EXPECT_EQ(out.height, in.height);
  }
  // Palette formats below 24 bits declare a palette to other readers.
  if ((stored == 4 || stored == 8) && (j.ext == "bmp" || j.ext == "pcx")) {
    EXPECT_NE(out.klass.find("PseudoClass"), std::string::npos) << out.klass;
  }
  if (j.ext == "tga" && stored >= 0) {
    const bool mapped = (stored == 4 || stored == 8) && !(stored == 8 && a.tgaGray);
    const int base = stored == 1 || (stored == 8 && a.tgaGray) ? 3 : mapped ? 1 : 2;
    EXPECT_EQ(bytes[2] & 7, base) << "Targa image type";
    if (j.rec && (stored == 8 || stored == 24)) {
      EXPECT_EQ(bytes[2] >= 9, j.rec->TgaCompression != 0);
    }
    if (stored == 1 || stored == 4) {
      EXPECT_LT(bytes[2], 9);
    }
  }
  if (j.rec && j.ext == "bmp" && bytes.size() > 34) {
    const uint32_t want = j.rec->BmpCompression == 1 ? (stored == 8 ? 1 : stored == 4 ? 2 : 0) : 0;
    EXPECT_EQ(Le32(bytes, 30), want) << "BMP compression";
    EXPECT_EQ(out.compression == "RLE", want != 0) << out.compression;
  }
  if (j.rec && j.ext == "pcx" && bytes.size() > 2) {
    EXPECT_EQ(bytes[2], j.rec->PcxCompression ? 1 : 0);
  }

  TCheck c{j.ext, stored, false, false};
  c.grayResult = a.grayOption || (IsPixmap(j.ext) && stored == 8) || (IsPage(j.ext) && stored == 8 && a.gray) ||
                 (j.ext == "jpg" && a.jpegGray);
  if (IsPage(j.ext) && stored == 8 && !c.grayResult) c.paletteBits = std::min(a.bps, 8);
  c.grayLevels16 = a.grayOption && j.rec->ColorDepth == -4;
  if (IsJ2k(j.ext) && stored > 1) c.sampleBits = stored / 3;
  ComparePixels(in.pixels, out.pixels, c);

  // Our own reader of TIFF and JPEG 2000 sees what ImageMagick sees: exactly,
  // or, for JPEG 2000 samples of fewer than 8 bits, which we take as their
  // top bits where ImageMagick scales them, within one step.
  if (j.ext == "tif" || IsJ2k(j.ext)) {
    DOdereVaRO io;
    TIEBitmap back;
    io.SetIEBitmap(&back);
    io.LoadFile(j.dst);
    ASSERT_FALSE(io.Aborting) << "our reader fails on what we wrote";
    ASSERT_EQ(back.Width(), out.pixels.width);
    ASSERT_EQ(back.Height(), out.pixels.height);
    const int tolerance = c.sampleBits < 8 ? 256 >> c.sampleBits : 0;
    int worst = 0;
    for (int y = 0; y < back.Height(); ++y)
      for (int x = 0; x < back.Width(); ++x) {
        const TRGB ours = back.PixelAsRgb(x, y), theirs = out.pixels.At(x, y);
        worst = std::max({worst, std::abs(ours.r - theirs.r), std::abs(ours.g - theirs.g), std::abs(ours.b - theirs.b)});
      }
    EXPECT_LE(worst, tolerance) << "our reader and ImageMagick disagree";
  }
}

// ---------------------------------------------------------------------------
// Every pair of formats without a record, from each of the four fixtures:
// the source file is made from the fixture, then converted on.

class PairWithoutRecord : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

// Skips when a tool the check needs is missing. Looked up on PATH without a
// shell: every pair is a process of its own under CTest.
bool Have(const char* tool) {
#if defined(_WIN32)
  return HaveTool(tool);
#else
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((std::filesystem::path(dir) / tool).c_str(), X_OK) == 0) return true;
  return false;
#endif
}
#define K4I_NEED_ORACLE(ext)                                                                          \
  do {                                                                                                \
    if (!Have("identify") || !Have("mogrify")) GTEST_SKIP() << "ImageMagick missing";                 \
    const TOracle o = FormatOf(ext).oracle;                                                           \
    if (o == TOracle::kGhostscript && !Have("gs")) GTEST_SKIP() << "Ghostscript missing";             \
    if (o == TOracle::kPdfImages && !Have("pdfimages")) GTEST_SKIP() << "pdfimages missing";          \
  } while (0)

TEST_P(PairWithoutRecord, ConvertsWithTheReadersDepth) {
  const auto& [from, to] = GetParam();
  K4I_NEED_ORACLE(to);
  TTempDir dir;
  std::vector<TJob> jobs;
  std::vector<std::string> files;
  for (TFixture f : {fxColour, fxPhoto, fxBilevel, fxGray}) {
    const std::string fixture = WriteFixture(dir, f);
    const std::string name = kFixtureNames[f];
    const std::string src = dir.File(name + "_in_" + from + "." + from);
    const std::string dst = dir.File(name + "_out_" + to + "." + to);
    std::string why;
    TOutcome made = Convert(fixture, src, nullptr, &why);
    ASSERT_EQ(made, kDone) << fixture << " -> " << src << ": " << why;
    TOutcome done = Convert(src, dst, nullptr, &why);
    ASSERT_EQ(done, kDone) << src << " -> " << dst << ": " << why;
    jobs.push_back({src, dst, to, nullptr, ReadState(src)});
    files.push_back(src);
    files.push_back(dst);
  }
  const auto seen = SeeAll(files, dir);
  for (const TJob& j : jobs) CheckJob(j, seen);
}

std::vector<std::tuple<std::string, std::string>> AllPairs() {
  std::vector<std::tuple<std::string, std::string>> v;
  for (const auto& a : Exts(true))
    for (const auto& b : Exts(false)) v.emplace_back(a, b);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, PairWithoutRecord, ::testing::ValuesIn(AllPairs()),
                         [](const auto& info) { return std::get<0>(info.param) + "_to_" + std::get<1>(info.param); });

// ---------------------------------------------------------------------------
// Every depth code for every writer, from the many-coloured fixture, with
// the compression switches of BMP, PCX and Targa both ways; and the codes
// that change the depth from bilevel and gray sources.

class DepthCodes : public ::testing::TestWithParam<std::string> {};

TEST_P(DepthCodes, GiveTheWritersDepth) {
  const std::string to = GetParam();
  K4I_NEED_ORACLE(to);
  TTempDir dir;
  std::vector<TConvertParams> records;
  records.reserve(64);
  struct TCase {
    TFixture fixture;
    size_t record;
  };
  std::vector<TCase> cases;
  const bool switches = to == "bmp" || to == "pcx" || to == "tga";
  for (int32_t code : {1, 4, 8, 24, 32, -4, -8, 0, 16}) {
    for (int sw = 0; sw < (switches ? 2 : 1); ++sw) {
      // sw 1 turns BMP run-length coding on and PCX and Targa coding off.
      records.push_back(Record(code, sw, sw ? 0 : 1, sw ? 0 : 1));
      cases.push_back({fxPhoto, records.size() - 1});
    }
  }
  for (int32_t code : {1, -4, 24}) {
    records.push_back(Record(code));
    cases.push_back({fxGray, records.size() - 1});
  }
  for (int32_t code : {8, 24, 0}) {
    records.push_back(Record(code));
    cases.push_back({fxBilevel, records.size() - 1});
  }
  std::vector<TJob> jobs;
  std::vector<std::string> files;
  std::map<TFixture, std::string> sources;
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    if (!sources.count(c.fixture)) {
      sources[c.fixture] = WriteFixture(dir, c.fixture);
      files.push_back(sources[c.fixture]);
    }
    const std::string& src = sources[c.fixture];
    const std::string dst = dir.File("case" + std::to_string(i) + "_" + to + "." + to);
    std::string why;
    const TConvertParams* rec = &records[c.record];
    TOutcome done = Convert(src, dst, rec, &why);
    ASSERT_EQ(done, kDone) << "code " << rec->ColorDepth << ": " << why;
    jobs.push_back({src, dst, to, rec, ReadState(src)});
    files.push_back(dst);
  }
  const auto seen = SeeAll(files, dir);
  for (const TJob& j : jobs) {
    SCOPED_TRACE("ColorDepth " + std::to_string(j.rec->ColorDepth) + " BmpCompression " +
                 std::to_string(j.rec->BmpCompression) + " PcxCompression " + std::to_string(j.rec->PcxCompression) +
                 " TgaCompression " + std::to_string(j.rec->TgaCompression));
    CheckJob(j, seen);
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, DepthCodes,
                         ::testing::ValuesIn(Exts(false)),
                         [](const auto& info) { return info.param; });

// The quality of the record reaches the JPEG writer.
TEST(ConversionOptions, JpegQualityReachesTheFile) {
  if (!HaveTool("identify")) GTEST_SKIP() << "ImageMagick missing";
  TTempDir dir;
  const std::string src = WriteFixture(dir, fxPhoto);
  std::string why;
  for (int q : {20, 95}) {
    TConvertParams r = Record(0);
    r.JpegQuality = q;
    const std::string dst = dir.File("q" + std::to_string(q) + ".jpg");
    ASSERT_EQ(Convert(src, dst, &r, &why), kDone) << why;
    EXPECT_NEAR(std::atoi(RunTool("identify -format '%Q' '" + dst + "'").c_str()), q, 2);
  }
}

// ---------------------------------------------------------------------------
// The command line: exit codes and options mapped end to end.

class CliMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cli = std::getenv("K4I_CLI");
    cli_ = cli ? cli : std::string(K4I_BINARY_DIR) + "/kelvra4image";
    if (!std::filesystem::exists(cli_)) GTEST_SKIP() << "no command-line tool";
    K4I_SKIP_UNLESS_POSIX("runs the command line through a POSIX shell");
  }
  int Run(const std::string& args) {
    int st = -1;
    RunTool("'" + cli_ + "' " + args, &st);
#if defined(_WIN32)
    return st;
#else
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#endif
  }
  std::string cli_;
  TTempDir dir_;
};

TEST_F(CliMatrix, OptionsReachTheWriters) {
  const std::string src = WriteFixture(dir_, fxPhoto);
  auto q = [](const std::string& p) { return " '" + p + "'"; };
  struct TCase {
    std::string options, dest;
    size_t at;
    int expected;
  } cases[] = {
      {"--bmp-rle --depth 4", "rle4.bmp", 30, 2},    {"--bmp-rle --depth 8", "rle8.bmp", 30, 1},
      {"--depth 1", "one.bmp", 28, 1},               {"--pcx-raw", "raw.pcx", 2, 0},
      {"", "rle.pcx", 2, 1},                          {"--pcx-raw --depth 32", "wide.pcx", 65, 3},
      {"--tga-raw", "raw.tga", 2, 2},                 {"", "rle.tga", 2, 10},
      {"--depth gray256 --tga-raw", "gray.tga", 16, 8}, {"--depth 8", "eight.ppm", 1, '6'},
      {"--depth gray256", "gray.pgm", 1, '5'},
      {"--depth 32", "thirtytwo.ico", 0, 32},         {"", "default.ico", 0, 32},
      {"--depth 24", "twentyfour.ico", 0, 24},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.options + " " + c.dest);
    const std::string dst = dir_.File(c.dest);
    ASSERT_EQ(Run(c.options + q(src) + q(dst)), 0);
    const auto b = ReadFileBytes(dst);
    if (c.dest.find(".ico") != std::string::npos) {
      EXPECT_EQ(StoredDepth("ico", b), c.expected);
    } else {
      ASSERT_GT(b.size(), c.at);
      EXPECT_EQ(b[c.at], c.expected);
    }
  }
  // The gray option gives a one-component JPEG.
  const std::string gray = dir_.File("gray.jpg");
  ASSERT_EQ(Run("--depth gray256" + q(src) + q(gray)), 0);
  EXPECT_EQ(StoredDepth("jpg", ReadFileBytes(gray)), 8);
  if (HaveTool("identify")) {
    EXPECT_EQ(RunTool("identify -format '%[channels]'" + q(gray)), "gray");
  }
}

TEST_F(CliMatrix, ExitCodes) {
  const std::string src = WriteFixture(dir_, fxColour);
  auto q = [](const std::string& p) { return " '" + p + "'"; };
  EXPECT_EQ(Run(q(src) + q(dir_.File("ok.tga"))), 0);
  // Unknown destination: a usage error, nothing is created.
  EXPECT_EQ(Run(q(src) + q(dir_.File("out.unknownext"))), 2);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("out.unknownext")));
  // A damaged source fails and leaves an existing destination as it was.
  const std::string bad = dir_.File("bad.pcx"), kept = dir_.File("kept.bmp");
  WriteFileBytes(bad, {10, 5, 1, 8, 0, 0});
  WriteFileBytes(kept, {'k', 'e', 'p', 't'});
  EXPECT_EQ(Run(q(bad) + q(kept)), 1);
  EXPECT_EQ(ReadFileBytes(kept), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
  // A missing source is an ordinary failed conversion.
  EXPECT_EQ(Run(q(dir_.File("missing.ppm")) + q(dir_.File("never.bmp"))), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("never.bmp")));
  // Usage errors.
  EXPECT_EQ(Run("--depth 3" + q(src) + q(dir_.File("x.bmp"))), 2);
  EXPECT_EQ(Run(q(src)), 2);
}

}  // namespace
}  // namespace k4i::test
