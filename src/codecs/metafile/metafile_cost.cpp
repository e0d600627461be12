#include "codecs/metafile/metafile_cost.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "codecs/metafile/metafile_record.h"
#include "platform/metafile_canvas.h"

namespace k4i::metafile {
namespace {

// What one rectangle of a region or clip costs: region operations take time
// in proportion to their rectangles.
constexpr double kRegionRectCost = 256;

struct TPoint {
  double X, Y;
};

class TEstimate {
 public:
  explicit TEstimate(const TCostView& v)
      : v_(v), w_(std::max(0, v.Width())), h_(std::max(0, v.Rows())), area_(double(w_) * h_) {}

  TPoint Device(double x, double y) const {
    v_.ToDevice(x, y);
    return {x, y};
  }

  // The segment's length inside the band grown by the pen's reach, times
  // the pen's width, as the other side counts its strokes.
  double Segment(TPoint a, TPoint b, double pen) const {
    const double reach = pen * 5 + 2;  // a miter's reach at GDI's default limit of 10, and two pixels
    const double len = std::hypot(b.X - a.X, b.Y - a.Y);
    double t0, t1;
    if (!(len > 0) || !SegmentInside(a.X, a.Y, b.X, b.Y, -reach, -reach, w_ + reach, h_ + reach, t0, t1)) return 0;
    return SegmentCost(len * (t1 - t0), std::max(pen, 1.0), area_);
  }

  double Stroke(const std::vector<TPoint>& pts, bool close) const {
    const double pen = v_.PenWidth();
    if (pen <= 0 || pts.size() < 2) return 0;
    double cost = 0;
    for (size_t i = 1; i < pts.size(); ++i) cost += Segment(pts[i - 1], pts[i], pen);
    if (close) cost += Segment(pts.back(), pts.front(), pen);
    return cost;
  }

  // The points' box on the band.
  double Box(const std::vector<TPoint>& pts) const {
    if (pts.empty()) return 0;
    double x0 = pts[0].X, x1 = x0, y0 = pts[0].Y, y1 = y0;
    for (const TPoint& p : pts) {
      if (!std::isfinite(p.X) || !std::isfinite(p.Y)) return area_;
      x0 = std::min(x0, p.X), x1 = std::max(x1, p.X), y0 = std::min(y0, p.Y), y1 = std::max(y1, p.Y);
    }
    x0 = std::max(x0, 0.0), y0 = std::max(y0, 0.0);
    x1 = std::min(x1 + 1, double(w_)), y1 = std::min(y1 + 1, double(h_));
    return x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0;
  }

  double Fill(const std::vector<TPoint>& pts) const { return v_.NullBrush() ? 0 : Box(pts); }

  // The corners of a logical rectangle, in device pixels (a world
  // transform may turn it).
  std::vector<TPoint> Corners(double l, double t, double r, double b) const {
    return {Device(l, t), Device(r, t), Device(r, b), Device(l, b)};
  }

  double Area() const { return area_; }
  double FontHeight() const { return v_.FontHeight(); }
  const TCostView& View() const { return v_; }

