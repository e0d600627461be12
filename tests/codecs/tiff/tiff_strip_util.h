// Test helpers for the TIFF strip coders: the first directory's tags and strip
// bytes of a TIFF file (so coders can be tested against files libtiff wrote
// before our own container exists), and a minimal one-strip TIFF around
// bytes our encoders made (so libtiff's tools can read them back).
//
// Layout read: "II*\0" or "MM\0*", the first directory's offset, then
// 12-byte entries {tag, type, count, value or offset}. Values of up to four
// bytes sit in the entry itself.
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace k4i::testsupport {

struct TTiffStripFile {
  bool bigEndian = false;
  std::map<uint16_t, std::vector<uint32_t>> tags;  // numeric tags (SHORT/LONG/BYTE)
  std::vector<std::vector<uint8_t>> strips;        // StripOffsets/StripByteCounts (or tiles)

  uint32_t Tag(uint16_t tag, uint32_t fallback = 0) const {
    auto it = tags.find(tag);
    return it == tags.end() || it->second.empty() ? fallback : it->second[0];
  }
  uint32_t Width() const { return Tag(256); }
  uint32_t Height() const { return Tag(257); }
  uint32_t RowsPerStrip() const { return Tag(278, Height()); }
  uint32_t Compression() const { return Tag(259, 1); }
  uint32_t FillOrder() const { return Tag(266, 1); }
  uint32_t T4Options() const { return Tag(292); }
  uint32_t Predictor() const { return Tag(317, 1); }
  uint32_t BitsPerSample() const { return Tag(258, 1); }
  uint32_t SamplesPerPixel() const { return Tag(277, 1); }
  uint32_t Photometric() const { return Tag(262); }
  // Bytes of one uncompressed row (chunky samples).
  uint32_t RowBytes() const { return (Width() * BitsPerSample() * SamplesPerPixel() + 7) / 8; }
};

// Parses the first directory of a TIFF file held in bytes; throws on damage
// (the inputs are files libtiff wrote, so damage means a broken test).
inline TTiffStripFile ParseTiffStrips(const std::vector<uint8_t>& f) {
  TTiffStripFile t;
  auto need = [&](uint64_t off, uint64_t n) {
    if (off > f.size() || n > f.size() - off) throw std::runtime_error("TIFF test file too short");
  };
  need(0, 8);
  if (f[0] == 'M' && f[1] == 'M') t.bigEndian = true;
  else if (!(f[0] == 'I' && f[1] == 'I')) throw std::runtime_error("not a TIFF file");
  auto u16 = [&](uint64_t o) -> uint32_t {
    need(o, 2);
    return t.bigEndian ? (f[o] << 8 | f[o + 1]) : (f[o] | f[o + 1] << 8);
  };
  auto u32 = [&](uint64_t o) -> uint32_t {
    need(o, 4);
    return t.bigEndian ? (uint32_t(f[o]) << 24 | f[o + 1] << 16 | f[o + 2] << 8 | f[o + 3])
                       : (f[o] | f[o + 1] << 8 | f[o + 2] << 16 | uint32_t(f[o + 3]) << 24);
  };
  const uint32_t ifd = u32(4);
  const uint32_t n = u16(ifd);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t e = ifd + 2 + 12ull * i;
    const uint16_t tag = static_cast<uint16_t>(u16(e)), type = static_cast<uint16_t>(u16(e + 2));
    const uint32_t count = u32(e + 4);
    const uint32_t size = type == 3 ? 2 : type == 4 ? 4 : type == 1 ? 1 : 0;
    if (!size) continue;
    const uint64_t at = uint64_t(count) * size <= 4 ? e + 8 : u32(e + 8);
    std::vector<uint32_t> v(count);
    for (uint32_t k = 0; k < count; ++k)
      v[k] = size == 2 ? u16(at + 2ull * k) : size == 4 ? u32(at + 4ull * k) : (need(at + k, 1), f[at + k]);
    t.tags[tag] = std::move(v);
  }
  const bool tiled = t.tags.count(324);
  const auto& offs = t.tags[tiled ? 324 : 273];
  const auto& counts = t.tags[tiled ? 325 : 279];
  if (offs.size() != counts.size()) throw std::runtime_error("strip offsets and counts differ in number");
  for (size_t i = 0; i < offs.size(); ++i) {
    need(offs[i], counts[i]);
    t.strips.emplace_back(f.begin() + offs[i], f.begin() + offs[i] + counts[i]);
  }
  return t;
}

struct TTiffStripSpec {
  uint32_t width = 0, height = 0;
  uint16_t bitsPerSample = 1, samplesPerPixel = 1;
  uint16_t compression = 1;
  uint16_t photometric = 0;  // 0 WhiteIsZero (fax), 1 BlackIsZero, 2 RGB
  uint16_t fillOrder = 1;
  uint16_t predictor = 1;
  uint32_t t4Options = 0;   // written for compression 3 only
  uint32_t t6Options = 0;   // written for compression 4 only
};

// A little-endian TIFF holding one strip with the given bytes.
inline std::vector<uint8_t> MakeOneStripTiff(const TTiffStripSpec& s, const std::vector<uint8_t>& strip) {
  std::vector<uint8_t> out;
  auto p16 = [&](uint32_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); };
  auto p32 = [&](uint32_t v) { p16(v & 0xFFFF); p16(v >> 16); };
  struct E { uint16_t tag, type; uint32_t value; };
  std::vector<E> e = {{256, 4, s.width}, {257, 4, s.height}, {258, 3, s.bitsPerSample}, {259, 3, s.compression},
                      {262, 3, s.photometric}};
  if (s.fillOrder != 1) e.push_back({266, 3, s.fillOrder});
  e.push_back({273, 4, 0});  // patched below
  e.push_back({277, 3, s.samplesPerPixel});
  e.push_back({278, 4, s.height});
  e.push_back({279, 4, static_cast<uint32_t>(strip.size())});
  if (s.compression == 3) e.push_back({292, 4, s.t4Options});
  if (s.compression == 4) e.push_back({293, 4, s.t6Options});
  if (s.predictor != 1) e.push_back({317, 3, s.predictor});
  const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(e.size()) + 4;
  const uint32_t dataAt = 8 + ifdSize;
  out.insert(out.end(), {'I', 'I', 42, 0});
  p32(8);
  p16(static_cast<uint32_t>(e.size()));
  for (const E& x : e) {
    p16(x.tag);
    p16(x.type);
    p32(1);
    const uint32_t v = x.tag == 273 ? dataAt : x.value;
    if (x.type == 3) { p16(v); p16(0); } else { p32(v); }
  }
  p32(0);
  out.insert(out.end(), strip.begin(), strip.end());
  return out;
}

}  // namespace k4i::testsupport
