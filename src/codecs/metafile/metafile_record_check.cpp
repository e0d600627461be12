#include "codecs/metafile/metafile_record_check.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "codecs/metafile/metafile_header.h"
#include "codecs/metafile/metafile_record.h"

namespace k4i {
namespace {

using TRec = metafile::TRecord;

// Pixels one bitmap in a record may have; larger ones are not played.
constexpr uint64_t kMaxBitmapPixels = uint64_t{1} << 26;
// Points and characters one record may draw.
constexpr uint64_t kMaxItems = uint64_t{1} << 20;

// A device-independent bitmap: the header and colour table inside
// [bmi, bmi + bmiBytes), the rows inside bitsBytes. usage 1 (DIB_PAL_COLORS):
// the table holds 16-bit indices into the selected palette.
bool DibFits(const TRec& r, uint64_t bmi, uint64_t bmiBytes, uint64_t bitsBytes, uint32_t usage = 0) {
  if (!r.Has(bmi, bmiBytes) || bmiBytes < 12) return false;
  const uint32_t headerSize = r.U32(bmi);
  int64_t w, h;
  uint32_t bits, compression = 0, used = 0, sizeImage = 0;
  if (headerSize == 12) {  // BITMAPCOREHEADER: 3-byte colour entries
    w = r.U16(bmi + 4), h = r.U16(bmi + 6), bits = r.U16(bmi + 10);
  } else if (headerSize >= 40 && headerSize <= 124) {
    w = r.I32(bmi + 4), h = r.I32(bmi + 8), bits = r.U16(bmi + 14);
    compression = r.U32(bmi + 16), sizeImage = r.U32(bmi + 20), used = r.U32(bmi + 32);
  } else {
    return false;
  }
  if (headerSize > bmiBytes || r.U16(bmi + (headerSize == 12 ? 8 : 12)) != 1) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  if (h < 0) h = -h;
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxBitmapPixels) return false;
  uint64_t colours = 0;
  if (bits <= 8) {
    if (used > (1u << bits)) return false;
    colours = used ? used : (1u << bits);
  } else {
    colours = used <= 256 ? used : 256;
  }
  uint64_t table = colours * (usage == 1 ? 2 : headerSize == 12 ? 3 : 4);
  if (compression == 3 && headerSize == 40) table += 12;  // BI_BITFIELDS masks
  if (table > bmiBytes - headerSize) return false;
  const uint64_t rowBytes = ((static_cast<uint64_t>(w) * bits + 31) / 32) * 4;
  switch (compression) {
    case 0:  // BI_RGB
    case 3:  // BI_BITFIELDS
      return (bits == 16 || bits == 32 || compression == 0) && rowBytes * static_cast<uint64_t>(h) <= bitsBytes;
    case 1:  // BI_RLE8
    case 2:  // BI_RLE4
      return bits == (compression == 1 ? 8u : 4u) && sizeImage > 0 && sizeImage <= bitsBytes;
    default: return false;  // JPEG, PNG and the rest are not passed on
  }
}

// Offset and size pairs of a bitmap in an EMF record: none (size 0) or
// inside the record and a well-formed DIB.
// usageAt: where the record gives its colour use (0: none, RGB colours).
bool EmfDib(const TRec& r, uint64_t offBmiAt, uint64_t usageAt = 0) {
  const uint32_t offBmi = r.U32(offBmiAt), cbBmi = r.U32(offBmiAt + 4);
  const uint32_t offBits = r.U32(offBmiAt + 8), cbBits = r.U32(offBmiAt + 12);
  if (cbBmi == 0) return true;
  return r.Has(offBits, cbBits) && DibFits(r, offBmi, cbBmi, cbBits, usageAt ? r.U32(usageAt) : 0);
}

// Same, for records whose bitmap may not be absent.
bool EmfDibPresent(const TRec& r, uint64_t offBmiAt, uint64_t usageAt = 0) {
  return r.U32(offBmiAt + 4) != 0 && EmfDib(r, offBmiAt, usageAt);
}

// RGNDATA of cb bytes at at: a 32-byte header and its rectangles.
bool RegionFits(const TRec& r, uint64_t at, uint64_t cb) {
  if (!r.Has(at, cb) || cb < 32 || r.U32(at) != 32) return false;
  return r.U32(at + 8) <= (cb - 32) / 16;
}

bool Points(const TRec& r, uint64_t countAt, uint64_t dataAt, uint64_t each) {
  const uint64_t n = r.U32(countAt);
  return n <= kMaxItems && r.Has(dataAt, n * each);
}

bool PolyPoly(const TRec& r, uint64_t each) {
  const uint64_t polys = r.U32(24), total = r.U32(28);
  if (polys > kMaxItems || total > kMaxItems || !r.Has(32, polys * 4 + total * each)) return false;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < polys; ++i) sum += r.U32(32 + 4 * i);
  return sum <= total;
}

