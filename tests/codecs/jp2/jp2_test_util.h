// Helpers of the JPEG 2000 tests: reading and writing through the codec in
// memory, OpenJPEG's own command-line decoder as an oracle, and netpbm
// images of any maxval.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../support/test_support.h"
#include "codecs/jp2/jp2_codec.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/last_error.h"
#include "platform/stream.h"

namespace k4i::jp2test {

using namespace testsupport;

inline std::string CorpusJp2Dir() { return SharedDir() + "/corpus/jp2"; }

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

inline std::unique_ptr<TIEBitmap> MemoryBitmap(int w, int h, TIEPixelFormat f) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->FileThreshold = 0x7FFFFFFF;
  b->AllocImage(w, h, f);
  return b;
}

struct TRead {
  bool aborted = false;
  std::unique_ptr<TIEBitmap> bitmap = MemoryBitmap(1, 1, ie24Rgb);
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
  std::unique_ptr<TIEMask> mask;  // the alpha component, when there is one
  std::string error;
};

inline TRead ReadBytes(const std::vector<uint8_t>& bytes, bool paramsOnly = false) {
  TRead r;
  TSpanStream s(bytes.data(), bytes.size());
  TLocalProgress progress;
  ClearLastErrorText();
  ReadJ2kStream(s, *r.bitmap, *r.params, progress, paramsOnly, &r.mask);
  r.aborted = progress.aborting;
  r.error = LastErrorText();
  return r;
}

inline std::vector<uint8_t> WriteBytes(TIEBitmap& b, TIOParamsVals& p, TJ2kContainer c, bool* aborted = nullptr,
                                       TIEBitmap* alpha = nullptr) {
  TMemoryStream s;
  TLocalProgress progress;
  WriteJ2kStream(s, b, p, c, progress, alpha);
  if (aborted) *aborted = progress.aborting;
  return s.Data();
}

// A netpbm image (P5, P6 or P7) with its samples as stored.
struct TPnm {
  int width = 0, height = 0, depth = 0, maxval = 0;
  std::vector<uint32_t> samples;
  uint32_t At(int x, int y, int c) const { return samples[(static_cast<size_t>(y) * width + x) * depth + c]; }
  // The sample's top 8 bits (a sample of fewer bits is shifted up).
  int Top8(int x, int y, int c) const {
    int bits = 0;
    while ((1 << bits) - 1 < maxval) ++bits;
    const uint32_t v = At(x, y, c);
    return static_cast<int>(bits >= 8 ? v >> (bits - 8) : v << (8 - bits));
  }
};

inline bool ParsePnm(const std::vector<uint8_t>& b, TPnm& out) {
  size_t i = 0;
  auto token = [&]() {
    std::string t;
    while (i < b.size()) {
      if (b[i] == '#') {
        while (i < b.size() && b[i] != '\n') ++i;
      } else if (std::isspace(b[i])) {
        if (!t.empty()) break;
        ++i;
      } else {
        t += static_cast<char>(b[i++]);
      }
    }
    return t;
  };
  const std::string magic = token();
  if (magic == "P5" || magic == "P6") {
    out.width = std::atoi(token().c_str());
    out.height = std::atoi(token().c_str());
    out.maxval = std::atoi(token().c_str());
    out.depth = magic == "P5" ? 1 : 3;
    ++i;
  } else if (magic == "P7") {
    for (std::string t = token(); !t.empty() && t != "ENDHDR"; t = token()) {
      if (t == "WIDTH") out.width = std::atoi(token().c_str());
      else if (t == "HEIGHT") out.height = std::atoi(token().c_str());
      else if (t == "DEPTH") out.depth = std::atoi(token().c_str());
      else if (t == "MAXVAL") out.maxval = std::atoi(token().c_str());
    }
    ++i;
  } else {
    return false;
  }
  if (out.width <= 0 || out.height <= 0 || out.depth <= 0 || out.maxval <= 0 || out.maxval > 65535) return false;
  const size_t bps = out.maxval > 255 ? 2 : 1;
  const size_t n = static_cast<size_t>(out.width) * out.height * out.depth;
  if (i + n * bps > b.size()) return false;
  out.samples.resize(n);
  for (size_t k = 0; k < n; ++k)
    out.samples[k] = bps == 1 ? b[i + k] : (uint32_t{b[i + 2 * k]} << 8) | b[i + 2 * k + 1];
  return true;
}

// OpenJPEG's decoder with subsampled components upsampled; false when it
// is missing or fails.
inline bool OpjDecode(const std::string& file, const TTempDir& tmp, TPnm& out) {
  if (!HaveTool("opj_decompress")) return false;
  const std::string pnm = tmp.File("opj.pnm");
  std::remove(pnm.c_str());
  int st = -1;
  RunOutput("opj_decompress -quiet -upsample -i '" + file + "' -o '" + pnm + "'", &st);
  return st == 0 && ParsePnm(ReadFileBytes(pnm), out);
}

// Red, green, blue (c = 0, 1, 2) of one pixel of an ie24Rgb or ie1Bit bitmap.
inline int Channel(TIEBitmap& b, int x, int y, int c) {
  const uint8_t* row = b.GetRow(y);
  if (b.Format() == ie1Bit) return GetBit(row, x) ? 255 : 0;
  return row[x * 3 + (2 - c)];
}

// Counts pixels whose channels differ from the oracle's top 8 bits by more
// than tolerance (gray oracles compared on every channel; ie1Bit pixels on
// zero or not).
inline int64_t Mismatches(TIEBitmap& b, const TPnm& ref, int tolerance = 0) {
  int64_t bad = 0;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const int want = ref.Top8(x, y, ref.depth >= 3 ? c : 0);
        const int got = Channel(b, x, y, c);
        if (b.Format() == ie1Bit ? (got != 0) != (want != 0) : std::abs(got - want) > tolerance) {
          ++bad;
          break;
        }
      }
  return bad;
}

// A photo-like test card: smooth gradients with sharp edges.
inline std::unique_ptr<TIEBitmap> TestCard(int w, int h) {
  auto b = MemoryBitmap(w, h, ie24Rgb);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->GetRow(y);
    for (int x = 0; x < w; ++x) {
      row[3 * x + 0] = static_cast<uint8_t>((x * 255) / (w > 1 ? w - 1 : 1));
      row[3 * x + 1] = static_cast<uint8_t>((y * 255) / (h > 1 ? h - 1 : 1));
      row[3 * x + 2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) ? 230 : (x * y) & 0xFF);
    }
  }
  return b;
}

}  // namespace k4i::jp2test
