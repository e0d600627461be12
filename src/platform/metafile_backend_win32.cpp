// The Windows side of metafile drawing: GDI plays the metafile into a
// 32-bit top-down DIB section holding the caller's pixels. GDI is handed the
// codec's checked copy (records up to the first one that runs past the
// file, each one's own fields checked, then an end record): not every GDI
// checks the counts and offsets inside records.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/metafile_backend.h"
#include "platform/win32_error.h"

namespace k4i::metafile {
namespace {

// Pens far wider than the picture draw the same pixels as pens as wide as
// it, but the system's wide-line code may take minutes on them (a damaged
// width of millions of units): before each record that draws, a pen whose
// width on the device passes 4 x (width + height) is replaced for that
// record by the same pen at that width.
double PenLimit(int32_t width, int32_t height) { return 4.0 * (static_cast<double>(width) + height); }

double DeviceLength(HDC dc, int32_t logical) {
  POINT p[2] = {{0, 0}, {logical, 0}};
  if (!LPtoDP(dc, p, 2)) return 0;
  return std::hypot(static_cast<double>(p[1].x - p[0].x), static_cast<double>(p[1].y - p[0].y));
}

// The pen's width in logical units (0 when it cannot be read).
int32_t LogicalPenWidth(HGDIOBJ pen, bool& extended, LOGPEN& lp, std::vector<uint8_t>& ext) {
  const int size = GetObjectA(pen, 0, nullptr);
  extended = size != static_cast<int>(sizeof(LOGPEN));
  if (!extended) return GetObjectA(pen, sizeof lp, &lp) ? lp.lopnWidth.x : 0;
  if (size < static_cast<int>(sizeof(EXTLOGPEN))) return 0;
  ext.resize(static_cast<size_t>(size));
  if (GetObjectA(pen, size, ext.data()) != size) return 0;
  return static_cast<int32_t>(reinterpret_cast<const EXTLOGPEN*>(ext.data())->elpWidth);
}

// The device context's state as the codec's cost estimate reads it before
// a record plays: the mapping is read back from GDI itself (LPtoDP of three
// points), as GDI folds the picture's frame, the record's mapping modes and
// the world transform into it.
class TGdiCostView final : public TCostView {
 public:
  TGdiCostView(HDC dc, int32_t width, int32_t rows, double penLimit)
      : dc_(dc), width_(width), rows_(rows), penLimit_(penLimit) {}
  int32_t Width() const override { return width_; }
  int32_t Rows() const override { return rows_; }
  void ToDevice(double& x, double& y) const override {
    Map();
    const double nx = m_[0] * x + m_[2] * y + m_[4], ny = m_[1] * x + m_[3] * y + m_[5];
    x = nx, y = ny;
  }
  double PenWidth() const override {
    HGDIOBJ pen = GetCurrentObject(dc_, OBJ_PEN);
    if (!pen) return 1;
    bool extended = false;
    LOGPEN lp{};
    std::vector<uint8_t> ext;
    const int32_t width = LogicalPenWidth(pen, extended, lp, ext);
    if (!extended) {
      if (lp.lopnStyle == PS_NULL) return 0;
      if (width <= 0) return 1;
    } else {
      if (ext.size() < sizeof(EXTLOGPEN)) return 1;
      const DWORD style = reinterpret_cast<const EXTLOGPEN*>(ext.data())->elpPenStyle;
      if ((style & PS_STYLE_MASK) == PS_NULL) return 0;
      if ((style & PS_TYPE_MASK) == PS_COSMETIC || width <= 0) return 1;
    }
    return std::clamp(DeviceLength(dc_, width), 1.0, penLimit_);
  }
  bool NullBrush() const override {
    HGDIOBJ brush = GetCurrentObject(dc_, OBJ_BRUSH);
    LOGBRUSH lb{};
    return brush && GetObjectA(brush, sizeof lb, &lb) == sizeof lb && lb.lbStyle == BS_NULL;
  }
  void CurrentPoint(double& x, double& y) const override {
    POINT p{0, 0};
    GetCurrentPositionEx(dc_, &p);
    x = p.x, y = p.y;
  }
  double FontHeight() const override {
    TEXTMETRICW tm{};
    if (!GetTextMetricsW(dc_, &tm)) return 16;
    Map();
    return std::fabs(tm.tmHeight) * std::sqrt(std::fabs(m_[0] * m_[3] - m_[1] * m_[2]));
  }
  double ClipRects() const override {
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    if (!rgn) return 0;
    double rects = 0;
    if (GetClipRgn(dc_, rgn) == 1) {
      const DWORD bytes = GetRegionData(rgn, 0, nullptr);
      if (bytes > sizeof(RGNDATAHEADER)) rects = double(bytes - sizeof(RGNDATAHEADER)) / sizeof(RECT);
    }
    DeleteObject(rgn);
    return rects;
  }
  std::vector<double> PathPoints() const override {
    std::vector<double> xy;
    const int n = GetPath(dc_, nullptr, nullptr, 0);
    if (n <= 0) return xy;
    std::vector<POINT> pts(static_cast<size_t>(n));
    std::vector<BYTE> kinds(static_cast<size_t>(n));
    const int got = GetPath(dc_, pts.data(), kinds.data(), n);
    for (int i = 0; i < got && i < n; ++i) {
      xy.push_back(pts[static_cast<size_t>(i)].x);
      xy.push_back(pts[static_cast<size_t>(i)].y);
    }
    return xy;
  }

