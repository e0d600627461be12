// Helpers of the metafile and AVI adapter tests: oracle images read as PAM or
// PPM, our bitmap as RGB, and the closeness measure.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/bitmap.h"

namespace k4i::platformtest {

struct TRgbImage {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> rgb;  // top row first, r g b
  std::vector<uint8_t> alpha;  // empty when none
};

// Reads a binary PPM (P6) or PAM (P7, depth 3 or 4, 8 bits).
inline bool ReadNetpbm(const std::string& path, TRgbImage& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::string magic;
  f >> magic;
  int depth = 3, maxval = 255;
  if (magic == "P6") {
    f >> out.w >> out.h >> maxval;
    f.get();
  } else if (magic == "P7") {
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line) && line != "ENDHDR") {
      std::istringstream ls(line);
      std::string key;
      ls >> key;
      if (key == "WIDTH") ls >> out.w;
      else if (key == "HEIGHT") ls >> out.h;
      else if (key == "DEPTH") ls >> depth;
      else if (key == "MAXVAL") ls >> maxval;
    }
  } else {
    return false;
  }
  if (maxval != 255 || out.w <= 0 || out.h <= 0 || (depth != 3 && depth != 4)) return false;
  std::vector<uint8_t> px(static_cast<size_t>(out.w) * out.h * depth);
  if (!f.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()))) return false;
  out.rgb.resize(static_cast<size_t>(out.w) * out.h * 3);
  if (depth == 4) out.alpha.resize(static_cast<size_t>(out.w) * out.h);
  for (size_t i = 0; i < static_cast<size_t>(out.w) * out.h; ++i) {
    for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = px[i * depth + c];
    if (depth == 4) out.alpha[i] = px[i * 4 + 3];
  }
  return true;
}

// The bitmap's pixels as RGB (ie24Rgb only) and its alpha channel when it has one.
inline TRgbImage FromBitmap(TIEBitmap& b) {
  TRgbImage out;
  if (b.Format() != ie24Rgb) return out;
  out.w = b.Width();
  out.h = b.Height();
  out.rgb.resize(static_cast<size_t>(out.w) * out.h * 3);
  for (int32_t y = 0; y < out.h; ++y) {
    const uint8_t* row = b.GetRow(y);
    for (int32_t x = 0; x < out.w; ++x)
      for (int c = 0; c < 3; ++c) out.rgb[(static_cast<size_t>(y) * out.w + x) * 3 + c] = row[x * 3 + 2 - c];
  }
  if (b.HasAlpha()) {
    TIEBitmap* a = b.GetAlpha();
    out.alpha.resize(static_cast<size_t>(out.w) * out.h);
    for (int32_t y = 0; y < out.h; ++y)
      for (int32_t x = 0; x < out.w; ++x) out.alpha[static_cast<size_t>(y) * out.w + x] = a->GetRow(y)[x];
  }
  return out;
}

// Share of pixels whose every channel is within tolerance (sizes must match).
inline double ShareWithin(const TRgbImage& a, const TRgbImage& b, int tolerance) {
  if (a.w != b.w || a.h != b.h || a.w == 0) return 0;
  size_t ok = 0, n = static_cast<size_t>(a.w) * a.h;
  for (size_t i = 0; i < n; ++i) {
    bool near = true;
    for (int c = 0; c < 3; ++c) near = near && std::abs(int(a.rgb[i * 3 + c]) - int(b.rgb[i * 3 + c])) <= tolerance;
    ok += near;
  }
  return static_cast<double>(ok) / static_cast<double>(n);
}

}  // namespace k4i::platformtest
