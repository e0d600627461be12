// The record player: the walkers below read the fields of the records the
// back-end's test passes and hand shapes, text and bitmaps to the canvas.
#include "codecs/metafile/metafile_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/metafile/metafile_dib.h"
#include "codecs/metafile/metafile_record.h"
#include "codecs/metafile/metafile_record_check.h"
#include "platform/code_page.h"

namespace k4i::metafile {
namespace {

// Points per poly record we draw; larger records are skipped so that one
// record cannot take unbounded time.
constexpr uint64_t kMaxPoints = 1u << 20;
constexpr uint64_t kMaxRecords = kMaxMetafileRecords;

// The canvas takes valid UTF-8 only (cairo's stops all further drawing on
// anything else), so lone surrogates become the replacement character.
void AppendUtf8(std::string& out, uint32_t c) {
  if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 63));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC. Surrogates would land in this
    // range too, which is why they are replaced before the length is chosen.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 63));
    out += static_cast<char>(0x80 | (c & 63));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 63));
    out += static_cast<char>(0x80 | ((c >> 6) & 63));
    out += static_cast<char>(0x80 | (c & 63));
  }
}

// Here count is in 16-bit units, not characters, and the caller has already checked that they lie
// inside the record.
std::string Utf16ToUtf8(const TRecord& r, size_t at, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = r.U16(at + 2 * i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
      const uint32_t lo = r.U16(at + 2 * i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Both halves of a pair carry 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // The extra step of i skips the low half, which would otherwise be written again as a
        // replacement character. A half without its partner falls through to AppendUtf8 unchanged.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    // A zero unit becomes a space, so it keeps its place in the text instead of standing as a
    // terminator in the middle of it.
    if (c == 0) c = ' ';
    AppendUtf8(out, c);
  }
  return out;
}

// Windows-1252 for the ANSI charsets, symbol fonts kept as Latin-1.
std::string AnsiToUtf8(const TRecord& r, size_t at, size_t count) {
  static const uint16_t k80[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                   0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                   0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = r.U8(at + i);
    // Outside 0x80..0x9F a byte is its own code point, so the table is consulted for those 32
    // values alone and c - 0x80 stays within it.
    if (c >= 0x80 && c < 0xA0) c = k80[c - 0x80];
    if (c == 0) c = ' ';
    AppendUtf8(out, c);
  }
  return out;
}

// Text of a font's charset (the 8-bit records) through the system's
// converter; unknown charsets are read as Windows-1252 and symbol fonts as
// the bytes themselves (Latin-1), which is what fontconfig's fonts can show.
const char* CodePageOf(uint8_t charset) {
  switch (charset) {
    case 2: return "ISO-8859-1";     // SYMBOL
    case 128: return "CP932";        // SHIFTJIS
    case 129: return "CP949";        // HANGUL
    case 134: return "CP936";        // GB2312
    case 136: return "CP950";        // CHINESEBIG5
    case 161: return "CP1253";       // GREEK
    case 162: return "CP1254";       // TURKISH
    case 177: return "CP1255";       // HEBREW
    case 178: return "CP1256";       // ARABIC
    case 186: return "CP1257";       // BALTIC
    case 204: return "CP1251";       // RUSSIAN
    case 238: return "CP1250";       // EASTEUROPE
    default: return "CP1252";        // ANSI, DEFAULT and the rest
  }
}

// Gives an empty string when the bytes do not fit in the record. When the converter refuses the
// text, AnsiToUtf8 reads the same bytes instead, so a charset the system cannot convert still
// yields something to draw.
std::string CharsetToUtf8(const TRecord& r, size_t at, size_t count, uint8_t charset) {
  if (!r.Has(at, count)) return {};
  std::string out;
  if (!CodePageToUtf8(CodePageOf(charset), r.Data + at, count, out)) return AnsiToUtf8(r, at, count);
  for (char& ch : out)
    if (ch == '\0') ch = ' ';
  return out;
}

// Reads at most 32 units and stops at the first zero, so a name that fills its field needs no
// terminator. An empty name becomes a generic family, so the font has a face to ask for.
std::string FaceName(const TRecord& r, size_t at, bool wide) {
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    const uint32_t c = wide ? r.U16(at + 2 * i) : r.U8(at + i);
    if (c == 0) break;
    AppendUtf8(out, c);
  }
  return out.empty() ? std::string("sans-serif") : out;
}

// An info size of 0 is how a record says it has no bitmap, and it gives the same empty result as a
// damaged one. The dc matters only when usage is 1, where the colour table holds indices into the
// selected palette; without one DecodeDib takes the default palette.
TDib DibAt(const TRecord& r, uint32_t offBmi, uint32_t cbBmi, uint32_t offBits, uint32_t cbBits, uint32_t usage = 0,
           const TDcState* dc = nullptr) {
  if (!r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits) || cbBmi == 0) return {};
  return DecodeDib(r.Data + offBmi, cbBmi, r.Data + offBits, cbBits, usage,
                             dc && dc->Palette ? dc->Palette.get() : nullptr);
}

// A packed DIB (BITMAPINFO then bits) from offset at to the record's end.
TDib PackedDibAt(const TRecord& r, size_t at, uint32_t usage, const TDcState& dc) {
  if (!r.Has(at, 40)) return {};
  const uint64_t infoSize = PackedDibInfoSize(r.Data + at, r.Size - at, usage);
  // PackedDibInfoSize adds up what the header claims, which can be more than the record holds.
  // This check has to come before the subtraction below, where r.Size - at - infoSize would
  // otherwise wrap to a huge size for the bits.
  if (infoSize == 0 || !r.Has(at, infoSize)) return {};
  return DecodeDib(r.Data + at, infoSize, r.Data + at + infoSize, r.Size - at - infoSize, usage,
                             dc.Palette ? dc.Palette.get() : nullptr);
}

// RGNDATA at `at` (cb bytes): its rectangles as l, t, r, b; false on damage.
bool RegionRects(const TRecord& r, size_t at, uint64_t cb, std::vector<double>& ltrb) {
  if (cb < 32 || !r.Has(at, cb)) return false;
  const uint64_t count = r.U32(at + 8);
  // The 32-byte header is followed by 16 bytes per rectangle, so two rectangles need cb of at
  // least 64. The count is capped before it sizes the vector, and the sum is done in 64 bits,
  // where it cannot wrap.
  if (count > kMaxPoints || 32 + count * 16 > cb) return false;
  ltrb.resize(static_cast<size_t>(4 * count));
  for (size_t i = 0; i < ltrb.size(); ++i) ltrb[i] = r.I32(at + 32 + 4 * i);
  return true;
}

enum class TObjectKind { Empty, Pen, Brush, Font, Palette, Region, Other };
// One slot of the object table. Kind says which of the members below counts; the others keep their
// defaults. The palette is shared, so a device state that selected it keeps it alive after the
// slot is deleted.
struct TObject {
  TObjectKind Kind = TObjectKind::Empty;
  TPen Pen;
  TBrush Brush;
  TFont Font;
  std::shared_ptr<const std::vector<uint32_t>> Palette;  // COLORREFs
  std::vector<double> RegionRects;                       // logical l, t, r, b
};

