/*
 * Holds the non-pixel data of an image in memory and converts part of it to and from bytes. The
 * marker list keeps types and contents in two parallel vectors, so each change has to touch both
 * at the same index. The IPTC list parses a block by locating its records and passing them one by
 * one to AddRecord, and SaveToBlock writes the same layout back. Edits raise Changed, which a load
 * lowers again as its last step. The byte array routes all growth and shrinkage through SetCount,
 * which may replace the block, so pointers from Data() last only until the next size change.
 */
#include "image/metadata.h"

#include <cstring>
#include <string_view>
#include <new>
#include <stdexcept>

namespace k4i {

// The first match wins, so later markers of the same type can be reached only by index.
int32_t TIEMarkerList::IndexOf(uint8_t markerType) const {
  for (size_t i = 0; i < types_.size(); ++i)
    if (types_[i] == markerType) return static_cast<int32_t>(i);
  return -1;
}

void TIEMarkerList::AddMarker(uint8_t markerType, const void* data, int32_t length) {
  // Only the low 16 bits count: a length of 65537 stores 1 byte and 65536 stores none.
  auto n = static_cast<size_t>(static_cast<uint32_t>(length) & 0xFFFF);
  auto* p = static_cast<const uint8_t*>(data);
  data_.emplace_back(p, p + (p ? n : 0));
  // Null data makes a marker of n zero bytes; the range above is then empty.
  if (!p) data_.back().assign(n, 0);
  types_.push_back(markerType);
}

void TIEMarkerList::SetMarker(int32_t index, uint8_t markerType, int32_t length, const void* data) {
  auto i = static_cast<size_t>(index);
  auto n = static_cast<size_t>(static_cast<uint32_t>(length) & 0xFFFF);
  auto* p = static_cast<const uint8_t*>(data);
  // at() throws for a bad index before anything changes, and a negative index has become a huge
  // one. The data must not point into the marker being replaced, as assign does not allow its own
  // elements as source.
  data_.at(i).assign(p, p + n);
  types_.at(i) = markerType;
}

void TIEMarkerList::DeleteMarker(int32_t index) {
  auto i = static_cast<size_t>(index);
  // A negative index wraps to a huge unsigned value, so this one test covers both ends.
  if (i >= types_.size()) throw std::out_of_range("List index out of bounds");
  data_.erase(data_.begin() + static_cast<std::ptrdiff_t>(i));
  types_.erase(types_.begin() + static_cast<std::ptrdiff_t>(i));
}

void TIEMarkerList::ClearMarkers() {
  data_.clear();
  types_.clear();
}

int32_t TIEIPTCInfoList::AddRecord(int32_t recordNumber, int32_t datasetNumber, int32_t length, const void* data) {
  auto* p = static_cast<const uint8_t*>(data);
  // A negative length counts as 0. Null data gives an empty record here, not a zero-filled one as
  // in AddMarker.
  size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  records_.push_back(Record{recordNumber, datasetNumber, std::vector<uint8_t>(p, p + (p ? n : 0))});
  Changed = true;
  return static_cast<int32_t>(records_.size() - 1);
}

void TIEIPTCInfoList::ClearRecords() {
  records_.clear();
  Changed = true;
}

std::vector<uint8_t> TIEIPTCInfoList::SaveToBlock(bool photoshopWrapper) const {
  std::vector<uint8_t> out;
  if (records_.empty()) return out;
  auto put = [&out](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) out.push_back(b);
  };
  if (photoshopWrapper) {
    for (char c : std::string_view("Photoshop 3.0")) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
    put({'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 0});
  } else {
    // Without the wrapper the block opens with record 2, dataset 0, length 2, value 2. The loop
    // skips a stored 2:0 record, so it is not written twice.
    put({0x1C, 2, 0, 0, 2, 0, 2});
  }
  uint32_t total = 0;
  for (const auto& r : records_) {
    if ((r.RecordNumber == 2 && r.DatasetNumber == 0) || r.Data.empty()) continue;
    out.push_back(0x1C);
    out.push_back(static_cast<uint8_t>(r.RecordNumber));
    out.push_back(static_cast<uint8_t>(r.DatasetNumber));
    auto len = static_cast<uint32_t>(r.Data.size());
    // The top bit of the first length byte marks the extended form, so the short form ends at
    // 0x7FFF. A length of 300 is written as 01 2C, and 40000 as 80 04 00 00 9C 40.
    if (len < 0x8000) {
      out.push_back(static_cast<uint8_t>(len >> 8));
      out.push_back(static_cast<uint8_t>(len));
      total += 5;
    } else {
      put({0x80, 0x04, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
      total += 9;
    }
    out.insert(out.end(), r.Data.begin(), r.Data.end());
    total += len;
  }
  // The padding byte is not counted in total; FindPhotoshopIptc likewise skips it separately from
  // the size.
  if (out.size() & 1) out.push_back(0);
  if (photoshopWrapper) {
    // The size field follows 14 signature bytes, 4 of "8BIM", 2 of id and 2 of empty name, hence
    // offset 22. It can be filled only now that the records are summed.
    out[22] = static_cast<uint8_t>(total >> 24);
    out[23] = static_cast<uint8_t>(total >> 16);
    out[24] = static_cast<uint8_t>(total >> 8);
    out[25] = static_cast<uint8_t>(total);
  }
  return out;
}

namespace {
// Finds the IPTC resource (0x0404) of a Photoshop image-resource block. The
// bytes before the records (resource lengths, other resources) may hold 0x1C
// themselves, so a plain search for the first tag marker would start inside
// them. False when the block is not a well-formed resource list.
bool FindPhotoshopIptc(const uint8_t* data, int64_t length, int64_t& start, int64_t& end) {
  static const char kSig[] = "Photoshop 3.0";
  // 14 bytes take in the terminating zero of the literal.
  if (length < 14 || std::memcmp(data, kSig, 14) != 0) return false;
  int64_t i = 14;
  while (i + 12 <= length && std::memcmp(data + i, "8BIM", 4) == 0) {
    int id = (data[i + 4] << 8) | data[i + 5];
    int64_t name = 1 + data[i + 6];
    // The name is a length byte plus its characters, padded to an even total: an empty name takes
    // 2 bytes, a three-letter one 4.
    name += name & 1;
    int64_t at = i + 6 + name;
    if (at + 4 > length) return false;
    // 64-bit arithmetic keeps a size with its top bit set positive, so the bounds test below
    // rejects it.
    int64_t size = (int64_t(data[at]) << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    int64_t body = at + 4;
    if (body + size > length) return false;
    if (id == 0x0404) {
      start = body;
      end = body + size;
      return true;
    }
    i = body + size + (size & 1);
  }
  return false;
}
}  // namespace

void TIEIPTCInfoList::LoadFromBlock(const uint8_t* data, int32_t fullLength) {
  ClearRecords();
  int64_t i = 0, length = fullLength;
  int64_t ps_start = 0, ps_end = 0;
  if (data && FindPhotoshopIptc(data, length, ps_start, ps_end)) {
    i = ps_start;
    length = ps_end;
  }
  while (i < length && data[i] != 0x1C) ++i;
  // A byte other than 0x1C, such as the padding zero, ends the list.
  while (i + 5 < length && data[i] == 0x1C) {
    int32_t rec = data[i + 1], ds = data[i + 2];
    int64_t len, start;
    if (data[i + 3] & 0x80) {
      if (i + 9 > length) break;
      int32_t v = static_cast<int32_t>((uint32_t(data[i + 5]) << 24) | (uint32_t(data[i + 6]) << 16) |
                                       (uint32_t(data[i + 7]) << 8) | data[i + 8]);
      // Negating in 64 bits also works for the smallest 32-bit value; the result then exceeds any
      // block length and stops the loop below.
      len = v < 0 ? -static_cast<int64_t>(v) : v;
      start = i + 9;
    } else {
      len = (data[i + 3] << 8) | data[i + 4];
      start = i + 5;
    }
    // A truncated record ends the load, and the records before it are kept.
    if (start + len > length) break;
    AddRecord(rec, ds, static_cast<int32_t>(len), data + start);
    i = start + len;
  }
  // ClearRecords and AddRecord have both set the flag, but loading does not count as an edit.
  Changed = false;
}

void TIEByteArray::SetCount(int32_t n) {
  if (n < 0) n = 0;
  if (n >= count_) {
    if (n <= capacity_) {
      count_ = n;
      return;
    }
  } else if (n >= capacity_ - kIncrement) {
    // A small shrink keeps the block. With capacity 16385, a count of 8193 stays in place, while
    // 8192 moves to a new block of 16384.
    count_ = n;
    return;
  }
  int64_t cap = static_cast<int64_t>(n) + kIncrement;
  if (cap > 0x7FFFFFFF) throw std::bad_alloc();
  auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(cap));
  // count_ still holds the old count here, so min copies just the bytes that exist in both sizes.
  std::memcpy(block.get(), data_.get(), static_cast<size_t>(std::min(count_, n)));
  data_ = std::move(block);
  capacity_ = static_cast<int32_t>(cap);
  count_ = n;
}

void TIEByteArray::AppendByte(uint8_t b) {
  // Leaves room for the kIncrement that SetCount adds on top of the new count.
  if (count_ >= 0x7FFFFFFF - kIncrement) throw std::bad_alloc();
  SetCount(count_ + 1);
  data_[count_ - 1] = b;
}

int32_t TIEByteArray::AppendFromStream(TStream& stream, int32_t n) {
  if (n <= 0) return 0;
  if (static_cast<int64_t>(count_) + n > 0x7FFFFFFF - kIncrement) throw std::bad_alloc();
  int32_t old = count_;
  SetCount(count_ + n);
  // The pointer is taken after SetCount, since growing may have replaced the block. A short read
  // is trimmed off again below.
  int32_t got = stream.Read(data_.get() + old, n);
  if (got < n) SetCount(old + got);
  return got;
}

}  // namespace k4i
