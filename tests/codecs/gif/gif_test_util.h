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
#include "../../support/test_support.h"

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
  testsupport::TPamImage img;
  if (!testsupport::ReadPamImage(path, img) || img.maxval != 255 || (img.depth != 3 && img.depth != 4)) return false;
  out.w = img.width;
  out.h = img.height;
  out.px = img.Rgba8();
  return true;
}

inline bool HaveTool(const char* name) { return testsupport::HaveTool(name); }
inline std::string RunOutput(const std::string& cmd) { return testsupport::RunOutput(cmd); }
using testsupport::ReadFileBytes;
using testsupport::TTempDir;

using testsupport::SharedDir;

}  // namespace k4i::giftest