bool Text(const TRec& r, uint64_t at, bool wide) {
  const uint64_t chars = r.U32(at + 8), offString = r.U32(at + 12), options = r.U32(at + 16), offDx = r.U32(at + 36);
  if (chars > kMaxItems || !r.Has(at, 40)) return false;
  if (chars == 0) return true;
  const uint64_t dxEach = (options & 0x2000) ? 8 : 4;  // ETO_PDY: x and y per character
  return r.Has(offString, chars * (wide ? 2 : 1)) && r.Has(offDx, chars * dxEach);
}

// A palette DIB whose header gives no colour count (the full table, by
// definition) gets the count written out: some playback sizes its copy of
// the table by the field alone. The DIB at has been checked.
void FillColourCount(std::vector<uint8_t>& out, size_t at) {
  const uint32_t headerSize = out[at] | (out[at + 1] << 8) | (out[at + 2] << 16) | (static_cast<uint32_t>(out[at + 3]) << 24);
  if (headerSize < 40) return;
  const unsigned bits = out[at + 14] | (out[at + 15] << 8);
  uint8_t* used = &out[at + 32];
  if (bits > 8 || used[0] || used[1] || used[2] || used[3]) return;
  const uint32_t n = 1u << bits;
  for (int i = 0; i < 4; ++i) used[i] = static_cast<uint8_t>(n >> (8 * i));
}

// A STRETCHDIB record of the eleven parameter words given and the DIB that
// runs from dibAt to the end of r.
void StretchDib(const TRec& r, std::initializer_list<uint16_t> params, uint64_t dibAt, std::vector<uint8_t>& out) {
  const uint64_t bytes = 6 + 2 * params.size() + (r.Size - dibAt);
  const uint32_t words = static_cast<uint32_t>(bytes / 2);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(words >> (8 * i)));
  out.push_back(0x43), out.push_back(0x0F);
  for (uint16_t w : params) out.push_back(static_cast<uint8_t>(w)), out.push_back(static_cast<uint8_t>(w >> 8));
  const size_t dib = out.size();
  out.insert(out.end(), r.Data + dibAt, r.Data + r.Size);
  FillColourCount(out, dib);
}

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
void AppendU16s(std::vector<uint8_t>& out, std::initializer_list<uint16_t> words) {
  for (uint16_t w : words) out.push_back(static_cast<uint8_t>(w)), out.push_back(static_cast<uint8_t>(w >> 8));
}

}  // namespace

