// The directory a TIFF writer builds: entries collected as values are
// written, long values put in the stream at once, then the entries written
// sorted by tag. Little-endian; offsets count from the base position.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_directory.h"
#include "platform/stream.h"

namespace k4i {

class TTiffTagList {
 public:
  TTiffTagList(TStream& stream, int64_t base, bool& aborting) : s_(stream), base_(base), aborting_(aborting) {}
  void Short(uint16_t tag, uint16_t v) { Shorts(tag, {v}); }
  void Shorts(uint16_t tag, const std::vector<uint16_t>& v);
  void Long(uint16_t tag, uint32_t v) { Longs(tag, {v}); }
  void Longs(uint16_t tag, const std::vector<uint32_t>& v);
  void Rational(uint16_t tag, double v) { Rationals(tag, {v}); }
  void Rationals(uint16_t tag, const std::vector<double>& v);
  void SRational(uint16_t tag, double v);
  // Empty texts are not written.
  void Ascii(uint16_t tag, const std::string& text);
  void Bytes(uint16_t tag, uint16_t type, const uint8_t* data, uint32_t count);
  // Writes the sorted directory at the next even position with the given
  // next-directory offset; returns its offset.
  uint32_t WriteDirectory(uint32_t next = 0);
  bool Has(uint16_t tag) const;
  TStream& Stream() { return s_; }
  int64_t Base() const { return base_; }
  bool& Aborting() { return aborting_; }
  // The position relative to the base, after padding to an even one.
  uint32_t AlignedOffset();

 private:
  void Add(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& bytes);
  TStream& s_;
  int64_t base_;
  bool& aborting_;
  std::vector<TTiffEntry> entries_;
};

// A rational near v: the denominator starts at 1,000,000 and is divided by 10
// while v x denominator passes 2,147,483,640.
void RationalOf(double v, bool isSigned, uint32_t& num, uint32_t& den);

}  // namespace k4i
