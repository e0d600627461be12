// Small EMF and WMF files written record by record for the metafile tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace k4i::metafiletest {

class TBytes {
 public:
  std::vector<uint8_t> b;
  void U16(uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
  void U32(uint32_t v) { U16(v & 0xFFFF), U16(v >> 16); }
  void I32s(std::initializer_list<int32_t> vs) { for (int32_t v : vs) U32(static_cast<uint32_t>(v)); }
  void I16s(std::initializer_list<int32_t> vs) { for (int32_t v : vs) U16(static_cast<uint32_t>(v)); }
  void Put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); }
};

// An EMF whose frame is frameW x frameH in 0.01 mm on a 96 dpi reference
// device (so 2540 is 96 pixels). Records are added as type + 32-bit fields.
class TEmfBuilder {
 public:
  TEmfBuilder(int32_t frameW, int32_t frameH) {
    d_.U32(1);
    d_.U32(108);
    d_.I32s({0, 0, frameW * 96 / 2540, frameH * 96 / 2540});  // bounds, device pixels
    d_.I32s({0, 0, frameW, frameH});                          // frame, 0.01 mm
    d_.U32(0x464D4520);
    d_.U32(0x10000);
    d_.U32(0);  // bytes, patched
    d_.U32(0);  // records, patched
    d_.U16(16);
    d_.U16(0);
    d_.I32s({0, 0, 0});       // description, palette
    d_.I32s({960, 960, 254, 254});  // device pixels and millimetres: 96 dpi
    d_.I32s({0, 0, 0, 254000, 254000});
  }
  TEmfBuilder& Rec(uint32_t type, std::initializer_list<int32_t> fields) {
    d_.U32(type);
    d_.U32(static_cast<uint32_t>(8 + 4 * fields.size()));
    d_.I32s(fields);
    ++records_;
    return *this;
  }
  // A raw record body (already padded to 4 bytes).
  TEmfBuilder& Raw(uint32_t type, const std::vector<uint8_t>& body) {
    d_.U32(type);
    d_.U32(static_cast<uint32_t>(8 + body.size()));
    d_.b.insert(d_.b.end(), body.begin(), body.end());
    ++records_;
    return *this;
  }
  std::vector<uint8_t> Finish() {
    Rec(14, {0, 16, 20});
    d_.Put32(48, static_cast<uint32_t>(d_.b.size()));
    d_.Put32(52, records_ + 1);
    return d_.b;
  }

 private:
  TBytes d_;
  uint32_t records_ = 0;
};

// A placeable WMF with bounding box 0, 0, w, h at unitsPerInch, or a plain
// one (unitsPerInch 0) whose size comes from its window extent record.
class TWmfBuilder {
 public:
  TWmfBuilder(int32_t w, int32_t h, uint16_t unitsPerInch) {
    if (unitsPerInch) {
      d_.U32(0x9AC6CDD7);
      d_.I16s({0, 0, 0, w, h, unitsPerInch});
      d_.U32(0);
      uint16_t sum = 0;
      for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(d_.b[i] | (d_.b[i + 1] << 8));
      d_.U16(sum);
    }
    start_ = d_.b.size();
    d_.I16s({1, 9, 0x300});
    d_.U32(0);  // size in words, patched
    d_.I16s({16});
    d_.U32(0);  // largest record, patched
    d_.I16s({0});
    Rec(0x020B, {0, 0});  // window origin (y, x)
    Rec(0x020C, {h, w});  // window extent (y, x)
  }
  TWmfBuilder& Rec(uint16_t fn, std::initializer_list<int32_t> words) { return Rec(fn, std::vector<int32_t>(words)); }
  TWmfBuilder& Rec(uint16_t fn, const std::vector<int32_t>& words) {
    d_.U32(static_cast<uint32_t>(3 + words.size()));
    d_.U16(fn);
    for (int32_t v : words) d_.U16(static_cast<uint32_t>(v));
    largest_ = std::max<uint32_t>(largest_, static_cast<uint32_t>(3 + words.size()));
    return *this;
  }
  std::vector<uint8_t> Finish() {
    Rec(0, {});
    d_.Put32(start_ + 6, static_cast<uint32_t>((d_.b.size() - start_) / 2));
    d_.Put32(start_ + 12, largest_);
    return d_.b;
  }

 private:
  TBytes d_;
  size_t start_ = 0;
  uint32_t largest_ = 0;
};

}  // namespace k4i::metafiletest
