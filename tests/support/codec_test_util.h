// Helpers shared by the BMP, portable pixmap and WBMP codec tests, the page
// writers' tests and the conversion matrix: reference images, oracle tools.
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
#include "platform/limits.h"
#include "platform/stream.h"
#include "test_support.h"

namespace k4i::test {

using testsupport::SharedDir;
inline std::string CorpusDir() { return SharedDir() + "/corpus"; }

// The bitmap holds no image yet; the caller allocates or loads one. The threshold is the int32_t
// maximum, to go with the memory location.
inline std::unique_ptr<TIEBitmap> MemBitmap() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->FileThreshold = 0x7FFFFFFF;
  return b;
}

using testsupport::ReadFileBytes;
inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// An 8-bit PAM or PPM/PGM (what the oracles write), as RGB plus alpha.
struct TRefImage {
  // Both vectors are row-major with width * height entries once ParseNetpbm succeeds, and empty by
  // default. At and AlphaAt check no bounds: in an image 4 wide, x = 1, y = 2 is entry 9.
  int32_t width = 0, height = 0;
  std::vector<TRGB> rgb;
  std::vector<uint8_t> alpha;
  TRGB At(int32_t x, int32_t y) const { return rgb[static_cast<size_t>(y) * width + x]; }
  uint8_t AlphaAt(int32_t x, int32_t y) const { return alpha[static_cast<size_t>(y) * width + x]; }
};

// On failure out keeps what it held, because nothing is written before both checks pass. A maxval
// other than 255 is refused, so samples are never rescaled here.
inline bool ParseNetpbm(const std::vector<uint8_t>& d, TRefImage& out) {
  testsupport::TPamImage img;
  if (!testsupport::ParsePamImage(d, img) || img.maxval != 255) return false;
  out.width = img.width;
  out.height = img.height;
  const std::vector<uint8_t> rgba = img.Rgba8();
  const size_t n = static_cast<size_t>(out.width) * out.height;
  out.rgb.resize(n);
  out.alpha.resize(n);
  // Rgba8 gives four bytes a pixel, so pixel 2 takes its colour from bytes 8 to 10 and its alpha
  // from byte 11.
  for (size_t i = 0; i < n; ++i) {
    out.rgb[i] = MakeTriple(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]);
    out.alpha[i] = rgba[i * 4 + 3];
  }
  return true;
}

inline bool ReadRefImage(const std::string& path, TRefImage& out) { return ParseNetpbm(ReadFileBytes(path), out); }

inline std::string RunTool(const std::string& cmd, int* status = nullptr) { return testsupport::RunOutput(cmd, status); }
using testsupport::HaveTool;

// Decodes an image file with ImageMagick into 8-bit RGB(A).
inline bool DecodeWithImageMagick(const std::string& path, TRefImage& out, const std::string& fmtPrefix = "") {
  int st = -1;
  // [0] takes only the first frame or page, and the quotes keep the shell from reading it as a
  // pattern. Depth 8 yields the maxval of 255 that ParseNetpbm demands.
  std::string pam = RunTool("convert '" + fmtPrefix + path + "[0]' -depth 8 pam:-", &st);
  return st == 0 && ParseNetpbm(std::vector<uint8_t>(pam.begin(), pam.end()), out);
}

using testsupport::TTempDir;

}  // namespace k4i::test
