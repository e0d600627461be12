// The GDI drawing state on cairo: antialiasing off as GDI draws, every
// drawing clipped to the output surface by cairo itself.
#include "platform/metafile_canvas_cairo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace k4i::metafile {
namespace {

// Replays GDI-style drawing calls through cairo onto a pixel array that the caller owns. A shape
// method calls BeginShape, which puts the state in dc_ into cairo's matrix, appends its outline,
// and calls Finish, which fills and then strokes it. Plain copy drawing goes to cairo; other
// raster operations work out the covered pixels and combine them in pixels_ by hand, with a
// surface flush before and a dirty mark after. Drawing is charged to a shared budget through Spend
// and skipped when refused. The clip lives in cairo, with clipRects_ as its estimated cost, and is
// saved and restored in step with dc_.
constexpr double kPi = 3.14159265358979323846;
// What one rectangle of a region or clip costs, in pixels of the work
// budget: region operations and drawing through a clip take time in
// proportion to their rectangles.
constexpr double kRegionRectCost = 256;
// SaveDc ignores saves beyond this depth, which bounds the memory that a long run of saves can
// take.
constexpr size_t kMaxSaveDepth = 1024;

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// Besides NaN and infinity this turns away magnitudes of 1e9 and more, which are finite but far
// beyond what cairo's fixed-point coordinates can hold.
bool Finite(double v) { return std::isfinite(v) && std::fabs(v) < 1e9; }

// Swaps a colour with red in the low byte into cairo's RGB24 order with red on top. V = 0xFF8040
// has red 0x40, green 0x80 and blue 0xFF, and comes out as 0x4080FF.
uint32_t Pixel(TColorRef c) { return ((c.V & 0xFF) << 16) | (c.V & 0xFF00) | ((c.V >> 16) & 0xFF); }

// An RGB24 surface over the bitmap's pixels (its rows are as wide as cairo's
// own for that width), valid while the bitmap is; null when cairo refuses it.
cairo_surface_t* SurfaceOver(const TDib& dib) {
  if (dib.Empty()) return nullptr;
  // The surface borrows the pixels and copies nothing. The const_cast is there because cairo takes
  // a writable pointer; the callers here use the surface as a source only.
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(dib.Pixels.data())), CAIRO_FORMAT_RGB24, dib.Width,
      dib.Height, dib.Width * 4);
  // On failure cairo returns an error surface, not null, so the status has to be asked for, and
  // the error object is released like any other.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

// The same for a shared bitmap, which the surface keeps while cairo holds it.
std::shared_ptr<cairo_surface_t> SurfaceHolding(const std::shared_ptr<const TDib>& dib) {
  // Cairo identifies user data by the address of the key, so the key must be one static object;
  // its contents don't matter.
  static cairo_user_data_key_t key;
  cairo_surface_t* s = SurfaceOver(*dib);
  if (!s) return nullptr;
  // The heap copy of the shared pointer keeps the bitmap alive until cairo drops its last
  // reference to the surface. A pattern may hold the surface long after the caller's handle is
  // gone, and the callback then deletes the copy.
  cairo_surface_set_user_data(s, &key, new std::shared_ptr<const TDib>(dib),
                              [](void* p) { delete static_cast<std::shared_ptr<const TDib>*>(p); });
  return std::shared_ptr<cairo_surface_t>(s, SurfaceFree());
}

}  // namespace

// The handle takes over the caller's reference, so a region passed in here must not be destroyed
// by hand as well.
TCairoRegion MakeRegion(cairo_region_t* r) {
  return TCairoRegion(r, [](cairo_region_t* p) { cairo_region_destroy(p); });
}

// The code is a truth table: bit i gives the result where the pattern bit is i's bit 2, the source
// bit i's bit 1 and the destination bit i's bit 0. For 0xCC bits 2, 3, 6 and 7 are set, the rows
// with a source bit, so the result is s; 0x55 gives the inverted destination. The final mask drops
// the top byte, which the complements would otherwise fill.
uint32_t ApplyRop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i)
    if ((code >> i) & 1) r |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
  return r & 0xFFFFFF;
}

// Modes count from 1, so the mode less one is a four-row truth table with the pen as bit 1 and the
// destination as bit 0. Mode 13 gives 1100 in binary, the pen alone; mode 11 gives 1010, the
// destination alone; mode 7 gives 0110, their exclusive or.
uint32_t ApplyRop2(int32_t rop2, uint32_t p, uint32_t d) {
  const uint32_t code = static_cast<uint32_t>(rop2 - 1) & 0xF;
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i)
    if ((code >> i) & 1) r |= ((i & 2) ? p : ~p) & ((i & 1) ? d : ~d);
  return r & 0xFFFFFF;
}

// The canvas may be one horizontal band of a larger picture: pixels holds rows lines of width
// packed 32-bit pixels, starting at picture line top. The array is borrowed, so it must outlive
// the canvas. width_ and rows_ bound the drawing, while height_ is the whole picture's height and
// serves only in size limits.
TCairoCanvas::TCairoCanvas(uint32_t* pixels, int32_t width, int32_t height, int32_t top, int32_t rows,
                           TDrawBudget& budget)
    : width_(width), height_(height), top_(top), rows_(rows), pixels_(pixels), budget_(budget) {
  base_.y0 = -top;
  surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_RGB24, width,
                                                 rows, width * 4);
  cr_ = cairo_create(surface_);
  // With antialiasing off a pixel is either painted or left alone. The coverage tests rely on
  // that, as they treat a changed pixel as wholly covered.
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_FULL);
  cairo_set_font_options(cr_, fo);
  cairo_font_options_destroy(fo);
}

// The context goes first because it holds a reference to the surface; the flush then makes sure
// that the caller's array has the finished pixels before the surface lets go of it.
TCairoCanvas::~TCairoCanvas() {
  if (path_) cairo_path_destroy(path_);
  cairo_destroy(cr_);
  cairo_surface_flush(surface_);
  cairo_surface_destroy(surface_);
}

// A zero or wild scale is ignored and the former base stays, as a singular matrix would put cairo
// in an error state. The band's top is taken off dy here, so callers give offsets in picture
// coordinates.
void TCairoCanvas::SetBase(double sx, double sy, double dx, double dy) {
  if (Finite(sx) && Finite(sy) && Finite(dx) && Finite(dy) && sx != 0 && sy != 0)
    cairo_matrix_init(&base_, sx, 0, 0, sy, dx, dy - top_);
}

// Composes world, page and base transforms into cairo's matrix. Changes to dc_ don't reach cairo
// by themselves, so whatever draws or measures in logical units must call this first.
void TCairoCanvas::ApplyLogical() {
  double sx = 1, sy = 1;
  switch (dc_.MapMode) {
    // Modes 2 to 6 have fixed physical units, with y pointing up and so a negative y scale. In
    // mode 2 a unit is 0.1 mm: at 4 pixels per mm, 100 units make 100 * 4 * 0.1 = 40 pixels.
    case 2: sx = pxPerMmX_ * 0.1, sy = -pxPerMmY_ * 0.1; break;
    case 3: sx = pxPerMmX_ * 0.01, sy = -pxPerMmY_ * 0.01; break;
    case 4: sx = pxPerMmX_ * 0.254, sy = -pxPerMmY_ * 0.254; break;
    case 5: sx = pxPerMmX_ * 0.0254, sy = -pxPerMmY_ * 0.0254; break;
    case 6: sx = pxPerMmX_ * 25.4 / 1440, sy = -pxPerMmY_ * 25.4 / 1440; break;
    case 7:
    case 8:
      // A zero window extent would divide by zero, so the scale then stays at 1.
      if (dc_.WinExtX != 0 && dc_.WinExtY != 0) {
        sx = dc_.VpExtX / dc_.WinExtX;
        sy = dc_.VpExtY / dc_.WinExtY;
        if (dc_.MapMode == 7) {
          // Mode 7 keeps proportions by using the smaller magnitude on both axes and leaves each
          // axis its direction: sx = 2 and sy = -0.5 become 0.5 and -0.5.
          const double m = std::min(std::fabs(sx), std::fabs(sy));
          sx = std::copysign(m, sx);
          sy = std::copysign(m, sy);
        }
      }
      break;
    default: break;
  }
  cairo_matrix_t page, m;
  // The offsets put the window origin on the viewport origin. With WinOrgX = 100, VpOrgX = 10 and
  // sx = 2, x = 100 maps to 100 * 2 + 10 - 200 = 10.
  cairo_matrix_init(&page, sx, 0, 0, sy, dc_.VpOrgX - dc_.WinOrgX * sx, dc_.VpOrgY - dc_.WinOrgY * sy);
  const TXform& w = dc_.World;
  const cairo_matrix_t world{w.xx, w.yx, w.xy, w.yy, w.x0, w.y0};
  // cairo_matrix_multiply applies its first operand first, so a point passes through world, then
  // page, then base. Swapping the operands would scale the world's offsets wrongly.
  cairo_matrix_multiply(&m, &world, &page);
  cairo_matrix_multiply(&m, &m, &base_);
  // A singular or wild transform would put cairo in an error state: draw nothing instead.
  const double det = m.xx * m.yy - m.xy * m.yx;
  if (!Finite(m.xx) || !Finite(m.yy) || !Finite(m.xy) || !Finite(m.yx) || !Finite(m.x0) || !Finite(m.y0) ||
      std::fabs(det) < 1e-12)
    cairo_matrix_init(&m, 1e-6, 0, 0, 1e-6, -1e6, -1e6);
  cairo_set_matrix(cr_, &m);
}

// Mode 1 resets, mode 2 applies the new transform before the present one, mode 3 applies it after,
// and mode 4 replaces it; other modes change nothing. The result only reaches cairo with the next
// ApplyLogical.
void TCairoCanvas::TransformWorld(const TXform& x, uint32_t mode) {
  TXform& w = dc_.World;
  cairo_matrix_t world{w.xx, w.yx, w.xy, w.yy, w.x0, w.y0};
  const cairo_matrix_t by{x.xx, x.yx, x.xy, x.yy, x.x0, x.y0};
  if (mode == 1) cairo_matrix_init_identity(&world);
  else if (mode == 2) cairo_matrix_multiply(&world, &by, &world);
  else if (mode == 3) cairo_matrix_multiply(&world, &world, &by);
  else if (mode == 4) world = by;
  w = TXform{world.xx, world.yx, world.xy, world.yy, world.x0, world.y0};
}