// The objects the records make, by index, as the system's handle table.
class TObjectTable {
 public:
  explicit TObjectTable(size_t count) : objects_(std::min(count, kMaxObjects)) {}
  // A new object at index (EMF) or at the lowest free slot (WMF, index < 0).
  void Put(int64_t index, const TObject& object) {
    // WMF records do not name the slot they create; later records count on the lowest free one
    // having been taken. A create record that stored nothing would therefore shift the indices of
    // the objects after it, so the WMF cases below store an object even when its data is damaged.
    if (index < 0) {
      auto it = std::find_if(objects_.begin(), objects_.end(), [](const TObject& o) { return o.Kind == TObjectKind::Empty; });
      if (it == objects_.end()) {
        if (objects_.size() >= kMaxObjects) return;
        objects_.push_back(object);
      } else {
        *it = object;
      }
      return;
    }
    if (static_cast<uint64_t>(index) >= kMaxObjects) return;
    // EMF names its index, so the table grows up to it and the gap is filled with Empty slots. An
    // object already at that index is replaced.
    if (static_cast<size_t>(index) >= objects_.size()) objects_.resize(static_cast<size_t>(index) + 1);
    objects_[static_cast<size_t>(index)] = object;
  }
  // The pointer is good until the next Put, which may move the vector's storage. A free slot is
  // returned too, with Kind Empty, so callers test Kind and not just for null.
  const TObject* At(uint32_t index) const { return index < objects_.size() ? &objects_[index] : nullptr; }
  // The slot becomes free for the next Put without an index. Selecting copies the pen, brush or
  // font into the device state, so deleting a selected object does not disturb what is drawn with
  // it.
  void Delete(uint32_t index) {
    if (index < objects_.size()) objects_[index] = TObject{};
  }

 private:
  static constexpr size_t kMaxObjects = 65536;
  std::vector<TObject> objects_;
};

