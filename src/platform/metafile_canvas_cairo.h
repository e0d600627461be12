// The metafile canvas (metafile_canvas.h) drawn with cairo: GDI's drawing
// state, raster operations, regions and paths on a cairo image surface over
// the caller's pixels.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/metafile_canvas.h"

namespace k4i::metafile {

// A region in device pixels of the output.
using TCairoRegion = std::shared_ptr<cairo_region_t>;
TCairoRegion MakeRegion(cairo_region_t* r);

// Raster operations: bit i of a ROP3 code is the result for pattern bit
// (i >> 2) & 1, source bit (i >> 1) & 1 and destination bit i & 1; bit i of
// a ROP2 code minus 1 the result for pen bit (i >> 1) & 1 and destination
// bit i & 1. Applied to every bit of the pixel values.
uint32_t ApplyRop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d);
uint32_t ApplyRop2(int32_t rop2, uint32_t p, uint32_t d);

class TCairoCanvas final : public TCanvas {
 public:
  // pixels holds rows top .. top + rows of a picture of width x height.
  TCairoCanvas(uint32_t* pixels, int32_t width, int32_t height, int32_t top, int32_t rows, TDrawBudget& budget);
  ~TCairoCanvas() override;
  TCairoCanvas(const TCairoCanvas&) = delete;
  TCairoCanvas& operator=(const TCairoCanvas&) = delete;

  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  TDcState& Dc() override { return dc_; }
  void SetBase(double sx, double sy, double dx, double dy) override;
  void SetDeviceResolution(double pixelsPerMmX, double pixelsPerMmY) override {
    pxPerMmX_ = pixelsPerMmX;
    pxPerMmY_ = pixelsPerMmY;
  }
  void TransformWorld(const TXform& x, uint32_t mode) override;

  void SaveDc() override;
  void RestoreDc(int32_t relative) override;

  void Polyline(const std::vector<double>& xy, bool close, bool fill) override;
  void PolyPolygon(const std::vector<double>& xy, const std::vector<uint32_t>& counts, bool fill) override;
  void PolyBezier(const std::vector<double>& xy, bool fromCurrent) override;
  void LineTo(double x, double y) override;
  void MoveTo(double x, double y) override;
  void Rectangle(double l, double t, double r, double b) override;
  void RoundRect(double l, double t, double r, double b, double w, double h) override;
  void Ellipse(double l, double t, double r, double b) override;
  void Arc(double l, double t, double r, double b, double x1, double y1, double x2, double y2, int kind) override;
  void Text(double x, double y, const std::string& utf8, const std::vector<double>& dx, uint32_t options,
            const double* rect) override;
  // Cairo's error state is sticky: once a call has failed (a singular
  // matrix, say) nothing more draws, and some getters then hand out
  // patterns nobody frees, so drawing stops there.
  bool Broken() const override { return cairo_status(cr_) != CAIRO_STATUS_SUCCESS; }
  TDrawBudget& Budget() override { return budget_; }
  void Blit(double x, double y, double w, double h, const TDib* dib, double sx, double sy, double sw, double sh,
            uint32_t rop) override;
  void SetPixel(double x, double y, TColorRef c) override;
  void GradientFill(const std::vector<TVertex>& vertices, const std::vector<uint32_t>& indices, uint32_t mode) override;

  TRegion LogicalRegion(const std::vector<double>& ltrb) override;
  TRegion DeviceRegion(const std::vector<double>& ltrb) override;
  void FillRegion(const TRegion& region, const TBrush* brush) override { FillCairoRegion(CairoRegion(region), brush); }
  void FrameRegion(const TRegion& region, const TBrush& brush, double w, double h) override;
  void InvertRegion(const TRegion& region) override;
  void SelectClipRegion(const TRegion* region, uint32_t mode) override {
    SelectClipCairoRegion(region ? CairoRegion(*region) : nullptr, mode);
  }

  void BeginPath() override;
  void EndPath() override;
  void AbortPath() override;
  void CloseFigure() override;
  void StrokePath(bool fill, bool stroke) override;
  void SelectClipPath() override;
  void IntersectClip(double l, double t, double r, double b) override;
  void ExcludeClip(double l, double t, double r, double b) override;
  void ResetClip() override;

 private:
  struct TBox {
    int32_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
    bool Empty() const { return X1 <= X0 || Y1 <= Y0; }
    int32_t W() const { return X1 - X0; }
  };
  void ApplyLogical();
  // Counts a primitive's pixels, and the clip it is drawn through, against
  // the work budget; false: draw nothing.
  bool Spend(double pixels) { return budget_.Charge(pixels + clipRects_); }
  void Finish(bool fill, bool stroke);
  // Replaces the current path (device space) by its parts within reach of
  // the output, the dash pattern kept in step; returns the pixels the
  // stroke will cover (visible length times width, a segment at most the
  // output).
  double ClipStrokeToOutput(double width, double period);
  void SetSourceBrush();
  // Sets the pen; period is its dash pattern's length in device pixels (0 solid).
  bool SetPenForStroke(double& period);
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
  // The same for a stroke of a thin pen, through the tiles of the output
  // within the pen's reach of its segments only; false (nothing done) for a
  // pen too wide for tiles.
  bool RopStroke(int32_t rop2);
  static TCairoRegion CairoRegion(const TRegion& region);
  void FillCairoRegion(const TCairoRegion& region, const TBrush* brush);
  void SelectClipCairoRegion(const TCairoRegion& region, uint32_t mode);
  TCairoRegion CurrentClip();
  void ClipToRegion(const TCairoRegion& region);
  void PathFromRegion(const TCairoRegion& region);

  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  int32_t width_, height_;  // the picture
  int32_t top_, rows_;      // the band of it this surface holds
  uint32_t* pixels_;
  TDrawBudget& budget_;
  cairo_matrix_t base_{1, 0, 0, 1, 0, 0};
  double pxPerMmX_ = 3.78, pxPerMmY_ = 3.78;
  TDcState dc_;
  std::vector<TDcState> stack_;
  bool inPath_ = false;
  // Drawing through a clip costs in proportion to its rectangles: their
  // count (the region last clipped to, plus a few for each rectangle or
  // path intersected since), saved with the drawing state.
  double clipRects_ = 0;
  std::vector<double> clipStack_;
  cairo_path_t* path_ = nullptr;
  std::vector<uint8_t> tileMarks_;  // RopStroke's, all clear between strokes
};

}  // namespace k4i::metafile