// The square root of the determinant is the scale that keeps areas: 2 across and 8 down give 4. It
// reads cairo's current matrix, so it must be called before a switch to the identity.
double TCairoCanvas::DeviceScale() const {
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  return std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
}

// dc_, the clip cost and cairo's own state are pushed together. RestoreDc pops the three in step,
// so a push to one alone would leave them out of line.
void TCairoCanvas::SaveDc() {
  if (stack_.size() >= kMaxSaveDepth) return;
  stack_.push_back(dc_);
  clipStack_.push_back(clipRects_);
  cairo_save(cr_);
}

void TCairoCanvas::RestoreDc(int32_t relative) {
  // A negative argument counts back from the newest save; a positive one names a save level
  // counted from 1. With three saves, -1 pops one, 3 also pops one, and 1 pops 3 - 1 + 1 = 3. Zero
  // yields one more than the depth and is refused below. The 64-bit type lets the lowest int32_t
  // be negated.
  int64_t n = relative < 0 ? -static_cast<int64_t>(relative) : static_cast<int64_t>(stack_.size()) - relative + 1;
  if (n <= 0 || n > static_cast<int64_t>(stack_.size())) return;
  // Cairo's state is restored one level for each pop, which brings back the clip and matrix that
  // belong to that level.
  while (n-- > 0) {
    dc_ = stack_.back();
    stack_.pop_back();
    clipRects_ = clipStack_.back();
    clipStack_.pop_back();
    cairo_restore(cr_);
  }
}

// Sets the fill source from the selected brush under the matrix in force, so the matrix must
// already be the one used for the fill. Brushes that are neither bitmap nor hatch end as a plain
// colour.
void TCairoCanvas::SetSourceBrush() {
  const TBrush& b = dc_.Brush;
  if (b.Style == 3 && b.Pattern) {
    const std::shared_ptr<cairo_surface_t> own = SurfaceHolding(b.Pattern);
    if (!own) return cairo_set_source_rgb(cr_, b.Color.R(), b.Color.G(), b.Color.B());
    cairo_surface_t* surface = own.get();
    std::shared_ptr<cairo_surface_t> coloured;
    // A monochrome pattern has no colours of its own: its black pixels take the text colour and
    // its others the background colour. They are looked up at each use, so later changes of dc_
    // show in the next fill.
    if (b.Mono) {
      const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
      coloured.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), SurfaceFree());
      if (cairo_surface_status(coloured.get()) != CAIRO_STATUS_SUCCESS) return cairo_set_source_rgb(cr_, 0, 0, 0);
      cairo_surface_flush(surface);
      cairo_surface_flush(coloured.get());
      const uint32_t fore = Pixel(dc_.TextColor), back = Pixel(dc_.BkColor);
      for (int y = 0; y < h; ++y) {
        const auto* in = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                           y * cairo_image_surface_get_stride(surface));
        auto* out = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(coloured.get()) +
                                                y * cairo_image_surface_get_stride(coloured.get()));
        for (int x = 0; x < w; ++x) out[x] = (in[x] & 0xFFFFFF) ? back : fore;
      }
      // The pixels were written behind cairo's back, so it has to be told before it reads them.
      cairo_surface_mark_dirty(coloured.get());
      surface = coloured.get();
    }
    // This pattern gets no matrix of its own, so the tile is laid from the user-space origin and
    // scales with the transform, unlike the hatch further down.
    cairo_pattern_t* p = cairo_pattern_create_for_surface(surface);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr_, p);
    // The context now holds the pattern, and the pattern its surface, so the local references can
    // go.
    cairo_pattern_destroy(p);
    return;
  }
  if (b.Style == 2) {
    // An 8 x 8 hatch in device pixels, background by the background mode.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cairo_t* c = cairo_create(s);
    cairo_set_antialias(c, CAIRO_ANTIALIAS_NONE);
    if (dc_.BkMode == 2) {
      cairo_set_source_rgb(c, dc_.BkColor.R(), dc_.BkColor.G(), dc_.BkColor.B());
      cairo_paint(c);
    }
    cairo_set_source_rgb(c, b.Color.R(), b.Color.G(), b.Color.B());
    // Each round adds one pixel of each line. For the cross, round 4 adds the cell (4, 4) twice,
    // which the default winding rule still fills.
    for (int i = 0; i < 8; ++i) {
      const uint32_t hs = b.Hatch;
      if (hs == 0 || hs == 4) cairo_rectangle(c, i, 4, 1, 1);        // horizontal
      if (hs == 1 || hs == 4) cairo_rectangle(c, 4, i, 1, 1);        // vertical
      if (hs == 2 || hs == 5) cairo_rectangle(c, i, 7 - i, 1, 1);    // forward diagonal
      if (hs == 3 || hs == 5) cairo_rectangle(c, i, i, 1, 1);        // backward diagonal
    }
    cairo_fill(c);
    cairo_destroy(c);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
    cairo_surface_destroy(s);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    // Pattern space is device space: the pattern matrix maps user space
    // there, as the transform does.
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    cairo_pattern_set_matrix(p, &m);  // pattern fixed to device pixels
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr_, p);
    cairo_pattern_destroy(p);
    return;
  }
  cairo_set_source_rgb(cr_, b.Color.R(), b.Color.G(), b.Color.B());
}

// Loads colour, width, caps, joins and dashes for a stroke made under the identity matrix. It must
// run while the logical matrix is still set, as the width is scaled here. False means there is
// nothing to draw; period returns the length after which the dashes repeat, or 0 for a solid line.
bool TCairoCanvas::SetPenForStroke(double& period) {
  const TPen& p = dc_.Pen;
  const uint32_t style = p.Style & 0xF;
  period = 0;
  if (style == 5 || dc_.Rop2 == 11) return false;  // PS_NULL, R2_NOP
  const double scale = DeviceScale();
  const bool geometric = (p.Style & 0x10000) != 0;
  double w = p.Width * scale;
  // A pen is never thinner than a pixel; a width of 0 or NaN becomes 1 as well. The upper limit on
  // the next line keeps a huge scale from producing widths that cairo can't handle.
  if (w < 1 || !std::isfinite(w)) w = 1;
  w = std::min(w, 4.0 * (width_ + height_));
  cairo_set_source_rgb(cr_, p.Color.R(), p.Color.G(), p.Color.B());
  const uint32_t cap = p.Style & 0xF00, join = p.Style & 0xF000;
  const bool thin = w <= 1.5 && !geometric;
  cairo_set_line_cap(cr_, thin ? CAIRO_LINE_CAP_BUTT
                          : cap == 0x100 ? CAIRO_LINE_CAP_SQUARE
                          : cap == 0x200 ? CAIRO_LINE_CAP_BUTT
                                         : CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, join == 0x1000 ? CAIRO_LINE_JOIN_BEVEL
                           : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                                            : CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr_, w);
  // The stock dash patterns count in pen widths, at least one pixel each. Style 1 at a width of 3
  // draws 18 pixels, leaves 6, and so has a period of 24.
  const double u = std::max(1.0, w);
  static const double kDash[] = {6, 2}, kDot[] = {1, 2}, kDashDot[] = {6, 2, 1, 2}, kDashDotDot[] = {6, 2, 1, 2, 1, 2};
  std::vector<double> d;
  auto set = [&](const double* src, size_t n, double unit) {
    for (size_t i = 0; i < n; ++i) d.push_back(src[i] * unit);
  };
  switch (style) {
    case 1: set(kDash, 2, u); break;
    case 2: set(kDot, 2, u); break;
    case 3: set(kDashDot, 4, u); break;
    case 4: set(kDashDotDot, 6, u); break;
    case 7:  // PS_USERSTYLE: logical units for a geometric pen (scaled as its width), device pixels for a cosmetic one
      set(p.Dashes.data(), p.Dashes.size(), geometric ? scale : 1.0);
      break;
    default: break;
  }
  double sum = 0;
  // Cairo goes into an error state on a negative dash length, so one bad entry drops the whole
  // pattern and the line is drawn solid.
  bool valid = !d.empty();
  for (double v : d) {
    valid = valid && std::isfinite(v) && v >= 0;
    sum += v;
  }
  // A pattern finer than two pixels would cost a dash per fraction of a
  // pixel and shows as a solid line: it is drawn as one.
  if (valid && std::isfinite(sum) && sum >= 2) {
    cairo_set_dash(cr_, d.data(), static_cast<int>(d.size()), 0);
    // Cairo switches between on and off with each entry, so an odd count only repeats after two
    // rounds: {5} means 5 on, 5 off, a period of 10.
    period = d.size() % 2 ? 2 * sum : sum;
  } else {
    cairo_set_dash(cr_, nullptr, 0, 0);
  }
  return true;
}

