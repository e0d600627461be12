#include "codecs/exif/exif_markers.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "codecs/exif/exif_block.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

constexpr uint8_t kApp1 = 0xE1;

// The APP1 marker that holds EXIF (another APP1 may hold XMP).
int32_t ExifMarkerIndex(const TIEMarkerList& m) {
  for (int32_t i = 0; i < m.Count(); ++i)
    if (m.MarkerType(i) == kApp1 && m.MarkerLength(i) >= 6 && std::memcmp(m.MarkerData(i), "Exif", 4) == 0) return i;
  return -1;
}

}  // namespace

void ExifFromJpegMarkers(TIOParamsVals& p) {
  int32_t i = ExifMarkerIndex(p.JpegMarkers);
  if (i < 0) return;
  const int32_t dx = p.DpiX(), dy = p.DpiY();
  if (!ExifFromBlock(p.JpegMarkers.MarkerData(i), p.JpegMarkers.MarkerLength(i), p)) {
    AddWarningText("the EXIF block (APP1) is damaged or truncated: it is dropped");
    return;
  }
  // The JFIF density wins unless it only gave an aspect ratio (1:1).
  if (dx > 1 || dy > 1) {
    p.SetDpiX(dx);
    p.SetDpiY(dy);
  }
}

// The EXIF fields become an EXIF marker when there is none. A marker read
// from the source is kept as it is: it holds more than the fields (maker
// notes, GPS, the thumbnail), which rebuilding it would lose.
void ExifToJpegMarkers(TIOParamsVals& p) {
  if (!p.ExifHasData || ExifMarkerIndex(p.JpegMarkers) >= 0) return;
  std::vector<uint8_t> block = ExifToBlock(p);
  if (block.empty() || block.size() > 65533) return;
  p.JpegMarkers.AddMarker(kApp1, block.data(), int32_t(block.size()));
}

namespace {

constexpr uint8_t kApp2 = 0xE2;
constexpr char kIccId[] = "ICC_PROFILE";          // 12 bytes with its zero
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // 29 bytes with its zero
constexpr size_t kIccHeader = 14;                 // id, sequence number, count
constexpr size_t kMarkerData = 65533;             // 65535 less the length field

bool IsIcc(const TIEMarkerList& m, int32_t i) {
  return m.MarkerType(i) == kApp2 && size_t(m.MarkerLength(i)) >= kIccHeader &&
         std::memcmp(m.MarkerData(i), kIccId, sizeof kIccId) == 0;
}
bool IsXmp(const TIEMarkerList& m, int32_t i) {
  return m.MarkerType(i) == kApp1 && size_t(m.MarkerLength(i)) >= sizeof kXmpId &&
         std::memcmp(m.MarkerData(i), kXmpId, sizeof kXmpId) == 0;
}

uint32_t Get(const uint8_t* p, bool le, int bytes) {
  uint32_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= uint32_t(p[le ? k : bytes - 1 - k]) << (8 * k);
  return v;
}

}  // namespace

void ResetExifMarkerOrientation(TIEMarkerList& markers) {
  const int32_t i = ExifMarkerIndex(markers);
  if (i < 0) return;
  std::vector<uint8_t> d(markers.MarkerData(i), markers.MarkerData(i) + markers.MarkerLength(i));
  // "Exif\0\0", then a TIFF header: byte order, 42, the offset of IFD 0.
  constexpr size_t kTiff = 6;
  if (d.size() < kTiff + 8) return;
  const uint8_t* t = d.data() + kTiff;
  const size_t n = d.size() - kTiff;
  const bool le = t[0] == 'I';
  if ((t[0] != 'I' && t[0] != 'M') || t[1] != t[0]) return;
  const uint64_t ifd = Get(t + 4, le, 4);
  if (ifd + 2 > n) return;
  const uint32_t entries = Get(t + ifd, le, 2);
  for (uint32_t e = 0; e < entries; ++e) {
    const uint64_t at = ifd + 2 + uint64_t{12} * e;
    if (at + 12 > n) return;
    uint8_t* entry = d.data() + kTiff + at;
    if (Get(entry, le, 2) != 0x0112) continue;
    if (Get(entry + 2, le, 2) != 3 || Get(entry + 4, le, 4) != 1) return;  // a SHORT, one value
    entry[8] = le ? 1 : 0;
    entry[9] = le ? 0 : 1;
    markers.SetMarker(i, kApp1, int32_t(d.size()), d.data());
    return;
  }
}