bool EmfRecordPlayable(const uint8_t* record, uint32_t size, uint32_t handles) {
  const TRec r{record, size};
  const uint32_t type = r.U32(0);
  // Object slots: 0 is the metafile itself; stock objects have the top bit
  // over a stock object number (DC_PEN, 19, is the last).
  auto slot = [&](uint64_t at) { return r.U32(at) >= 1 && r.U32(at) < handles; };
  auto used = [&](uint64_t at) { return (r.U32(at) >= 0x80000000u && r.U32(at) <= 0x80000013u) || slot(at); };
  auto min = [&](uint64_t bytes) { return size >= bytes; };
  switch (type) {
    case 2: case 3: case 4: case 5: case 6:  // POLYBEZIER .. POLYLINETO
      return min(28) && Points(r, 24, 28, 8);
    case 85: case 86: case 87: case 88: case 89:  // the same with 16-bit points
      return min(28) && Points(r, 24, 28, 4);
    case 7: case 8: return min(32) && PolyPoly(r, 8);    // POLYPOLYLINE, POLYPOLYGON
    case 90: case 91: return min(32) && PolyPoly(r, 4);  // and with 16-bit points
    case 56: return min(28) && r.U32(24) <= kMaxItems && r.Has(28, r.U32(24) * 9ull);  // POLYDRAW
    case 92: return min(28) && r.U32(24) <= kMaxItems && r.Has(28, r.U32(24) * 5ull);  // POLYDRAW16
    case 9: case 10: case 11: case 12: case 13: case 26: case 27: case 54: case 109: case 120: return min(16);
    case 15: return min(20);  // SETPIXELV
    case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 24: case 25: case 34: case 57: case 58:
    case 67: case 98: case 115:
      return min(12);
    case 23: return min(32);  // SETCOLORADJUSTMENT
    case 28: case 33: case 52: case 59: case 60: case 61: case 65: case 66: case 68: return min(8);
    case 29: case 30: case 31: case 32: case 42: case 43: case 53: case 62: case 63: case 64: return min(24);
    case 35: return min(32);  // SETWORLDTRANSFORM
    case 36: return min(36);  // MODIFYWORLDTRANSFORM
    case 37: case 48: return min(12) && used(8);  // SELECTOBJECT, SELECTPALETTE
    case 40: return min(12) && slot(8);            // DELETEOBJECT: stock objects are never deleted
    case 38: return min(28) && slot(8);                     // CREATEPEN
    case 39: return min(24) && slot(8);                     // CREATEBRUSHINDIRECT
    case 41: return min(28);                                // ANGLEARC
    case 44: return min(32);                                // ROUNDRECT
    case 45: case 46: case 47: case 55: return min(40);     // ARC, CHORD, PIE, ARCTO
    case 49:  // CREATEPALETTE: LOGPALETTE at 12
      return min(16) && slot(8) && r.U16(14) <= 256 && r.Has(16, r.U16(14) * 4ull);
    case 50:  // SETPALETTEENTRIES
      return min(20) && slot(8) && r.U32(16) <= 256 && r.U32(12) <= 256 && r.Has(20, r.U32(16) * 4ull);
    case 51: return min(16) && slot(8) && r.U32(12) <= 1024;  // RESIZEPALETTE
    case 70: return min(12) && r.Has(12, r.U32(8));           // GDICOMMENT
    case 71: return min(32) && used(28) && RegionFits(r, 32, r.U32(24));  // FILLRGN
    case 72: return min(40) && used(28) && RegionFits(r, 40, r.U32(24));  // FRAMERGN
    case 73: case 74: return min(28) && RegionFits(r, 28, r.U32(24));     // INVERTRGN, PAINTRGN
    case 75:  // EXTSELECTCLIPRGN: no region data resets the clip (RGN_COPY)
      return min(16) && (r.U32(8) == 0 || RegionFits(r, 16, r.U32(8)));
    case 76: return min(100) && EmfDib(r, 84, 80);  // BITBLT
    case 77: return min(108) && EmfDib(r, 84, 80);  // STRETCHBLT
    case 114: case 116: return min(108) && EmfDib(r, 84);  // ALPHABLEND, TRANSPARENTBLT
    case 80: return min(76) && EmfDibPresent(r, 48, 64);  // SETDIBITSTODEVICE
    case 81: return min(80) && EmfDibPresent(r, 48, 64);  // STRETCHDIBITS
    case 82: return min(104) && slot(8);              // EXTCREATEFONTINDIRECTW
    case 83: return min(76) && Text(r, 36, false);    // EXTTEXTOUTA
    case 84: return min(76) && Text(r, 36, true);     // EXTTEXTOUTW
    case 93: case 94: return min(32) && slot(8) && EmfDibPresent(r, 16, 12);  // CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
    case 95:  // EXTCREATEPEN: style entries after the fixed part
      return min(52) && slot(8) && r.U32(48) <= 16 && r.Has(52, r.U32(48) * 4ull) && EmfDib(r, 12);
    case 118: {  // GRADIENTFILL: vertices, then triangles (mode 2) or rectangles
      const uint64_t vertices = r.U32(24), shapes = r.U32(28);
      if (!min(36) || vertices > kMaxItems || shapes > kMaxItems) return false;
      if (!r.Has(36, vertices * 16 + shapes * (r.U32(32) == 2 ? 12 : 8))) return false;
      // Every shape's vertex indices must name a vertex.
      const uint64_t each = r.U32(32) == 2 ? 3 : 2;
      for (uint64_t i = 0; i < shapes * each; ++i)
        if (r.U32(36 + vertices * 16 + 4 * i) >= vertices) return false;
      return true;
    }
    default: return false;  // the header, EOF and records we do not pass on
  }
}