// Replaces the current path by flattened pieces that can show on the output, and returns what
// stroking them costs. It expects the identity matrix and the line width to be set already. Zero
// means nothing visible was found or the path couldn't be copied, and Finish then doesn't stroke.
double TCairoCanvas::ClipStrokeToOutput(double w, double period) {
  // Caps, joins and miters reach no further than this from the path.
  const double reach = w * std::max(1.0, cairo_get_miter_limit(cr_)) / 2 + 2;
  const double bx0 = -reach, by0 = -reach, bx1 = width_ + reach, by1 = rows_ + reach;
  const double area = static_cast<double>(width_) * rows_;
  cairo_path_t* flat = cairo_copy_path_flat(cr_);
  if (flat->status != CAIRO_STATUS_SUCCESS) {
    cairo_path_destroy(flat);
    return 0;
  }
  auto inside = [&](double x, double y) { return x >= bx0 && x <= bx1 && y >= by0 && y <= by1; };
  struct TPt {
    double x, y;
  };
  double cost = 0;
  std::vector<std::vector<TPt>> pieces;  // of the current subpath
  // penDown says that the last piece ends at the current point, so the next segment can extend it.
  // cut says that part of the subpath was left out, and firstFromStart that the first piece begins
  // at the subpath's start. dist is the length walked so far, hidden parts included, and sets the
  // dash phase.
  bool penDown = false, cut = false, firstFromStart = false;
  double sx = 0, sy = 0, cx = 0, cy = 0, dist = 0;
  auto flush = [&](bool closed) {
    // A closed figure cut by the edge keeps its joint at the start when it
    // is solid: its last piece runs on into its first.
    if (closed && !cut && pieces.size() == 1) {
      cairo_move_to(cr_, pieces[0][0].x, pieces[0][0].y);
      // The last point repeats the start, so it is left out and cairo_close_path draws the closing
      // side, which gives a proper join there instead of two caps.
      for (size_t k = 1; k + 1 < pieces[0].size(); ++k) cairo_line_to(cr_, pieces[0][k].x, pieces[0][k].y);
      cairo_close_path(cr_);
    } else {
      if (closed && period == 0 && firstFromStart && penDown && pieces.size() > 1) {
        // The last piece ends where the first begins, so the first one's points follow without its
        // starting point. A dashed line can't be merged like this, as each piece has to begin at
        // phase 0.
        pieces.back().insert(pieces.back().end(), pieces[0].begin() + 1, pieces[0].end());
        pieces.erase(pieces.begin());
      }
      for (const auto& piece : pieces) {
        cairo_move_to(cr_, piece[0].x, piece[0].y);
        for (size_t k = 1; k < piece.size(); ++k) cairo_line_to(cr_, piece[k].x, piece[k].y);
      }
    }
    pieces.clear();
    penDown = cut = firstFromStart = false;
    dist = 0;
  };
  auto segment = [&](double px, double py) {
    const double dx = px - cx, dy = py - cy, len = std::hypot(dx, dy);
    double t0, t1;
    if (SegmentInside(cx, cy, px, py, bx0, by0, bx1, by1, t0, t1) && len > 0) {
      cost += SegmentCost(len * (t1 - t0), w, area);
      if (penDown && t0 == 0) {
        pieces.back().push_back({cx + t1 * dx, cy + t1 * dy});
      } else {
        // The piece starts where the dash pattern starts a period, on the
        // segment's line outside the box, so every piece strokes at phase 0.
        double a = t0;
        // With a period of 8, 10 pixels already walked and the entry 5 into the segment, the entry
        // lies at 15. The period began at 8, so the piece starts at 8 - 10 = -2, two pixels before
        // the segment's own start.
        if (period > 0) a = (std::floor((dist + t0 * len) / period) * period - dist) / len;
        if (!pieces.empty() || t0 > 0) cut = true;
        if (pieces.empty() && t0 == 0) firstFromStart = true;
        pieces.push_back({{cx + a * dx, cy + a * dy}, {cx + t1 * dx, cy + t1 * dy}});
      }
      penDown = t1 >= 1;
      if (!penDown) cut = true;
    } else if (len > 0) {
      penDown = false;
      cut = true;
    }
    // Hidden segments count too; otherwise the dashes would shift according to how much of the
    // line lies outside.
    dist += len;
    cx = px, cy = py;
  };
  // Curves are stroked as the segments they flatten to, inside the output
  // or not, so that a band of a picture draws what the whole picture does.
  cairo_new_path(cr_);
  // A path element takes up header.length entries, the header and its points, so the index must
  // step by that and not by one. A closing element has no point, hence the length tests below.
  for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
    const cairo_path_data_t& e = flat->data[i];
    const double px = e.header.length > 1 ? flat->data[i + 1].point.x : 0;
    const double py = e.header.length > 1 ? flat->data[i + 1].point.y : 0;
    switch (e.header.type) {
      case CAIRO_PATH_MOVE_TO:
        flush(false);
        sx = cx = px, sy = cy = py;
        dist = 0;
        // A lone point still draws (a dot) where it is visible.
        if (inside(px, py)) {
          pieces.push_back({{px, py}});
          penDown = firstFromStart = true;
        }
        break;
      case CAIRO_PATH_LINE_TO:
        if (!pieces.empty() && pieces.back().size() == 1 && !penDown) pieces.pop_back();
        segment(px, py);
        break;
      case CAIRO_PATH_CLOSE_PATH:
        // The closing side is walked like any other, so it too is clipped and charged before the
        // figure is written out.
        segment(sx, sy);
        flush(true);
        cx = sx, cy = sy;
        break;
      default: break;
    }
  }
  flush(false);
  cairo_path_destroy(flat);
  return cost;
}

// While a path bracket is open, shapes add to one common path. Cairo stores points in device
// space, so the matrix may change between shapes without moving what was added before.
void TCairoCanvas::BeginShape() {
  ApplyLogical();
  if (!inPath_) cairo_new_path(cr_);
}


// Returns the pixels a fill or stroke may touch: the path's bounds cut by the clip and the
// surface, with X1 and Y1 exclusive. For a stroke the line width must already be set, in device
// pixels.
TCairoCanvas::TBox TCairoCanvas::PathBox(bool stroke) {
  cairo_matrix_t saved;
  cairo_get_matrix(cr_, &saved);
  cairo_identity_matrix(cr_);  // paths and clips are kept in device space: their extents in pixels
  // The path's own bounds (cheap, unlike the exact fill or stroke extents,
  // which tessellate the whole path however far it reaches outside), grown
  // by the pen's reach for strokes; an overestimate only costs a few pixels.
  double x0, y0, x1, y1, c0, d0, c1, d1;
  cairo_path_extents(cr_, &x0, &y0, &x1, &y1);
  if (stroke) {
    const double reach = cairo_get_line_width(cr_) * std::max(1.0, cairo_get_miter_limit(cr_)) / 2 + 1;
    x0 -= reach, y0 -= reach, x1 += reach, y1 += reach;
  }
  cairo_clip_extents(cr_, &c0, &d0, &c1, &d1);
  cairo_set_matrix(cr_, &saved);
  // The value is limited while still a double, because converting an out-of-range double to
  // int32_t is undefined.
  auto clampTo = [](double v, int32_t hi) { return static_cast<int32_t>(std::clamp(v, 0.0, static_cast<double>(hi))); };
  TBox b;
  // Rounding outwards keeps partly touched pixels: a span from 2.3 to 5.1 becomes 2 to 6.
  b.X0 = clampTo(std::floor(std::max(x0, c0)), width_);
  b.Y0 = clampTo(std::floor(std::max(y0, d0)), rows_);
  b.X1 = clampTo(std::ceil(std::min(x1, c1)), width_);
  b.Y1 = clampTo(std::ceil(std::min(y1, d1)), rows_);
  return b;
}

// Which pixels the path covers: it is drawn in black and then in white over
// the saved pixels; a pixel is covered where either pass changed it (no
// pixel can equal both). Both passes go through cairo's own clip.
std::vector<uint8_t> TCairoCanvas::Coverage(const TBox& box, bool stroke) {
  // The box must hold each pixel the path can paint. Only pixels inside it are saved and put back,
  // so a smaller box would leave black or white behind in the picture.
  const size_t w = static_cast<size_t>(box.W()), h = static_cast<size_t>(box.Y1 - box.Y0);
  std::vector<uint32_t> saved(w * h);
  std::vector<uint8_t> mask(w * h, 0);
  cairo_surface_flush(surface_);
  for (size_t y = 0; y < h; ++y)
    std::memcpy(&saved[y * w], pixels_ + (box.Y0 + y) * static_cast<size_t>(width_) + box.X0, w * 4);
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  for (int pass = 0; pass < 2; ++pass) {
    cairo_set_source_rgb(cr_, pass, pass, pass);
    // The path is kept, as the second pass and the callers still need it.
    if (stroke) cairo_stroke_preserve(cr_);
    else cairo_fill_preserve(cr_);
    cairo_surface_flush(surface_);
    for (size_t y = 0; y < h; ++y) {
      uint32_t* row = pixels_ + (box.Y0 + y) * static_cast<size_t>(width_) + box.X0;
      for (size_t x = 0; x < w; ++x) {
        // The top byte of an RGB24 pixel is unused and may change freely, so only the colour bits
        // count. A black pixel passes the first round unchanged and is caught by the white one.
        if ((row[x] ^ saved[y * w + x]) & 0xFFFFFF) mask[y * w + x] = 1;
        row[x] = saved[y * w + x];
      }
    }
    cairo_surface_mark_dirty_rectangle(surface_, box.X0, box.Y0, box.W(), box.Y1 - box.Y0);
  }
  cairo_restore(cr_);
  return mask;
}

// Renders the context's current source into a buffer that lines up with the box, first pixel at
// (X0, Y0). The source must have been set under the matrix the context has now, or it would come
// out displaced. Alpha stays 0 where the source or clipRect, given in user space, leaves a pixel
// out.
std::vector<uint32_t> TCairoCanvas::RenderSource(const TBox& box, const double* clipRect) {
  std::vector<uint32_t> out(static_cast<size_t>(box.W()) * static_cast<size_t>(box.Y1 - box.Y0), 0);
  cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(out.data()),
                                                           CAIRO_FORMAT_ARGB32, box.W(), box.Y1 - box.Y0, box.W() * 4);
  cairo_t* c = cairo_create(s);
  cairo_set_antialias(c, CAIRO_ANTIALIAS_NONE);
  cairo_matrix_t m, t;
  cairo_get_matrix(cr_, &m);
  // Device pixel (X0, Y0) becomes (0, 0) of the buffer; the shift comes after the matrix, as it is
  // measured in pixels.
  cairo_matrix_init_translate(&t, -box.X0, -box.Y0);
  cairo_matrix_multiply(&m, &m, &t);
  cairo_set_matrix(c, &m);
  cairo_set_source(c, cairo_get_source(cr_));
  if (clipRect) {
    cairo_rectangle(c, clipRect[0], clipRect[1], clipRect[2], clipRect[3]);
    cairo_clip(c);
  }
  cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
  cairo_paint(c);
  cairo_destroy(c);
  // The surface writes into out, so it is flushed and released before the buffer is handed back.
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  return out;
}

