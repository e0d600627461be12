/*
 * Parses the structure of a TIFF: byte order, directories of 12-byte entries, and tag values
 * converted to common types. Reads go through TTiffFile::ReadAt, which turns a failure into false
 * plus a stored message. The byte order must be set, by ReadHeader or SetLittleEndian, before a
 * directory is loaded, because U16 and U32 depend on it. A loaded directory keeps a pointer to its
 * file and fetches longer values only on request, so the file has to outlive it.
 */
#include "codecs/tiff/tiff_directory.h"

#include <algorithm>
#include <set>

namespace k4i {

namespace {
constexpr int64_t kMaxValueBytes = 64 << 20;  // no tag of an image needs more
}

int32_t TiffTypeSize(uint16_t type) {
  switch (type) {
    case ttByte: case ttAscii: case ttSByte: case ttUndefined: return 1;
    case ttShort: case ttSShort: return 2;
    case ttLong: case ttSLong: case ttFloat: case ttIfd: return 4;
    case ttRational: case ttSRational: case ttDouble: return 8;
    // Size 0 makes TTiffDirectory::Bytes refuse the entry, so values of unknown types are not
    // read.
    default: return 0;
  }
}

bool TTiffFile::ReadHeader(uint32_t* firstIfd) {
  uint8_t h[8];
  if (!ReadAt(0, h, 8)) return false;
  // The byte order has to be settled before U32 decodes the offset: 08 00 00 00 is 8 only in
  // little-endian order.
  if (h[0] == 'I' && h[1] == 'I') le_ = true;
  else if (h[0] == 'M' && h[1] == 'M') le_ = false;
  else return false;
  *firstIfd = U32(h + 4);
  return true;
}

bool TTiffFile::ReadAt(int64_t offset, void* buffer, int64_t count, const char* field) {
  // An empty read succeeds even exactly at the end of the data, without touching the reader.
  if (count == 0 && offset >= 0 && offset <= size_) return true;
  // The reader is made on first use and replaced after a failure. The stream goes back to base_
  // first, since earlier reads may have moved it.
  if (!reader_ || reader_->Failed()) {
    stream_.SetPosition(base_);
    reader_ = std::make_unique<TBoundedReader>(stream_, "TIFF", size_);
  }
  TBoundedReader& r = *reader_;
  if (offset < 0 || count < 0 || count > INT32_MAX) r.Corrupt(std::string(field) + " has an impossible offset or size");
  else if (r.Seek(offset, field)) r.Bytes(buffer, count, field);
  if (r.Ok()) return true;
  // The message is copied because the next read replaces the failed reader. A later success does
  // not clear it.
  failure_ = r.Message();
  return false;
}

// The old contents are dropped first, so a failed load leaves no entries and a next offset of 0.
bool TTiffDirectory::Load(TTiffFile& file, uint32_t offset) {
  file_ = &file;
  entries_.clear();
  next_ = 0;
  uint8_t c[2];
  if (!file.ReadAt(offset, c, 2, "directory")) return false;
  uint16_t n = file.U16(c);
  // The count is 16 bits wide, so this buffer stays below 800 KB whatever the file claims.
  std::vector<uint8_t> raw(static_cast<size_t>(n) * 12 + 4);
  if (!file.ReadAt(int64_t(offset) + 2, raw.data(), int64_t(n) * 12, "directory entries")) return false;
  // A missing next-directory offset ends the chain.
  if (file.ReadAt(int64_t(offset) + 2 + int64_t(n) * 12, raw.data() + size_t(n) * 12, 4))
    next_ = file.U32(raw.data() + size_t(n) * 12);
  entries_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = raw.data() + i * 12;
    TTiffEntry& e = entries_[i];
    e.tag = file.U16(p);
    e.type = file.U16(p + 2);
    e.count = file.U32(p + 4);
    // Kept undecoded: whether these bytes are the value or its offset depends on type and count.
    std::copy(p + 8, p + 12, e.value);
  }
  return true;
}

// With duplicate tags the first one wins. The pointer goes stale at the next Load.
const TTiffEntry* TTiffDirectory::Find(uint16_t tag) const {
  for (const TTiffEntry& e : entries_)
    if (e.tag == tag) return &e;
  return nullptr;
}

bool TTiffDirectory::Bytes(const TTiffEntry& e, std::vector<uint8_t>& out, int64_t maxBytes) const {
  int64_t size = TiffTypeSize(e.type);
  if (size == 0) return false;
  int64_t total = size * e.count;
  // Checked before the resize, so a false count cannot cause a huge allocation. The product is
  // 64-bit and cannot overflow.
  if (total > maxBytes || total > file_->Size()) return false;
  out.resize(static_cast<size_t>(total));
  // Two SHORTs (4 bytes) sit in the entry itself; three (6 bytes) are read at the offset it holds.
  if (total <= 4) {
    std::copy(e.value, e.value + total, out.begin());
    return true;
  }
  return file_->ReadAt(file_->U32(e.value), out.data(), total, "tag value");
}