bool DropExifMarkerThumbnail(TIEMarkerList& markers) {
  const int32_t i = ExifMarkerIndex(markers);
  if (i < 0) return false;
  std::vector<uint8_t> d(markers.MarkerData(i), markers.MarkerData(i) + markers.MarkerLength(i));
  constexpr size_t kTiff = 6;
  if (d.size() < kTiff + 8) return false;
  uint8_t* t = d.data() + kTiff;
  const size_t n = d.size() - kTiff;
  const bool le = t[0] == 'I';
  if ((t[0] != 'I' && t[0] != 'M') || t[1] != t[0]) return false;
  const uint64_t ifd = Get(t + 4, le, 4);
  if (ifd + 2 > n) return false;
  // IFD 0's entries, then the offset of the next directory.
  const uint64_t next = ifd + 2 + uint64_t{12} * Get(t + ifd, le, 2);
  if (next + 4 > n || Get(t + next, le, 4) == 0) return false;
  // The thumbnail's bytes stay in the block, unreferenced: other
  // directories' values may lie behind them, so nothing is moved.
  std::memset(t + next, 0, 4);
  markers.SetMarker(i, kApp1, int32_t(d.size()), d.data());
  return true;
}

void BlocksFromJpegMarkers(TIOParamsVals& p) {
  const TIEMarkerList& m = p.JpegMarkers;
  p.IccProfile.clear();
  p.XmpPacket.clear();
  std::vector<int32_t> chunks(256, -1);
  int32_t count = -1;
  bool damaged = false;
  for (int32_t i = 0; i < m.Count(); ++i) {
    if (IsXmp(m, i) && p.XmpPacket.empty()) {
      p.XmpPacket.assign(m.MarkerData(i) + sizeof kXmpId, m.MarkerData(i) + m.MarkerLength(i));
      continue;
    }
    if (!IsIcc(m, i)) continue;
    const uint8_t seq = m.MarkerData(i)[12], total = m.MarkerData(i)[13];
    if (seq == 0 || total == 0 || seq > total || (count >= 0 && total != count) || chunks[seq] >= 0) damaged = true;
    else chunks[seq] = i;
    count = total;
  }
  if (count < 0) return;
  const char* kDropped = "the ICC profile's APP2 chunks are damaged (numbering, count or a missing chunk): the profile is dropped";
  if (count == 0 || damaged) {
    AddWarningText(kDropped);
    return;
  }
  for (int32_t s = 1; s <= count; ++s)
    if (chunks[size_t(s)] < 0) {
      AddWarningText(kDropped);
      return;
    }
  for (int32_t s = 1; s <= count; ++s) {
    const int32_t i = chunks[size_t(s)];
    p.IccProfile.insert(p.IccProfile.end(), m.MarkerData(i) + kIccHeader, m.MarkerData(i) + m.MarkerLength(i));
  }
}

void BlocksToJpegMarkers(TIOParamsVals& p) {
  if (!p.WriteMetadataBlocks) return;
  TIEMarkerList& m = p.JpegMarkers;
  bool haveIcc = false, haveXmp = false;
  for (int32_t i = 0; i < m.Count(); ++i) {
    haveIcc = haveIcc || IsIcc(m, i);
    haveXmp = haveXmp || IsXmp(m, i);
  }
  constexpr size_t kChunk = kMarkerData - kIccHeader;
  const size_t chunks = (p.IccProfile.size() + kChunk - 1) / kChunk;
  if (!haveIcc && chunks > 0 && chunks <= 255) {
    for (size_t c = 0; c < chunks; ++c) {
      const size_t at = c * kChunk, len = std::min(kChunk, p.IccProfile.size() - at);
      std::vector<uint8_t> d(kIccId, kIccId + sizeof kIccId);
      d.push_back(uint8_t(c + 1));
      d.push_back(uint8_t(chunks));
      d.insert(d.end(), p.IccProfile.begin() + std::ptrdiff_t(at), p.IccProfile.begin() + std::ptrdiff_t(at + len));
      m.AddMarker(kApp2, d.data(), int32_t(d.size()));
    }
  }
  if (!haveXmp && !p.XmpPacket.empty() && p.XmpPacket.size() + sizeof kXmpId <= kMarkerData) {
    std::vector<uint8_t> d(kXmpId, kXmpId + sizeof kXmpId);
    d.insert(d.end(), p.XmpPacket.begin(), p.XmpPacket.end());
    m.AddMarker(kApp1, d.data(), int32_t(d.size()));
  }
}

}  // namespace k4i
