/*
 * Collects directory entries while a TIFF is being written. Each typed setter turns its values
 * into little-endian bytes and passes them to Add, which keeps short values in the entry and
 * writes longer ones to the stream at the current position. The setters therefore move the stream,
 * and must not be called in the middle of other data. WriteDirectory comes last, since it writes
 * the entries as they stand then.
 */
#include "codecs/tiff/tiff_tag_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/bitmap.h"

namespace k4i {

namespace {
void Put16(std::vector<uint8_t>& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void Put32(std::vector<uint8_t>& b, uint32_t v) { Put16(b, uint16_t(v)), Put16(b, uint16_t(v >> 16)); }
}  // namespace

void RationalOf(double v, bool isSigned, uint32_t& num, uint32_t& den) {
  if (!std::isfinite(v) || (!isSigned && v < 0)) v = 0;
  // 300 keeps the full denominator and gives 300000000/1000000; 5000 would pass the limit, so it
  // becomes 500000000/100000.
  double d = 1000000;
  while (d > 1 && std::fabs(v) * d > 2147483640.0) d /= 10;
  double n = std::nearbyint(v * d);
  // A huge v still exceeds the range once d is down to 1; clamping keeps the integer casts below
  // defined.
  n = std::clamp(n, isSigned ? -2147483647.0 : 0.0, isSigned ? 2147483647.0 : 4294967295.0);
  num = isSigned ? uint32_t(int32_t(n)) : uint32_t(n);
  den = uint32_t(d);
}

uint32_t TTiffTagList::AlignedOffset() {
  int64_t pos = s_.Position() - base_;
  // Evenness is judged relative to the base, not to the start of the stream.
  if (pos & 1) {
    uint8_t z = 0;
    SafeWrite(s_, aborting_, &z, 1);
    ++pos;
  }
  return uint32_t(pos);
}

void TTiffTagList::Add(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& bytes) {
  TTiffEntry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  // Values of up to 4 bytes sit in the entry, whatever their type.
  if (bytes.size() <= 4) {
    std::copy(bytes.begin(), bytes.end(), e.value);
  } else {
    // The offset is taken after padding and right before the write, so it points at the first
    // value byte.
    uint32_t at = AlignedOffset();
    SafeWrite(s_, aborting_, bytes.data(), int32_t(bytes.size()));
    std::memcpy(e.value, &at, 4);  // little-endian host
  }
  for (TTiffEntry& old : entries_)
    if (old.tag == tag) {
      // A repeated tag replaces its entry, so the last value wins and the directory holds no
      // duplicates. Long values already written for the old entry stay in the stream,
      // unreferenced.
      old = e;
      return;
    }
  entries_.push_back(e);
}

void TTiffTagList::Shorts(uint16_t tag, const std::vector<uint16_t>& v) {
  std::vector<uint8_t> b;
  for (uint16_t x : v) Put16(b, x);
  Add(tag, ttShort, uint32_t(v.size()), b);
}

void TTiffTagList::Longs(uint16_t tag, const std::vector<uint32_t>& v) {
  std::vector<uint8_t> b;
  for (uint32_t x : v) Put32(b, x);
  Add(tag, ttLong, uint32_t(v.size()), b);
}

void TTiffTagList::Rationals(uint16_t tag, const std::vector<double>& v) {
  std::vector<uint8_t> b;
  for (double x : v) {
    uint32_t n, d;
    RationalOf(x, false, n, d);
    Put32(b, n), Put32(b, d);
  }
  Add(tag, ttRational, uint32_t(v.size()), b);
}

void TTiffTagList::SRational(uint16_t tag, double v) {
  std::vector<uint8_t> b;
  uint32_t n, d;
  RationalOf(v, true, n, d);
  Put32(b, n), Put32(b, d);
  Add(tag, ttSRational, 1, b);
}

void TTiffTagList::Ascii(uint16_t tag, const std::string& text) {
  // Cut at the first NUL, because the count must match a text with one terminator, which is added
  // below.
  std::string t = text.substr(0, text.find('\0'));
  if (t.empty()) return;
  std::vector<uint8_t> b(t.begin(), t.end());
  b.push_back(0);
  Add(tag, ttAscii, uint32_t(b.size()), b);
}

void TTiffTagList::Bytes(uint16_t tag, uint16_t type, const uint8_t* data, uint32_t count) {
  Add(tag, type, count, std::vector<uint8_t>(data, data + count));
}

bool TTiffTagList::Has(uint16_t tag) const {
  return std::any_of(entries_.begin(), entries_.end(), [tag](const TTiffEntry& e) { return e.tag == tag; });
}

uint32_t TTiffTagList::WriteDirectory(uint32_t next) {
  // TIFF requires entries in ascending tag order, while callers add them in any order.
  std::stable_sort(entries_.begin(), entries_.end(), [](const TTiffEntry& a, const TTiffEntry& b) { return a.tag < b.tag; });
  uint32_t at = AlignedOffset();
  std::vector<uint8_t> b;
  Put16(b, uint16_t(entries_.size()));
  for (const TTiffEntry& e : entries_) {
    Put16(b, e.tag), Put16(b, e.type), Put32(b, e.count);
    b.insert(b.end(), e.value, e.value + 4);
  }
  Put32(b, next);
  SafeWrite(s_, aborting_, b.data(), int32_t(b.size()));
  return at;
}

}  // namespace k4i
