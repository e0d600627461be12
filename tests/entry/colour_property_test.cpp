// What a conversion with no options writes keeps the source's colours
// wherever the destination can hold them, read back by us and by one
// independent reader per destination (netpbm's converters, pdfimages for
// PDF, Ghostscript for PostScript). Sources: real files of the corpus and a
// few generated images (two colours that are not black and white, one
// colour in a two-entry table, 1-bit palettes, a 200-colour palette, gray,
// many colours). Where a destination cannot hold the colours the table below
// says what is expected instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../support/codec_test_util.h"
#include "image/bitmap.h"
#include "io/io_component.h"
#include "kelvra4image.h"

namespace k4i::test {
namespace {

namespace fs = std::filesystem;

// What a destination is expected to hold.
enum class TExpect {
  kExact,        // the same pixels
  kAtMost256,    // GIF of more colours: a palette of at most 256 of them
  kBlackWhite,   // black and white by brightness: of two colours the darker black
  kNearGray,     // gray with alpha into PNG: a palette of 255 grays beside the
                 // transparent entry, so a level may move by one
};

struct TDest {
  const char* name;    // file suffix
  const char* ext;
  int tiffCompression;  // -1: no settings record
  // The independent reader: a command that turns %s into an 8-bit PAM on
// standard output.
  const char* reader;
};

// PDF and PostScript pages are read by their own helpers below.
const TDest kDests[] = {
    {"png", "png", -1, "pngtopam '%s' | pamdepth 255"},
    {"bmp", "bmp", -1, "bmptopnm '%s' | pamtopam | pamdepth 255"},
    {"gif", "gif", -1, "giftopnm '%s' | pamtopam | pamdepth 255"},
    {"pcx", "pcx", -1, "pcxtoppm '%s' | pamtopam | pamdepth 255"},
    {"tga", "tga", -1, "tgatoppm '%s' | pamtopam | pamdepth 255"},
    {"tif-none", "tif", 0, "tifftopnm '%s' | pamtopam | pamdepth 255"},
    {"tif-lzw", "tif", 5, "tifftopnm '%s' | pamtopam | pamdepth 255"},
    {"tif-packbits", "tif", 8, "tifftopnm '%s' | pamtopam | pamdepth 255"},
    {"ppm", "ppm", -1, "pamtopam < '%s' | pamdepth 255"},
    {"pbm", "pbm", -1, "pamtopam < '%s' | pamdepth 255"},
    {"pdf", "pdf", -1, nullptr},
    {"ps", "ps", -1, nullptr},
};

struct TSource {
  std::string path;
  TRefImage pixels;  // as our reader gives them, alpha included
  int32_t bps = 0, spp = 0;
  size_t colours = 0;  // distinct colours of the opaque pixels
  bool alpha = false;  // some pixel is not opaque
  bool pages = true;   // also written as PostScript (Ghostscript is slow)
};

std::string Cmd(const char* pattern, const std::string& file) {
  std::string s = pattern;
  const size_t at = s.find("%s");
  return s.replace(at, 2, file);
}

bool ReadOurs(const std::string& path, TRefImage& out, int32_t* bps = nullptr, int32_t* spp = nullptr) {
  DOdereVaRO io;
  TIEBitmap bmp;
  io.SetIEBitmap(&bmp);
  io.LoadFile(path);
  if (io.Aborting || bmp.Width() <= 0 || bmp.Height() <= 0) return false;
  out.width = bmp.Width();
  out.height = bmp.Height();
  out.rgb.clear();
  out.alpha.clear();
  TIEBitmap* alpha = bmp.HasAlpha() ? bmp.AlphaChannel() : nullptr;
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      out.rgb.push_back(bmp.PixelAsRgb(x, y));
      out.alpha.push_back(alpha ? alpha->GetRow(y)[x] : 255);
    }
  if (bps) *bps = io.Params().BitsPerSample;
  if (spp) *spp = io.Params().SamplesPerPixel;
  return true;
}

uint32_t Key(const TRGB& c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
int Luma(const TRGB& c) { return static_cast<int>(std::nearbyint((21.0 * c.r + 71.0 * c.g + 8.0 * c.b) / 100.0)); }

// Empty when `out` holds what `e` expects of `src`; else the first fault.
std::string Check(const TSource& src, const TRefImage& out, TExpect e) {
  const TRefImage& s = src.pixels;
  if (out.width != s.width || out.height != s.height)
    return "size " + std::to_string(out.width) + "x" + std::to_string(out.height);
  // The colours the writer sees: transparent pixels keep theirs.
  std::set<uint32_t> seen;
  std::vector<TRGB> colours;
  for (size_t i = 0; i < s.rgb.size(); ++i)
    if (seen.insert(Key(s.rgb[i])).second) colours.push_back(s.rgb[i]);
  std::set<uint32_t> written;
  for (size_t i = 0; i < s.rgb.size(); ++i) {
    if (s.alpha[i] != 255) continue;  // transparent pixels have no colour to keep
    const TRGB a = s.rgb[i], b = out.rgb[i];
    written.insert(Key(b));
    const std::string at = " at pixel " + std::to_string(i % s.width) + "," + std::to_string(i / s.width);
    if (e == TExpect::kExact && a != b) return "colour changed" + at;
    if (e == TExpect::kNearGray && (std::abs(a.r - b.r) > 1 || std::abs(a.g - b.g) > 1 || std::abs(a.b - b.b) > 1))
      return "more than one level off" + at;
    if (e == TExpect::kBlackWhite) {
      const bool white = b == TRGB{255, 255, 255};
      if (!white && b != TRGB{0, 0, 0}) return "not black or white" + at;
      // Two colours: the darker black; one colour: by its own brightness.
      if (colours.size() == 2 && Luma(colours[0]) != Luma(colours[1])) {
        const TRGB& light = Luma(colours[0]) > Luma(colours[1]) ? colours[0] : colours[1];
        if (white != (a == light)) return "dark and light swapped" + at;
      } else if (colours.size() == 1 && white != (Luma(a) >= 128)) {
        return "one colour on the wrong side of the threshold" + at;
      }
    }
  }
  if (e == TExpect::kAtMost256 && written.size() > 256) return std::to_string(written.size()) + " colours";
  return "";
}

// Sources made here: colours that the bilevel path used to lose.
void MakeSources(const TTempDir& dir, std::vector<std::string>& out) {
  const std::string d = dir.File("gen");
  fs::create_directories(d);
  const std::pair<const char*, const char*> made[] = {
      {"two.gif", "-size 40x30 xc:yellow -fill blue -draw 'rectangle 20,10 39,29'"},
      {"red.gif", "-size 20x10 xc:red"},
      {"two1.png", "-size 40x30 xc:yellow -fill blue -draw 'rectangle 20,10 39,29' -define png:bit-depth=1 "
                   "-define png:color-type=3"},
      {"two1.bmp", "-size 40x30 xc:yellow -fill blue -draw 'rectangle 20,10 39,29' -type Palette -colors 2 BMP3:"},
      {"dark1.bmp", "-size 30x20 xc:'#400000' -fill '#000050' -draw 'rectangle 0,0 14,19' -type Palette -colors 2 "
                    "BMP3:"},
      {"pal200.png", "-seed 3 -size 64x48 plasma:fractal -colors 200"},
      {"gray8.png", "-size 64x48 gradient:black-white -depth 8"},
      {"many.png", "-seed 3 -size 64x48 plasma:fractal"},
  };
  for (const auto& [name, args] : made) {
    std::string a = args, target = d + "/" + name;
    // A trailing "BMP3:" names the writer, so the file name goes after it.
    const bool prefix = a.size() > 5 && a.compare(a.size() - 5, 5, "BMP3:") == 0;
    const std::string cmd = "convert " + (prefix ? a.substr(0, a.size() - 5) + " 'BMP3:" + target + "'" : a + " '" + target + "'");
    int st = -1;
    RunTool(cmd, &st);
    if (st == 0) out.push_back(target);
  }
}

// Real files: the raster folders of the corpus, small images only, a few
// dozen a folder, every folder's files in name order.
void CorpusSources(std::vector<std::string>& out) {
  const std::string root = CorpusDir();
  for (const char* folder : {"bmp", "gif", "pcx", "png", "pnm", "tga", "tiff", "ico"}) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/" + folder, ec))
      if (e.is_regular_file()) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    int taken = 0;
    for (const std::string& f : files) {
      if (taken >= 30) break;
      K4IImageInfo info{};
      if (!Kelvra4ImageReadInfo(f.c_str(), &info) || int64_t(info.Width) * info.Height > 65536) continue;
      out.push_back(f);
      ++taken;
    }
  }
}

// PostScript pages as Ghostscript draws them, one image pixel on one
// device pixel (the page fits the image to the paper width or height).
bool ReadPostScript(const std::string& ps, const std::string& ppm, int w, int h, TRefImage& out) {
  const std::vector<uint8_t> bytes = ReadFileBytes(ps);
  const std::string t(bytes.begin(), bytes.end());
  const size_t translate = t.find(" translate\r\n");
  if (translate == std::string::npos) return false;
  std::istringstream line(t.substr(translate + 12, 40));
  int fw = 0, fh = 0;
  line >> fw >> fh;
  fh = -fh;
  if (fw <= 0 || fh <= 0) return false;
  // k device pixels per image pixel across, at least three (the page's
  // height in points is rounded, so rows may come out a little narrower)
  // and at least 36 dpi (Ghostscript refuses a screen at a fraction of a
  // dot per inch); each image pixel is read at its centre.
  const double base = 72.0 * w / fw;
  const double r = base * std::max(3.0, std::ceil(36.0 / base));
  std::ostringstream cmd;
  cmd.precision(12);
  cmd << "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r" << r
      << " -dDEVICEWIDTHPOINTS=595 -dDEVICEHEIGHTPOINTS=842 -dFIXEDMEDIA -dInterpolateControl=0 -sOutputFile='" << ppm
      << "' '" << ps << "'";
  int st = -1;
  RunTool(cmd.str(), &st);
  TRefImage page;
  const double devW = fw * r / 72.0, devH = fh * r / 72.0;
  if (st != 0 || !ReadRefImage(ppm, page) || page.width < devW - 1 || page.height < devH - 1) return false;
  out.width = w;
  out.height = h;
  out.rgb.clear();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int px = std::min(page.width - 1, static_cast<int>((x + 0.5) * devW / w));
      const int py = std::min(page.height - 1, static_cast<int>((y + 0.5) * devH / h));
      out.rgb.push_back(page.At(px, py));
    }
  out.alpha.assign(out.rgb.size(), 255);
  return true;
}