 private:
  const TCostView& v_;
  int32_t w_, h_;
  double area_;
};

// Points of a POLY* record: 32-bit (x, y) pairs or 16-bit ones.
std::vector<TPoint> Points(const TEstimate& e, const TRecord& r, uint64_t at, uint64_t count, bool small) {
  std::vector<TPoint> pts;
  const uint64_t step = small ? 4 : 8;
  if (!r.Has(at, count * step)) return pts;
  pts.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t p = at + i * step;
    pts.push_back(small ? e.Device(r.I16(p), r.I16(p + 2)) : e.Device(r.I32(p), r.I32(p + 4)));
  }
  return pts;
}

// A region record: its rectangles' count (from the RGNDATAHEADER at at)
// and, when it paints, the record's bounds (logical units) on the band.
double RegionCost(const TEstimate& e, const TRecord& r, uint64_t at, bool paints) {
  // The clip in force takes part in every region operation.
  const double rects = double(r.U32(at + 8)) + e.View().ClipRects();
  double cost = kRegionRectCost * rects;
  if (paints) {
    const std::vector<TPoint> box = {e.Device(r.I32(8), r.I32(12)), e.Device(r.I32(16), r.I32(20))};
    cost += e.Box(box);
  }
  return cost;
}

double Cost(const uint8_t* record, uint32_t size, const TCostView& view) {
  const TRecord r{record, size};
  const TEstimate e(view);
  const uint32_t type = r.U32(0);
  switch (type) {
    case EMR_POLYBEZIER:
    case EMR_POLYGON:
    case EMR_POLYLINE:
    case EMR_POLYBEZIERTO:
    case EMR_POLYLINETO:
    case EMR_POLYBEZIER16:
    case EMR_POLYGON16:
    case EMR_POLYLINE16:
    case EMR_POLYBEZIERTO16:
    case EMR_POLYLINETO16: {
      const bool small = type >= EMR_POLYBEZIER16;
      const uint32_t base = small ? type - EMR_POLYBEZIER16 + EMR_POLYBEZIER : type;
      std::vector<TPoint> pts = Points(e, r, 28, r.U32(24), small);
      if (base == EMR_POLYBEZIERTO || base == EMR_POLYLINETO) {
        double x = 0, y = 0;
        view.CurrentPoint(x, y);
        pts.insert(pts.begin(), e.Device(x, y));
      }
      // A Bézier's control polygon is at least as long as its curve.
      const bool polygon = base == EMR_POLYGON;
      return e.Stroke(pts, polygon) + (polygon ? e.Fill(pts) : 0);
    }
    case EMR_POLYPOLYLINE:
    case EMR_POLYPOLYGON:
    case EMR_POLYPOLYLINE16:
    case EMR_POLYPOLYGON16: {
      const bool small = type >= EMR_POLYPOLYLINE16, polygon = type == EMR_POLYPOLYGON || type == EMR_POLYPOLYGON16;
      const uint64_t polys = r.U32(24), total = r.U32(28);
      if (!r.Has(32, polys * 4)) return 0;
      const std::vector<TPoint> pts = Points(e, r, 32 + polys * 4, total, small);
      double cost = polygon ? e.Fill(pts) : 0;
      uint64_t at = 0;
      for (uint64_t i = 0; i < polys && at < pts.size(); ++i) {
        const uint64_t n = std::min<uint64_t>(r.U32(32 + i * 4), pts.size() - at);
        cost += e.Stroke(std::vector<TPoint>(pts.begin() + at, pts.begin() + at + n), polygon);
        at += n;
      }
      return cost;
    }
    case EMR_LINETO: {
      double x = 0, y = 0;
      view.CurrentPoint(x, y);
      return e.Stroke({e.Device(x, y), e.Device(r.I32(8), r.I32(12))}, false);
    }
    case EMR_RECTANGLE:
    case EMR_ELLIPSE:
    case EMR_ROUNDRECT:
    case EMR_CHORD:
    case EMR_PIE:
    case EMR_ARC: {
      const std::vector<TPoint> box = e.Corners(r.I32(8), r.I32(12), r.I32(16), r.I32(20));
      // An ellipse's outline is shorter than its box's.
      return e.Stroke(box, true) + (type == EMR_ARC ? 0 : e.Fill(box));
    }
    case EMR_SETPIXELV: return 1;
    case EMR_FILLPATH:
    case EMR_STROKEANDFILLPATH:
    case EMR_STROKEPATH: {
      const std::vector<double> xy = view.PathPoints();
      std::vector<TPoint> pts;
      pts.reserve(xy.size() / 2);
      for (size_t i = 0; i + 1 < xy.size(); i += 2) pts.push_back(e.Device(xy[i], xy[i + 1]));
      return (type != EMR_FILLPATH ? e.Stroke(pts, false) : 0) + (type != EMR_STROKEPATH ? e.Fill(pts) : 0);
    }
    case EMR_FILLRGN:
    case EMR_PAINTRGN:
    case EMR_INVERTRGN: return RegionCost(e, r, type == EMR_FILLRGN ? 32 : 28, true);
    case EMR_FRAMERGN: return RegionCost(e, r, 40, true);
    case EMR_EXTSELECTCLIPRGN: return RegionCost(e, r, 16, false);
    // Combining a rectangle or a path with the clip takes time in
    // proportion to the clip's rectangles.
    case EMR_EXCLUDECLIPRECT:
    case EMR_INTERSECTCLIPRECT:
    case EMR_SELECTCLIPPATH: return 1;
    case EMR_BITBLT:
    case EMR_STRETCHBLT:
    case EMR_STRETCHDIBITS:
    case EMR_SETDIBITSTODEVICE: {
      const double x = r.I32(24), y = r.I32(28);
      double cx = r.I32(32), cy = r.I32(36);
      if (type == EMR_STRETCHDIBITS) cx = r.I32(72), cy = r.I32(76);
      if (type == EMR_SETDIBITSTODEVICE) cx = r.I32(40), cy = r.I32(44);
      return e.Box(e.Corners(x, y, x + cx, y + cy));
    }
    case EMR_EXTTEXTOUTA:
    case EMR_EXTTEXTOUTW: {
      const uint32_t chars = r.U32(44), options = r.U32(52);
      double cost = 0;
      if (options & 2) cost += e.Box(e.Corners(r.I32(56), r.I32(60), r.I32(64), r.I32(68)));  // ETO_OPAQUE
      const double cell = std::min(e.FontHeight(), 1e5);
      return cost + double(chars) * std::min(e.Area(), 2 * cell * cell + 1);
    }
    case EMR_GRADIENTFILL: {
      const uint64_t vertices = r.U32(24), items = r.U32(28), mode = r.U32(32);
      const uint64_t per = mode == 2 ? 3 : 2;
      const uint64_t at = 36 + vertices * 16;
      if (!r.Has(36, vertices * 16) || !r.Has(at, items * per * 4)) return 0;
      double cost = 0;
      for (uint64_t i = 0; i < items; ++i) {
        std::vector<TPoint> pts;
        for (uint64_t k = 0; k < per; ++k) {
          const uint32_t v = r.U32(at + (i * per + k) * 4);
          if (v < vertices) pts.push_back({double(r.I32(36 + v * 16)), double(r.I32(40 + v * 16))});
        }
        if (mode != 2 && pts.size() == 2) pts = e.Corners(pts[0].X, pts[0].Y, pts[1].X, pts[1].Y);
        else
          for (TPoint& p : pts) p = e.Device(p.X, p.Y);
        cost += e.Box(pts);
      }
      return cost;
    }
    default: return 0;
  }
}

}  // namespace

double EmfRecordCost(const uint8_t* record, uint32_t size, const TCostView& view) {
  // Drawing through a clip costs in proportion to its rectangles too.
  const double cost = Cost(record, size, view);
  return cost > 0 ? cost + view.ClipRects() : cost;
}

}  // namespace k4i::metafile
