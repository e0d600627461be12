// TIFF directories: the header, the chain of image file directories and the
// typed values of their entries, every offset and count checked against the
// file before it is used.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bounded_reader.h"

#include "platform/stream.h"

namespace k4i {

enum TTiffType : uint16_t {
  ttByte = 1, ttAscii = 2, ttShort = 3, ttLong = 4, ttRational = 5, ttSByte = 6, ttUndefined = 7,
  ttSShort = 8, ttSLong = 9, ttSRational = 10, ttFloat = 11, ttDouble = 12, ttIfd = 13,
};

// Bytes per value of a field type; 0 for types the format does not define.
int32_t TiffTypeSize(uint16_t type);

// The TIFF data of a stream: byte order and the position every offset counts
// from. Every read goes through one bounded reader (its window serves nearby
// tags and small strips), so a read outside the data fails and says why
// instead of reading short. A failed read does not stop later ones, as
// optional fields may be missing: the reader is started afresh. Nothing else
// may move the stream while a TTiffFile reads it.
class TTiffFile {
 public:
  TTiffFile(TStream& stream, int64_t base) : stream_(stream), base_(base) {
    int64_t s = stream.Size() - base;
    size_ = s > 0 ? s : 0;
  }
  // Reads and checks the 8-byte header; false when it is not a TIFF header.
  bool ReadHeader(uint32_t* firstIfd);
  bool LittleEndian() const { return le_; }
  void SetLittleEndian(bool le) { le_ = le; }
  int64_t Size() const { return size_; }
  bool ReadAt(int64_t offset, void* buffer, int64_t count, const char* field = "data");
  // Why the last read failed, in the bounded reader's wording.
  const std::string& LastFailure() const { return failure_; }
  uint16_t U16(const uint8_t* p) const { return le_ ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]); }
  uint32_t U32(const uint8_t* p) const {
    return le_ ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
               : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }
  TStream& Stream() { return stream_; }

 private:
  TStream& stream_;
  int64_t base_;
  int64_t size_;
  bool le_ = true;
  std::string failure_;
  std::unique_ptr<TBoundedReader> reader_;
};

struct TTiffEntry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  uint8_t value[4] = {};  // the value field as stored
};

// One directory. Values of at most 4 bytes sit in the entry (whatever the
// type, ASCII included); longer ones are read at their offset.
class TTiffDirectory {
 public:
  // Loads the directory at offset; false when its entries are outside the file.
  bool Load(TTiffFile& file, uint32_t offset);
  uint32_t NextOffset() const { return next_; }
  const TTiffEntry* Find(uint16_t tag) const;
  bool Has(uint16_t tag) const { return Find(tag) != nullptr; }
  // The raw bytes of a value (count x type size), bounded by maxBytes; false
  // when it lies outside the file or is longer than maxBytes.
  bool Bytes(const TTiffEntry& e, std::vector<uint8_t>& out, int64_t maxBytes) const;
  // Integer values (BYTE, SHORT, LONG and their signed forms); false when
  // absent, of another type or out of the file.
  bool Ints(uint16_t tag, std::vector<uint32_t>& out) const;
  uint32_t Int(uint16_t tag, uint32_t def) const;
  // RATIONAL (or integer) values as doubles; a zero denominator counts as 1.
  bool Reals(uint16_t tag, std::vector<double>& out) const;
  double Real(uint16_t tag, double def) const;
  // An ASCII value up to its first NUL; empty when absent.
  std::string Text(uint16_t tag) const;
  TTiffFile& File() const { return *file_; }
  const std::vector<TTiffEntry>& Entries() const { return entries_; }

 private:
  TTiffFile* file_ = nullptr;
  std::vector<TTiffEntry> entries_;
  uint32_t next_ = 0;
};

// Walks the main chain from firstIfd: the directory offsets in order,
// ending at 0, at an offset outside the file, at one already seen, or after
// as many directories as the file could hold.
std::vector<uint32_t> WalkTiffChain(TTiffFile& file, uint32_t firstIfd);

}  // namespace k4i