bool ReadPdf(const std::string& pdf, const std::string& prefix, TRefImage& out) {
  int st = -1;
  RunTool("pdfimages -f 1 -l 1 '" + pdf + "' '" + prefix + "'", &st);
  if (st != 0) return false;
  for (const char* ext : {"-000.ppm", "-000.pbm", "-000.pgm"}) {
    const std::string f = prefix + ext;
    if (!fs::exists(f)) continue;
    const std::string pam = RunTool("pamtopam < '" + f + "' | pamdepth 255", &st);
    return st == 0 && ParseNetpbm(std::vector<uint8_t>(pam.begin(), pam.end()), out);
  }
  return false;
}

// The table: what each destination holds of a source.
TExpect Expected(const TSource& s, const std::string& dest) {
  // One bit: fax page data (the default for pages) holds black and white.
  const bool oneBit = s.bps == 1 && s.spp == 1;
  if (dest == "pbm" || ((dest == "pdf" || dest == "ps") && oneBit)) return TExpect::kBlackWhite;
  if (dest == "gif" && s.colours > 255) return TExpect::kAtMost256;
  if (dest == "png" && s.spp == 1 && s.bps >= 8 && s.alpha) return TExpect::kNearGray;
  return TExpect::kExact;
}

// 1- and 4-bit Targa files (the writer's depths for one sample of 1 and 4
// bits) are read by no other reader here: those are read by ours only.
bool OthersReadTarga(const std::string& file) {
  const std::vector<uint8_t> b = ReadFileBytes(file);
  return b.size() > 18 && b[16] != 1 && b[16] != 4;
}

