// Builds small TIFF files for reader tests (either byte order, any tags),
// and decodes TIFF data to RGB for comparisons.
#pragma once
#include "../../support/test_support.h"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_codec.h"
#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i::tifftest {

class TTiffBuilder {
 public:
  explicit TTiffBuilder(bool bigEndian = false) : be_(bigEndian) {
    Put(bigEndian ? 'M' : 'I', 1), Put(bigEndian ? 'M' : 'I', 1);
    Put16(42);
    Put32(0);  // first directory, patched by Finish
  }
  // Appends raw bytes (strip data, long values); returns their offset.
  uint32_t Data(const std::vector<uint8_t>& b) {
    if (bytes_.size() & 1) bytes_.push_back(0);
    uint32_t at = uint32_t(bytes_.size());
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return at;
  }
  // An entry whose value field holds v (SHORT values sit in the first half).
  void Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t v) { entries_.push_back({tag, type, count, v}); }
  void Short(uint16_t tag, uint16_t v) { Entry(tag, 3, 1, be_ ? uint32_t(v) << 16 : v); }
  void Long(uint16_t tag, uint32_t v) { Entry(tag, 4, 1, v); }
  void Shorts(uint16_t tag, const std::vector<uint16_t>& v) {
    if (v.size() == 1) return Short(tag, v[0]);
    std::vector<uint8_t> b;
    for (uint16_t x : v) be_ ? (b.push_back(uint8_t(x >> 8)), b.push_back(uint8_t(x))) : (b.push_back(uint8_t(x)), b.push_back(uint8_t(x >> 8)));
    if (v.size() == 2) return Entry(tag, 3, 2, FieldFromBytes(b));
    Entry(tag, 3, uint32_t(v.size()), Data(b));
  }
  void Rational(uint16_t tag, uint32_t num, uint32_t den) {
    std::vector<uint8_t> b;
    Append32(b, num), Append32(b, den);
    Entry(tag, 5, 1, Data(b));
  }
  // Ends the directory (next = the next directory's offset) and returns the
  // offset it was written at; the first one becomes the header's.
  uint32_t Directory(uint32_t next = 0) {
    if (bytes_.size() & 1) bytes_.push_back(0);
    uint32_t at = uint32_t(bytes_.size());
    Put16(uint16_t(entries_.size()));
    for (auto& e : entries_) Put16(e.tag), Put16(e.type), Put32(e.count), Put32(e.value);
    Put32(next);
    entries_.clear();
    if (first_ == 0) SetFirst(at);
    return at;
  }
  void SetFirst(uint32_t at) {
    first_ = at;
    std::vector<uint8_t> b;
    Append32(b, at);
    std::copy(b.begin(), b.end(), bytes_.begin() + 4);
  }
  // Patches a directory's next offset.
  void SetNext(uint32_t dirAt, uint32_t next) {
    uint16_t n = be_ ? uint16_t(bytes_[dirAt] << 8 | bytes_[dirAt + 1]) : uint16_t(bytes_[dirAt] | bytes_[dirAt + 1] << 8);
    std::vector<uint8_t> b;
    Append32(b, next);
    std::copy(b.begin(), b.end(), bytes_.begin() + dirAt + 2 + n * 12);
  }
  uint32_t FieldFromBytes(const std::vector<uint8_t>& b) const {
    // The value field as Put32 would write it, from its four bytes.
    uint8_t f[4] = {};
    std::memcpy(f, b.data(), std::min<size_t>(4, b.size()));
    return be_ ? uint32_t(f[0]) << 24 | f[1] << 16 | f[2] << 8 | f[3] : f[0] | f[1] << 8 | f[2] << 16 | uint32_t(f[3]) << 24;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  struct E {
    uint16_t tag, type;
    uint32_t count, value;
  };
  void Put(uint8_t b, int) { bytes_.push_back(b); }
  void Put16(uint16_t v) {
    if (be_) bytes_.push_back(uint8_t(v >> 8)), bytes_.push_back(uint8_t(v));
    else bytes_.push_back(uint8_t(v)), bytes_.push_back(uint8_t(v >> 8));
  }
  void Put32(uint32_t v) {
    std::vector<uint8_t> b;
    Append32(b, v);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
  }
  void Append32(std::vector<uint8_t>& b, uint32_t v) const {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(be_ ? v >> (24 - 8 * i) : v >> (8 * i)));
  }
  bool be_;
  uint32_t first_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<E> entries_;
};

// A one-strip uncompressed image of the given layout around pixel bytes.
inline std::vector<uint8_t> SimpleTiff(int w, int h, uint16_t bits, uint16_t spp, uint16_t photometric,
                                       const std::vector<uint8_t>& pixels, bool bigEndian = false) {
  TTiffBuilder b(bigEndian);
  uint32_t at = b.Data(pixels);
  b.Long(256, uint32_t(w));
  b.Long(257, uint32_t(h));
  b.Shorts(258, std::vector<uint16_t>(spp, bits));
  b.Short(259, 1);
  b.Short(262, photometric);
  b.Long(273, at);
  b.Short(277, spp);
  b.Long(278, uint32_t(h));
  b.Long(279, uint32_t(pixels.size()));
  b.Directory();
  return b.Bytes();
}

inline std::vector<uint8_t> FileBytes(const std::string& path) { return testsupport::ReadFileBytes(path); }

struct TRead {
  bool aborted = false;
  std::string error;
  int32_t pages = 0;
  std::unique_ptr<TIEBitmap> bitmap = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIEMask> mask;
};

inline TRead ReadTiff(const std::vector<uint8_t>& bytes, TIOParamsVals& params, bool paramsOnly = false) {
  EnsureLibraryInitialized();  // the LZW coders
  TRead r;
  ClearLastErrorText();
  r.bitmap->SetLocationField(ieMemory);
  TSpanStream s(bytes.data(), bytes.size());
  TLocalProgress progress;
  ReadTiffStream(r.bitmap.get(), s, r.pages, &params, progress, paramsOnly, &r.mask, false, false, false);
  r.aborted = progress.aborting;
  r.error = LastErrorText();
  return r;
}

inline TRead ReadTiff(const std::vector<uint8_t>& bytes) {
  TIOParamsVals p;
  return ReadTiff(bytes, p);
}

// RGB bytes of a decoded image, composited over black where it has alpha
// (what libtiff's tiff2rgba -n gives).
inline std::vector<uint8_t> RgbOf(TRead& r) {
  TIEBitmap& b = *r.bitmap;
  const int32_t w = b.Width(), h = b.Height();
  std::vector<uint8_t> out(size_t(w) * h * 3);
  const bool alpha = r.mask && r.mask->Height() == h;
  uint8_t* o = out.data();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = b.GetRow(y);
    const uint8_t* a = alpha ? r.mask->MaskRow(y) : nullptr;
    for (int32_t x = 0; x < w; ++x, o += 3) {
      TRGB c;
      if (b.Format() == ie24Rgb) c = reinterpret_cast<const TRGB*>(row)[x];
      else if (b.Format() == ie1Bit) c = GetBit(row, x) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
      else c = b.PixelAsRgb(x, y);
      if (a) {
        const int m = a[x];
        o[0] = uint8_t((c.r * m + 127) / 255), o[1] = uint8_t((c.g * m + 127) / 255), o[2] = uint8_t((c.b * m + 127) / 255);
      } else {
        o[0] = c.r, o[1] = c.g, o[2] = c.b;
      }
    }
  }
  return out;
}

}  // namespace k4i::tifftest
