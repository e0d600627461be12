// Helpers shared by the BMP, portable pixmap and WBMP codec tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"
#include "../../test_support.h"

namespace k4i::test {

using testsupport::SharedDir;
inline std::string CorpusDir() { return SharedDir() + "/corpus"; }

inline std::unique_ptr<TIEBitmap> MemBitmap() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->FileThreshold = 0x7FFFFFFF;
  return b;
}

using testsupport::ReadFileBytes;
// Binary mode keeps the stream from translating line ends, and opening this way replaces a file
// that is already there.
inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// An 8-bit PAM or PPM/PGM (what the oracles write), as RGB plus alpha.
struct TRefImage {
  int32_t width = 0, height = 0;
  // Both vectors run row by row from the top with no padding, so in an image 4 wide pixel (1, 2)
  // is element 2 * 4 + 1 = 9. The index is widened before it is multiplied.
  std::vector<TRGB> rgb;
  std::vector<uint8_t> alpha;
  TRGB At(int32_t x, int32_t y) const { return rgb[static_cast<size_t>(y) * width + x]; }
  uint8_t AlphaAt(int32_t x, int32_t y) const { return alpha[static_cast<size_t>(y) * width + x]; }
};

// Returns false for an unknown magic, a maximum value other than 255 outside P4, or too few pixel
// bytes. By then out may already hold a size or resized vectors, so use it only after true.
inline bool ParseNetpbm(const std::vector<uint8_t>& d, TRefImage& out) {
  size_t p = 0;
  // Skips blanks and comments, then collects up to the next blank and leaves p on that blank. At
  // the end of the data it gives an empty string.
  auto token = [&]() {
    std::string t;
    while (p < d.size()) {
      if (d[p] == '#') {
        while (p < d.size() && d[p] != '\n') ++p;
      } else if (isspace(d[p])) {
        ++p;
      } else {
        break;
      }
    }
    while (p < d.size() && !isspace(d[p])) t += static_cast<char>(d[p++]);
    return t;
  };
  std::string magic = token();
  int depth = 0, maxval = 255;
  if (magic == "P7") {
    // Keywords may come in any order. The empty token ends the loop when the header is cut before
    // ENDHDR, and the value of TUPLTYPE is consumed so that it isn't taken for a keyword.
    for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
      if (t == "WIDTH") out.width = std::stoi(token());
      else if (t == "HEIGHT") out.height = std::stoi(token());
      else if (t == "DEPTH") depth = std::stoi(token());
      else if (t == "MAXVAL") maxval = std::stoi(token());
      else if (t == "TUPLTYPE") token();
    }
  } else if (magic == "P6" || magic == "P5" || magic == "P4") {
    out.width = std::stoi(token());
    out.height = std::stoi(token());
    if (magic != "P4") maxval = std::stoi(token());
    depth = magic == "P6" ? 3 : 1;
  } else {
    return false;
  }
  // Exactly one byte is stepped over, because a pixel byte may itself have the value of a blank.
  ++p;  // the single blank after the header
  if (maxval != 255 && magic != "P4") return false;
  size_t n = static_cast<size_t>(out.width) * out.height;
  out.rgb.resize(n);
  // Formats without an alpha sample read as fully opaque.
  out.alpha.assign(n, 255);
  if (magic == "P4") {
    // P4 rows are padded to whole bytes: a width of 10 takes (10 + 7) / 8 = 2 bytes.
    size_t rb = (static_cast<size_t>(out.width) + 7) / 8;
    if (d.size() < p + rb * out.height) return false;
    for (int32_t y = 0; y < out.height; ++y)
      for (int32_t x = 0; x < out.width; ++x) {
        // The leftmost pixel is the highest bit and a set bit is black; x = 10 tests 0x20 in the
        // row's second byte.
        bool black = d[p + y * rb + x / 8] & (0x80 >> (x & 7));
        uint8_t v = black ? 0 : 255;
        out.rgb[static_cast<size_t>(y) * out.width + x] = TRGB{v, v, v};
      }
    return true;
  }
  if (d.size() < p + n * depth) return false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = d.data() + p + i * depth;
    // Depths 1 and 2 hold gray, which is copied to all three channels; alpha is the second sample
    // at depth 2 and the fourth at depth 4.
    if (depth >= 3) out.rgb[i] = MakeTriple(s[0], s[1], s[2]);
    else out.rgb[i] = TRGB{s[0], s[0], s[0]};
    if (depth == 4) out.alpha[i] = s[3];
    if (depth == 2) out.alpha[i] = s[1];
  }
  return true;
}

inline bool ReadRefImage(const std::string& path, TRefImage& out) { return ParseNetpbm(ReadFileBytes(path), out); }

inline std::string RunTool(const std::string& cmd, int* status = nullptr) { return testsupport::RunOutput(cmd, status); }
using testsupport::HaveTool;

// Decodes an image file with ImageMagick into 8-bit RGB(A).
inline bool DecodeWithImageMagick(const std::string& path, TRefImage& out, const std::string& fmtPrefix = "") {
  int st = -1;
  // The [0] suffix picks the first image of a file that holds several.
  std::string pam = RunTool("convert '" + fmtPrefix + path + "[0]' -depth 8 pam:-", &st);
  return st == 0 && ParseNetpbm(std::vector<uint8_t>(pam.begin(), pam.end()), out);
}

using testsupport::TTempDir;

// The reader survives every truncation of data and a few hundred random byte
// flips (fixed seed); read is called on a fresh stream each time.
inline void FuzzReader(const std::vector<uint8_t>& data,
                       const std::function<void(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&)>& read,
                       int flips = 300, uint32_t seed = 12345) {
  // The bitmap and the parameters are shared by all runs, so a read also meets what earlier
  // damaged input left in params; the stream and the progress record are new each time.
  auto bmp = MemBitmap();
  TIOParamsVals params;
  auto once = [&](const std::vector<uint8_t>& bytes) {
    TSpanStream s(bytes.data(), bytes.size());
    bmp->FreeImage();
    TLocalProgress progress;
    read(s, *bmp, params, progress);
  };
  // Lengths run from 0 to one byte short of the whole, so the undamaged data itself is not read
  // here.
  for (size_t len = 0; len < data.size(); ++len) once(std::vector<uint8_t>(data.begin(), data.begin() + len));
  std::mt19937 rng(seed);
  for (int i = 0; i < flips; ++i) {
    std::vector<uint8_t> bytes = data;
    int n = 1 + static_cast<int>(rng() % 4);
    // Each round starts from the intact data and overwrites 1 to 4 bytes. The position is a
    // remainder by the size, so data must not be empty unless flips is 0.
    for (int k = 0; k < n; ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    once(bytes);
  }
}

}  // namespace k4i::test