bool TTiffDirectory::Ints(uint16_t tag, std::vector<uint32_t>& out) const {
  out.clear();
  const TTiffEntry* e = Find(tag);
  if (!e) return false;
  int32_t size = TiffTypeSize(e->type);
  bool integer = e->type == ttByte || e->type == ttShort || e->type == ttLong || e->type == ttSByte ||
                 e->type == ttSShort || e->type == ttSLong || e->type == ttIfd || e->type == ttUndefined;
  std::vector<uint8_t> b;
  if (!integer || !Bytes(*e, b, kMaxValueBytes)) return false;
  out.resize(e->count);
  for (uint32_t i = 0; i < e->count; ++i) {
    const uint8_t* p = b.data() + size_t(i) * size;
    switch (e->type) {
      // Signed values are sign-extended, so a cast to int32_t restores them: byte 0xFE becomes
      // 0xFFFFFFFE, which is -2.
      case ttSByte: out[i] = uint32_t(int32_t(int8_t(*p))); break;
      case ttShort: out[i] = file_->U16(p); break;
      case ttSShort: out[i] = uint32_t(int32_t(int16_t(file_->U16(p)))); break;
      case ttLong: case ttSLong: case ttIfd: out[i] = file_->U32(p); break;
      default: out[i] = *p; break;
    }
  }
  return true;
}

uint32_t TTiffDirectory::Int(uint16_t tag, uint32_t def) const {
  std::vector<uint32_t> v;
  // An entry with count 0 reads successfully but holds no value, hence the empty test before v[0].
  return Ints(tag, v) && !v.empty() ? v[0] : def;
}

bool TTiffDirectory::Reals(uint16_t tag, std::vector<double>& out) const {
  out.clear();
  const TTiffEntry* e = Find(tag);
  if (!e) return false;
  // Other types are left to Ints, so FLOAT and DOUBLE values make this return false.
  if (e->type != ttRational && e->type != ttSRational) {
    std::vector<uint32_t> v;
    if (!Ints(tag, v)) return false;
    for (uint32_t x : v) out.push_back(x);
    return true;
  }
  std::vector<uint8_t> b;
  if (!Bytes(*e, b, kMaxValueBytes)) return false;
  out.resize(e->count);
  for (uint32_t i = 0; i < e->count; ++i) {
    uint32_t n = file_->U32(b.data() + size_t(i) * 8), d = file_->U32(b.data() + size_t(i) * 8 + 4);
    if (e->type == ttSRational)
      out[i] = double(int32_t(n)) / (int32_t(d) == 0 ? 1.0 : double(int32_t(d)));
    else
      out[i] = double(n) / (d == 0 ? 1.0 : double(d));
  }
  return true;
}

double TTiffDirectory::Real(uint16_t tag, double def) const {
  std::vector<double> v;
  return Reals(tag, v) && !v.empty() ? v[0] : def;
}

std::string TTiffDirectory::Text(uint16_t tag) const {
  const TTiffEntry* e = Find(tag);
  std::vector<uint8_t> b;
  // A value above 1 MiB yields an empty text, not a shortened one.
  if (!e || (e->type != ttAscii && e->type != ttUndefined && e->type != ttByte) || !Bytes(*e, b, 1 << 20))
    return {};
  auto end = std::find(b.begin(), b.end(), uint8_t(0));
  return std::string(b.begin(), end);
}

std::vector<uint32_t> WalkTiffChain(TTiffFile& file, uint32_t firstIfd) {
  std::vector<uint32_t> chain;
  std::set<uint32_t> seen;
  // Each directory takes at least 6 bytes, so a longer chain revisits bytes.
  const int64_t maxDirs = file.Size() / 6 + 1;
  uint32_t off = firstIfd;
  // A failed insert means the offset was visited before, which ends a circular chain.
  while (off != 0 && off < file.Size() && int64_t(chain.size()) < maxDirs && seen.insert(off).second) {
    uint8_t c[2];
    if (!file.ReadAt(off, c, 2)) break;
    chain.push_back(off);
    // The next offset follows the entries: a directory at 8 with 10 entries has it at 8 + 2 + 120
    // = 130.
    int64_t nextAt = int64_t(off) + 2 + int64_t(file.U16(c)) * 12;
    uint8_t n[4];
    // The directory is already in the chain here, so one without a readable next offset still
    // counts.
    if (!file.ReadAt(nextAt, n, 4)) break;
    off = file.U32(n);
  }
  return chain;
}

}  // namespace k4i
