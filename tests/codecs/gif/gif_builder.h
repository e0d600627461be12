// Builds GIF files in memory for the tests, block by block.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/gif/gif_lzw.h"
#include "image/bitmap.h"

namespace k4i::giftest {

// Each call appends its bytes to d and returns the builder, so the order of the chain is the order
// in the file. Nothing is checked or added: a test that leaves out Trailer() or Image() gets a
// file without it, and takes the bytes from d at the end.
class TGifBuilder {
 public:
  // table: colours as TRGB; its size must be a power of two (2..256), or empty.
  TGifBuilder& Header(int sw, int sh, const std::vector<TRGB>& table, int bgIndex = 0,
                      const char* version = "GIF89a") {
    Bytes(version, 6);
    U16(sw);
    U16(sh);
    d.push_back(static_cast<uint8_t>(table.empty() ? 0 : 0x80 | SizeField(table.size())));
    d.push_back(static_cast<uint8_t>(bgIndex));
    d.push_back(0);
    Table(table);
    return *this;
  }
  TGifBuilder& Gce(int disposal, int delay, int transIndex = -1) {
    // The disposal sits from bit 2 up and bit 0 says that the index is valid: Gce(2, 30, 5) gives
    // 2 << 2 | 1 = 9. A negative transIndex clears the flag and stores 0.
    const uint8_t b[] = {0x21, 0xF9, 4, static_cast<uint8_t>((disposal << 2) | (transIndex >= 0 ? 1 : 0)),
                         static_cast<uint8_t>(delay), static_cast<uint8_t>(delay >> 8),
                         static_cast<uint8_t>(transIndex < 0 ? 0 : transIndex), 0};
    d.insert(d.end(), b, b + sizeof b);
    return *this;
  }
  TGifBuilder& Comment(const std::vector<std::string>& blocks) {
    d.push_back(0x21);
    d.push_back(0xFE);
    for (const auto& s : blocks) {
      // A block must hold 1 to 255 bytes. An empty string would write a zero length, which ends
      // the comment early.
      d.push_back(static_cast<uint8_t>(s.size()));
      Bytes(s.data(), s.size());
    }
    d.push_back(0);
    return *this;
  }
  // pixels: w x h indices in display order.
  TGifBuilder& Image(int left, int top, int w, int h, const std::vector<uint8_t>& pixels, int bpp = 8,
                     const std::vector<TRGB>& local = {}, bool interlaced = false) {
    d.push_back(0x2C);
    U16(left);
    U16(top);
    U16(w);
    U16(h);
    d.push_back(static_cast<uint8_t>((local.empty() ? 0 : 0x80 | SizeField(local.size())) | (interlaced ? 0x40 : 0)));
    Table(local);
    TMemoryStream s;
    // The coder takes height before width and writes the code size, the sub-blocks and their
    // terminator itself, so nothing is added after it.
    GifLzwEncode(s, h, w, interlaced, pixels.data(), bpp);
    d.insert(d.end(), s.Data().begin(), s.Data().end());
    return *this;
  }
  TGifBuilder& Trailer() {
    d.push_back(0x3B);
    return *this;
  }
  std::vector<uint8_t> d;

 private:
  // Smallest s with 2 << s >= n: 8 colours give 2, 256 give 7. Readers take the table as 2 << s
  // entries long, hence the power of two.
  static int SizeField(size_t n) {
    int s = 0;
    while ((2u << s) < n) ++s;
    return s;
  }
  void U16(int v) {
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    d.insert(d.end(), b, b + n);
  }
  void Table(const std::vector<TRGB>& t) {
    for (const TRGB& c : t) {
      d.push_back(c.r);
      d.push_back(c.g);
      d.push_back(c.b);
    }
  }
};

inline std::vector<uint8_t> Fill(int w, int h, uint8_t v) { return std::vector<uint8_t>(static_cast<size_t>(w) * h, v); }

// A small palette: black, white, red, green, blue, then grays.
inline std::vector<TRGB> Palette(size_t n) {
  std::vector<TRGB> p(n);
  const TRGB base[] = {MakeTriple(0, 0, 0), MakeTriple(255, 255, 255), MakeTriple(255, 0, 0), MakeTriple(0, 255, 0),
                       MakeTriple(0, 0, 255)};
  for (size_t i = 0; i < n; ++i) {
    auto g = static_cast<uint8_t>(i * 7 + 3);
    p[i] = i < 5 ? base[i] : MakeTriple(g, static_cast<uint8_t>(g / 2), static_cast<uint8_t>(255 - g));
  }
  return p;
}

}  // namespace k4i::giftest
