// The drawing surface the metafile record player (codecs/metafile/) draws
// on, as a GDI device context: the state the records select (pen, brush,
// font, colours, modes, mapping), saved and restored as a whole, and the
// shapes, text, bitmaps and clipping they draw with it. The Linux side
// draws with cairo (metafile_canvas_cairo.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace k4i::metafile {

// COLORREF: 0x00BBGGRR.
struct TColorRef {
  uint32_t V = 0;
  double R() const { return (V & 0xFF) / 255.0; }
  double G() const { return ((V >> 8) & 0xFF) / 255.0; }
  double B() const { return ((V >> 16) & 0xFF) / 255.0; }
};

// A decoded device-independent bitmap: top row first, 0x00RRGGBB each.
struct TDib {
  int32_t Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;
  bool Empty() const { return Pixels.empty(); }
};
// The largest side of a bitmap a canvas draws.
inline constexpr int32_t kMaxDibSide = 32767;

struct TPen {
  uint32_t Style = 0;  // PS_* with cap and join bits
  double Width = 0;    // logical units; 0 is one device pixel
  TColorRef Color;
  // PS_USERSTYLE: dash and gap lengths, alternately, in device pixels for
  // a cosmetic pen and in pen widths for a geometric one.
  std::vector<double> Dashes;
};

struct TBrush {
  uint32_t Style = 0;  // 0 solid, 1 null, 2 hatched, 3 pattern
  TColorRef Color{0xFFFFFF};
  uint32_t Hatch = 0;
  std::shared_ptr<const TDib> Pattern;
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

// An affine transform, x' = xx x + xy y + x0 and y' = yx x + yy y + y0.
struct TXform {
  double xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
};

struct TDcState {
  TPen Pen;
  TBrush Brush;
  TFont Font;
  TColorRef TextColor{0}, BkColor{0xFFFFFF};
  int32_t BkMode = 2, Rop2 = 13, PolyFill = 1, TextAlign = 0, MapMode = 1;
  double WinOrgX = 0, WinOrgY = 0, WinExtX = 1, WinExtY = 1;
  double VpOrgX = 0, VpOrgY = 0, VpExtX = 1, VpExtY = 1;
  TXform World;
  double CurX = 0, CurY = 0;
  std::shared_ptr<const std::vector<uint32_t>> Palette;  // the selected logical palette; null: the default one
};

struct TVertex {
  double X, Y;
  uint16_t R, G, B;  // 16-bit channels
};

// A region in device pixels of the output: rectangles x, y, width, height.
struct TRegionRect {
  int32_t X = 0, Y = 0, W = 0, H = 0;
};
struct TRegion {
  std::vector<TRegionRect> Rects;
};

// What a drawing cost: the primitives that reached the pixels and the
// device pixels they covered.
struct TDrawWork {
  uint64_t Primitives = 0;
  double Pixels = 0;
};

// The work one drawing may do, counted in device pixels covered by what it
// draws: each primitive's part on the output (strokes as their visible
// length times the pen's width, fills as their box). A file may cover its
// picture 64 times over and one record 16 times, each plus a constant for
// small pictures; once either is spent nothing more draws and the walk
// ends with a reason. The budget spans the bands one picture is drawn in.
class TDrawBudget {
 public:
  TDrawBudget(int32_t width, int32_t height)
      : record_(16.0 * width * height + double(1 << 24)), fileLeft_(64.0 * width * height + double(1 << 26)) {}
  void StartRecord(uint64_t index) {
    recordIndex_ = index;
    recordLeft_ = record_;
  }
  // Counts a primitive about to draw; false (draw nothing) once spent.
  bool Charge(double pixels) {
    if (spent_) return false;
    fileLeft_ -= pixels;
    recordLeft_ -= pixels;
    if (fileLeft_ < 0 || recordLeft_ < 0) {
      spent_ = true;
      recordSpent_ = recordLeft_ < 0;
      return false;
    }
    ++work_.Primitives;
    work_.Pixels += pixels;
    return true;
  }
  bool Spent() const { return spent_; }
  std::string Reason() const {
    return "drawing stopped at record " + std::to_string(recordIndex_) +
           (recordSpent_ ? ": the record alone paints more than 16 times the picture"
                         : ": the records paint more than 64 times the picture");
  }
  const TDrawWork& Work() const { return work_; }

