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

inline bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline std::string RunOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class TTempDir {
 public:
  TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "k4i_gif_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string SharedDir() { return K4I_SHARED_DIR; }

}  // namespace k4i::giftest