// srcMap: destination x, y, w, h and source x, y, w, h of a bitmap operation.
void TCairoCanvas::RopPath(bool stroke, int32_t rop2, uint8_t rop3, const TDib* dib, const double* srcMap) {
  if (Broken()) return;
  const TBox box = PathBox(stroke);
  // The box is read back and written pixel by pixel (a fill has paid for
  // its box once already).
  if (box.Empty() || !Spend(static_cast<double>(box.W()) * (box.Y1 - box.Y0))) return;
  // A non-zero rop2 selects the two-operand table; otherwise rop3 rules. Its pattern matters only
  // if the half of the table with the pattern bit set differs from the other half: 0x5A has 5
  // against A and needs it, 0xCC has equal halves and doesn't.
  const bool useP = rop2 ? true : (rop3 >> 4) != (rop3 & 0x0F);
  // Shifting by 2 lays the rows with a source bit over those without. For 0xCC that compares 0x33
  // with 0, so the source is needed; for 0x55 both sides are 0x11 and it isn't.
  const bool useS = !rop2 && ((rop3 >> 2) & 0x33) != (rop3 & 0x33);
  uint32_t solid = 0;
  std::vector<uint32_t> pattern, source;
  if (useP) {
    if (stroke) solid = Pixel(dc_.Pen.Color);
    else if (dc_.Brush.Style == 1) return;  // a null brush paints nothing
    else if (dc_.Brush.Style == 0 || (dc_.Brush.Style == 3 && !dc_.Brush.Pattern)) solid = Pixel(dc_.Brush.Color);
    else {
      SetSourceBrush();
      pattern = RenderSource(box, nullptr);
    }
  }
  if (useS) {
    if (!dib || !srcMap || srcMap[6] == 0 || srcMap[7] == 0) return;
    cairo_surface_t* bits = SurfaceOver(*dib);
    if (!bits) return;
    cairo_save(cr_);
    // Maps the source rectangle onto the destination. With x = 10, w = 20, source x = 5 and source
    // width 10, column 5 lands on (5 - 5) * 2 + 10 = 10 and column 15 on 30.
    cairo_translate(cr_, srcMap[0], srcMap[1]);
    cairo_scale(cr_, srcMap[2] / srcMap[6], srcMap[3] / srcMap[7]);
    cairo_translate(cr_, -srcMap[4], -srcMap[5]);
    cairo_set_source_surface(cr_, bits, 0, 0);
    cairo_surface_destroy(bits);  // the source holds it
    if (Broken()) return;
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    // The rectangle is in source coordinates, which are user space at this point. It leaves pixels
    // beyond it at alpha 0, and the loop below skips those.
    const double rect[4] = {srcMap[4], srcMap[5], srcMap[6], srcMap[7]};
    source = RenderSource(box, rect);
    cairo_restore(cr_);
  }
  const std::vector<uint8_t> mask = Coverage(box, stroke);
  // Coverage has put the original pixels back, so row[x] is the true destination operand. The
  // flush settles cairo's side before the direct writes.
  cairo_surface_flush(surface_);
  const size_t w = static_cast<size_t>(box.W());
  for (int32_t y = box.Y0; y < box.Y1; ++y) {
    uint32_t* row = pixels_ + static_cast<size_t>(y) * static_cast<size_t>(width_);
    const size_t at = static_cast<size_t>(y - box.Y0) * w;
    for (int32_t x = box.X0; x < box.X1; ++x) {
      const size_t i = at + static_cast<size_t>(x - box.X0);
      if (!mask[i]) continue;
      uint32_t p = solid, s = 0;
      if (!pattern.empty()) {
        if (!(pattern[i] >> 24)) continue;  // a hatch's transparent background
        p = pattern[i] & 0xFFFFFF;
      }
      if (useS) {
        if (!(source[i] >> 24)) continue;  // outside the source bitmap
        s = source[i] & 0xFFFFFF;
      }
      row[x] = rop2 ? ApplyRop2(rop2, p, row[x]) : ApplyRop3(rop3, p, s, row[x]);
    }
  }
  cairo_surface_mark_dirty_rectangle(surface_, box.X0, box.Y0, box.W(), box.Y1 - box.Y0);
}

// A raster-operation stroke reads back and writes only the tiles its
// segments pass within reach of, so that a line across the picture costs
// about its length, as a stroke is charged, and not its box (XOR-drawn line
// charts draw many such lines over the whole picture).
bool TCairoCanvas::RopStroke(int32_t rop2) {
  constexpr int32_t kTile = 8;
  const double w = cairo_get_line_width(cr_);
  // Along a segment a stroke reaches half its width (and a pixel); at its
  // points joins and caps reach as far as the miter allows.
  const double along = w / 2 + 2.5, atPoint = w * std::max(1.0, cairo_get_miter_limit(cr_)) / 2 + 2;
  // False tells Finish to use RopPath instead; true means the stroke is dealt with, also when
  // nothing was visible. With a miter limit of 10 this sends pens wider than 6 pixels away, since
  // 6 * 10 / 2 + 2 = 32 is the most allowed.
  if (atPoint > 4 * kTile) return false;
  const TBox box = PathBox(true);
  if (box.Empty()) return true;
  // Rounds up so that a partial column gets its tile: a width of 20 needs 3.
  const int32_t tilesX = (width_ + kTile - 1) / kTile;
  // The tiles marked, listed once each; the marks are the canvas's, cleared
  // again after each stroke, so a short stroke costs no pass over them all.
  tileMarks_.resize(static_cast<size_t>(tilesX) * static_cast<size_t>((rows_ + kTile - 1) / kTile));
  std::vector<uint32_t> tiles;
  auto mark = [&](double x, double y, double reach) {
    // Limiting to -1 and hi before the cast avoids overflow and still leaves far-off points
    // outside the box, where the loops below find no tile.
    auto at = [](double v, int32_t hi) { return static_cast<int32_t>(std::floor(std::clamp(v, -1.0, double(hi)))); };
    const int32_t x0 = std::max(box.X0, at(x - reach, width_)), x1 = std::min(box.X1 - 1, at(x + reach, width_));
    const int32_t y0 = std::max(box.Y0, at(y - reach, rows_)), y1 = std::min(box.Y1 - 1, at(y + reach, rows_));
    for (int32_t ty = y0 / kTile; y0 <= y1 && ty <= y1 / kTile; ++ty)
      for (int32_t tx = x0 / kTile; x0 <= x1 && tx <= x1 / kTile; ++tx)
        if (const uint32_t t = static_cast<uint32_t>(ty) * static_cast<uint32_t>(tilesX) + static_cast<uint32_t>(tx);
            !tileMarks_[t]) {
          tileMarks_[t] = 1;
          tiles.push_back(t);
        }
  };
  cairo_path_t* flat = cairo_copy_path_flat(cr_);  // the path is in device space
  if (flat->status != CAIRO_STATUS_SUCCESS) {
    cairo_path_destroy(flat);
    return true;
  }
  double cx = 0, cy = 0, sx = 0, sy = 0;
  auto segment = [&](double px, double py) {
    // Only the part within reach of the box is walked (Liang-Barsky), in
    // steps of two pixels.
    const double dx = px - cx, dy = py - cy;
    double t0, t1;
    if (SegmentInside(cx, cy, px, py, box.X0 - atPoint, box.Y0 - atPoint, box.X1 + atPoint, box.Y1 + atPoint, t0,
                      t1)) {
      const double len = std::hypot(dx, dy) * (t1 - t0);
      // The steps are always shorter than two pixels: a length of 10 gives 6 steps of about 1.7.
      // The margin in along covers the gaps between them.
      const int steps = static_cast<int>(len / 2) + 1;
      for (int i = 0; i <= steps; ++i) {
        const double t = t0 + (t1 - t0) * i / steps;
        mark(cx + dx * t, cy + dy * t, along);
      }
    }
    // Marks the end point with the wider reach, because a join or cap there sticks out further
    // than the line itself.
    mark(px, py, atPoint);
    cx = px, cy = py;
  };
  for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
    const cairo_path_data_t* d = &flat->data[i];
    switch (d->header.type) {
      case CAIRO_PATH_MOVE_TO:
        cx = sx = d[1].point.x, cy = sy = d[1].point.y;
        mark(cx, cy, atPoint);
        break;
      case CAIRO_PATH_LINE_TO: segment(d[1].point.x, d[1].point.y); break;
      case CAIRO_PATH_CLOSE_PATH: segment(sx, sy); break;
      default: break;
    }
  }
  cairo_path_destroy(flat);
  // Clears just the marks that were set, which keeps tileMarks_ all zero between strokes.
  for (uint32_t t : tiles) tileMarks_[t] = 0;
  std::sort(tiles.begin(), tiles.end());  // row by row: the pixels are read in order
  // Each tile's part of the box: its pixels saved, the stroke drawn in black
  // and then in white, a pixel covered where either pass changed it.
  struct TTile {
    int32_t X0, Y0, X1, Y1;
  };
  std::vector<TTile> parts;
  parts.reserve(tiles.size());
  for (uint32_t t : tiles) {
    const int32_t tx = static_cast<int32_t>(t % static_cast<uint32_t>(tilesX)) * kTile;
    const int32_t ty = static_cast<int32_t>(t / static_cast<uint32_t>(tilesX)) * kTile;
    const TTile p{std::max(tx, box.X0), std::max(ty, box.Y0), std::min(tx + kTile, box.X1), std::min(ty + kTile, box.Y1)};
    if (p.X1 > p.X0 && p.Y1 > p.Y0) parts.push_back(p);
  }
  // Each tile has a slot of 64 pixels with rows of 8, even if the box cuts it smaller. The tiles
  // must cover the whole stroke: a painted pixel outside them would keep the probe colour.
  const size_t cell = size_t{kTile} * kTile;
  std::vector<uint32_t> saved(parts.size() * cell, 0);
  cairo_surface_flush(surface_);
  auto rowOf = [&](int32_t y) { return pixels_ + static_cast<size_t>(y) * static_cast<size_t>(width_); };
  for (size_t k = 0; k < parts.size(); ++k)
    for (int32_t y = parts[k].Y0; y < parts[k].Y1; ++y)
      std::memcpy(&saved[k * cell + size_t(y - parts[k].Y0) * kTile], rowOf(y) + parts[k].X0,
                  size_t(parts[k].X1 - parts[k].X0) * 4);
  // The stroke is drawn once in a colour none of the saved pixels has, so a
  // pixel is covered where it changed; when every colour tried is there,
  // in black and then in white (no pixel can equal both).
  uint32_t probe = 0;
  bool found = false;
  for (uint32_t i = 1; i <= 16 && !found; ++i) {
    probe = (i * 0x9E3779B1u) & 0xFFFFFF;
    // A pixel that already had the probe colour wouldn't change when stroked and would be missed,
    // so the colour must be absent from the saved pixels.
    found = std::none_of(saved.begin(), saved.end(), [&](uint32_t v) { return (v & 0xFFFFFF) == probe; });
  }
  std::vector<uint8_t> mask(found ? 0 : parts.size() * cell, 0);
  const uint32_t solid = Pixel(dc_.Pen.Color);
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  for (int pass = 0; pass < (found ? 1 : 2); ++pass) {
    if (found) cairo_set_source_rgb(cr_, (probe >> 16) / 255.0, ((probe >> 8) & 0xFF) / 255.0, (probe & 0xFF) / 255.0);
    else cairo_set_source_rgb(cr_, pass, pass, pass);
    cairo_stroke_preserve(cr_);
    cairo_surface_flush(surface_);
    for (size_t k = 0; k < parts.size(); ++k)
      for (int32_t y = parts[k].Y0; y < parts[k].Y1; ++y) {
        uint32_t* row = rowOf(y);
        // X0 is taken off here so that at + x is the index. For the first tile at X0 = 16 the
        // unsigned value wraps below zero, and adding x = 16 brings it back to 0.
        const size_t at = k * cell + size_t(y - parts[k].Y0) * kTile - size_t(parts[k].X0);
        for (int32_t x = parts[k].X0; x < parts[k].X1; ++x) {
          const uint32_t before = saved[at + x];
          if (!((row[x] ^ before) & 0xFFFFFF)) continue;
          // With a unique probe one pass is enough and the final pixel is written at once, from
          // the saved value. Otherwise the pixel is put back so that the white pass starts from
          // the original.
          if (found) row[x] = ApplyRop2(rop2, solid, before);
          else mask[at + x] = 1, row[x] = before;
        }
      }
  }
  cairo_restore(cr_);
  for (size_t k = 0; k < parts.size(); ++k) {
    // Only the two-pass route has work here; after the single pass the loop ends at once and just
    // the dirty mark remains.
    for (int32_t y = parts[k].Y0; !found && y < parts[k].Y1; ++y) {
      uint32_t* row = rowOf(y);
      const size_t at = k * cell + size_t(y - parts[k].Y0) * kTile - size_t(parts[k].X0);
      for (int32_t x = parts[k].X0; x < parts[k].X1; ++x)
        if (mask[at + x]) row[x] = ApplyRop2(rop2, solid, row[x]);
    }
    cairo_surface_mark_dirty_rectangle(surface_, parts[k].X0, parts[k].Y0, parts[k].X1 - parts[k].X0,
                                       parts[k].Y1 - parts[k].Y0);
  }
  return true;
}

