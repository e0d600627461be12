// Helpers shared by the JPEG tests: synthetic images, in-memory coding and
// a walk over the segments of a JPEG stream.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/jpeg/jpeg_codec.h"
#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i::jpegtest {

// Red rises from left to right and green from top to bottom, both over 0 to 255, while blue stays
// within 64 to 127. A swapped channel or axis therefore shows up in a comparison. Dividing by size
// minus one makes the last column or row reach 255, and the fallback to 1 avoids dividing by zero
// for a single column or row. In an 8 x 8 image the last pixel is blue 120, green 255, red 255.
inline std::unique_ptr<TIEBitmap> Gradient(int32_t w, int32_t h) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->AllocImage(w, h, ie24Rgb);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b->GetRow(y);
    for (int32_t x = 0; x < w; ++x) {
      row[x * 3 + 0] = static_cast<uint8_t>(64 + (x + y) * 64 / (w + h));  // blue
      row[x * 3 + 1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      row[x * 3 + 2] = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));  // red
    }
  }
  return b;
}

// Copies the colour's three bytes as they lie in memory, so TRGB must have the same byte order as
// a 24-bit row.
inline std::unique_ptr<TIEBitmap> Solid(int32_t w, int32_t h, TRGB c) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->AllocImage(w, h, ie24Rgb);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) std::memcpy(b->GetRow(y) + x * 3, &c, 3);
  return b;
}

// Returns an empty vector when the writer aborts. Exceptions from the writer pass through to the
// test.
inline std::vector<uint8_t> Encode(TIEBitmap& b, TIOParamsVals& p) {
  TMemoryStream out;
  TLocalProgress prog;
  WriteJpegStream(out, b, p, prog);
  if (prog.aborting) return {};
  return out.Data();
}

struct TDecoded {
  // Present even after a failed read, so tests can ask the bitmap for its size without a null
  // check.
  std::unique_ptr<TIEBitmap> bitmap = std::make_unique<TIEBitmap>();
  bool aborting = false;
};

// The parameters are read as options and filled with what the file declares. With paramsOnly the
// bitmap is not loaded.
inline TDecoded Decode(const std::vector<uint8_t>& data, TIOParamsVals& p, bool paramsOnly = false,
                       TStream* tables = nullptr) {
  TDecoded d;
  d.bitmap->SetLocationField(ieMemory);
  TSpanStream in(data.data(), data.size());
  TLocalProgress prog;
  ReadJpegStream(in, tables, *d.bitmap, false, paramsOnly, prog, p);
  d.aborting = prog.aborting;
  return d;
}

// Mean absolute difference of two 24-bit bitmaps of the same size.
inline double MeanDiff(TIEBitmap& a, TIEBitmap& b) {
  // The size is taken from the first bitmap alone, so the second must be at least as large, and
  // neither may be empty because the pixel count is the divisor. Only the pixel bytes are
  // compared, not row padding.
  int64_t sum = 0;
  const int32_t w = a.Width(), h = a.Height();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* ra = a.GetRow(y);
    const uint8_t* rb = b.GetRow(y);
    for (int32_t i = 0; i < w * 3; ++i) sum += std::abs(ra[i] - rb[i]);
  }
  return static_cast<double>(sum) / (static_cast<double>(w) * h * 3);
}

struct TSegment {
  uint8_t marker;
  size_t offset;  // of the 0xFF
  size_t length;  // whole segment, marker included
};

// Segments from SOI up to and including SOS.
inline std::vector<TSegment> Segments(const std::vector<uint8_t>& d) {
  std::vector<TSegment> out;
  size_t i = 2;
  out.push_back({0xD8, 0, 2});
  while (i + 4 <= d.size() && d[i] == 0xFF) {
    uint8_t m = d[i + 1];
    // The stored length counts itself but not the two marker bytes, hence the added 2: a length of
    // 16 means a segment of 18 bytes.
    size_t len = (static_cast<size_t>(d[i + 2]) << 8) | d[i + 3];
    out.push_back({m, i, len + 2});
    i += len + 2;
    // What follows the scan header is entropy-coded data without length fields, so the walk can't
    // go on.
    if (m == 0xDA) break;
  }
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace k4i::jpegtest