 private:
  // x' = m0 x + m2 y + m4, y' = m1 x + m3 y + m5, probed at a scale that
  // keeps GDI's integer points inside their range.
  void Map() const {
    if (mapped_) return;
    mapped_ = true;
    for (const LONG s : {LONG{1} << 20, LONG{1} << 10, LONG{16}}) {
      POINT p[3] = {{0, 0}, {s, 0}, {0, s}};
      if (!LPtoDP(dc_, p, 3)) continue;
      bool fits = true;
      for (const POINT& q : p) fits = fits && std::labs(q.x) < (1L << 29) && std::labs(q.y) < (1L << 29);
      if (!fits) continue;
      m_[0] = double(p[1].x - p[0].x) / s, m_[1] = double(p[1].y - p[0].y) / s;
      m_[2] = double(p[2].x - p[0].x) / s, m_[3] = double(p[2].y - p[0].y) / s;
      m_[4] = p[0].x, m_[5] = p[0].y;
      return;
    }
  }
  HDC dc_;
  int32_t width_, rows_;
  double penLimit_;
  mutable bool mapped_ = false;
  mutable double m_[6] = {1, 0, 0, 1, 0, 0};
};

// What the record callback works with: the band's size, the codec's
// estimate and the budget that spans the bands.
struct TPlayState {
  int32_t Width, Height, Rows;
  const TPlayback* Playback;
  TDrawBudget* Budget;
  uint64_t Index;
  std::string Error;
};

int CALLBACK PlayRecord(HDC dc, HANDLETABLE* table, const ENHMETARECORD* record, int objects, LPARAM data) {
  auto& st = *reinterpret_cast<TPlayState*>(data);
  // Each record pays for what it would draw before GDI plays it: once the
  // budget is spent nothing more is played and the walk ends.
  st.Budget->StartRecord(st.Index++);
  const double limit = PenLimit(st.Width, st.Height);
  {
    const TGdiCostView view(dc, st.Width, st.Rows, limit);
    const double cost = st.Playback->RecordCost(reinterpret_cast<const uint8_t*>(record), record->nSize, view);
    if (cost > 0 && !st.Budget->Charge(cost)) {
      st.Error = st.Budget->Reason();
      return 0;
    }
  }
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
    const int32_t width = current ? LogicalPenWidth(current, extended, lp, ext) : 0;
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

std::string GdiFailure(const char* call) {
  const DWORD code = GetLastError();
  return std::string(call) + " failed" + (code ? ": " + Win32ErrorText(code) : std::string());
}

// The checked copy as GDI's enhanced metafile (a Windows metafile converted
// by GDI, its picture's size in 0.01 mm).
TEnhMetaFile OpenChecked(const TPlayback& playback, std::string& error) {
  std::vector<uint8_t> copy = playback.CheckedCopy(error);
  if (playback.Emf()) {
    TEnhMetaFile mf(SetEnhMetaFileBits(static_cast<UINT>(copy.size()), copy.data()));
    if (!mf) error = GdiFailure("SetEnhMetaFileBits");
    return mf;
  }
  if (copy.empty()) return nullptr;
  int32_t extX = 0, extY = 0, unitsPerInch = 96;
  playback.PictureExtent(extX, extY, unitsPerInch);
  METAFILEPICT pict{};
  pict.mm = MM_ANISOTROPIC;
  pict.xExt = std::max<LONG>(MulDiv(extX, 2540, unitsPerInch), 0);
  pict.yExt = std::max<LONG>(MulDiv(extY, 2540, unitsPerInch), 0);
  TEnhMetaFile mf(SetWinMetaFileBits(static_cast<UINT>(copy.size()), copy.data(), nullptr, &pict));
  if (!mf) error = GdiFailure("SetWinMetaFileBits");
  return mf;
}

}  // namespace

// GDI clips every drawing to the bitmap it draws on itself; the work budget
// is charged from the codec's estimate of each record before GDI plays it.
bool DrawMetafile(const TPlayback& playback, uint32_t* pixels, int32_t width, int32_t height, int32_t top, int32_t rows,
                  TDrawBudget& budget, std::string& error) {
  if (width <= 0 || rows <= 0 || top < 0 || rows > height - top) {
    error = "nothing to draw on";
    return false;
  }
  TEnhMetaFile mf = OpenChecked(playback, error);
  if (!mf) return false;
  TDc dc(CreateCompatibleDC(nullptr));
  if (!dc) {
    error = GdiFailure("CreateCompatibleDC");
    return false;
  }
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = width;
  bmi.bmiHeader.biHeight = -rows;  // top row first, as the caller's pixels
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
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(rows);
  std::memcpy(bits, pixels, count * 4);
  {
    TSelection selected(dc.get(), bitmap.get());
    if (!selected.Ok()) {
      error = GdiFailure("SelectObject");
      return false;
    }
    // The whole picture's frame, moved up by the rows above this band.
    const RECT frame{0, -top, width, height - top};
    // Records that cannot be played are skipped, as on the other side, and
    // what was drawn stays.
    TPlayState state{width, height, rows, &playback, &budget, 0, {}};
    EnumEnhMetaFile(dc.get(), mf.get(), &PlayRecord, &state, &frame);
    GdiFlush();
    if (budget.Spent()) {
      error = state.Error.empty() ? budget.Reason() : state.Error;
      return false;
    }
  }
  const auto* drawn = static_cast<const uint32_t*>(bits);
  for (size_t i = 0; i < count; ++i) pixels[i] = drawn[i] & 0xFFFFFF;
  return true;
}

}  // namespace k4i::metafile
