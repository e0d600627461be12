// The drawing state a metafile's records act on (a GDI device context),
// drawn with cairo. Shared by the EMF and WMF record walkers.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/metafile_record.h"

namespace k4i::metafile {

// COLORREF: 0x00BBGGRR.
struct TColorRef {
  uint32_t V = 0;
  double R() const { return (V & 0xFF) / 255.0; }
  double G() const { return ((V >> 8) & 0xFF) / 255.0; }
  double B() const { return ((V >> 16) & 0xFF) / 255.0; }
};

struct TPen {
  uint32_t Style = 0;  // PS_* with cap and join bits
  double Width = 0;    // logical units; 0 is one device pixel
  TColorRef Color;
};

struct TBrush {
  uint32_t Style = 0;  // 0 solid, 1 null, 2 hatched, 3 pattern
  TColorRef Color{0xFFFFFF};
  uint32_t Hatch = 0;
  std::shared_ptr<cairo_surface_t> Pattern;
  // A monochrome pattern (black and white): drawn with the text colour for
  // black and the background colour for white, as they are when it is used.
  bool Mono = false;
};

struct TFont {
  std::string Face = "sans-serif";
  double Height = 12;
  int32_t Weight = 400, Escapement = 0;
  bool Italic = false, Underline = false, Strike = false;
  uint8_t Charset = 0;
};

// A region in device pixels of the output.
using TRegion = std::shared_ptr<cairo_region_t>;
TRegion MakeRegion(cairo_region_t* r);

enum class TObjectKind { Empty, Pen, Brush, Font, Palette, Region, Other };
struct TObject {
  TObjectKind Kind = TObjectKind::Empty;
  TPen Pen;
  TBrush Brush;
  TFont Font;
  std::shared_ptr<const std::vector<uint32_t>> Palette;  // COLORREFs
  std::vector<double> RegionRects;                       // logical l, t, r, b
};

struct TDcState {
  TPen Pen;
  TBrush Brush;
  TFont Font;
  TColorRef TextColor{0}, BkColor{0xFFFFFF};
  int32_t BkMode = 2, Rop2 = 13, PolyFill = 1, TextAlign = 0, MapMode = 1;
  double WinOrgX = 0, WinOrgY = 0, WinExtX = 1, WinExtY = 1;
  double VpOrgX = 0, VpOrgY = 0, VpExtX = 1, VpExtY = 1;
  cairo_matrix_t World{1, 0, 0, 1, 0, 0};
  double CurX = 0, CurY = 0;
  std::shared_ptr<const std::vector<uint32_t>> Palette;  // the selected logical palette; null: the default one
};

// A decoded device-independent bitmap.
struct TDib {
  std::shared_ptr<cairo_surface_t> Surface;
  int32_t Width = 0, Height = 0;
};
// Decodes a BITMAPINFO at info (infoSize bytes) with bits (bitsSize bytes):
// 1/4/8 bits with a colour table (usage 0: RGBQUADs; usage 1: 16-bit indices
// into palette, or into the default palette when palette is null), BI_RLE8,
// BI_RLE4, 16/24/32 bits (BI_BITFIELDS too), bottom-up or top-down. Empty on
// damage.
TDib DecodeDib(const uint8_t* info, uint64_t infoSize, const uint8_t* bits, uint64_t bitsSize, uint32_t usage = 0,
               const std::vector<uint32_t>* palette = nullptr);
// The bytes of the BITMAPINFO (header, masks, colour table) at the start of
// a packed DIB of avail bytes; 0 when the header does not fit.
uint64_t PackedDibInfoSize(const uint8_t* dib, uint64_t avail, uint32_t usage);
// The system's default logical palette (20 static colours, COLORREFs).
const std::vector<uint32_t>& DefaultPalette();

// Raster operations: bit i of a ROP3 code is the result for pattern bit
// (i >> 2) & 1, source bit (i >> 1) & 1 and destination bit i & 1; bit i of
// a ROP2 code minus 1 the result for pen bit (i >> 1) & 1 and destination
// bit i & 1. Applied to every bit of the pixel values.
uint32_t ApplyRop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d);
uint32_t ApplyRop2(int32_t rop2, uint32_t p, uint32_t d);

struct TVertex {
  double X, Y;
  uint16_t R, G, B;  // 16-bit channels
};

class TCanvas {
 public:
  TCanvas(uint32_t* pixels, int32_t width, int32_t height);
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TDcState& Dc() { return dc_; }
  // Reference device to output: x_out = x * sx + dx.
  void SetBase(double sx, double sy, double dx, double dy);
  // Logical units per device pixel of the reference device for the metric mapping modes.
  void SetDeviceResolution(double pixelsPerMmX, double pixelsPerMmY) { pxPerMmX_ = pixelsPerMmX; pxPerMmY_ = pixelsPerMmY; }