// SelectObject: an object of the table, or a stock object (high bit).
void SelectObject(TCanvas& c, const TObjectTable& objects, uint32_t index) {
  TDcState& dc = c.Dc();
  if (index & 0x80000000u) {
    static const uint32_t kGray[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    const uint32_t stock = index & 0x7FFFFFFFu;
    // Stock 0 to 4 run from white through three greys to black, all as solid brushes. Stock 5 and
    // 8 change only the style, to the one that draws nothing, and leave the colour of the current
    // brush or pen in place.
    if (stock <= 4) dc.Brush = TBrush{0, {kGray[stock]}, 0, nullptr};
    else if (stock == 5) dc.Brush.Style = 1;
    else if (stock == 6) dc.Pen = TPen{0, 0, {0xFFFFFF}, {}};
    else if (stock == 7) dc.Pen = TPen{0, 0, {0}, {}};
    else if (stock == 8) dc.Pen.Style = 5;
    else if (stock >= 10 && stock <= 17) dc.Font = TFont{};
    return;
  }
  const TObject* o = objects.At(index);
  if (!o) return;
  if (o->Kind == TObjectKind::Pen) {
    dc.Pen = o->Pen;
  } else if (o->Kind == TObjectKind::Brush) {
    dc.Brush = o->Brush;
  } else if (o->Kind == TObjectKind::Font) {
    dc.Font = o->Font;
  } else if (o->Kind == TObjectKind::Region) {  // as SelectClipRgn
    // The rectangles are stored in logical units and go through the mapping in force now, at
    // selection, not the one at creation. Mode 5 replaces the current clipping instead of
    // combining with it.
    const TRegion region = c.LogicalRegion(o->RegionRects);
    c.SelectClipRegion(&region, 5);
  }
}

// A brush by object index, stock brushes (high bit) included.
bool BrushAt(const TObjectTable& objects, uint32_t index, TBrush& out) {
  static const uint32_t kGray[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
  if (index & 0x80000000u) {
    const uint32_t stock = index & 0x7FFFFFFFu;
    if (stock <= 4) out = TBrush{0, {kGray[stock]}, 0, nullptr};
    else if (stock == 5) out.Style = 1;
    else return false;
    return true;
  }
  const TObject* o = objects.At(index);
  if (!o || o->Kind != TObjectKind::Brush) return false;
  out = o->Brush;
  return true;
}

// A WMF region object's scans as logical rectangles. The object's header
// is 22 bytes as documented, 20 in some writers; each scan is a count of
// x coordinates, top, bottom, the coordinates and the count again, which
// tells the two apart.
bool WmfRegionRects(const TRecord& r, std::vector<double>& ltrb) {
  // Tries the 22-byte header first and the 20-byte one only if the scans do not add up. The scan
  // count sits 12 bytes before the header's end, so it is read at offset 16 or 14 of the record.
  for (const size_t header : {size_t{22}, size_t{20}}) {
    const size_t start = 6 + header;
    const uint64_t scans = static_cast<uint16_t>(r.I16(6 + header - 12));
    ltrb.clear();
    size_t at = start;
    // A scan takes at least 8 bytes even with no coordinates, so a larger count cannot be true.
    // This bounds the loop before it starts.
    bool ok = scans <= r.Size / 8;
    for (uint64_t i = 0; ok && i < scans; ++i) {
      const uint64_t count = r.U16(at);
      // The count must be even, as the coordinates come in left and right pairs, and it must be
      // repeated after them. With the wrong header length the reads are shifted, and the repeated
      // count is what normally gives that away.
      if (count % 2 || !r.Has(at, 8 + 2 * count) || r.U16(at + 6 + 2 * count) != count) {
        ok = false;
        break;
      }
      const double top = r.I16(at + 2), bottom = r.I16(at + 4);
      // Each pair of coordinates makes one rectangle of the scan's height: top 0, bottom 5 and x
      // values 10, 20, 30, 40 give (10, 0, 20, 5) and (30, 0, 40, 5).
      for (uint64_t k = 0; k < count; k += 2)
        ltrb.insert(ltrb.end(), {double(r.I16(at + 6 + 2 * k)), top, double(r.I16(at + 8 + 2 * k)), bottom});
      at += static_cast<size_t>(8 + 2 * count);
    }
    if (ok) return true;
  }
  // Drops the rectangles gathered before the failure, so a damaged region is empty and not half
  // complete.
  ltrb.clear();
  return false;
}

// ---------------------------------------------------------------- EMF

void PlayEmfRecord(TCanvas& c, TObjectTable& objects, const TRecord& r, uint32_t type) {
  auto& dc = c.Dc();
  // Reads a counted array of points into x, y pairs. A point takes 4 bytes with 16-bit coordinates
  // and 8 with 32-bit ones. The count is capped before the vector is sized, and on false the
  // caller leaves the record undrawn.
  auto points = [&](size_t countAt, size_t dataAt, bool sixteen, std::vector<double>& xy) {
    const uint64_t n = r.U32(countAt);
    if (n > kMaxPoints || !r.Has(dataAt, n * (sixteen ? 4 : 8))) return false;
    xy.resize(static_cast<size_t>(2 * n));
    for (size_t i = 0; i < 2 * n; ++i) xy[i] = sixteen ? r.I16(dataAt + 2 * i) : r.I32(dataAt + 4 * i);
    return true;
  };
  std::vector<double> xy;
  switch (type) {
    case EMR_POLYBEZIER: if (points(24, 28, false, xy)) c.PolyBezier(xy, false); break;
    case EMR_POLYBEZIER16: if (points(24, 28, true, xy)) c.PolyBezier(xy, false); break;
    case EMR_POLYBEZIERTO: if (points(24, 28, false, xy)) c.PolyBezier(xy, true); break;
    case EMR_POLYBEZIERTO16: if (points(24, 28, true, xy)) c.PolyBezier(xy, true); break;
    case EMR_POLYGON: if (points(24, 28, false, xy)) c.Polyline(xy, true, true); break;
    case EMR_POLYGON16: if (points(24, 28, true, xy)) c.Polyline(xy, true, true); break;
    case EMR_POLYLINE: if (points(24, 28, false, xy)) c.Polyline(xy, false, false); break;
    case EMR_POLYLINE16: if (points(24, 28, true, xy)) c.Polyline(xy, false, false); break;
    case EMR_POLYLINETO:
    case EMR_POLYLINETO16:
      // These records continue from the current position, so the points go through LineTo one by
      // one and the position moves along with them. Polyline would start at the first point
      // instead.
      if (points(24, 28, type == EMR_POLYLINETO16, xy))
        for (size_t i = 0; i + 1 < xy.size(); i += 2) c.LineTo(xy[i], xy[i + 1]);
      break;
    case EMR_POLYPOLYLINE:
    case EMR_POLYPOLYLINE16:
    case EMR_POLYPOLYGON:
    case EMR_POLYPOLYGON16: {
      const bool sixteen = type == EMR_POLYPOLYLINE16 || type == EMR_POLYPOLYGON16;
      const uint64_t polys = r.U32(24), total = r.U32(28);
      if (polys > kMaxPoints || total > kMaxPoints || !r.Has(32, polys * 4)) break;
      std::vector<uint32_t> counts(static_cast<size_t>(polys));
      uint64_t sum = 0;
      // The point counts come first and the points of all figures follow in one run. Counts of 3
      // and 4 with a total of 7 put the points at offset 40. The sum is kept in 64 bits, as each
      // count may be any 32-bit value.
      for (size_t i = 0; i < counts.size(); ++i) sum += counts[i] = r.U32(32 + 4 * i);
      // The canvas walks xy by these counts, so they must not ask for more points than total,
      // which is what xy is sized for. Fewer is accepted, and the points left over belong to no
      // figure.
      if (sum > total) break;
      const size_t dataAt = static_cast<size_t>(32 + polys * 4);
      if (!r.Has(dataAt, total * (sixteen ? 4 : 8))) break;
      xy.resize(static_cast<size_t>(2 * total));
      for (size_t i = 0; i < xy.size(); ++i) xy[i] = sixteen ? r.I16(dataAt + 2 * i) : r.I32(dataAt + 4 * i);
      c.PolyPolygon(xy, counts, type == EMR_POLYPOLYGON || type == EMR_POLYPOLYGON16);
      break;
    }
    // A zero extent is ignored and the old pair stays, since the mapping has to divide by the
    // window's extent. Both axes are taken or neither.
    case EMR_SETWINDOWEXTEX: if (r.I32(8) != 0 && r.I32(12) != 0) dc.WinExtX = r.I32(8), dc.WinExtY = r.I32(12); break;
    case EMR_SETWINDOWORGEX: dc.WinOrgX = r.I32(8), dc.WinOrgY = r.I32(12); break;
    case EMR_SETVIEWPORTEXTEX: if (r.I32(8) != 0 && r.I32(12) != 0) dc.VpExtX = r.I32(8), dc.VpExtY = r.I32(12); break;
    case EMR_SETVIEWPORTORGEX: dc.VpOrgX = r.I32(8), dc.VpOrgY = r.I32(12); break;
    case EMR_SCALEWINDOWEXTEX:
      // Each axis is multiplied by one field and divided by the next: an extent of 1000 with 3 and
      // 2 becomes 1500. The divisors must not be zero, and a zero multiplier would leave a zero
      // extent behind.
      if (r.I32(12) && r.I32(20) && r.I32(8) && r.I32(16))
        dc.WinExtX = dc.WinExtX * r.I32(8) / r.I32(12), dc.WinExtY = dc.WinExtY * r.I32(16) / r.I32(20);
      break;
    case EMR_SCALEVIEWPORTEXTEX:
      if (r.I32(12) && r.I32(20) && r.I32(8) && r.I32(16))
        dc.VpExtX = dc.VpExtX * r.I32(8) / r.I32(12), dc.VpExtY = dc.VpExtY * r.I32(16) / r.I32(20);
      break;
    case EMR_SETMAPMODE: if (r.U32(8) >= 1 && r.U32(8) <= 8) dc.MapMode = static_cast<int32_t>(r.U32(8)); break;
    case EMR_SETBKMODE: dc.BkMode = static_cast<int32_t>(r.U32(8)); break;
    case EMR_SETPOLYFILLMODE: dc.PolyFill = static_cast<int32_t>(r.U32(8)); break;
    case EMR_SETROP2: dc.Rop2 = static_cast<int32_t>(r.U32(8)); break;
    case EMR_SETTEXTALIGN: dc.TextAlign = static_cast<int32_t>(r.U32(8)); break;
    case EMR_SETTEXTCOLOR: dc.TextColor.V = r.U32(8); break;
    case EMR_SETBKCOLOR: dc.BkColor.V = r.U32(8); break;
    case EMR_MOVETOEX: c.MoveTo(r.I32(8), r.I32(12)); break;
    case EMR_LINETO: c.LineTo(r.I32(8), r.I32(12)); break;
    case EMR_SAVEDC: c.SaveDc(); break;
    case EMR_RESTOREDC: c.RestoreDc(r.I32(8)); break;
    case EMR_SETWORLDTRANSFORM:
    case EMR_MODIFYWORLDTRANSFORM: {
      const TXform x{r.F32(8), r.F32(12), r.F32(16), r.F32(20), r.F32(24), r.F32(28)};
      bool ok = true;
      // One infinite, NaN or huge element would spoil every coordinate that passes through the
      // transform afterwards, so such a matrix is dropped. Mode 1 resets to identity without using
      // the matrix, which is why it goes through whatever the fields hold. Mode 4 replaces the
      // transform.
      for (double v : {x.xx, x.yx, x.xy, x.yy, x.x0, x.y0}) ok = ok && std::isfinite(v) && std::fabs(v) < 1e9;
      const uint32_t mode = type == EMR_SETWORLDTRANSFORM ? 4 : r.U32(32);
      if (mode == 1 || ok) c.TransformWorld(x, mode);
      break;
    }
    case EMR_CREATEPEN: {
      TObject o;
      o.Kind = TObjectKind::Pen;
      o.Pen.Style = r.U32(12);
      // The width is a point in the record; its x is used, and the y at offset 20 is skipped,
      // which puts the colour at 24.
      o.Pen.Width = r.I32(16);
      o.Pen.Color.V = r.U32(24);
      objects.Put(r.U32(8), o);
      break;
    }
    case EMR_EXTCREATEPEN: {
      TObject o;
      o.Kind = TObjectKind::Pen;
      o.Pen.Style = r.U32(28);
      o.Pen.Width = r.U32(32);
      o.Pen.Color.V = r.U32(40);
      // This must come before the style tests below. It sets the low four bits to 5, so a pen with
      // a null brush no longer matches the user style and reads no dash lengths.
      if (r.U32(36) == 1) o.Pen.Style = (o.Pen.Style & ~0xFu) | 5;  // a null brush draws nothing
      // A cosmetic pen (PS_COSMETIC, type bits 0) is one device pixel wide
      // whatever its width says.
      if ((o.Pen.Style & 0xF0000) == 0) o.Pen.Width = 0;
      // PS_USERSTYLE: its dash and gap lengths follow the fixed part.
      if ((o.Pen.Style & 0xF) == 7) {
        const uint64_t n = r.U32(48);
        // More than 16 lengths, or lengths that do not fit in the record, leave the dash list
        // empty; the pen itself is still made.
        if (n <= 16 && r.Has(52, n * 4))
          for (uint64_t i = 0; i < n; ++i) o.Pen.Dashes.push_back(r.U32(52 + 4 * i));
      }
      objects.Put(r.U32(8), o);
      break;
    }
    case EMR_CREATEBRUSHINDIRECT: {
      TObject o;
      o.Kind = TObjectKind::Brush;
      o.Brush.Style = r.U32(12);
      o.Brush.Color.V = r.U32(16);
      o.Brush.Hatch = r.U32(20);
      // Styles 0, 1 and 2 are solid, null and hatched. Other values need a bitmap this record does
      // not carry, so they are drawn solid in the record's colour.
      if (o.Brush.Style > 2) o.Brush.Style = 0;
      objects.Put(r.U32(8), o);
      break;
    }
    case EMR_CREATEDIBPATTERNBRUSHPT:
    case EMR_CREATEMONOBRUSH: {
      TObject o;
      o.Kind = TObjectKind::Brush;
      const bool mono = type == EMR_CREATEMONOBRUSH;
      TDib dib;
      if (mono) {
        // The bitmap's own colours do not count: its 0 bits take the text
        // colour and its 1 bits the background colour when drawn.
        const uint32_t offBmi = r.U32(16), cbBmi = r.U32(20);
        // 48 bytes are the 40-byte header and two colour entries of 4 bytes, the least that can be
        // patched below.
        if (r.Has(offBmi, cbBmi) && cbBmi >= 48 && r.U16(offBmi + 14) == 1) {
          TRecord info{r.Data + offBmi, cbBmi};
          // The record is read-only here, so the header is patched in a copy. Entry 0 becomes
          // black and entry 1 white, and DecodeDib then gives 0x000000 for a 0 bit and 0xFFFFFF
          // for a 1 bit, two values that can be told apart when the brush is drawn.
          std::vector<uint8_t> bw(info.Data, info.Data + cbBmi);
          const uint32_t header = info.U32(0);
          if (header >= 40 && header <= cbBmi - 8) {
            std::memset(&bw[header], 0, 8);
            std::memset(&bw[header + 4], 0xFF, 3);
            bw[32] = 2, bw[33] = bw[34] = bw[35] = 0;  // two colours
            if (r.Has(r.U32(24), r.U32(28)))
              dib = DecodeDib(bw.data(), bw.size(), r.Data + r.U32(24), r.U32(28));
          }
        }
      } else {
        dib = DibAt(r, r.U32(16), r.U32(20), r.U32(24), r.U32(28), r.U32(12), &dc);
      }
      // Both flags ask whether the bitmap is empty, so they are set before it is moved into the
      // pattern. If it could not be decoded, the brush is still stored, as a solid mid-grey one.
      o.Brush.Mono = mono && !dib.Empty();
      o.Brush.Style = !dib.Empty() ? 3 : 0;
      o.Brush.Color.V = 0x808080;
      if (!dib.Empty()) o.Brush.Pattern = std::make_shared<const TDib>(std::move(dib));
      objects.Put(r.U32(8), o);
      break;
    }
    case EMR_EXTCREATEFONTINDIRECTW: {
      TObject o;
      o.Kind = TObjectKind::Font;
      // The logical font starts at offset 12. Its width at 16 and its orientation at 24 are not
      // read.
      o.Font.Height = r.I32(12);
      o.Font.Escapement = r.I32(20);
      o.Font.Weight = r.I32(28);
      o.Font.Italic = r.U8(32) != 0;
      o.Font.Underline = r.U8(33) != 0;
      o.Font.Strike = r.U8(34) != 0;
      o.Font.Charset = r.U8(35);
      o.Font.Face = FaceName(r, 40, true);
      objects.Put(r.U32(8), o);
      break;
    }
    case EMR_CREATEPALETTE: {  // LOGPALETTE: version, count, PALETTEENTRY (R, G, B, flags) each
      TObject o;
      o.Kind = TObjectKind::Palette;
      const uint64_t n = r.U16(14);
      // A palette that does not fit is not stored at all. That is harmless to the numbering here,
      // since EMF records name their slots; the WMF case has to store one anyway.
      if (!r.Has(16, n * 4)) break;
      auto entries = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(n));
      for (size_t i = 0; i < entries->size(); ++i) (*entries)[i] = r.U32(16 + 4 * i) & 0xFFFFFF;
      o.Palette = std::move(entries);
      objects.Put(r.U32(8), o);
      break;
    }
    case EMR_SELECTPALETTE: {
      const TObject* o = objects.At(r.U32(8));
      if (r.U32(8) & 0x80000000u) dc.Palette = nullptr;  // DEFAULT_PALETTE
      else if (o && o->Kind == TObjectKind::Palette) dc.Palette = o->Palette;
      break;
    }
    case EMR_GRADIENTFILL: {
      // TRIVERTEX: x, y, then red, green, blue, alpha in 16 bits; then
      // GRADIENT_RECT pairs or GRADIENT_TRIANGLE triples of indices.
      const uint64_t nv = r.U32(24), ni = r.U32(28), mode = r.U32(32);
      // Triangles take three indices and rectangles two. With 2 vertices and 1 rectangle the data
      // after offset 36 is 2 * 16 + 2 * 4 = 40 bytes. The counts are capped first, so the sum
      // stays far from overflow.
      const uint64_t per = mode == 2 ? 3 : 2;
      if (mode > 2 || nv > kMaxPoints || ni > kMaxPoints || !r.Has(36, nv * 16 + ni * per * 4)) break;
      std::vector<TVertex> v(static_cast<size_t>(nv));
      for (size_t i = 0; i < v.size(); ++i)
        v[i] = {double(r.I32(36 + 16 * i)), double(r.I32(40 + 16 * i)), r.U16(44 + 16 * i), r.U16(46 + 16 * i),
                r.U16(48 + 16 * i)};
      std::vector<uint32_t> idx(static_cast<size_t>(ni * per));
      const size_t at = static_cast<size_t>(36 + nv * 16);
      for (size_t i = 0; i < idx.size(); ++i) idx[i] = r.U32(at + 4 * i);
      c.GradientFill(v, idx, static_cast<uint32_t>(mode));
      break;
    }
    case EMR_FILLRGN:
    case EMR_FRAMERGN: {
      std::vector<double> rects;
      TBrush brush;
      const bool frame = type == EMR_FRAMERGN;
      // FRAMERGN has the frame's width and height at 32 and 36, which moves its region data to 40.
      // The rectangles go through DeviceRegion, unlike those of WMF region objects, which are
      // logical.
      if (!BrushAt(objects, r.U32(28), brush) || !RegionRects(r, frame ? 40 : 32, r.U32(24), rects)) break;
      if (frame) c.FrameRegion(c.DeviceRegion(rects), brush, r.I32(32), r.I32(36));
      else c.FillRegion(c.DeviceRegion(rects), &brush);
      break;
    }
    case EMR_PAINTRGN:
    case EMR_INVERTRGN: {
      std::vector<double> rects;
      if (!RegionRects(r, 28, r.U32(24), rects)) break;
      if (type == EMR_PAINTRGN) c.FillRegion(c.DeviceRegion(rects), nullptr);
      else c.InvertRegion(c.DeviceRegion(rects));
      break;
    }
    case EMR_SELECTOBJECT: SelectObject(c, objects, r.U32(8)); break;
    case EMR_DELETEOBJECT: objects.Delete(r.U32(8)); break;
    case EMR_RECTANGLE: c.Rectangle(r.I32(8), r.I32(12), r.I32(16), r.I32(20)); break;
    case EMR_ROUNDRECT: c.RoundRect(r.I32(8), r.I32(12), r.I32(16), r.I32(20), r.I32(24), r.I32(28)); break;
    case EMR_ELLIPSE: c.Ellipse(r.I32(8), r.I32(12), r.I32(16), r.I32(20)); break;
    case EMR_ARC:
    case EMR_CHORD:
    case EMR_PIE:
      // The four values after the box are the start and end points. The last argument says how the
      // curve is closed: 0 leaves it open, 1 joins its ends and 2 joins them through the centre.
      c.Arc(r.I32(8), r.I32(12), r.I32(16), r.I32(20), r.I32(24), r.I32(28), r.I32(32), r.I32(36),
            type == EMR_ARC ? 0 : type == EMR_CHORD ? 1 : 2);
      break;
    case EMR_SETPIXELV: c.SetPixel(r.I32(8), r.I32(12), TColorRef{r.U32(16)}); break;
    case EMR_BEGINPATH: c.BeginPath(); break;
    case EMR_ENDPATH: c.EndPath(); break;
    case EMR_ABORTPATH: c.AbortPath(); break;
    case EMR_CLOSEFIGURE: c.CloseFigure(); break;
    case EMR_FILLPATH: c.StrokePath(true, false); break;
    case EMR_STROKEPATH: c.StrokePath(false, true); break;
    case EMR_STROKEANDFILLPATH: c.StrokePath(true, true); break;
    case EMR_SELECTCLIPPATH: c.SelectClipPath(); break;
    case EMR_INTERSECTCLIPRECT: c.IntersectClip(r.I32(8), r.I32(12), r.I32(16), r.I32(20)); break;
    case EMR_EXCLUDECLIPRECT: c.ExcludeClip(r.I32(8), r.I32(12), r.I32(16), r.I32(20)); break;
    case EMR_EXTSELECTCLIPRGN: {
      const uint32_t cb = r.U32(8), mode = r.U32(12);
      std::vector<double> rects;
      if (cb == 0) {
        c.SelectClipRegion(nullptr, mode);  // RGN_COPY of no region: no clipping
      } else if (RegionRects(r, 16, cb, rects)) {
        // The rectangles are in device units, so the logical mapping is not applied. Damaged
        // region data leaves the clipping as it was.
        const TRegion region = c.DeviceRegion(rects);
        c.SelectClipRegion(&region, mode);
      }
      break;
    }
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW: {
      const uint64_t n = r.U32(44), offString = r.U32(48), options = r.U32(52), offDx = r.U32(72);
      const bool wide = type == EMR_EXTTEXTOUTW;
      // The count is capped before it sizes the spacing array. For the wide form it counts 16-bit
      // units, each of which takes 2 bytes.
      if (n > 65536 || !r.Has(offString, n * (wide ? 2 : 1))) break;
      // The 8-bit form has no charset of its own and depends on the font selected at this point,
      // so the order of font selection and text matters.
      const std::string text = wide ? Utf16ToUtf8(r, offString, n) : CharsetToUtf8(r, offString, n, dc.Font.Charset);
      std::vector<double> dx;
      // An offset of 0, or an array that does not fit, means no spacing, and the text is still
      // drawn. The array has one entry per unit of the record's string, not per byte of the UTF-8
      // text.
      if (offDx && r.Has(offDx, n * 4)) {
        dx.resize(n);
        for (size_t i = 0; i < n; ++i) dx[i] = r.I32(offDx + 4 * i);
      }
      const double rect[4] = {double(r.I32(56)), double(r.I32(60)), double(r.I32(64)), double(r.I32(68))};
      // Options 2 and 4 fill the rectangle and clip to it. Without either the rectangle's fields
      // mean nothing, so null is passed.
      c.Text(r.I32(36), r.I32(40), text, dx, static_cast<uint32_t>(options), (options & 6) ? rect : nullptr);
      break;
    }
    case EMR_BITBLT:
    case EMR_STRETCHBLT: {
      const bool stretch = type == EMR_STRETCHBLT;
      TDib dib = DibAt(r, r.U32(84), r.U32(88), r.U32(92), r.U32(96), r.U32(80), &dc);
      const double cx = r.I32(32), cy = r.I32(36);
      // A record without a bitmap still draws, with null as the source, because some raster
      // operations need only the brush or the destination. BITBLT has no source size and ends
      // before offset 100, so the destination's size is used for both.
      c.Blit(r.I32(24), r.I32(28), cx, cy, !dib.Empty() ? &dib : nullptr, r.I32(44), r.I32(48),
             stretch ? r.I32(100) : cx, stretch ? r.I32(104) : cy, r.U32(40));
      break;
    }
    case EMR_STRETCHDIBITS: {
      TDib dib = DibAt(r, r.U32(48), r.U32(52), r.U32(56), r.U32(60), r.U32(64), &dc);
      if (dib.Empty()) break;
      // Source y counts from the bitmap's bottom row in DIB terms.
      const double sh = r.I32(44), sy = double(dib.Height) - r.I32(36) - sh;
      // The decoded rows run from the top, so the source y had to be turned over: for a bitmap 100
      // rows high, y = 0 and a source height of 20 give 80, its lowest 20 rows. The destination
      // size sits at 72 and 76, apart from its corner.
      c.Blit(r.I32(24), r.I32(28), r.I32(72), r.I32(76), &dib, r.I32(32), sy, r.I32(40), sh, r.U32(68));
      break;
    }
    case EMR_SETDIBITSTODEVICE: {
      TDib dib = DibAt(r, r.U32(48), r.U32(52), r.U32(56), r.U32(60), r.U32(64), &dc);
      if (dib.Empty()) break;
      const double w = r.I32(40), h = r.I32(44), sy = double(dib.Height) - r.I32(36) - h;
      // The record has one size for source and destination, so nothing is scaled, and no raster
      // operation field, so the plain copy is named here.
      c.Blit(r.I32(24), r.I32(28), w, h, &dib, r.I32(32), sy, w, h, 0xCC0020);
      break;
    }
    default: break;  // records we do not draw (EMF+ comments among them)
  }
}

// ---------------------------------------------------------------- WMF

void PlayWmfRecord(TCanvas& c, TObjectTable& objects, const TRecord& r, uint16_t fn) {
  auto& dc = c.Dc();
  // Parameter i is the signed 16-bit word at 6 + 2 * i, after the size and function. WMF stores a
  // call's arguments last one first, which is why points read as p(1), p(0) and boxes as p(3),
  // p(2), p(1), p(0).
  auto p = [&](int i) { return static_cast<double>(r.I16(6 + 2 * static_cast<size_t>(i))); };
  // A placeable metafile's window stays on its bounding box; records only move it.
  auto window = [&](bool ext, double a, double b) {
    if (ext) {
      if (a != 0 && b != 0) dc.WinExtX = a, dc.WinExtY = b;
    } else {
      dc.WinOrgX = a, dc.WinOrgY = b;
    }
  };
  std::vector<double> xy;
  switch (fn) {
    case 0x0201: dc.BkColor.V = r.U32(6); break;
    case 0x0102: dc.BkMode = r.U16(6); break;
    case 0x0103: break;  // the mapping stays anisotropic onto the output
    case 0x0104: dc.Rop2 = r.U16(6); break;
    case 0x0106: dc.PolyFill = r.U16(6); break;
    case 0x012E: dc.TextAlign = r.U16(6); break;
    case 0x0209: dc.TextColor.V = r.U32(6); break;
    case 0x020B: window(false, p(1), p(0)); break;
    case 0x020C: window(true, p(1), p(0)); break;
    // Moves the origin relative to where it is, while 0x020B above sets it outright.
    case 0x020F: dc.WinOrgX += p(1), dc.WinOrgY += p(0); break;
    case 0x0213: c.LineTo(p(1), p(0)); break;
    case 0x0214: c.MoveTo(p(1), p(0)); break;
    case 0x0415: c.ExcludeClip(p(3), p(2), p(1), p(0)); break;
    case 0x0416: c.IntersectClip(p(3), p(2), p(1), p(0)); break;
    case 0x0817: c.Arc(p(7), p(6), p(5), p(4), p(3), p(2), p(1), p(0), 0); break;
    case 0x081A: c.Arc(p(7), p(6), p(5), p(4), p(3), p(2), p(1), p(0), 2); break;
    case 0x0830: c.Arc(p(7), p(6), p(5), p(4), p(3), p(2), p(1), p(0), 1); break;
    case 0x0418: c.Ellipse(p(3), p(2), p(1), p(0)); break;
    case 0x041B: c.Rectangle(p(3), p(2), p(1), p(0)); break;
    case 0x061C: c.RoundRect(p(5), p(4), p(3), p(2), p(1), p(0)); break;
    // The colour fills the first two words, so the point starts at p(2) and not p(0).
    case 0x041F: c.SetPixel(p(3), p(2), TColorRef{r.U32(6)}); break;
    case 0x061D: c.Blit(p(5), p(4), p(3), p(2), nullptr, 0, 0, 0, 0, r.U32(6)); break;  // PATBLT
    case 0x001E: c.SaveDc(); break;
    case 0x0127: c.RestoreDc(r.I16(6)); break;
    case 0x0324:
    case 0x0325: {
      // A 16-bit count cannot pass 65535, well below kMaxPoints, so the size check is enough here.
      const uint64_t n = r.U16(6);
      if (!r.Has(8, n * 4)) break;
      xy.resize(static_cast<size_t>(2 * n));
      for (size_t i = 0; i < xy.size(); ++i) xy[i] = r.I16(8 + 2 * i);
      c.Polyline(xy, fn == 0x0324, fn == 0x0324);
      break;
    }
    case 0x0538: {
      const uint64_t polys = r.U16(6);
      if (!r.Has(8, polys * 2)) break;
      std::vector<uint32_t> counts(static_cast<size_t>(polys));
      uint64_t total = 0;
      // Each count is at most 65535 and so is their number, so the 64-bit total cannot wrap. The
      // points must then fit in the record before xy is sized.
      for (size_t i = 0; i < counts.size(); ++i) total += counts[i] = r.U16(8 + 2 * i);
      const size_t dataAt = static_cast<size_t>(8 + polys * 2);
      if (!r.Has(dataAt, total * 4)) break;
      xy.resize(static_cast<size_t>(2 * total));
      for (size_t i = 0; i < xy.size(); ++i) xy[i] = r.I16(dataAt + 2 * i);
      c.PolyPolygon(xy, counts, true);
      break;
    }
    case 0x02FA: {  // CREATEPENINDIRECT
      TObject o;
      o.Kind = TObjectKind::Pen;
      o.Pen.Style = r.U16(6);
      // The width is the x of a 16-bit point; its y at offset 10 is skipped and the colour follows
      // at 12.
      o.Pen.Width = r.I16(8);
      o.Pen.Color.V = r.U32(12);
      objects.Put(-1, o);
      break;
    }
    case 0x02FC: {  // CREATEBRUSHINDIRECT
      TObject o;
      o.Kind = TObjectKind::Brush;
      o.Brush.Style = r.U16(6);
      o.Brush.Color.V = r.U32(8);
      o.Brush.Hatch = r.U16(12);
      if (o.Brush.Style > 2) o.Brush.Style = 0;
      objects.Put(-1, o);
      break;
    }
    case 0x0142: {  // DIBCREATEPATTERNBRUSH
      TObject o;
      o.Kind = TObjectKind::Brush;
      if (r.U16(6) == 5) {  // BS_DIBPATTERN: colour usage, then a packed DIB
        TDib dib = PackedDibAt(r, 10, r.U16(8), dc);
        o.Brush.Style = !dib.Empty() ? 3 : 0;
        if (!dib.Empty()) o.Brush.Pattern = std::make_shared<const TDib>(std::move(dib));
      }
      o.Brush.Color.V = 0x808080;
      // Stored whether or not a bitmap was decoded, so the objects created later keep the indices
      // the file expects.
      objects.Put(-1, o);
      break;
    }
    case 0x02FB: {  // CREATEFONTINDIRECT
      TObject o;
      o.Kind = TObjectKind::Font;
      // The same logical font as in EMF with 16-bit fields: the width at 8 and the orientation at
      // 12 are not read, and the face name is in bytes.
      o.Font.Height = r.I16(6);
      o.Font.Escapement = r.I16(10);
      o.Font.Weight = r.I16(14);
      o.Font.Italic = r.U8(16) != 0;
      o.Font.Underline = r.U8(17) != 0;
      o.Font.Strike = r.U8(18) != 0;
      o.Font.Charset = r.U8(19);
      o.Font.Face = FaceName(r, 24, false);
      objects.Put(-1, o);
      break;
    }
    case 0x00F7: {  // CREATEPALETTE: start, count, PALETTEENTRY (R, G, B, flags) each
      TObject o;
      o.Kind = TObjectKind::Palette;
      const uint64_t n = r.U16(8);
      auto entries = std::make_shared<std::vector<uint32_t>>();
      // When the entries do not fit, the palette stays empty. Selecting it does no harm, because
      // DecodeDib takes an empty palette as the default one.
      if (r.Has(10, n * 4)) {
        entries->resize(static_cast<size_t>(n));
        for (size_t i = 0; i < entries->size(); ++i) (*entries)[i] = r.U32(10 + 4 * i) & 0xFFFFFF;
      }
      o.Palette = std::move(entries);
      objects.Put(-1, o);  // a damaged one still takes its slot
      break;
    }
    case 0x06FF: {  // CREATEREGION
      TObject o;
      o.Kind = TObjectKind::Region;
      // The result is not needed: on damage the rectangles are left empty, and the region still
      // takes its slot below.
      WmfRegionRects(r, o.RegionRects);
      objects.Put(-1, o);
      break;
    }
    case 0x01F9: {  // CREATEPATTERNBRUSH: takes a slot in the object table
      TObject o;
      // SelectObject and BrushAt know no object of this kind, so selecting it keeps the current
      // brush and filling a region with it is skipped.
      o.Kind = TObjectKind::Other;
      objects.Put(-1, o);
      break;
    }
    case 0x0234: {  // SELECTPALETTE
      const TObject* o = objects.At(r.U16(6));
      if (o && o->Kind == TObjectKind::Palette) dc.Palette = o->Palette;
      break;
    }
    case 0x012B:    // PAINTREGION
    case 0x012A:    // INVERTREGION
    case 0x0228:    // FILLREGION
    case 0x0429: {  // FRAMEREGION
      const TObject* o = objects.At(r.U16(6));
      if (!o || o->Kind != TObjectKind::Region) break;
      // The region goes through the mapping in force at this record, so one object can land in
      // different places if the window has moved since it was made.
      const TRegion region = c.LogicalRegion(o->RegionRects);
      // Only the fill and frame forms look up a brush, at offset 8. An index that names none
      // leaves the switch with nothing drawn. The frame's height precedes its width in the record.
      TBrush brush;
      if (fn == 0x012B) c.FillRegion(region, nullptr);
      else if (fn == 0x012A) c.InvertRegion(region);
      else if (!BrushAt(objects, r.U16(8), brush)) break;
      else if (fn == 0x0228) c.FillRegion(region, &brush);
      else c.FrameRegion(region, brush, r.I16(12), r.I16(10));
      break;
    }
    case 0x012D: SelectObject(c, objects, r.U16(6)); break;
    case 0x01F0: objects.Delete(r.U16(6)); break;
    case 0x0521: {  // TEXTOUT
      // The string is padded to whole words and the position follows it. With n = 5 it takes 6
      // bytes, so y is at 14 and x at 16.
      const uint64_t n = r.U16(6), padded = (n + 1) & ~1ull;
      if (!r.Has(8, padded + 4)) break;
      const std::string text = CharsetToUtf8(r, 8, n, dc.Font.Charset);
      c.Text(r.I16(8 + padded + 2), r.I16(8 + padded), text, {}, 0, nullptr);
      break;
    }
    case 0x0A32: {  // EXTTEXTOUT
      const double y = p(0), x = p(1);
      const uint64_t n = r.U16(10);
      const uint16_t options = r.U16(12);
      size_t at = 14;
      double rect[4] = {0, 0, 0, 0};
      const bool hasRect = (options & 6) != 0;
      // The rectangle is in the record only when an option asks for it, and then it pushes the
      // string from 14 to 22.
      if (hasRect) {
        for (int i = 0; i < 4; ++i) rect[i] = r.I16(at + 2 * i);
        at += 8;
      }
      if (!r.Has(at, n)) break;
      const std::string text = CharsetToUtf8(r, at, n, dc.Font.Charset);
      std::vector<double> dx;
      const size_t dxAt = at + static_cast<size_t>((n + 1) & ~1ull);
      // Nothing in the record announces the spacing; it is there if the record is long enough. For
      // 5 characters without a rectangle the string ends at 19, is padded to 20, and the array
      // needs 10 more bytes.
      if (n && r.Has(dxAt, n * 2)) {
        dx.resize(static_cast<size_t>(n));
        for (size_t i = 0; i < n; ++i) dx[i] = r.I16(dxAt + 2 * i);
      }
      c.Text(x, y, text, dx, options, hasRect ? rect : nullptr);
      break;
    }
    case 0x0B23:    // STRETCHBLT and BITBLT carry device-dependent bitmaps,
    case 0x0922:    // which are not drawn: only their forms without one are
    case 0x0B41:    // DIBSTRETCHBLT
    case 0x0940:    // DIBBITBLT
    case 0x0F43: {  // STRETCHDIB
      const uint64_t words = r.Size / 2;
      // The high byte of the function is its parameter count in words, and size and function take
      // 3 more. For 0x0940 that makes 9 + 3 = 12 words, with p(8) as the last one.
      if (fn != 0x0F43 && words == (fn >> 8) + 3u) {
        // No bitmap: the record's size says so, and a reserved word
        // follows the source position.
        if (fn == 0x0940 || fn == 0x0922) c.Blit(p(8), p(7), p(6), p(5), nullptr, 0, 0, 0, 0, r.U32(6));
        else c.Blit(p(10), p(9), p(8), p(7), nullptr, 0, 0, 0, 0, r.U32(6));
        break;
      }
      if (fn == 0x0922 || fn == 0x0B23) break;
      size_t dibAt;
      double dst[4], src[4];
      uint32_t rop = r.U32(6);
      if (fn == 0x0F43) {  // rop, usage, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst
        src[3] = p(3), src[2] = p(4), src[1] = p(5), src[0] = p(6);
        dst[3] = p(7), dst[2] = p(8), dst[1] = p(9), dst[0] = p(10);
        // The bitmap starts right after the last parameter: p(10) is at offset 26, so the bitmap
        // is at 28. The two branches below follow the same rule, with p(9) and p(7) last.
        dibAt = 28;
      } else if (fn == 0x0B41) {  // rop, srcH, srcW, ySrc, xSrc, dstH, dstW, yDst, xDst
        src[3] = p(2), src[2] = p(3), src[1] = p(4), src[0] = p(5);
        dst[3] = p(6), dst[2] = p(7), dst[1] = p(8), dst[0] = p(9);
        dibAt = 26;
      } else {  // rop, ySrc, xSrc, h, w, yDst, xDst
        src[1] = p(2), src[0] = p(3), dst[3] = src[3] = p(4), dst[2] = src[2] = p(5);
        dst[1] = p(6), dst[0] = p(7);
        dibAt = 22;
      }
      // What is left could hold no more than a bare 40-byte header, so there are no pixels to copy
      // and the operation runs without a source.
      if (words * 2 <= dibAt + 40) {  // no bitmap: a pattern or constant operation
        c.Blit(dst[0], dst[1], dst[2], dst[3], nullptr, 0, 0, 0, 0, rop);
        break;
      }
      // STRETCHDIB names its colour usage; the two blits always carry RGBQUADs.
      TDib dib = PackedDibAt(r, dibAt, fn == 0x0F43 ? r.U16(10) : 0, dc);
      if (dib.Empty()) break;
      c.Blit(dst[0], dst[1], dst[2], dst[3], &dib, src[0], src[1], src[2], src[3], rop);
      break;
    }
    case 0x0D33: {  // SETDIBTODEV: usage, scan count, start scan, y/x in the DIB, h, w, y/x on the page, DIB
      TDib dib = PackedDibAt(r, 24, r.U16(6), dc);
      if (dib.Empty()) break;
      // The source y counts from the bottom row, as in the EMF form. A bitmap 50 rows high with y
      // = 10 and h = 20 starts at row 20 from the top.
      const double w = p(6), h = p(5), sy = dib.Height - p(3) - h;
      c.Blit(p(8), p(7), w, h, &dib, p(4), sy, w, h, 0xCC0020);
      break;
    }
    case 0x012C: {  // SELECTCLIPREGION: a region object, or none for no clipping
      const TObject* o = objects.At(r.U16(6));
      if (o && o->Kind == TObjectKind::Region) {
        const TRegion region = c.LogicalRegion(o->RegionRects);
        c.SelectClipRegion(&region, 5);
      } else {
        c.ResetClip();
      }
      break;
    }
    default: break;
  }
}

}  // namespace

