// Helpers of the PostScript and PDF writer tests: test images, and pages
// rendered by Ghostscript with one image pixel on one device pixel.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codec_test_util.h"
#include "image/bitmap.h"

namespace k4i::test {

// A colour image with smooth areas, sharp edges and noise, so run-length
// data has both runs and literals.
inline void FillColourTestImage(TIEBitmap& b, int32_t w, int32_t h) {
  b.AllocImage(w, h, ie24Rgb);
  uint32_t seed = 7;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.GetRow(y);
    for (int32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const bool noisy = x > w / 2 && y > h / 2;
      row[3 * x] = static_cast<uint8_t>(noisy ? seed >> 24 : x * 255 / std::max(1, w - 1));
      row[3 * x + 1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      row[3 * x + 2] = static_cast<uint8_t>((x / 8 + y / 8) % 2 ? 230 : 20);
    }
  }
}

inline void FillBilevelTestImage(TIEBitmap& b, int32_t w, int32_t h) {
  b.AllocImage(w, h, ie1Bit);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.GetRow(y);
    for (int32_t x = 0; x < w; ++x) {
      const bool white = ((x * x + y * 3) / 17) % 3 != 0 || x == w - 1;
      if (white) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      else row[x >> 3] &= static_cast<uint8_t>(~(0x80 >> (x & 7)));
    }
  }
}

// Renders page 'page' (1-based) of a document whose paper is w x h points at
// 72 dpi, so each point is one pixel. Empty image when Ghostscript fails.
inline TRefImage RenderPage(const std::string& file, int32_t w, int32_t h, int page = 1) {
  testsupport::TTempDir dir;
  const std::string out = dir.File("page.ppm");
  const std::string cmd = "gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=ppmraw -r72 -dFirstPage=" + std::to_string(page) +
                          " -dLastPage=" + std::to_string(page) + " -dDEVICEWIDTHPOINTS=" + std::to_string(w) +
                          " -dDEVICEHEIGHTPOINTS=" + std::to_string(h) +
                          " -dFIXEDMEDIA -dInterpolateControl=0 -sOutputFile=" + out + " " + file;
  int status = -1;
  testsupport::RunOutput(cmd, &status);
  TRefImage img;
  if (status != 0 || !ParseNetpbm(ReadFileBytes(out), img)) img = TRefImage{};
  return img;
}

// Largest channel difference between a rendered page and the bitmap.
inline int32_t MaxDifference(const TRefImage& page, TIEBitmap& b) {
  int32_t worst = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      TRGB want;
      if (b.Format() == ie1Bit) {
        const uint8_t v = (b.GetRow(y)[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        want = TRGB{v, v, v};
      } else {
        const uint8_t* p = b.GetRow(y) + 3 * x;
        want = TRGB{p[0], p[1], p[2]};
      }
      const TRGB got = page.At(x, y);
      worst = std::max({worst, std::abs(want.r - got.r), std::abs(want.g - got.g), std::abs(want.b - got.b)});
    }
  return worst;
}

// Peak signal-to-noise ratio of the rendered page against the bitmap (24-bit).
inline double Psnr(const TRefImage& page, TIEBitmap& b) {
  double sum = 0;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const uint8_t* p = b.GetRow(y) + 3 * x;
      const TRGB got = page.At(x, y);
      for (int c = 0; c < 3; ++c) {
        const double d = p[c] - (c == 0 ? got.b : c == 1 ? got.g : got.r);
        sum += d * d;
      }
    }
  const double mse = sum / (3.0 * b.Width() * b.Height());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace k4i::test