// Fills the current path and keeps it, because Finish strokes the same outline afterwards. It
// changes the fill rule, source and operator, so callers wrap it in a cairo save and restore.
void TCairoCanvas::FillPath(int32_t rop2) {
  if (dc_.Brush.Style == 1 || rop2 == 11) return;  // null brush, R2_NOP
  cairo_set_fill_rule(cr_, dc_.PolyFill == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  const TBox box = PathBox(false);
  if (box.Empty() || !Spend(static_cast<double>(box.W()) * (box.Y1 - box.Y0))) return;
  // Mode 13 is a plain copy that cairo can do itself; the others depend on the pixel underneath
  // and need the manual route.
  if (rop2 != 13) return RopPath(false, rop2, 0, nullptr, nullptr);
  SetSourceBrush();
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);  // a transparent hatch background leaves the pixels
  cairo_fill_preserve(cr_);
}

// The fill comes first so that the outline lies on top of it. The path is used up at the end,
// unless a bracket is open, when nothing is drawn yet.
void TCairoCanvas::Finish(bool fill, bool stroke) {
  if (inPath_) return;  // the shape becomes part of the open path
  cairo_save(cr_);
  // A mode outside 1 to 16 is drawn as a copy, since ApplyRop2 has no other table for it.
  const int32_t rop2 = dc_.Rop2 >= 1 && dc_.Rop2 <= 16 ? dc_.Rop2 : 13;
  if (fill) FillPath(rop2);
  double period = 0;
  // The pen is prepared under the logical matrix, and only then does the identity take over, so
  // the width isn't scaled twice.
  if (stroke && SetPenForStroke(period)) {
    cairo_identity_matrix(cr_);
    // Only what lies within reach of the output is stroked, so that a dash
    // pattern over a far-reaching segment costs its visible part.
    const double w = cairo_get_line_width(cr_);
    const double cost = ClipStrokeToOutput(w, period);
    if (cost > 0 && Spend(cost)) {
      if (w <= 1.5) {
        // A one-pixel pen lights the pixels whose top left corners the line
        // passes, as GDI's cosmetic pens do: the path moves by half a pixel.
        cairo_path_t* path = cairo_copy_path(cr_);
        cairo_new_path(cr_);
        // The points are added again under a half-pixel shift and stored as device coordinates;
        // the return to the identity moves only what follows, not the path.
        cairo_translate(cr_, 0.5, 0.5);
        cairo_append_path(cr_, path);
        cairo_path_destroy(path);
        cairo_identity_matrix(cr_);
      }
      if (rop2 == 13) {
        cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
        cairo_stroke_preserve(cr_);
      } else if (!RopStroke(rop2)) {
        RopPath(true, rop2, 0, nullptr, nullptr);
      }
    }
  }
  // Cairo's save and restore leave the path out, so it must be dropped explicitly or it would run
  // into the next shape.
  cairo_new_path(cr_);
  cairo_restore(cr_);
}

// xy holds x and y in turn. Fewer than two points draw nothing, and a leftover single number is
// ignored.
void TCairoCanvas::Polyline(const std::vector<double>& xy, bool close, bool fill) {
  if (xy.size() < 4) return;
  BeginShape();
  cairo_move_to(cr_, xy[0], xy[1]);
  for (size_t i = 2; i + 1 < xy.size(); i += 2) cairo_line_to(cr_, xy[i], xy[i + 1]);
  if (close) cairo_close_path(cr_);
  Finish(fill, true);
}

// The polygons share one path, so under the even-odd rule one inside another cuts a hole. With
// fill off they stay open lines.
void TCairoCanvas::PolyPolygon(const std::vector<double>& xy, const std::vector<uint32_t>& counts, bool fill) {
  BeginShape();
  size_t at = 0;
  for (uint32_t n : counts) {
    // Stops at the first empty polygon or at one that asks for more points than are left; those
    // before it are still drawn.
    if (n == 0 || at + 2 * static_cast<size_t>(n) > xy.size()) break;
    cairo_move_to(cr_, xy[at], xy[at + 1]);
    for (uint32_t i = 1; i < n; ++i) cairo_line_to(cr_, xy[at + 2 * i], xy[at + 2 * i + 1]);
    if (fill) cairo_close_path(cr_);
    at += 2 * static_cast<size_t>(n);
  }
  Finish(fill, true);
}

void TCairoCanvas::PolyBezier(const std::vector<double>& xy, bool fromCurrent) {
  BeginShape();
  size_t i = 0;
  if (fromCurrent) {
    // Within an open path the curve goes on from the last point, and an added move would break the
    // figure in two.
    if (inPath_ && cairo_has_current_point(cr_)) {
    } else {
      cairo_move_to(cr_, dc_.CurX, dc_.CurY);
    }
  } else {
    if (xy.size() < 2) return;
    cairo_move_to(cr_, xy[0], xy[1]);
    i = 2;
  }
  // Each curve takes two control points and an end point, six numbers; an incomplete group at the
  // end is left out.
  for (; i + 5 < xy.size(); i += 6) cairo_curve_to(cr_, xy[i], xy[i + 1], xy[i + 2], xy[i + 3], xy[i + 4], xy[i + 5]);
  if (fromCurrent && xy.size() >= 2) {
    dc_.CurX = xy[xy.size() - 2];
    dc_.CurY = xy[xy.size() - 1];
  }
  Finish(false, true);
}

// The position is kept in logical units, so a later LineTo maps it with the transform of that
// moment. Inside a path the move also starts a new figure at once.
void TCairoCanvas::MoveTo(double x, double y) {
  dc_.CurX = x;
  dc_.CurY = y;
  if (inPath_) {
    ApplyLogical();
    cairo_move_to(cr_, x, y);
  }
}

void TCairoCanvas::LineTo(double x, double y) {
  BeginShape();
  // In a bracket the existing point is used, so that successive lines form one figure with joins
  // instead of separate strokes.
  if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, dc_.CurX, dc_.CurY);
  cairo_line_to(cr_, x, y);
  dc_.CurX = x;
  dc_.CurY = y;
  Finish(false, true);
}

void TCairoCanvas::Rectangle(double l, double t, double r, double b) {
  BeginShape();
  cairo_rectangle(cr_, l, t, r - l, b - t);
  Finish(true, true);
}

void TCairoCanvas::RoundRect(double l, double t, double r, double b, double w, double h) {
  BeginShape();
  // w and h are full diameters of the corner ellipse, halved here and limited to half the side: w
  // = 30 on a box 20 wide gives min(15, 10) = 10.
  const double rx = std::min(std::fabs(w) / 2, std::fabs(r - l) / 2), ry = std::min(std::fabs(h) / 2, std::fabs(b - t) / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr_, l, t, r - l, b - t);
  } else {
    const double x0 = std::min(l, r), x1 = std::max(l, r), y0 = std::min(t, b), y1 = std::max(t, b);
    // Without a new subpath the first arc would be joined by a line to whatever point came before.
    cairo_new_sub_path(cr_);
    auto corner = [&](double cx, double cy, double a0, double a1) {
      // Only the matrix is put back; the arc stays in the path. Cairo links each arc to the
      // previous point with a line, which draws the straight sides.
      cairo_save(cr_);
      cairo_translate(cr_, cx, cy);
      cairo_scale(cr_, rx, ry);
      cairo_arc(cr_, 0, 0, 1, a0, a1);
      cairo_restore(cr_);
    };
    corner(x1 - rx, y0 + ry, -kPi / 2, 0);
    corner(x1 - rx, y1 - ry, 0, kPi / 2);
    corner(x0 + rx, y1 - ry, kPi / 2, kPi);
    corner(x0 + rx, y0 + ry, kPi, 3 * kPi / 2);
    cairo_close_path(cr_);
  }
  Finish(true, true);
}

