// Helpers of the GIF tests: RGBA views of bitmaps, PAM files, temp folders.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "../../test_support.h"

namespace k4i::giftest {

struct TRgba {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> px;  // r, g, b, a
  const uint8_t* At(int32_t x, int32_t y) const { return px.data() + (static_cast<size_t>(y) * w + x) * 4; }
};

// The bitmap's pixels as RGBA (opaque without an alpha channel).
inline TRgba ToRgba(TIEBitmap& b) {
  TRgba out;
  out.w = b.Width();
  out.h = b.Height();
  out.px.resize(static_cast<size_t>(out.w) * out.h * 4);
  for (int32_t y = 0; y < out.h; ++y)
    for (int32_t x = 0; x < out.w; ++x) {
      TRGB c = b.PixelAsRgb(x, y);
      uint8_t* p = out.px.data() + (static_cast<size_t>(y) * out.w + x) * 4;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = b.HasAlpha() ? b.AlphaChannel()->GetRow(y)[x] : 255;
    }
  return out;
}

// Reads a PAM (RGB_ALPHA or RGB, maxval 255) or a binary PPM.
inline bool ReadPam(const std::string& path, TRgba& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::string magic;
  f >> magic;
  int depth = 3, maxval = 255;
  if (magic == "P7") {
    std::string key;
    while (f >> key && key != "ENDHDR") {
      if (key == "WIDTH") f >> out.w;
      else if (key == "HEIGHT") f >> out.h;
      else if (key == "DEPTH") f >> depth;
      else if (key == "MAXVAL") f >> maxval;
      else std::getline(f, key);
    }
  } else if (magic == "P6") {
    f >> out.w >> out.h >> maxval;
  } else {
    return false;
  }
  f.get();
  if (maxval != 255 || (depth != 3 && depth != 4) || out.w <= 0 || out.h <= 0) return false;
  std::vector<uint8_t> raw(static_cast<size_t>(out.w) * out.h * depth);
  f.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (!f) return false;
  out.px.resize(static_cast<size_t>(out.w) * out.h * 4);
  for (size_t i = 0; i < static_cast<size_t>(out.w) * out.h; ++i) {
    for (int k = 0; k < 3; ++k) out.px[i * 4 + k] = raw[i * depth + k];
    out.px[i * 4 + 3] = depth == 4 ? raw[i * depth + 3] : 255;
  }
  return true;
}

inline bool HaveTool(const char* name) { return testsupport::HaveTool(name); }
inline std::string RunOutput(const std::string& cmd) { return testsupport::RunOutput(cmd); }
using testsupport::ReadFileBytes;
using testsupport::TTempDir;

using testsupport::SharedDir;

}  // namespace k4i::giftest