 private:
  double record_, recordLeft_ = 0, fileLeft_;
  uint64_t recordIndex_ = 0;
  bool spent_ = false, recordSpent_ = false;
  TDrawWork work_;
};

// The part t0 .. t1 (0 <= t0 <= t1 <= 1) of the segment from a to b that
// lies inside the box x0 .. x1, y0 .. y1 (Liang-Barsky); false when none
// does. Both sides' stroke costs clip with it.
inline bool SegmentInside(double ax, double ay, double bx, double by, double x0, double y0, double x1, double y1,
                          double& t0, double& t1) {
  const double dx = bx - ax, dy = by - ay;
  t0 = 0, t1 = 1;
  bool visible = true;
  auto edge = [&](double p, double q) {
    if (p == 0) {
      if (q < 0) visible = false;
      return;
    }
    const double r = q / p;
    if (p < 0) t0 = t0 > r ? t0 : r;
    else t1 = t1 < r ? t1 : r;
  };
  edge(-dx, ax - x0), edge(dx, x1 - ax), edge(-dy, ay - y0), edge(dy, y1 - ay);
  return visible && t0 <= t1;
}

// What one stroked segment costs the work budget: its visible length times
// the pen's width, at most the picture's area, and one for the segment.
inline double SegmentCost(double visibleLength, double penWidth, double area) {
  const double covered = visibleLength * penWidth;
  return (covered < area ? covered : area) + 1;
}

class TCanvas {
 public:
  virtual ~TCanvas() = default;

  // The picture's size in pixels (the canvas may hold a band of its rows).
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual TDcState& Dc() = 0;
  // Reference device to output: x_out = x * sx + dx.
  virtual void SetBase(double sx, double sy, double dx, double dy) = 0;
  // Reference device pixels per millimetre, for the metric mapping modes.
  virtual void SetDeviceResolution(double pixelsPerMmX, double pixelsPerMmY) = 0;
  // The world transform: mode 1 identity, 2 x before it, 3 x after it, 4 x.
  virtual void TransformWorld(const TXform& x, uint32_t mode) = 0;

  virtual void SaveDc() = 0;
  virtual void RestoreDc(int32_t relative) = 0;

  // Shapes, in logical coordinates.
  virtual void Polyline(const std::vector<double>& xy, bool close, bool fill) = 0;
  virtual void PolyPolygon(const std::vector<double>& xy, const std::vector<uint32_t>& counts, bool fill) = 0;
  virtual void PolyBezier(const std::vector<double>& xy, bool fromCurrent) = 0;
  virtual void LineTo(double x, double y) = 0;
  virtual void MoveTo(double x, double y) = 0;
  virtual void Rectangle(double l, double t, double r, double b) = 0;
  virtual void RoundRect(double l, double t, double r, double b, double w, double h) = 0;
  virtual void Ellipse(double l, double t, double r, double b) = 0;
  // kind 0 arc, 1 chord, 2 pie.
  virtual void Arc(double l, double t, double r, double b, double x1, double y1, double x2, double y2, int kind) = 0;
  // utf8 must be valid UTF-8.
  virtual void Text(double x, double y, const std::string& utf8, const std::vector<double>& dx, uint32_t options,
                    const double* rect) = 0;
  // Once drawing has failed for good, nothing more draws: the walk stops.
  virtual bool Broken() const = 0;
  virtual TDrawBudget& Budget() = 0;
  // Bitmap: the source rectangle of dib onto the logical destination
  // rectangle with a ROP3 (no dib: pattern and destination only).
  virtual void Blit(double x, double y, double w, double h, const TDib* dib, double sx, double sy, double sw,
                    double sh, uint32_t rop) = 0;
  virtual void SetPixel(double x, double y, TColorRef c) = 0;
  // Gradient fills: mode 0 horizontal and 1 vertical rectangles (vertex
  // index pairs), 2 triangles (index triples).
  virtual void GradientFill(const std::vector<TVertex>& vertices, const std::vector<uint32_t>& indices,
                            uint32_t mode) = 0;

  // Regions in device pixels of the output, from logical rectangles (WMF
  // region objects, through the mapping in force) or from rectangles of the
  // reference device (EMF region data).
  virtual TRegion LogicalRegion(const std::vector<double>& ltrb) = 0;
  virtual TRegion DeviceRegion(const std::vector<double>& ltrb) = 0;
  virtual void FillRegion(const TRegion& region, const TBrush* brush) = 0;  // null: the selected brush, with ROP2
  virtual void FrameRegion(const TRegion& region, const TBrush& brush, double w, double h) = 0;
  virtual void InvertRegion(const TRegion& region) = 0;
  // mode: 1 RGN_AND, 2 RGN_OR, 3 RGN_XOR, 4 RGN_DIFF, 5 RGN_COPY; a null
  // region with RGN_COPY removes the clipping.
  virtual void SelectClipRegion(const TRegion* region, uint32_t mode) = 0;

  // Paths.
  virtual void BeginPath() = 0;
  virtual void EndPath() = 0;
  virtual void AbortPath() = 0;
  virtual void CloseFigure() = 0;
  virtual void StrokePath(bool fill, bool stroke) = 0;
  virtual void SelectClipPath() = 0;
  // Clipping by logical rectangles.
  virtual void IntersectClip(double l, double t, double r, double b) = 0;
  virtual void ExcludeClip(double l, double t, double r, double b) = 0;
  virtual void ResetClip() = 0;
};

}  // namespace k4i::metafile