void TCairoCanvas::Ellipse(double l, double t, double r, double b) {
  BeginShape();
  const double rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
  // A flat ellipse adds nothing to the path: scaling by zero would give a matrix that can't be
  // inverted and break the context.
  if (rx > 0 && ry > 0) {
    cairo_new_sub_path(cr_);
    cairo_save(cr_);
    cairo_translate(cr_, (l + r) / 2, (t + b) / 2);
    cairo_scale(cr_, rx, ry);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr_);
    cairo_close_path(cr_);
  }
  Finish(true, true);
}

void TCairoCanvas::Arc(double l, double t, double r, double b, double x1, double y1, double x2, double y2, int kind) {
  BeginShape();
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
  if (rx > 0 && ry > 0) {
    // Dividing by the radii turns the ellipse into the unit circle on which the arc is drawn. An
    // offset of (10, 5) with radii 10 and 5 becomes (1, 1), which is 45 degrees.
    const double a1 = std::atan2((y1 - cy) / ry, (x1 - cx) / rx), a2 = std::atan2((y2 - cy) / ry, (x2 - cx) / rx);
    // Kind 2 starts at the centre and closes into a pie; other non-zero kinds close with a chord,
    // and kind 0 stays open and unfilled.
    if (kind == 2) cairo_move_to(cr_, cx, cy);
    else cairo_new_sub_path(cr_);
    cairo_save(cr_);
    cairo_translate(cr_, cx, cy);
    cairo_scale(cr_, rx, ry);
    // GDI draws counter-clockwise as seen on the page (y down).
    cairo_arc_negative(cr_, 0, 0, 1, a1, a2 >= a1 ? a2 - 2 * kPi : a2);
    cairo_restore(cr_);
    if (kind != 0) cairo_close_path(cr_);
  }
  Finish(kind != 0, true);
}

void TCairoCanvas::SetPixel(double x, double y, TColorRef c) {
  ApplyLogical();
  double dx = x, dy = y;
  // The point is mapped before the identity takes over, then cut down to one whole device pixel,
  // so a dot stays one pixel at any scale.
  cairo_user_to_device(cr_, &dx, &dy);
  if (!Spend(1)) return;
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_source_rgb(cr_, c.R(), c.G(), c.B());
  cairo_rectangle(cr_, std::floor(dx), std::floor(dy), 1, 1);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

// Draws in device space: the reference point and scales are taken from the logical matrix, then
// the matrix is replaced by a move and a rotation with the text laid out around (0, 0). Opaque
// box, clip, background, glyphs and decoration follow in that order, and one restore at the end
// undoes the clip.
void TCairoCanvas::Text(double x, double y, const std::string& utf8, const std::vector<double>& dx, uint32_t options,
                   const double* rect) {
  if (utf8.empty() && !(rect && (options & 2))) return;
  ApplyLogical();
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  if (rect && (options & 2)) {  // ETO_OPAQUE
    cairo_rectangle(cr_, rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]);
    const TBox box = PathBox(false);
    // Dropping the path makes the fill below paint nothing when the budget refuses, while the text
    // itself still gets its turn.
    if (box.Empty() || !Spend(static_cast<double>(box.W()) * (box.Y1 - box.Y0))) cairo_new_path(cr_);
    cairo_set_source_rgb(cr_, dc_.BkColor.R(), dc_.BkColor.G(), dc_.BkColor.B());
    cairo_fill(cr_);
  }
  if (rect && (options & 4)) {  // ETO_CLIPPED
    cairo_rectangle(cr_, rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]);
    cairo_clip(cr_);
  }
  if (utf8.empty()) {
    cairo_restore(cr_);
    return;
  }
  const bool updateCp = (dc_.TextAlign & 1) != 0;
  if (updateCp) x = dc_.CurX, y = dc_.CurY;
  double ox = x, oy = y;
  cairo_user_to_device(cr_, &ox, &oy);
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  // The lengths of the mapped unit vectors, so a rotated world still gives the right font size and
  // advances.
  const double yScale = std::hypot(m.xy, m.yy), xScale = std::hypot(m.xx, m.yx);
  double size = std::fabs(dc_.Font.Height) * yScale;
  if (dc_.Font.Height > 0) size *= 0.8;  // a cell height: the em is about four fifths of it
  if (dc_.Font.Height == 0) size = 12 * yScale;
  size = std::clamp(size, 0.5, 4.0 * (width_ + height_));
  // Each glyph at most the output.
  const double area = static_cast<double>(width_) * rows_;
  if (!Spend(static_cast<double>(utf8.size()) * std::min(area, 2 * size * size))) {
    cairo_restore(cr_);
    return;
  }
  cairo_identity_matrix(cr_);
  cairo_select_font_face(cr_, dc_.Font.Face.c_str(), dc_.Font.Italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         dc_.Font.Weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr_, size);
  cairo_translate(cr_, ox, oy);
  // Escapement in tenths of a degree, counter-clockwise on the page.
  const double angle = -static_cast<double>(dc_.Font.Escapement) * kPi / 1800.0;
  cairo_rotate(cr_, m.yy < 0 ? -angle : angle);
  cairo_font_extents_t fe;
  cairo_font_extents(cr_, &fe);
  cairo_text_extents_t te;
  cairo_text_extents(cr_, utf8.c_str(), &te);
  double total = te.x_advance;
  if (!dx.empty()) {
    total = 0;
    for (double d : dx) total += d * xScale;
  }
  const int32_t halign = dc_.TextAlign & 6, valign = dc_.TextAlign & 24;
  // A text 40 wide starts at 0, at -20 when centred, or at -40 when right-aligned. Vertically the
  // baseline sits on the point, above it by the descent for bottom, or below it by the ascent for
  // top.
  double tx = halign == 6 ? -total / 2 : halign == 2 ? -total : 0;
  double ty = valign == 24 ? 0 : valign == 8 ? -fe.descent : fe.ascent;
  if (dc_.BkMode == 2) {
    cairo_rectangle(cr_, tx, ty - fe.ascent, total, fe.ascent + fe.descent);
    cairo_set_source_rgb(cr_, dc_.BkColor.R(), dc_.BkColor.G(), dc_.BkColor.B());
    cairo_fill(cr_);
  }
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgb(cr_, dc_.TextColor.R(), dc_.TextColor.G(), dc_.TextColor.B());
  if (dx.empty()) {
    cairo_move_to(cr_, tx, ty);
    cairo_show_text(cr_, utf8.c_str());
  } else {
    // One character at a time at the positions the metafile gives.
    size_t i = 0, k = 0;
    double pen = tx;
    while (i < utf8.size()) {
      size_t len = 1;
      const unsigned char c = static_cast<unsigned char>(utf8[i]);
      // The lead byte tells the length of the UTF-8 sequence, since the advances count characters,
      // not bytes. The length is cut at the end of the string so that a broken sequence can't run
      // past it.
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      len = std::min(len, utf8.size() - i);
      const std::string ch = utf8.substr(i, len);
      cairo_move_to(cr_, pen, ty);
      cairo_show_text(cr_, ch.c_str());
      // Characters beyond the list of advances get none and stay at the same spot.
      pen += (k < dx.size() ? dx[k] : 0) * xScale;
      i += len;
      ++k;
    }
  }
  if (dc_.Font.Underline || dc_.Font.Strike) {
    // The line grows with the font and is at least a pixel thick: size 28 gives 2. It turns with
    // the text, as the rotation is still in force.
    const double lw = std::max(1.0, size / 14);
    if (dc_.Font.Underline) cairo_rectangle(cr_, tx, ty + fe.descent / 2, total, lw);
    if (dc_.Font.Strike) cairo_rectangle(cr_, tx, ty - fe.ascent / 3, total, lw);
    cairo_fill(cr_);
  }
  cairo_restore(cr_);
  // total is in device pixels, while the position is kept in logical units, so it is divided by
  // the scale; the small floor prevents a division by zero.
  if (updateCp && dx.empty()) dc_.CurX += total / std::max(1e-9, xScale);
}

void TCairoCanvas::Blit(double x, double y, double w, double h, const TDib* dib, double sx, double sy, double sw, double sh,
                   uint32_t rop) {
  // The third byte of the operation is its truth table, which is all that is needed here:
  // 0x00CC0020 gives 0xCC.
  const uint8_t code = static_cast<uint8_t>(rop >> 16);
  const bool useS = ((code >> 2) & 0x33) != (code & 0x33);
  if (code == 0xAA || w == 0 || h == 0) return;  // the destination unchanged
  if (useS && (!dib || sw == 0 || sh == 0)) return;
  // The handle frees the surface on each way out. The surface only borrows the bitmap's pixels,
  // which have to stay valid during the call.
  const std::unique_ptr<cairo_surface_t, SurfaceFree> bits(useS ? SurfaceOver(*dib) : nullptr);
  if (useS && !bits) return;
  ApplyLogical();
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, x, y, w, h);
  // A source rectangle that misses the bitmap draws nothing; its far-off
  // offsets would also take cairo past its fixed-point range.
  if (useS && (std::max(sx, sx + sw) <= 0 || std::max(sy, sy + sh) <= 0 || std::min(sx, sx + sw) >= dib->Width ||
               std::min(sy, sy + sh) >= dib->Height)) {
    cairo_new_path(cr_);
    cairo_restore(cr_);
    return;
  }
  if (code == 0xCC) {  // SRCCOPY: cairo copies the pixels as they are
    const TBox box = PathBox(false);
    if (box.Empty() || !Spend(static_cast<double>(box.W()) * (box.Y1 - box.Y0))) {
      cairo_new_path(cr_);
      cairo_restore(cr_);
      return;
    }
    // The box was measured from the path first, since cairo_clip uses the path up.
    cairo_clip(cr_);
    cairo_translate(cr_, x, y);
    // A width or height whose sign differs from the source's gives a negative scale, which mirrors
    // the image.
    cairo_scale(cr_, w / sw, h / sh);
    cairo_translate(cr_, -sx, -sy);
    cairo_set_source_surface(cr_, bits.get(), 0, 0);
    if (Broken()) return;
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr_, sx, sy, sw, sh);
    // The second clip, in source coordinates, keeps the paint to the wanted part of the bitmap.
    cairo_clip(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr_);
  } else {
    const double map[8] = {x, y, w, h, sx, sy, sw, sh};
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    RopPath(false, 0, code, dib, map);
  }
  cairo_new_path(cr_);
  cairo_restore(cr_);
}

