// ConvertFilesWithImageIE writes the bytes it always wrote: every pair of the
// conversion matrix (small fixtures in every format we read, into every
// format we write, with no record and with records of each depth and
// compression), and multi-page, animated, profiled and oriented files of
// the corpus, hashed and compared with the table the export gave before
// the newer exports existed. The newer exports' pages and metadata must
// never leak into the old one. PostScript and PDF dates are masked.
//
// K4I_WRITE_LEGACY_HASHES=path writes the table afresh (only when a change
// of bytes is intended and understood).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "../support/codec_test_util.h"
#include "kelvra4image.h"

namespace k4i::test {
namespace {

const char* const kWritten[] = {"bmp", "ppm", "pgm", "pbm", "wbmp", "pcx", "tga", "ico",
                                "jpg", "gif", "png", "tif", "jp2", "j2k", "ps",  "pdf"};
const char* const kRead[] = {"bmp", "ppm", "pgm", "pbm", "wbmp", "pcx", "tga",
                             "ico", "jpg", "gif", "png", "tif", "jp2", "j2k"};
const char* const kCorpus[] = {"tiff/multipage.tiff", "tiff/gen-multipage-mixed.tif", "gif/animation.gif",
                               "gif/any-disposal.gif", "ico/python.ico", "ico/pillow.ico",
                               "jpeg/cat.jpg", "jpeg/BlueSquare.jpg", "jpeg/hopper_orientation_2.jpg",
                               "jpeg/Canon_40D.jpg"};

struct TRec {
  const char* name;
  bool present;
  int32_t depth, tiff, quality, bmp, pcx, tga;
};
const TRec kRecs[] = {
    {"none", false, 0, 0, 80, 0, 1, 1},  {"keep", true, 0, 5, 50, 1, 0, 0},  {"d1", true, 1, 4, 80, 0, 1, 1},
    {"d4", true, 4, 8, 80, 1, 1, 1},     {"d8", true, 8, 5, 80, 0, 1, 1},    {"d24", true, 24, 7, 90, 0, 1, 1},
    {"g256", true, -8, 0, 80, 0, 1, 1},  {"g16", true, -4, 3, 80, 0, 1, 1},
};

uint32_t Fnv1a(const std::vector<uint8_t>& b) {
  uint32_t h = 2166136261u;
  for (uint8_t c : b) h = (h ^ c) * 16777619u;
  return h;
}

// The creation dates of PostScript and PDF files: digits after "Date" turned to 0.
void MaskDates(std::vector<uint8_t>& b) {
  static const char kKey[] = "Date";
  for (size_t i = 0; i + 4 <= b.size(); ++i) {
    if (std::memcmp(&b[i], kKey, 4) != 0) continue;
    for (size_t j = i + 4; j < b.size() && j < i + 48 && b[j] != '\n' && b[j] != '\r'; ++j)
      if (b[j] >= '0' && b[j] <= '9') b[j] = '0';
  }
}

std::string Fixture(const TTempDir& dir, int kind) {
  std::string data = "P6\n17 11\n255\n";
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 17; ++x) {
      uint8_t p[3];
      if (kind == 0) {
        static const uint8_t c[6][3] = {{255, 0, 0}, {0, 200, 0}, {0, 0, 255}, {250, 240, 10}, {0, 0, 0}, {255, 255, 255}};
        std::memcpy(p, c[(x / 4 + 2 * (y / 4)) % 6], 3);
      } else if (kind == 1) {
        p[0] = static_cast<uint8_t>(x * 15);
        p[1] = static_cast<uint8_t>(y * 23);
        p[2] = static_cast<uint8_t>(std::max(0, 220 - 7 * x - 9 * y));
      } else {
        const uint8_t g = (x / 3 + y / 2) % 2 ? 0 : 255;
        p[0] = p[1] = p[2] = kind == 2 ? g : static_cast<uint8_t>(std::min(255, x * 14 + y * 3));
      }
      data.append(reinterpret_cast<char*>(p), 3);
    }
  const std::string path = dir.File("fx" + std::to_string(kind) + ".ppm");
  WriteFileBytes(path, std::vector<uint8_t>(data.begin(), data.end()));
  return path;
}

// "ok HASH" or "fail".
std::string Outcome(const std::string& src, const std::string& dst, const TRec& r) {
  TConvertParams p;
  std::memset(&p, 0, sizeof p);
  p.JpegQuality = r.quality;
  p.Jpeg2000Rate = 1;
  p.BmpCompression = r.bmp;
  p.PcxCompression = r.pcx;
  p.TgaCompression = r.tga;
  p.TiffCompression = r.tiff;
  p.ColorDepth = r.depth;
  int32_t ok = 0;
  std::remove(dst.c_str());
  if (ConvertFilesWithImageIE(src.c_str(), dst.c_str(), r.present ? &p : nullptr, &ok) != K4I_STATUS_OK || ok != -1)
    return "fail";
  std::vector<uint8_t> b = ReadFileBytes(dst);
  MaskDates(b);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", Fnv1a(b));
  return std::string("ok ") + hex;
}

std::map<std::string, std::string> LoadTable(const std::string& path) {
  std::map<std::string, std::string> t;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) t[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return t;
}

TEST(LegacyBytes, ConvertFilesWithImageIEWritesTheSameBytes) {
  TTempDir dir;
  std::vector<std::pair<std::string, std::string>> sources;  // label, path
  for (int k = 0; k < 4; ++k) {
    const std::string fx = Fixture(dir, k);
    for (const char* e : kRead) {
      const std::string path = dir.File("src" + std::to_string(k) + "." + e);
      int32_t ok = 0;
      ASSERT_EQ(ConvertFilesWithImageIE(fx.c_str(), path.c_str(), nullptr, &ok), K4I_STATUS_OK);
      ASSERT_EQ(ok, -1) << path << ": " << Kelvra4ImageLastError();
      sources.emplace_back("fx" + std::to_string(k) + "." + e, path);
    }
  }
  for (const char* c : kCorpus) sources.emplace_back(c, CorpusDir() + "/" + c);

  std::map<std::string, std::string> got;
  for (const auto& [label, path] : sources)
    for (const TRec& r : kRecs) {
      const bool corpus = label.rfind("fx", 0) != 0;
      if (corpus && r.present && std::strcmp(r.name, "keep") != 0) continue;
      for (const char* e : kWritten)
        got[label + ">" + e + "#" + r.name] = Outcome(path, dir.File(std::string("out.") + e), r);
    }

  if (const char* w = std::getenv("K4I_WRITE_LEGACY_HASHES")) {
    std::ofstream f(w);
    for (const auto& [k, v] : got) f << k << '\t' << v << '\n';
    GTEST_SKIP() << "wrote " << got.size() << " hashes to " << w;
  }
  const std::map<std::string, std::string> want =
      LoadTable(std::string(K4I_SOURCE_DIR) + "/tests/data/entry/legacy_conversion_hashes.tsv");
  ASSERT_EQ(want.size(), got.size()) << "the table and the cases differ in number";
  int differ = 0;
  for (const auto& [k, v] : got) {
    auto it = want.find(k);
    if (it == want.end() || it->second != v) {
      if (++differ <= 20) ADD_FAILURE() << k << ": now " << v << ", before " << (it == want.end() ? "-" : it->second);
    }
  }
  EXPECT_EQ(differ, 0) << "conversions whose bytes changed";
}

}  // namespace
}  // namespace k4i::test
