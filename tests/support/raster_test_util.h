// Helpers of the PCX, Targa and icon tests: loading through the I/O
// component, reading reference PAM files, comparing pixels.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/io_component.h"
#include "platform/stream.h"
#include "test_support.h"

namespace k4i::raster_test {

using testsupport::SharedDir;
inline std::string CorpusPath(const std::string& rel) { return SharedDir() + "/corpus/" + rel; }
inline std::string RefPath(const std::string& rel) { return SharedDir() + "/corpus-ref/" + rel + ".pam"; }
inline bool Exists(const std::string& p) { return std::filesystem::exists(p); }
inline bool HaveTool(const char* name) { return testsupport::HaveTool(name); }

struct Pam {
  int width = 0, height = 0, depth = 0, maxval = 0;
  std::vector<uint8_t> data;
  // Red, green, blue and alpha of a pixel (gray is spread, missing alpha is 255).
  void At(int x, int y, uint8_t rgba[4]) const {
    const uint8_t* p = &data[(static_cast<size_t>(y) * width + x) * depth];
    if (depth <= 2) {
      rgba[0] = rgba[1] = rgba[2] = p[0];
      rgba[3] = depth == 2 ? p[1] : 255;
    } else {
      rgba[0] = p[0];
      rgba[1] = p[1];
      rgba[2] = p[2];
      rgba[3] = depth == 4 ? p[3] : 255;
    }
  }
  // Reorders rows and columns (the reference decoder keeps Targa files in
  // stored order, whatever their origin).
  void Flip(bool vertical, bool horizontal) {
    std::vector<uint8_t> out(data.size());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        int sy = vertical ? height - 1 - y : y, sx = horizontal ? width - 1 - x : x;
        std::memcpy(&out[(static_cast<size_t>(y) * width + x) * depth],
                    &data[(static_cast<size_t>(sy) * width + sx) * depth], static_cast<size_t>(depth));
      }
    data.swap(out);
  }
};

// PAM (P7) or binary PPM/PGM with 8-bit samples.
inline bool ReadPam(const std::string& path, Pam& pam) {
  testsupport::TPamImage img;
  if (!testsupport::ReadPamImage(path, img) || img.maxval != 255) return false;
  pam.width = img.width;
  pam.height = img.height;
  pam.depth = img.depth;
  pam.maxval = img.maxval;
  pam.data = std::move(img.samples);
  return true;
}

// Loads a file through the extension dispatch into bitmap; returns !Aborting.
inline bool LoadThroughIO(const std::string& path, TIEBitmap& bitmap, DOdereVaRO* ioOut = nullptr) {
  EnsureLibraryInitialized();
  DOdereVaRO local;
  DOdereVaRO& io = ioOut ? *ioOut : local;
  io.SetIEBitmap(&bitmap);
  io.LoadFile(path);
  return !io.Aborting;
}

// Largest channel difference between bitmap and reference (alpha included
// when withAlpha, and then the colour of pixels transparent in both is not
// compared); -1 on a size mismatch.
inline int MaxDifference(TIEBitmap& bitmap, const Pam& ref, bool withAlpha) {
  if (bitmap.Width() != ref.width || bitmap.Height() != ref.height) return -1;
  int worst = 0;
  for (int y = 0; y < ref.height; ++y) {
    for (int x = 0; x < ref.width; ++x) {
      uint8_t e[4];
      ref.At(x, y, e);
      TRGB c = bitmap.PixelAsRgb(x, y);
      if (withAlpha) {
        int a = bitmap.HasAlpha() ? bitmap.AlphaAt(x, y) : 255;
        worst = std::max(worst, std::abs(a - e[3]));
        if (a == 0 && e[3] == 0) continue;
      }
      worst = std::max({worst, std::abs(c.r - e[0]), std::abs(c.g - e[1]), std::abs(c.b - e[2])});
    }
  }
  return worst;
}

using testsupport::ReadFileBytes;

using TempDir = testsupport::TTempDir;

// Runs a shell command, returning its standard output.
inline std::string RunCapture(const std::string& cmd) { return testsupport::RunOutput(cmd); }

// Fills a small memory bitmap from a per-pixel colour function.
template <class F>
std::unique_ptr<TIEBitmap> MakeRgb(int w, int h, F color) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->AllocImage(w, h, ie24Rgb);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->GetRow(y);
    for (int x = 0; x < w; ++x) {
      TRGB c = color(x, y);
      row[3 * x] = c.b;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.r;
    }
  }
  return b;
}

}  // namespace k4i::raster_test