// Modes 0 and 1 shade rectangles across or down from pairs of vertices, and mode 2 triangles from
// triples. Coverage finds the pixels within shape and clip, and the colours are then written
// straight to pixels_.
void TCairoCanvas::GradientFill(const std::vector<TVertex>& vertices, const std::vector<uint32_t>& indices, uint32_t mode) {
  if (mode > 2) return;
  ApplyLogical();
  std::vector<double> dev(2 * vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    dev[2 * i] = vertices[i].X, dev[2 * i + 1] = vertices[i].Y;
    cairo_user_to_device(cr_, &dev[2 * i], &dev[2 * i + 1]);
  }
  const size_t per = mode == 2 ? 3 : 2;
  // Pixels one record may shade, whatever its counts say.
  int64_t budget = 8 * static_cast<int64_t>(width_) * height_ + (int64_t{1} << 20);
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  for (size_t k = 0; k + per <= indices.size(); k += per) {
    // A rectangle has no third vertex. Index 0 stands in for it and passes the range check
    // whenever a does; its weight wc remains 0, so it adds no colour.
    const uint32_t a = indices[k], b = indices[k + 1], c = per == 3 ? indices[k + 2] : 0;
    if (a >= vertices.size() || b >= vertices.size() || c >= vertices.size()) continue;
    cairo_new_path(cr_);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (per == 2) {
      // The rectangle's corners on whole pixels; colours run from the first
      // vertex's side to the second's.
      x0 = std::round(dev[2 * a]), y0 = std::round(dev[2 * a + 1]);
      x1 = std::round(dev[2 * b]), y1 = std::round(dev[2 * b + 1]);
      cairo_rectangle(cr_, std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0));
    } else {
      cairo_move_to(cr_, dev[2 * a], dev[2 * a + 1]);
      cairo_line_to(cr_, dev[2 * b], dev[2 * b + 1]);
      cairo_line_to(cr_, dev[2 * c], dev[2 * c + 1]);
      cairo_close_path(cr_);
    }
    const TBox box = PathBox(false);
    if (box.Empty()) continue;
    budget -= static_cast<int64_t>(box.W()) * (box.Y1 - box.Y0);
    // Three per pixel, for the two passes of Coverage and the one that shades. A refusal ends the
    // whole call and not just this shape, leaving those already drawn.
    if (budget < 0 || !Spend(3.0 * box.W() * (box.Y1 - box.Y0))) break;
    const std::vector<uint8_t> mask = Coverage(box, false);
    const TVertex &va = vertices[a], &vb = vertices[b], &vc = vertices[c];
    const double tx0 = dev[2 * a], ty0 = dev[2 * a + 1], tx1 = dev[2 * b], ty1 = dev[2 * b + 1];
    const double tx2 = dev[2 * c], ty2 = dev[2 * c + 1];
    const double det = (ty1 - ty2) * (tx0 - tx2) + (tx2 - tx1) * (ty0 - ty2);
    // det is twice the signed area of the triangle. Points on one line make it nearly zero, and
    // the weights below are divided by it.
    if (per == 3 && std::fabs(det) < 1e-9) continue;
    cairo_surface_flush(surface_);
    for (int32_t y = box.Y0; y < box.Y1; ++y) {
      for (int32_t x = box.X0; x < box.X1; ++x) {
        if (!mask[static_cast<size_t>(y - box.Y0) * box.W() + (x - box.X0)]) continue;
        double wa, wb, wc = 0;
        if (per == 2) {
          // 16-bit channels interpolated over the pixels from the first edge.
          const double t = mode == 0 ? (x1 != x0 ? (x - x0) / (x1 - x0) : 0) : (y1 != y0 ? (y - y0) / (y1 - y0) : 0);
          wb = std::clamp(std::fabs(t), 0.0, 1.0), wa = 1 - wb;
        } else {
          const double px = x + 0.5, py = y + 0.5;
          // Barycentric weights at the pixel's centre. On the border a centre can lie slightly
          // outside the triangle, so they are limited to 0 to 1.
          wa = std::clamp(((ty1 - ty2) * (px - tx2) + (tx2 - tx1) * (py - ty2)) / det, 0.0, 1.0);
          wb = std::clamp(((ty2 - ty0) * (px - tx2) + (tx0 - tx2) * (py - ty2)) / det, 0.0, 1.0);
          wc = std::clamp(1 - wa - wb, 0.0, 1.0);
        }
        auto mix = [&](uint16_t ca, uint16_t cb, uint16_t cc) {
          const double v = ca * wa + cb * wb + cc * wc;
          // Keeps the high byte of a 16-bit channel: 0xFF00 becomes 0xFF.
          return static_cast<uint32_t>(std::clamp(v, 0.0, 65535.0)) >> 8;
        };
        pixels_[static_cast<size_t>(y) * width_ + x] =
            (mix(va.R, vb.R, vc.R) << 16) | (mix(va.G, vb.G, vc.G) << 8) | mix(va.B, vb.B, vc.B);
      }
    }
    cairo_surface_mark_dirty_rectangle(surface_, box.X0, box.Y0, box.W(), box.Y1 - box.Y0);
  }
  cairo_new_path(cr_);
  cairo_restore(cr_);
}

namespace {

// Cairo merges overlapping rectangles into one set of disjoint ones, and an empty list gives an
// empty region.
TCairoRegion RegionFromRects(const std::vector<cairo_rectangle_int_t>& rects) {
  return MakeRegion(cairo_region_create_rectangles(rects.data(), static_cast<int>(rects.size())));
}

TRegion RectsOf(const std::vector<cairo_rectangle_int_t>& rects) {
  TRegion out;
  out.Rects.reserve(rects.size());
  for (const cairo_rectangle_int_t& r : rects) out.Rects.push_back({r.x, r.y, r.width, r.height});
  return out;
}

}  // namespace

TCairoRegion TCairoCanvas::CairoRegion(const TRegion& region) {
  std::vector<cairo_rectangle_int_t> rects;
  rects.reserve(region.Rects.size());
  for (const TRegionRect& r : region.Rects) rects.push_back({r.X, r.Y, r.W, r.H});
  return RegionFromRects(rects);
}

// Maps rectangles, four numbers each, through the full transform to whole pixels in either corner
// order. Limits one pixel beyond the output keep the integers small and far edges out of sight: on
// a width of 100, -50 to 30 becomes x = -1 with width 31. Those left without area are dropped.
TRegion TCairoCanvas::LogicalRegion(const std::vector<double>& ltrb) {
  ApplyLogical();
  std::vector<cairo_rectangle_int_t> rects;
  for (size_t i = 0; i + 3 < ltrb.size(); i += 4) {
    double x0 = ltrb[i], y0 = ltrb[i + 1], x1 = ltrb[i + 2], y1 = ltrb[i + 3];
    cairo_user_to_device(cr_, &x0, &y0);
    cairo_user_to_device(cr_, &x1, &y1);
    const double l = std::clamp(std::round(std::min(x0, x1)), -1.0, width_ + 1.0);
    const double r = std::clamp(std::round(std::max(x0, x1)), -1.0, width_ + 1.0);
    const double t = std::clamp(std::round(std::min(y0, y1)), -1.0, rows_ + 1.0);
    const double b = std::clamp(std::round(std::max(y0, y1)), -1.0, rows_ + 1.0);
    if (r > l && b > t)
      rects.push_back({static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l), static_cast<int>(b - t)});
  }
  return RectsOf(rects);
}

// As LogicalRegion, but only through base_: the world and page transforms play no part, and the
// context's matrix isn't touched.
TRegion TCairoCanvas::DeviceRegion(const std::vector<double>& ltrb) {
  std::vector<double> mapped(ltrb.size());
  for (size_t i = 0; i + 1 < ltrb.size(); i += 2) {
    mapped[i] = ltrb[i], mapped[i + 1] = ltrb[i + 1];
    cairo_matrix_transform_point(&base_, &mapped[i], &mapped[i + 1]);
  }
  std::vector<cairo_rectangle_int_t> rects;
  for (size_t i = 0; i + 3 < mapped.size(); i += 4) {
    const double l = std::clamp(std::round(std::min(mapped[i], mapped[i + 2])), -1.0, width_ + 1.0);
    const double r = std::clamp(std::round(std::max(mapped[i], mapped[i + 2])), -1.0, width_ + 1.0);
    const double t = std::clamp(std::round(std::min(mapped[i + 1], mapped[i + 3])), -1.0, rows_ + 1.0);
    const double b = std::clamp(std::round(std::max(mapped[i + 1], mapped[i + 3])), -1.0, rows_ + 1.0);
    if (r > l && b > t)
      rects.push_back({static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l), static_cast<int>(b - t)});
  }
  return RectsOf(rects);
}

// Replaces the current path and leaves the identity matrix set, as regions are in device pixels.
// Callers must save the matrix if they still need it.
void TCairoCanvas::PathFromRegion(const TCairoRegion& region) {
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  const int n = cairo_region_num_rectangles(region.get());
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region.get(), i, &r);
    cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
  }
}

void TCairoCanvas::FillCairoRegion(const TCairoRegion& region, const TBrush* brush) {
  if (!region || !Spend(kRegionRectCost * cairo_region_num_rectangles(region.get()))) return;
  const TBrush selected = dc_.Brush;
  const int32_t polyFill = dc_.PolyFill;
  // SetSourceBrush reads dc_, so the given brush is put there for the time of the fill and the
  // selected one comes back at the end. A null brush pointer means the selected one.
  if (brush) dc_.Brush = *brush;
  dc_.PolyFill = 2;
  cairo_save(cr_);
  // The identity matrix set here also holds for the brush, so a bitmap pattern is tiled in device
  // pixels.
  PathFromRegion(region);
  // FillRgn copies the brush (PATCOPY); PaintRgn draws with the ROP2 mode.
  FillPath(brush ? 13 : (dc_.Rop2 >= 1 && dc_.Rop2 <= 16 ? dc_.Rop2 : 13));
  cairo_new_path(cr_);
  cairo_restore(cr_);
  dc_.Brush = selected;
  dc_.PolyFill = polyFill;
}