void AppendPlayableWmfRecord(const uint8_t* record, size_t size, uint32_t objects, std::vector<uint8_t>& out) {
  const TRec r{record, size};
  const uint16_t fn = r.U16(4);
  auto min = [&](uint64_t bytes) { return size >= bytes; };
  auto object = [&](uint64_t at) { return r.U16(at) < objects; };
  auto append = [&] { out.insert(out.end(), record, record + size); };
  auto hollowBrush = [&] {
    // CREATEBRUSHINDIRECT, BS_NULL: takes the object slot the record would have.
    const uint8_t brush[14] = {7, 0, 0, 0, 0xFC, 0x02, 1, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), brush, brush + sizeof brush);
  };
  // A DIB from byte at to the record's end.
  auto dib = [&](uint64_t at, uint32_t usage = 0) {
    if (!r.Has(at, 12)) return false;
    const uint32_t headerSize = r.U32(at);
    uint64_t bmiBytes = headerSize;
    if (headerSize >= 40 && headerSize <= 124) {
      const uint32_t bits = r.U16(at + 14), used = r.U32(at + 32);
      const uint64_t colours = bits <= 8 ? (used ? used : (1u << std::min<uint32_t>(bits, 8))) : std::min<uint32_t>(used, 256);
      bmiBytes += colours * (usage == 1 ? 2 : 4) + (r.U32(at + 16) == 3 ? 12 : 0);
    } else if (headerSize == 12) {
      const uint32_t bits = r.U16(at + 10);
      bmiBytes += bits <= 8 ? (3u << std::min<uint32_t>(bits, 8)) : 0;
    } else {
      return false;
    }
    if (!r.Has(at, bmiBytes)) return false;
    return DibFits(r, at, bmiBytes, size - at - bmiBytes, usage);
  };
  bool ok = false;
  switch (fn) {
    // Object records: a stand-in keeps the numbering when one fails.
    case 0x02FA: ok = min(16); break;  // CREATEPENINDIRECT
    case 0x02FC: ok = min(14); break;  // CREATEBRUSHINDIRECT
    case 0x00F7:                       // CREATEPALETTE
      ok = min(10) && r.U16(8) <= 256 && r.Has(10, r.U16(8) * 4ull);
      break;
    case 0x0142: ok = min(14) && dib(10, r.U16(8)); break;  // DIBCREATEPATTERNBRUSH: style, colour use, DIB
    case 0x02FB: {                                // CREATEFONTINDIRECT
      if (!min(6 + 18)) break;
      // The face name field is 32 bytes; writers often stop after the name.
      // The record is passed on at its full length, the name ended inside it.
      std::vector<uint8_t> font(record, record + size);
      if (font.size() < 6 + 18 + 32) font.resize(6 + 18 + 32, 0);
      font[6 + 18 + 31] = 0;
      font.resize((font.size() + 1) & ~size_t{1}, 0);
      const uint32_t words = static_cast<uint32_t>(font.size() / 2);
      for (int i = 0; i < 4; ++i) font[i] = static_cast<uint8_t>(words >> (8 * i));
      out.insert(out.end(), font.begin(), font.end());
      return;
    }
    case 0x06FF: case 0x01F9: return hollowBrush();  // CREATEREGION, CREATEPATTERNBRUSH: not passed on
    // Records that name objects.
    case 0x012D: case 0x01F0: case 0x0234: case 0x012C: case 0x012A: case 0x012B: ok = min(8) && object(6); break;
    case 0x0228: ok = min(10) && object(6) && object(8); break;   // FILLREGION
    case 0x0429: ok = min(14) && object(10) && object(12); break; // FRAMEREGION
    case 0x0139: ok = min(8) && object(6); break;                 // RESIZEPALETTE
    case 0x0037:                                                   // SETPALENTRIES
      ok = min(10) && r.U16(8) <= 256 && r.Has(10, r.U16(8) * 4ull);
      break;
    // State and shape records with fixed parameters.
    case 0x001E: case 0x0035: ok = min(6); break;
    case 0x0102: case 0x0103: case 0x0104: case 0x0106: case 0x0107: case 0x0108: case 0x0127: case 0x012E:
      ok = min(8);
      break;
    case 0x0201: case 0x0209: case 0x020A: case 0x020B: case 0x020C: case 0x020D: case 0x020E: case 0x020F:
    case 0x0211: case 0x0213: case 0x0214: case 0x0220: case 0x0231:
      ok = min(10);
      break;
    case 0x0410: case 0x0412: case 0x0415: case 0x0416: case 0x0418: case 0x041B: case 0x041F: ok = min(14); break;
    case 0x0419: case 0x0548: ok = min(16); break;  // FLOODFILL, EXTFLOODFILL
    case 0x061C: case 0x061D: ok = min(18); break;  // ROUNDRECT, PATBLT
    case 0x0817: case 0x081A: case 0x0830: ok = min(22); break;  // ARC, PIE, CHORD
    case 0x0324: case 0x0325:  // POLYGON, POLYLINE
      ok = min(8) && r.Has(8, r.U16(6) * 4ull);
      break;
    case 0x0538: {  // POLYPOLYGON
      const uint64_t polys = r.U16(6);
      if (!min(8) || !r.Has(8, polys * 2)) break;
      uint64_t points = 0;
      for (uint64_t i = 0; i < polys; ++i) points += r.U16(8 + 2 * i);
      ok = r.Has(8 + polys * 2, points * 4);
      break;
    }
    case 0x0521: {  // TEXTOUT: the string, padded to a word, then y and x
      const uint64_t n = r.U16(6);
      ok = min(8) && r.Has(8, ((n + 1) & ~uint64_t{1}) + 4);
      break;
    }
    case 0x0A32: {  // EXTTEXTOUT: y, x, count, options, [rectangle], string, [dx]
      const uint64_t n = r.U16(10), options = r.U16(12);
      const uint64_t at = 14 + ((options & 0x0006) ? 8 : 0);  // ETO_OPAQUE, ETO_CLIPPED
      ok = min(14) && r.Has(at, n);
      break;
    }
    // Bitmap records: the DIB runs to the record's end; without one the
    // parameters have an extra reserved word.
    // With a DIB, these two go on as the STRETCHDIB record of the same
    // drawing: some playback takes a parameter of theirs for the colour use
    // that only STRETCHDIB has (they are DIB_RGB_COLORS by definition).
    case 0x0940:  // DIBBITBLT: rop, ySrc, xSrc, height, width, yDest, xDest
      if (size == 24) return append();
      if (min(22 + 12) && dib(22))
        return StretchDib(r, {r.U16(6), r.U16(8), 0, r.U16(14), r.U16(16), r.U16(10), r.U16(12), r.U16(14), r.U16(16),
                              r.U16(18), r.U16(20)}, 22, out);
      break;
    case 0x0B41:  // DIBSTRETCHBLT: rop, srcH, srcW, ySrc, xSrc, destH, destW, yDest, xDest
      if (size == 28) return append();
      if (min(26 + 12) && dib(26))
        return StretchDib(r, {r.U16(6), r.U16(8), 0, r.U16(10), r.U16(12), r.U16(14), r.U16(16), r.U16(18), r.U16(20),
                              r.U16(22), r.U16(24)}, 26, out);
      break;
    case 0x0F43: ok = min(28 + 12) && dib(28, r.U16(10)); break;      // STRETCHDIB
    case 0x0D33: ok = min(24 + 12) && dib(24, r.U16(6)); break;       // SETDIBTODEV
    // BITBLT and STRETCHBLT without a bitmap (a pattern operation, the
    // parameters with a reserved word); their device-dependent bitmaps are
    // not passed on.
    case 0x0922: if (size == 24) return append(); break;
    case 0x0B23: if (size == 28) return append(); break;
    default: break;  // escapes, old device-dependent bitmaps, unknown records
  }
  if (ok) {
    const size_t start = out.size();
    append();
    if (fn == 0x0142) FillColourCount(out, start + 10);
    if (fn == 0x0F43) FillColourCount(out, start + 28);
    if (fn == 0x0D33) FillColourCount(out, start + 24);
  } else if (fn == 0x02FA || fn == 0x02FC || fn == 0x00F7 || fn == 0x0142) hollowBrush();
}