// Returns false when the first record is already damaged or the work budget runs out. Damage
// further on returns true with error filled in, so the caller keeps what was drawn and can still
// report it.
bool PlayEmf(const std::vector<uint8_t>& bytes, const TMetafileHeader& h, TCanvas& c, std::string& error) {
  const int32_t width = c.Width(), height = c.Height();
  const int32_t* const frame = h.Frame;
  const int32_t* const bounds = h.Bounds;
  TObjectTable objects(h.Handles);
  // Reference device pixels per 0.01 mm; the frame maps onto the output.
  const int32_t* const devPx = h.DevicePixels;
  const int32_t* const devMm = h.DeviceMm;
  // A device of 1920 pixels and 480 mm gives 4 pixels per mm. When a size is missing or negative,
  // 96 dpi is assumed for that axis, about 3.78 pixels per mm.
  double ppmX = devMm[0] > 0 && devPx[0] > 0 ? static_cast<double>(devPx[0]) / devMm[0] : 96 / 25.4;
  double ppmY = devMm[1] > 0 && devPx[1] > 0 ? static_cast<double>(devPx[1]) / devMm[1] : 96 / 25.4;
  c.SetDeviceResolution(ppmX, ppmY);
  double fl = frame[0] * ppmX / 100, ft = frame[1] * ppmY / 100;
  const double fw = (static_cast<double>(frame[2]) - frame[0]) * ppmX / 100;
  const double fh = (static_cast<double>(frame[3]) - frame[1]) * ppmY / 100;
  // Some writers put the frame at the origin while drawing elsewhere (the
  // bounds, in device pixels, say where): the frame is then moved onto the
  // bounds' corner so the drawing shows, at the frame's scale.
  if (bounds[2] > bounds[0] && bounds[3] > bounds[1] &&
      (bounds[0] < fl - 2 || bounds[1] < ft - 2 || bounds[2] > fl + fw + 2 || bounds[3] > ft + fh + 2))
    fl = bounds[0], ft = bounds[1];
  // Scales the frame to the output and moves its corner to the origin: with fl = 10, fw = 400 and
  // an output 800 wide, the scale is 2 and the offset -20, so device x 10 lands on 0. An empty
  // frame sets no base, as the division would fail.
  if (fw > 0 && fh > 0) c.SetBase(width / fw, height / fh, -fl * width / fw, -ft * height / fh);
  size_t at = 0;
  for (uint64_t n = 0; n < kMaxRecords; ++n) {
    if (bytes.size() - at < 8) break;  // no EOF record: what was drawn stays
    TRecord r{bytes.data() + at, bytes.size() - at};
    const uint32_t type = r.U32(0), size = r.U32(4);
    // At least 8 bytes per record guarantees that the loop moves on, and a size within the rest of
    // the file keeps bytes.size() - at from wrapping in the next round.
    if (size < 8 || size % 4 != 0 || size > bytes.size() - at) {
      error = "enhanced metafile record " + std::to_string(n) + " runs past the file";
      return n > 0;
    }
    // Narrows the view from the rest of the file to this record, so that the range checks made
    // while playing it stop at its end and not in the records after it.
    r.Size = size;
    if (type == EMR_EOF) break;
    // A record that fails its checks is skipped, as its size alone is
    // enough to step over it.
    c.Budget().StartRecord(n);
    // Playing relies on this check having passed, since PlayEmfRecord reads many fixed fields
    // without testing the size itself.
    if (EmfRecordPlayable(r.Data, size, h.Handles)) PlayEmfRecord(c, objects, r, type);
    if (c.Budget().Spent()) {
      error = c.Budget().Reason();
      return false;
    }
    // Once the canvas reports itself broken there is no use in playing on, but this counts as a
    // normal end and not as an error.
    if (c.Broken()) break;
    at += size;
  }
  return true;
}