void TCairoCanvas::FrameRegion(const TRegion& rects, const TBrush& brush, double w, double h) {
  const TCairoRegion region = CairoRegion(rects);
  if (!region) return;
  ApplyLogical();
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  // The frame is the region less the region shrunk by the frame's width
  // and height in pixels (at least one each).
  const int32_t dx = static_cast<int32_t>(std::clamp(std::round(std::fabs(w * m.xx)), 1.0, width_ + 1.0));
  const int32_t dy = static_cast<int32_t>(std::clamp(std::round(std::fabs(h * m.yy)), 1.0, height_ + 1.0));
  // Estimates the region operations from the doubling steps of both shrinks, so the charge comes
  // before any of them is done.
  const double steps = 2 + std::ceil(std::log2(dx + 1.0)) + std::ceil(std::log2(dy + 1.0));
  if (!Spend(kRegionRectCost * steps * cairo_region_num_rectangles(region.get()))) return;
  // Shrinking by a then by b shrinks by a + b, so steps of 1, 2, 4, ...
  // reach any width in a logarithmic number of region operations.
  TCairoRegion inner = MakeRegion(cairo_region_copy(region.get()));
  auto shrink = [&](int32_t total, bool horizontal) {
    for (int32_t done = 0, step = 1; done < total; done += step, step *= 2) {
      // Cuts the last step to what is missing: a total of 5 is reached by 1, 2 and 2.
      step = std::min(step, total - done);
      // Both shifts must start from the region as it was before this step. Keeping only what it
      // shares with its copies moved each way takes step pixels off both sides.
      TCairoRegion base = MakeRegion(cairo_region_copy(inner.get()));
      for (int s = -1; s <= 1; s += 2) {
        TCairoRegion shifted = MakeRegion(cairo_region_copy(base.get()));
        cairo_region_translate(shifted.get(), horizontal ? s * step : 0, horizontal ? 0 : s * step);
        cairo_region_intersect(inner.get(), shifted.get());
      }
    }
  };
  shrink(dx, true);
  shrink(dy, false);
  TCairoRegion frame = MakeRegion(cairo_region_copy(region.get()));
  cairo_region_subtract(frame.get(), inner.get());
  FillCairoRegion(frame, &brush);
}

void TCairoCanvas::InvertRegion(const TRegion& rects) {
  const TCairoRegion region = CairoRegion(rects);
  if (!region || !Spend(kRegionRectCost * cairo_region_num_rectangles(region.get()))) return;
  cairo_save(cr_);
  PathFromRegion(region);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  // Code 0x55 depends on neither pattern nor source, so the selected brush has no say and no
  // bitmap is needed.
  RopPath(false, 0, 0x55, nullptr, nullptr);  // DSTINVERT
  cairo_new_path(cr_);
  cairo_restore(cr_);
}

// The clip as a region: cairo hands out rectangles where the clip is made
// of them; a clip by a path is read back pixel by pixel, as runs.
TCairoRegion TCairoCanvas::CurrentClip() {
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  const cairo_rectangle_int_t all{0, 0, width_, rows_};
  TCairoRegion out;
  // Cairo reports a clip that isn't made of rectangles through the list's status, and the list has
  // to be destroyed in either case.
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr_);
  if (list->status == CAIRO_STATUS_SUCCESS) {
    std::vector<cairo_rectangle_int_t> rects;
    for (int i = 0; i < list->num_rectangles; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      const double l = std::clamp(std::round(r.x), 0.0, double(width_)), t = std::clamp(std::round(r.y), 0.0, double(rows_));
      const double rr = std::clamp(std::round(r.x + r.width), 0.0, double(width_));
      const double b = std::clamp(std::round(r.y + r.height), 0.0, double(rows_));
      if (rr > l && b > t) rects.push_back({int(l), int(t), int(rr - l), int(b - t)});
    }
    out = RegionFromRects(rects);
  } else {
    // Fills the whole output through the clip, so the mask that comes back is the clip itself. Any
    // path the context had is lost. If the budget refuses, no runs are found and the clip counts
    // as empty.
    cairo_new_path(cr_);
    cairo_rectangle(cr_, 0, 0, width_, rows_);
    const TBox box = PathBox(false);
    std::vector<cairo_rectangle_int_t> runs;  // one region built from all runs at once
    if (!box.Empty() && Spend(3.0 * box.W() * (box.Y1 - box.Y0))) {
      const std::vector<uint8_t> mask = Coverage(box, false);
      for (int32_t y = box.Y0; y < box.Y1; ++y) {
        const uint8_t* row = &mask[static_cast<size_t>(y - box.Y0) * box.W()];
        for (int32_t x = 0; x < box.W();) {
          if (!row[x]) {
            ++x;
            continue;
          }
          // Gathers neighbouring covered pixels: a row 0 1 1 0 yields one run at x = 1 with width
          // 2.
          int32_t e = x;
          while (e < box.W() && row[e]) ++e;
          runs.push_back({box.X0 + x, y, e - x, 1});
          x = e;
        }
      }
    }
    // A clip of more runs than a region should hold is taken as its box.
    if (runs.size() > (size_t{1} << 22)) runs.assign(1, {box.X0, box.Y0, box.W(), box.Y1 - box.Y0});
    out = RegionFromRects(runs);
    cairo_new_path(cr_);
  }
  cairo_rectangle_list_destroy(list);
  cairo_region_intersect_rectangle(out.get(), &all);
  cairo_restore(cr_);
  return out;
}

void TCairoCanvas::ClipToRegion(const TCairoRegion& region) {
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  // cairo_clip can only narrow the clip, so a region that adds to it needs the reset first. The
  // old clip must therefore have been read beforehand, as SelectClipCairoRegion does.
  cairo_reset_clip(cr_);
  PathFromRegion(region);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);  // an empty region clips everything away
  cairo_set_matrix(cr_, &m);
  // The new clip replaces the old, so the estimate starts afresh from this region's rectangles.
  clipRects_ = cairo_region_num_rectangles(region.get());
}

// Modes 1 to 4 combine the region with the present clip as and, or, xor and difference; mode 5
// replaces it. Without a region mode 5 lifts the clip and the others do nothing. When the budget
// refuses, the clip stays as it was.
void TCairoCanvas::SelectClipCairoRegion(const TCairoRegion& region, uint32_t mode) {
  if (mode < 1 || mode > 5) return;
  if (!region) {
    if (mode == 5) ResetClip();
    return;
  }
  if (!Spend(kRegionRectCost * (cairo_region_num_rectangles(region.get()) + (mode == 5 ? 0 : clipRects_)))) return;
  if (mode == 5) return ClipToRegion(region);
  TCairoRegion clip = CurrentClip();
  switch (mode) {
    case 1: cairo_region_intersect(clip.get(), region.get()); break;
    case 2: cairo_region_union(clip.get(), region.get()); break;
    case 3: cairo_region_xor(clip.get(), region.get()); break;
    default: cairo_region_subtract(clip.get(), region.get()); break;
  }
  ClipToRegion(clip);
}

// Starts a bracket in which shapes only gather their outlines, and throws away a finished path
// that was never used.
void TCairoCanvas::BeginPath() {
  inPath_ = true;
  ApplyLogical();
  cairo_new_path(cr_);
  if (path_) cairo_path_destroy(path_), path_ = nullptr;
}

// Ends the bracket and keeps the outline in path_ until StrokePath or SelectClipPath uses it.
// Copying under the identity gives device coordinates, so later changes of the transform don't
// move it.
void TCairoCanvas::EndPath() {
  if (!inPath_) return;
  inPath_ = false;
  if (path_) cairo_path_destroy(path_);
  cairo_matrix_t ident;
  cairo_matrix_init_identity(&ident);
  cairo_set_matrix(cr_, &ident);
  path_ = cairo_copy_path(cr_);  // in device space
  cairo_new_path(cr_);
}

void TCairoCanvas::AbortPath() {
  inPath_ = false;
  cairo_new_path(cr_);
  if (path_) cairo_path_destroy(path_), path_ = nullptr;
}

void TCairoCanvas::CloseFigure() {
  if (inPath_) cairo_close_path(cr_);
}

void TCairoCanvas::StrokePath(bool fill, bool stroke) {
  // An open bracket has to end first, since Finish draws nothing while inPath_ is set.
  if (inPath_) EndPath();
  if (!path_) return;
  ApplyLogical();  // the pen width scales with the transform
  cairo_matrix_t logical;
  cairo_get_matrix(cr_, &logical);
  // The stored points are already device pixels and must be added untransformed. The logical
  // matrix then returns for the pen width and the brush.
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  cairo_append_path(cr_, path_);
  cairo_set_matrix(cr_, &logical);
  Finish(fill, stroke);
  // The path serves once; a second call finds nothing to draw.
  cairo_path_destroy(path_);
  path_ = nullptr;
}

void TCairoCanvas::SelectClipPath() {
  if (inPath_) EndPath();
  if (!path_) return;
  // A path has no rectangle count, so it is charged as 16 of them in later clip operations.
  clipRects_ += 16;
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  cairo_append_path(cr_, path_);
  cairo_set_fill_rule(cr_, dc_.PolyFill == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  // Narrows the present clip instead of replacing it. The identity matrix stays behind, which the
  // next ApplyLogical corrects.
  cairo_clip(cr_);
  cairo_path_destroy(path_);
  path_ = nullptr;
}

// Cairo intersects the rectangle with the clip in force, so the clip can only shrink; the estimate
// still goes up by one.
void TCairoCanvas::IntersectClip(double l, double t, double r, double b) {
  clipRects_ += 1;
  ApplyLogical();
  cairo_new_path(cr_);
  cairo_rectangle(cr_, l, t, r - l, b - t);
  cairo_clip(cr_);
}

void TCairoCanvas::ExcludeClip(double l, double t, double r, double b) {
  clipRects_ += 4;
  ApplyLogical();
  cairo_new_path(cr_);
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  // The outer box is in device pixels, one beyond the output on each side. Under the even-odd rule
  // the rectangle added after it is enclosed twice and falls out, leaving all around it. The box
  // stays in the path after the restore, which brings back the matrix alone.
  cairo_rectangle(cr_, -1, -1, width_ + 2.0, rows_ + 2.0);
  cairo_restore(cr_);
  cairo_rectangle(cr_, l, t, r - l, b - t);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr_);
}

// Leaves the surface's own bounds as the only limit, and with no rectangles to charge for.
void TCairoCanvas::ResetClip() {
  cairo_reset_clip(cr_);
  clipRects_ = 0;
}

}  // namespace k4i::metafile