TEST(ColourProperty, ConversionsKeepTheColoursTheDestinationHolds) {
  for (const char* tool : {"convert", "pngtopam", "pamdepth", "giftopnm", "bmptopnm", "pcxtoppm", "tgatoppm", "tifftopnm",
                           "pamtopam", "pdfimages", "gs"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!fs::exists(CorpusDir())) GTEST_SKIP() << "no corpus";
  TTempDir dir;
  std::vector<std::string> paths;
  MakeSources(dir, paths);
  const size_t generated = paths.size();
  ASSERT_EQ(generated, 8u) << "ImageMagick did not make every generated source";
  CorpusSources(paths);

  std::vector<TSource> sources;
  for (size_t i = 0; i < paths.size(); ++i) {
    TSource s;
    s.path = paths[i];
    if (!ReadOurs(s.path, s.pixels, &s.bps, &s.spp)) continue;
    std::set<uint32_t> distinct;
    for (size_t k = 0; k < s.pixels.rgb.size(); ++k)
      if (s.pixels.alpha[k] == 255) distinct.insert(Key(s.pixels.rgb[k]));
    s.colours = distinct.size();
    s.alpha = std::any_of(s.pixels.alpha.begin(), s.pixels.alpha.end(), [](uint8_t a) { return a != 255; });
    s.pages = i < generated || i % 4 == 0;
    sources.push_back(std::move(s));
  }
  ASSERT_GT(sources.size(), generated + 50);

  // Every source to every destination, four at a time.
  std::mutex lock;
  std::vector<std::string> faults;
  std::map<std::string, int> checked;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < sources.size();) {
      const TSource& s = sources[i];
      for (const TDest& d : kDests) {
        const std::string dname = d.name;
        if (dname == "ps" && !s.pages) continue;
        const std::string base = dir.File(std::to_string(i) + "-" + dname);
        const std::string dst = base + "." + d.ext;
        TConvertParams rec;
        Kelvra4ImageDefaultParams(&rec);
        rec.TiffCompression = std::max(d.tiffCompression, 0);
        int32_t ok = 0;
        ConvertFilesWithImageIE(s.path.c_str(), dst.c_str(), d.tiffCompression >= 0 ? &rec : nullptr, &ok);
        std::vector<std::string> found;
        auto fault = [&](const std::string& who, const std::string& why) {
          found.push_back(s.path + " -> " + dname + " (" + who + "): " + why);
        };
        if (ok != -1) {
          fault("export", Kelvra4ImageLastError());
        } else {
          const TExpect e = Expected(s, dname);
          TRefImage theirs;
          bool read;
          if (dname == "tga" && !OthersReadTarga(dst)) read = ReadOurs(dst, theirs);
          else if (dname == "pdf") read = ReadPdf(dst, base + "-img", theirs);
          else if (dname == "ps") read = ReadPostScript(dst, base + ".ppm", s.pixels.width, s.pixels.height, theirs);
          else {
            int st = -1;
            const std::string pam = RunTool(Cmd(d.reader, dst) + " 2>/dev/null", &st);
            read = st == 0 && ParseNetpbm(std::vector<uint8_t>(pam.begin(), pam.end()), theirs);
          }
          if (!read) fault("independent reader", "cannot read it");
          else if (std::string why = Check(s, theirs, e); !why.empty()) fault("independent reader", why);
          TRefImage ours;
          if (dname != "pdf" && dname != "ps") {
            if (!ReadOurs(dst, ours)) fault("our reader", "cannot read it");
            else if (std::string why = Check(s, ours, e); !why.empty()) fault("our reader", why);
          }
        }
        std::error_code ec;
        for (const std::string& f : {dst, base + ".ppm", base + "-img-000.ppm", base + "-img-000.pbm", base + "-img-000.pgm"})
          fs::remove(f, ec);
        std::lock_guard<std::mutex> l(lock);
        ++checked[dname];
        faults.insert(faults.end(), found.begin(), found.end());
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < 4; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

  std::ostringstream report;
  for (size_t k = 0; k < std::min<size_t>(faults.size(), 400); ++k) report << faults[k] << "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults in " << sources.size() << " sources:\n" << report.str();
  for (const TDest& d : kDests) EXPECT_GT(checked[d.name], 0) << d.name;
}

}  // namespace
}  // namespace k4i::test