bool PlayWmf(const std::vector<uint8_t>& bytes, const TMetafileHeader& h, TCanvas& c, std::string& error) {
  // The table starts empty and grows as Put finds no free slot, so objects are numbered in the
  // order they are created.
  TObjectTable objects(0);
  // The records' window maps onto the whole output.
  auto& dc = c.Dc();
  // Mode 8 lets x and y scale independently, so the window can be stretched over the whole output.
  // PlayWmfRecord ignores the mapping mode record, which would otherwise undo this.
  dc.MapMode = 8;
  // A window 1000 wide on an output 500 wide draws at half size. When either extent is zero there
  // is nothing to divide by, and the canvas keeps its own mapping.
  if (h.WinW != 0 && h.WinH != 0) {
    dc.WinOrgX = h.WinX, dc.WinOrgY = h.WinY, dc.WinExtX = h.WinW, dc.WinExtY = h.WinH;
    dc.VpExtX = c.Width(), dc.VpExtY = c.Height();
  }
  // mtNoObjects of the standard header, which ends where the records start.
  const uint32_t slots = bytes[h.Records - 8] | (bytes[h.Records - 7] << 8);
  std::vector<uint8_t> checked;
  size_t at = h.Records;
  for (uint64_t n = 0; n < kMaxRecords; ++n) {
    if (bytes.size() - at < 6) break;
    TRecord r{bytes.data() + at, bytes.size() - at};
    // Sizes are in 16-bit words. Doubling in 64 bits keeps a huge 32-bit count from wrapping to a
    // small size that would pass the test below.
    const uint64_t size = 2ull * r.U32(0);
    const uint16_t fn = r.U16(4);
    if (size < 6 || size > bytes.size() - at) {
      error = "Windows metafile record " + std::to_string(n) + " runs past the file";
      return n > 0;
    }
    r.Size = static_cast<size_t>(size);
    if (fn == 0) break;  // META_EOF
    // The record as it passed its checks: as it is, a stand-in that keeps
    // the object table's numbering, or nothing.
    c.Budget().StartRecord(n);
    // Emptied for each record, while its storage is reused.
    checked.clear();
    // Region objects are read here scan by scan inside the record (the
    // checks pass none on to a playback engine that trusts its records).
    if (fn == 0x06FF) checked.assign(r.Data, r.Data + size);
    else AppendPlayableWmfRecord(r.Data, static_cast<size_t>(size), slots, checked);
    // The buffer may hold no record, one or several, so it is walked by the sizes found in it. The
    // checks on playedSize keep p within the buffer and moving forward.
    for (size_t p = 0; checked.size() - p >= 6;) {
      TRecord played{checked.data() + p, checked.size() - p};
      const uint64_t playedSize = 2ull * played.U32(0);
      if (playedSize < 6 || playedSize > played.Size) break;
      played.Size = playedSize;
      PlayWmfRecord(c, objects, played, played.U16(4));
      p += static_cast<size_t>(playedSize);
    }
    if (c.Budget().Spent()) {
      error = c.Budget().Reason();
      return false;
    }
    if (c.Broken()) break;
    at += static_cast<size_t>(size);
  }
  return true;
}

}  // namespace k4i::metafile
