// The Windows side of the metafile service: GDI plays the metafile into a
// 32-bit top-down DIB section holding the caller's pixels. GDI is handed a
// copy whose records we have walked and checked first (records up to the
// first one that runs past the file, each one's own fields checked, then an
// end record): not every GDI checks the counts and offsets inside records.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/metafile_header.h"
#include "platform/metafile_record_check.h"
#include "platform/metafile_renderer.h"
#include "platform/win32_error.h"

namespace k4i {
namespace {

// Pens far wider than the picture draw the same pixels as pens as wide as
// it, but the system's wide-line code may take minutes on them (a damaged
// width of millions of units): before each record that draws, a pen whose
// width on the device passes 4 x (width + height) is replaced for that
// record by the same pen at that width.
struct TPlayback {
  int32_t Width, Height;
};

double DeviceLength(HDC dc, int32_t logical) {
  POINT p[2] = {{0, 0}, {logical, 0}};
  if (!LPtoDP(dc, p, 2)) return 0;
  return std::hypot(static_cast<double>(p[1].x - p[0].x), static_cast<double>(p[1].y - p[0].y));
}

// The pen's width in logical units (0 when it cannot be read).
int32_t PenWidth(HGDIOBJ pen, bool& extended, LOGPEN& lp, std::vector<uint8_t>& ext) {
  const int size = GetObjectA(pen, 0, nullptr);
  extended = size != static_cast<int>(sizeof(LOGPEN));
  if (!extended) return GetObjectA(pen, sizeof lp, &lp) ? lp.lopnWidth.x : 0;
  if (size < static_cast<int>(sizeof(EXTLOGPEN))) return 0;
  ext.resize(static_cast<size_t>(size));
  if (GetObjectA(pen, size, ext.data()) != size) return 0;
  return static_cast<int32_t>(reinterpret_cast<const EXTLOGPEN*>(ext.data())->elpWidth);
}

int CALLBACK PlayRecord(HDC dc, HANDLETABLE* table, const ENHMETARECORD* record, int objects, LPARAM data) {
  const auto& pb = *reinterpret_cast<const TPlayback*>(data);
  // Records that select, delete or restore objects are played as they are.
  static const DWORD kObjectRecords[] = {EMR_HEADER,      EMR_EOF,          EMR_SELECTOBJECT, EMR_DELETEOBJECT,
                                         EMR_CREATEPEN,   EMR_EXTCREATEPEN, EMR_SAVEDC,       EMR_RESTOREDC};
  HPEN narrowed = nullptr;
  HGDIOBJ original = nullptr;
  if (std::find(std::begin(kObjectRecords), std::end(kObjectRecords), record->iType) == std::end(kObjectRecords)) {
    HGDIOBJ current = GetCurrentObject(dc, OBJ_PEN);
    bool extended = false;
    LOGPEN lp{};
    std::vector<uint8_t> ext;
    const int32_t width = current ? PenWidth(current, extended, lp, ext) : 0;
    const double limit = 4.0 * (static_cast<double>(pb.Width) + pb.Height);
    const double device = width > 0 ? DeviceLength(dc, width) : 0;
    if (device > limit) {
      const auto narrow = static_cast<int32_t>(std::max(1.0, width * (limit / device)));
      if (!extended) {
        lp.lopnWidth.x = narrow;
        narrowed = CreatePenIndirect(&lp);
      } else {
        const auto* elp = reinterpret_cast<const EXTLOGPEN*>(ext.data());
        LOGBRUSH lb{elp->elpBrushStyle, elp->elpColor, elp->elpHatch};
        // User dashes are dropped with the width: a pen this wide shows none.
        const DWORD style = elp->elpPenStyle & ~static_cast<DWORD>(PS_STYLE_MASK);
        narrowed = ExtCreatePen(style | PS_SOLID, static_cast<DWORD>(narrow), &lb, 0, nullptr);
      }
      if (narrowed) original = SelectObject(dc, narrowed);
    }
  }
  PlayEnhMetaFileRecord(dc, table, record, static_cast<UINT>(objects));
  if (narrowed) {
    if (GetCurrentObject(dc, OBJ_PEN) == narrowed && original) SelectObject(dc, original);
    if (GetCurrentObject(dc, OBJ_PEN) != narrowed) DeleteObject(narrowed);
  }
  return 1;
}

struct TEnhMetaFileDeleter {
  void operator()(HENHMETAFILE h) const { DeleteEnhMetaFile(h); }
};
using TEnhMetaFile = std::unique_ptr<std::remove_pointer_t<HENHMETAFILE>, TEnhMetaFileDeleter>;

struct TDcDeleter {
  void operator()(HDC h) const { DeleteDC(h); }
};
using TDc = std::unique_ptr<std::remove_pointer_t<HDC>, TDcDeleter>;

struct TBitmapDeleter {
  void operator()(HBITMAP h) const { DeleteObject(h); }
};
using TBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, TBitmapDeleter>;

// Puts the DC's previous bitmap back before the DC or the bitmap goes.
class TSelection {
 public:
  TSelection(HDC dc, HGDIOBJ obj) : dc_(dc), old_(SelectObject(dc, obj)) {}
  ~TSelection() {
    if (old_ && old_ != HGDI_ERROR) SelectObject(dc_, old_);
  }
  bool Ok() const { return old_ && old_ != HGDI_ERROR; }
  TSelection(const TSelection&) = delete;
  TSelection& operator=(const TSelection&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
void AppendU16s(std::vector<uint8_t>& out, std::initializer_list<uint16_t> words) {
  for (uint16_t w : words) out.push_back(static_cast<uint8_t>(w)), out.push_back(static_cast<uint8_t>(w >> 8));
}

std::string GdiFailure(const char* call) {
  const DWORD code = GetLastError();
  return std::string(call) + " failed" + (code ? ": " + Win32ErrorText(code) : std::string());
}

// The header record, the records that lie inside the file up to the end
// record, and an end record; the header's byte and record counts to match.
std::vector<uint8_t> FramedEmf(const std::vector<uint8_t>& bytes, uint32_t handles) {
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
std::vector<uint8_t> FramedWmf(const std::vector<uint8_t>& bytes, const TMetafileHeader& h, std::string& error) {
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

class TGdiMetafile final : public TMetafile {
 public:
  TGdiMetafile(std::vector<uint8_t> bytes, const TMetafileHeader& h) : bytes_(std::move(bytes)), header_(h) {}
  TMetafileKind Kind() const override { return header_.Kind; }
  int32_t Width() const override { return header_.Width; }
  int32_t Height() const override { return header_.Height; }
  bool Render(uint32_t* pixels, int32_t width, int32_t height, std::string& error) const override;

 private:
  TEnhMetaFile Open(std::string& error) const;
  std::vector<uint8_t> bytes_;
  TMetafileHeader header_;
};

TEnhMetaFile TGdiMetafile::Open(std::string& error) const {
  if (header_.Kind == TMetafileKind::Emf) {
    std::vector<uint8_t> emf = FramedEmf(bytes_, header_.Handles);
    TEnhMetaFile mf(SetEnhMetaFileBits(static_cast<UINT>(emf.size()), emf.data()));
    if (!mf) error = GdiFailure("SetEnhMetaFileBits");
    return mf;
  }
  std::vector<uint8_t> wmf = FramedWmf(bytes_, header_, error);
  if (wmf.empty()) return nullptr;
  // The picture's size in 0.01 mm: the bounding box at its units per inch,
  // or the window extent at 96 dpi.
  METAFILEPICT pict{};
  pict.mm = MM_ANISOTROPIC;
  if (header_.Placeable) {
    pict.xExt = MulDiv(header_.Box[2] - header_.Box[0], 2540, header_.UnitsPerInch);
    pict.yExt = MulDiv(header_.Box[3] - header_.Box[1], 2540, header_.UnitsPerInch);
  } else {
    pict.xExt = MulDiv(header_.Width, 2540, 96);
    pict.yExt = MulDiv(header_.Height, 2540, 96);
  }
  pict.xExt = std::max<LONG>(pict.xExt, 0), pict.yExt = std::max<LONG>(pict.yExt, 0);
  TEnhMetaFile mf(SetWinMetaFileBits(static_cast<UINT>(wmf.size()), wmf.data(), nullptr, &pict));
  if (!mf) error = GdiFailure("SetWinMetaFileBits");
  return mf;
}

bool TGdiMetafile::Render(uint32_t* pixels, int32_t width, int32_t height, std::string& error) const {
  if (width <= 0 || height <= 0) {
    error = "nothing to draw on";
    return false;
  }
  TEnhMetaFile mf = Open(error);
  if (!mf) return false;
  TDc dc(CreateCompatibleDC(nullptr));
  if (!dc) {
    error = GdiFailure("CreateCompatibleDC");
    return false;
  }
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = width;
  bmi.bmiHeader.biHeight = -height;  // top row first, as the caller's pixels
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  TBitmap bitmap(CreateDIBSection(dc.get(), &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || !bits) {
    error = GdiFailure("CreateDIBSection");
    return false;
  }
  // 0x00RRGGBB in memory is the DIB's blue, green, red, unused byte order.
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::memcpy(bits, pixels, count * 4);
  {
    TSelection selected(dc.get(), bitmap.get());
    if (!selected.Ok()) {
      error = GdiFailure("SelectObject");
      return false;
    }
    const RECT frame{0, 0, width, height};
    // Records that cannot be played are skipped, as on the other side, and
    // what was drawn stays.
    TPlayback playback{width, height};
    EnumEnhMetaFile(dc.get(), mf.get(), &PlayRecord, &playback, &frame);
    GdiFlush();
  }
  const auto* drawn = static_cast<const uint32_t*>(bits);
  for (size_t i = 0; i < count; ++i) pixels[i] = drawn[i] & 0xFFFFFF;
  return true;
}

}  // namespace

std::unique_ptr<TMetafile> LoadMetafile(std::vector<uint8_t> bytes, std::string& error) {
  TMetafileHeader h;
  if (!ReadMetafileHeader(bytes.data(), bytes.size(), h, error)) return nullptr;
  return std::make_unique<TGdiMetafile>(std::move(bytes), h);
}

}  // namespace k4i
