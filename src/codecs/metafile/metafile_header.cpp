#include "codecs/metafile/metafile_header.h"

#include <algorithm>
#include <cmath>

#include "codecs/metafile/metafile_record.h"

namespace k4i {
namespace {

constexpr uint32_t kEmrHeader = 1;
constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;

using TBytes = metafile::TRecord;

int32_t MulDivRound(int64_t v, int64_t num, int64_t den) {
  if (den == 0) return 0;
  int64_t r = (v * num + (v >= 0 ? den / 2 : -den / 2)) / den;
  return static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
}

// A header part given by count and offset lies inside the header record.
bool InsideRecord(uint64_t offset, uint64_t bytes, uint64_t recordSize) {
  return bytes == 0 || (offset <= recordSize && bytes <= recordSize - offset);
}

bool ReadEmfHeader(const TBytes& f, TMetafileHeader& h, std::string& error) {
  const uint32_t size = f.U32(4);
  // The description (UTF-16) and the pixel format descriptor must lie
  // inside the header record. The header has the pixel format fields only
  // when it is 100 bytes or more and the description does not start before
  // byte 100 (older writers put it straight after the 88-byte header).
  const uint32_t descriptionAt = f.U32(64), descriptionChars = f.U32(60);
  const bool extended = size >= 100 && (descriptionChars == 0 || descriptionAt >= 100);
  const bool parts = size >= 88 && InsideRecord(descriptionAt, 2ull * descriptionChars, size) &&
                     (!extended || InsideRecord(f.U32(92), f.U32(88), size));
  if (f.U32(0) != kEmrHeader || size < 88 || size > f.Size || f.U32(40) != kEmfSignature || !parts) {
    error = "damaged enhanced metafile header";
    return false;
  }
  h.Kind = TMetafileKind::Emf;
  for (int i = 0; i < 4; ++i) h.Bounds[i] = f.I32(8 + 4 * i), h.Frame[i] = f.I32(24 + 4 * i);
  h.Handles = f.U16(56);
  h.DevicePixels[0] = f.I32(72), h.DevicePixels[1] = f.I32(76);
  h.DeviceMm[0] = f.I32(80), h.DeviceMm[1] = f.I32(84);
  // The frame in 0.01 mm at 96 dpi, as the system's metafile object measures it.
  h.Width = MulDivRound(static_cast<int64_t>(h.Frame[2]) - h.Frame[0], 96, 2540);
  h.Height = MulDivRound(static_cast<int64_t>(h.Frame[3]) - h.Frame[1], 96, 2540);
  return true;
}

bool ReadWmfHeader(const TBytes& f, TMetafileHeader& h, std::string& error) {
  h.Kind = TMetafileKind::Wmf;
  h.Placeable = f.U32(0) == kPlaceableKey;
  const size_t at = h.Placeable ? 22 : 0;
  // The standard header: type 1 (memory) or 2 (disk), 9 words long.
  if (f.Size < at + 18 || (f.U16(at) != 1 && f.U16(at) != 2) || f.U16(at + 2) != 9) {
    error = "damaged Windows metafile header";
    return false;
  }
  h.Records = at + 18;
  if (h.Placeable) {
    for (int i = 0; i < 4; ++i) h.Box[i] = f.I16(6 + 2 * i);
    h.UnitsPerInch = f.U16(14) ? f.U16(14) : 1440;
    h.Width = MulDivRound(static_cast<int64_t>(h.Box[2]) - h.Box[0], 96, h.UnitsPerInch);
    h.Height = MulDivRound(static_cast<int64_t>(h.Box[3]) - h.Box[1], 96, h.UnitsPerInch);
    h.WinX = h.Box[0], h.WinY = h.Box[1], h.WinW = h.Box[2] - h.Box[0], h.WinH = h.Box[3] - h.Box[1];
  }
  // The first window origin and extent: the frame of a plain metafile, and
  // what the records are drawn through in both kinds.
  size_t pos = h.Records;
  bool haveExt = false, haveOrg = false;
  for (uint64_t n = 0; n < kMaxMetafileRecords && f.Size - pos >= 6; ++n) {
    TBytes r{f.Data + pos, f.Size - pos};
    const uint64_t size = 2ull * r.U32(0);
    if (size < 6 || size > f.Size - pos) break;
    const uint16_t fn = r.U16(4);
    if (fn == 0) break;
    if (fn == 0x020C && size >= 10 && !haveExt) h.WinH = r.I16(6), h.WinW = r.I16(8), haveExt = true;
    if (fn == 0x020B && size >= 10 && !haveOrg) h.WinY = r.I16(6), h.WinX = r.I16(8), haveOrg = true;
    if (haveExt && haveOrg) break;
    pos += static_cast<size_t>(size);
  }
  if (!h.Placeable) {
    h.Width = static_cast<int32_t>(std::fabs(h.WinW));
    h.Height = static_cast<int32_t>(std::fabs(h.WinH));
  }
  return true;
}

}  // namespace

bool MetafileKindOf(const uint8_t* bytes, size_t size, TMetafileKind& kind) {
  const TBytes f{bytes, size};
  if (f.U32(0) == kEmrHeader && f.U32(40) == kEmfSignature) {
    kind = TMetafileKind::Emf;
    return true;
  }
  if (f.U32(0) == kPlaceableKey || ((f.U16(0) == 1 || f.U16(0) == 2) && f.U16(2) == 9)) {
    kind = TMetafileKind::Wmf;
    return true;
  }
  return false;
}

bool ReadMetafileHeader(const uint8_t* bytes, size_t size, TMetafileHeader& h, std::string& error) {
  h = TMetafileHeader{};
  const TBytes f{bytes, size};
  TMetafileKind kind{};
  if (MetafileKindOf(bytes, size, kind)) return kind == TMetafileKind::Emf ? ReadEmfHeader(f, h, error) : ReadWmfHeader(f, h, error);
  error = size < 40 ? "the file is too short for a metafile" : "not a Windows or enhanced metafile";
  return false;
}

}  // namespace k4i