// The header record, the records that lie inside the file up to the end
// record, and an end record; the header's byte and record counts to match.
std::vector<uint8_t> CheckedEmfCopy(const std::vector<uint8_t>& bytes, uint32_t handles) {
  const size_t headerSize = U32(&bytes[4]);  // checked against the file by the header reader
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(headerSize));
  size_t at = headerSize;
  uint32_t records = 1;
  for (uint64_t n = 1; n < kMaxMetafileRecords; ++n) {
    if (bytes.size() - at < 8) break;
    const uint32_t type = U32(&bytes[at]), size = U32(&bytes[at + 4]);
    if (size < 8 || size % 4 != 0 || size > bytes.size() - at) break;
    if (type == 14) break;  // EMR_EOF
    // Records GDI would play unchecked are checked here; what fails, and a
    // second header (it would restart the playback state), is left out.
    if (type != 1 && EmfRecordPlayable(&bytes[at], size, handles)) {
      out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + size));
      ++records;
    }
    at += size;
  }
  // EMR_EOF: no palette entries, the palette offset, the record's own size.
  const uint8_t eof[20] = {14, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 20, 0, 0, 0};
  out.insert(out.end(), eof, eof + sizeof eof);
  ++records;
  PutU32(&out[48], static_cast<uint32_t>(out.size()));  // nBytes
  PutU32(&out[52], records);                           // nRecords
  return out;
}