  void SaveDc();
  void RestoreDc(int32_t relative);
  void ResetObjects(size_t count);
  // A new object at index (EMF) or at the lowest free slot (WMF, index < 0).
  void PutObject(int64_t index, const TObject& object);
  void SelectObject(uint32_t index);
  void SelectStock(uint32_t stock);
  void DeleteObject(uint32_t index);

  // Shapes, in logical coordinates.
  void Polyline(const std::vector<double>& xy, bool close, bool fill);
  void PolyPolygon(const std::vector<double>& xy, const std::vector<uint32_t>& counts, bool fill);
  void PolyBezier(const std::vector<double>& xy, bool fromCurrent);
  void LineTo(double x, double y);
  void MoveTo(double x, double y);
  void Rectangle(double l, double t, double r, double b);
  void RoundRect(double l, double t, double r, double b, double w, double h);
  void Ellipse(double l, double t, double r, double b);
  // kind 0 arc, 1 chord, 2 pie.
  void Arc(double l, double t, double r, double b, double x1, double y1, double x2, double y2, int kind);
  void Text(double x, double y, const std::string& utf8, const std::vector<double>& dx, uint32_t options,
            const double* rect);
  // Bitmap: the source rectangle of dib onto the logical destination rectangle.
  // Cairo's error state is sticky: once a call has failed (a singular
  // matrix, say) nothing more draws, and some getters then hand out
  // patterns nobody frees, so drawing stops there.
  bool Broken() const { return cairo_status(cr_) != CAIRO_STATUS_SUCCESS; }
  void Blit(double x, double y, double w, double h, const TDib* dib, double sx, double sy, double sw, double sh,
            uint32_t rop);
  void SetPixel(double x, double y, TColorRef c);
  // Gradient fills: mode 0 horizontal and 1 vertical rectangles (vertex
  // index pairs), 2 triangles (index triples).
  void GradientFill(const std::vector<TVertex>& vertices, const std::vector<uint32_t>& indices, uint32_t mode);

  // Regions: logical rectangles (WMF region objects, mapped when used) or
  // device rectangles of the reference device (EMF region data).
  TRegion LogicalRegion(const std::vector<double>& ltrb);
  TRegion DeviceRegion(const std::vector<double>& ltrb);
  void FillRegion(const TRegion& region, const TBrush* brush);  // null: the selected brush, with ROP2
  void FrameRegion(const TRegion& region, const TBrush& brush, double w, double h);
  void InvertRegion(const TRegion& region);
  // mode: 1 RGN_AND, 2 RGN_OR, 3 RGN_XOR, 4 RGN_DIFF, 5 RGN_COPY; a null
  // region with RGN_COPY removes the clipping.
  void SelectClipRegion(const TRegion& region, uint32_t mode);
  const TObject* Object(uint32_t index) const { return index < objects_.size() ? &objects_[index] : nullptr; }

  // Paths.
  void BeginPath();
  void EndPath();
  void AbortPath();
  void CloseFigure();
  void StrokePath(bool fill, bool stroke);
  void SelectClipPath();
  // Clipping by logical rectangles.
  void IntersectClip(double l, double t, double r, double b);
  void ExcludeClip(double l, double t, double r, double b);
  void ResetClip();

 private:
  struct TBox {
    int32_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
    bool Empty() const { return X1 <= X0 || Y1 <= Y0; }
    int32_t W() const { return X1 - X0; }
  };
  void ApplyLogical();
  void Finish(bool fill, bool stroke);
  void SetSourceBrush();
  bool SetPenForStroke();
  double DeviceScale() const;
  void BeginShape();
  // The device pixels the current path covers (filled or stroked with the
  // current settings) inside the clip: a box and one byte per pixel of it.
  TBox PathBox(bool stroke);
  std::vector<uint8_t> Coverage(const TBox& box, bool stroke);
  // The current source rendered over box in device pixels (ARGB32, premultiplied).
  std::vector<uint32_t> RenderSource(const TBox& box, const double* clipRect);
  void FillPath(int32_t rop2);
  // Combines the brush (or pen colour) with the pixels the current path covers.
  void RopPath(bool stroke, int32_t rop2, uint8_t rop3, const TDib* dib, const double* srcMap);
  TRegion CurrentClip();
  void ClipToRegion(const TRegion& region);
  void PathFromRegion(const TRegion& region);

  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  int32_t width_, height_;
  uint32_t* pixels_;
  cairo_matrix_t base_{1, 0, 0, 1, 0, 0};
  double pxPerMmX_ = 3.78, pxPerMmY_ = 3.78;
  TDcState dc_;
  std::vector<TDcState> stack_;
  std::vector<TObject> objects_;
  bool inPath_ = false;
  cairo_path_t* path_ = nullptr;
};

}  // namespace k4i::metafile