// The standard header and the records that lie inside the file up to the
// end record, without the placeable header (GDI does not know it), whose
// bounding box becomes a window origin and extent set before the first
// record; an end record; the header's sizes to match. Empty with a reason
// when the first record already runs past the file.
std::vector<uint8_t> CheckedWmfCopy(const std::vector<uint8_t>& bytes, const TMetafileHeader& h, std::string& error) {
  const size_t headerAt = h.Records - 18;
  std::vector<uint8_t> out(bytes.begin() + static_cast<ptrdiff_t>(headerAt),
                           bytes.begin() + static_cast<ptrdiff_t>(h.Records));
  const uint32_t objects = U16(&bytes[headerAt + 10]);  // mtNoObjects
  if (h.Placeable) {
    AppendU16s(out, {5, 0, 0x020B, static_cast<uint16_t>(h.Box[1]), static_cast<uint16_t>(h.Box[0])});
    AppendU16s(out, {5, 0, 0x020C, static_cast<uint16_t>(h.Box[3] - h.Box[1]), static_cast<uint16_t>(h.Box[2] - h.Box[0])});
  }
  size_t at = h.Records;
  for (uint64_t n = 0; n < kMaxMetafileRecords; ++n) {
    if (bytes.size() - at < 6) break;
    const uint64_t size = 2ull * U32(&bytes[at]);
    if (size < 6 || size > bytes.size() - at) {
      if (n == 0) {
        error = "Windows metafile record 0 runs past the file";
        return {};
      }
      break;
    }
    if (U16(&bytes[at + 4]) == 0) break;  // META_EOF
    AppendPlayableWmfRecord(&bytes[at], static_cast<size_t>(size), objects, out);
    at += static_cast<size_t>(size);
  }
  AppendU16s(out, {3, 0, 0});
  uint32_t maxRecord = 3;
  for (size_t p = 18; p + 6 <= out.size(); p += 2 * size_t{U32(&out[p])}) maxRecord = std::max(maxRecord, U32(&out[p]));
  PutU16(&out[0], 1);  // a memory metafile
  PutU32(&out[6], static_cast<uint32_t>(out.size() / 2));
  PutU32(&out[12], maxRecord);
  return out;
}

}  // namespace k4i
