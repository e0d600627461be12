// The GDI drawing state on cairo: antialiasing off as GDI draws, every
// drawing clipped to the output surface by cairo itself.
#include "platform/metafile_canvas_cairo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace k4i::metafile {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kMaxObjects = 65536;
constexpr size_t kMaxSaveDepth = 1024;

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

bool Finite(double v) { return std::isfinite(v) && std::fabs(v) < 1e9; }

}  // namespace

float TRecord::F32(size_t at) const {
  uint32_t u = U32(at);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

TDib DecodeDib(const uint8_t* info, uint64_t infoSize, const uint8_t* bits, uint64_t bitsSize) {
  TDib out;
  TRecord h{info, static_cast<size_t>(infoSize)};
  if (!info || infoSize < 40) return out;
  const uint32_t headerSize = h.U32(0);
  if (headerSize < 40 || headerSize > infoSize) return out;
  const int32_t w = h.I32(4), rawH = h.I32(8);
  const uint16_t bitCount = h.U16(14);
  const uint32_t compression = h.U32(16), used = h.U32(32);
  if (w <= 0 || rawH == 0 || rawH == INT32_MIN) return out;
  const int64_t hh = std::abs(static_cast<int64_t>(rawH));
  if (static_cast<int64_t>(w) * hh > (int64_t{1} << 26)) return out;  // 64 Mpixel per bitmap
  if (compression != 0 && compression != 3) return out;               // BI_RGB, BI_BITFIELDS
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32) return out;
  uint64_t colours = bitCount <= 8 ? (used ? std::min<uint64_t>(used, 1u << bitCount) : (1u << bitCount)) : 0;
  uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
  if (bitCount == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  uint64_t paletteAt = headerSize;
  if (compression == 3) {
    if (bitCount != 16 && bitCount != 32) return out;
    if (headerSize == 40) {
      if (!h.Has(40, 12)) return out;
      for (int i = 0; i < 3; ++i) masks[i] = h.U32(40 + 4 * i);
    } else {
      for (int i = 0; i < 3; ++i) masks[i] = h.U32(40 + 4 * i);
    }
  }
  if (!h.Has(paletteAt, colours * 4)) return out;
  const uint64_t rowBytes = ((static_cast<uint64_t>(w) * bitCount + 31) / 32) * 4;
  if (!bits || rowBytes * static_cast<uint64_t>(hh) > bitsSize) return out;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, static_cast<int>(hh));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return out;
  }
  out.Surface.reset(s, SurfaceFree());
  cairo_surface_flush(s);
  uint8_t* dst = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  auto channel = [](uint32_t v, uint32_t mask) -> uint32_t {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const uint32_t max = mask >> shift;
    return max ? ((v & mask) >> shift) * 255 / max : 0;
  };
  for (int64_t y = 0; y < hh; ++y) {
    const int64_t srcRow = rawH > 0 ? hh - 1 - y : y;
    const uint8_t* src = bits + rowBytes * static_cast<uint64_t>(srcRow);
    auto* row = reinterpret_cast<uint32_t*>(dst + stride * y);
    for (int32_t x = 0; x < w; ++x) {
      uint32_t rgb = 0;
      if (bitCount <= 8) {
        const int perByte = 8 / bitCount;
        const uint32_t idx = (src[x / perByte] >> ((perByte - 1 - x % perByte) * bitCount)) & ((1u << bitCount) - 1);
        if (idx < colours) rgb = h.U32(static_cast<size_t>(paletteAt + 4 * idx)) & 0xFFFFFF;
      } else if (bitCount == 24) {
        rgb = src[3 * x] | (src[3 * x + 1] << 8) | (src[3 * x + 2] << 16);
      } else {
        const uint32_t v = bitCount == 16 ? (src[2 * x] | (src[2 * x + 1] << 8))
                                          : (src[4 * x] | (src[4 * x + 1] << 8) | (src[4 * x + 2] << 16) |
                                             (static_cast<uint32_t>(src[4 * x + 3]) << 24));
        rgb = (channel(v, masks[0]) << 16) | (channel(v, masks[1]) << 8) | channel(v, masks[2]);
      }
      row[x] = rgb;
    }
  }
  cairo_surface_mark_dirty(s);
  out.Width = w;
  out.Height = static_cast<int32_t>(hh);
  return out;
}

TCanvas::TCanvas(uint32_t* pixels, int32_t width, int32_t height) : width_(width), height_(height) {
  surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_RGB24, width,
                                                 height, width * 4);
  cr_ = cairo_create(surface_);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_FULL);
  cairo_set_font_options(cr_, fo);
  cairo_font_options_destroy(fo);
}

TCanvas::~TCanvas() {
  if (path_) cairo_path_destroy(path_);
  cairo_destroy(cr_);
  cairo_surface_flush(surface_);
  cairo_surface_destroy(surface_);
}

void TCanvas::SetBase(double sx, double sy, double dx, double dy) {
  if (Finite(sx) && Finite(sy) && Finite(dx) && Finite(dy) && sx != 0 && sy != 0) cairo_matrix_init(&base_, sx, 0, 0, sy, dx, dy);
}

void TCanvas::ApplyLogical() {
  double sx = 1, sy = 1;
  switch (dc_.MapMode) {
    case 2: sx = pxPerMmX_ * 0.1, sy = -pxPerMmY_ * 0.1; break;
    case 3: sx = pxPerMmX_ * 0.01, sy = -pxPerMmY_ * 0.01; break;
    case 4: sx = pxPerMmX_ * 0.254, sy = -pxPerMmY_ * 0.254; break;
    case 5: sx = pxPerMmX_ * 0.0254, sy = -pxPerMmY_ * 0.0254; break;
    case 6: sx = pxPerMmX_ * 25.4 / 1440, sy = -pxPerMmY_ * 25.4 / 1440; break;
    case 7:
    case 8:
      if (dc_.WinExtX != 0 && dc_.WinExtY != 0) {
        sx = dc_.VpExtX / dc_.WinExtX;
        sy = dc_.VpExtY / dc_.WinExtY;
        if (dc_.MapMode == 7) {
          const double m = std::min(std::fabs(sx), std::fabs(sy));
          sx = std::copysign(m, sx);
          sy = std::copysign(m, sy);
        }
      }
      break;
    default: break;
  }
  cairo_matrix_t page, m;
  cairo_matrix_init(&page, sx, 0, 0, sy, dc_.VpOrgX - dc_.WinOrgX * sx, dc_.VpOrgY - dc_.WinOrgY * sy);
  cairo_matrix_multiply(&m, &dc_.World, &page);
  cairo_matrix_multiply(&m, &m, &base_);
  // A singular or wild transform would put cairo in an error state: draw nothing instead.
  const double det = m.xx * m.yy - m.xy * m.yx;
  if (!Finite(m.xx) || !Finite(m.yy) || !Finite(m.xy) || !Finite(m.yx) || !Finite(m.x0) || !Finite(m.y0) ||
      std::fabs(det) < 1e-12)
    cairo_matrix_init(&m, 1e-6, 0, 0, 1e-6, -1e6, -1e6);
  cairo_set_matrix(cr_, &m);
}

double TCanvas::DeviceScale() const {
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  return std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
}

void TCanvas::SaveDc() {
  if (stack_.size() >= kMaxSaveDepth) return;
  stack_.push_back(dc_);
  cairo_save(cr_);
}

void TCanvas::RestoreDc(int32_t relative) {
  int64_t n = relative < 0 ? -static_cast<int64_t>(relative) : static_cast<int64_t>(stack_.size()) - relative + 1;
  if (n <= 0 || n > static_cast<int64_t>(stack_.size())) return;
  while (n-- > 0) {
    dc_ = stack_.back();
    stack_.pop_back();
    cairo_restore(cr_);
  }
}

void TCanvas::ResetObjects(size_t count) { objects_.assign(std::min(count, kMaxObjects), TObject{}); }

void TCanvas::PutObject(int64_t index, const TObject& object) {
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
  if (static_cast<size_t>(index) >= objects_.size()) objects_.resize(static_cast<size_t>(index) + 1);
  objects_[static_cast<size_t>(index)] = object;
}

void TCanvas::SelectObject(uint32_t index) {
  if (index & 0x80000000u) return SelectStock(index & 0x7FFFFFFFu);
  if (index >= objects_.size()) return;
  const TObject& o = objects_[index];
  if (o.Kind == TObjectKind::Pen) dc_.Pen = o.Pen;
  else if (o.Kind == TObjectKind::Brush) dc_.Brush = o.Brush;
  else if (o.Kind == TObjectKind::Font) dc_.Font = o.Font;
}

void TCanvas::SelectStock(uint32_t stock) {
  static const uint32_t kGray[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
  if (stock <= 4) dc_.Brush = TBrush{0, {kGray[stock] }, 0, nullptr};
  else if (stock == 5) dc_.Brush.Style = 1;
  else if (stock == 6) dc_.Pen = TPen{0, 0, {0xFFFFFF}};
  else if (stock == 7) dc_.Pen = TPen{0, 0, {0}};
  else if (stock == 8) dc_.Pen.Style = 5;
  else if (stock >= 10 && stock <= 17) dc_.Font = TFont{};
}

void TCanvas::DeleteObject(uint32_t index) {
  if (index < objects_.size()) objects_[index] = TObject{};
}

void TCanvas::SetOperator() {
  switch (dc_.Rop2) {
    case 7: cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE); break;  // XOR: exact on black and white
    case 9: cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY); break;    // AND
    case 15: cairo_set_operator(cr_, CAIRO_OPERATOR_LIGHTEN); break;    // OR
    default: cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE); break;
  }
}

void TCanvas::SetSourceBrush() {
  const TBrush& b = dc_.Brush;
  if (dc_.Rop2 == 1) return cairo_set_source_rgb(cr_, 0, 0, 0);
  if (dc_.Rop2 == 16) return cairo_set_source_rgb(cr_, 1, 1, 1);
  if (b.Style == 3 && b.Pattern) {
    cairo_pattern_t* p = cairo_pattern_create_for_surface(b.Pattern.get());
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr_, p);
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
    cairo_matrix_t ident;
    cairo_matrix_init_identity(&ident);
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    cairo_matrix_invert(&m);
    cairo_pattern_set_matrix(p, &m);  // pattern fixed to device pixels
    cairo_set_source(cr_, p);
    cairo_pattern_destroy(p);
    (void)ident;
    return;
  }
  cairo_set_source_rgb(cr_, b.Color.R(), b.Color.G(), b.Color.B());
}

bool TCanvas::SetPenForStroke() {
  const TPen& p = dc_.Pen;
  const uint32_t style = p.Style & 0xF;
  if (style == 5 || dc_.Rop2 == 11) return false;  // PS_NULL, R2_NOP
  const double scale = DeviceScale();
  const bool geometric = (p.Style & 0x10000) != 0;
  double w = p.Width * scale;
  if (w < 1 || !std::isfinite(w)) w = 1;
  w = std::min(w, 4.0 * (width_ + height_));
  if (dc_.Rop2 == 1) cairo_set_source_rgb(cr_, 0, 0, 0);
  else if (dc_.Rop2 == 16) cairo_set_source_rgb(cr_, 1, 1, 1);
  else cairo_set_source_rgb(cr_, p.Color.R(), p.Color.G(), p.Color.B());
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
  const double u = std::max(1.0, w);
  static const double kDash[] = {6, 2}, kDot[] = {1, 2}, kDashDot[] = {6, 2, 1, 2}, kDashDotDot[] = {6, 2, 1, 2, 1, 2};
  double d[6];
  auto set = [&](const double* src, int n) {
    for (int i = 0; i < n; ++i) d[i] = src[i] * u;
    cairo_set_dash(cr_, d, n, 0);
  };
  switch (style) {
    case 1: set(kDash, 2); break;
    case 2: set(kDot, 2); break;
    case 3: set(kDashDot, 4); break;
    case 4: set(kDashDotDot, 6); break;
    default: cairo_set_dash(cr_, nullptr, 0, 0); break;
  }
  return true;
}

void TCanvas::BeginShape() {
  ApplyLogical();
  if (!inPath_) cairo_new_path(cr_);
}

void TCanvas::Finish(bool fill, bool stroke) {
  if (inPath_) return;  // the shape becomes part of the open path
  cairo_save(cr_);
  SetOperator();
  if (fill && dc_.Brush.Style != 1 && dc_.Rop2 != 11) {
    cairo_set_fill_rule(cr_, dc_.PolyFill == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    SetSourceBrush();
    if (stroke) cairo_fill_preserve(cr_);
    else cairo_fill(cr_);
  }
  if (stroke) {
    cairo_matrix_t ident;
    cairo_matrix_init_identity(&ident);
    if (SetPenForStroke()) {
      cairo_set_matrix(cr_, &ident);
      cairo_stroke(cr_);
    }
  }
  cairo_new_path(cr_);
  cairo_restore(cr_);
}

void TCanvas::Polyline(const std::vector<double>& xy, bool close, bool fill) {
  if (xy.size() < 4) return;
  BeginShape();
  cairo_move_to(cr_, xy[0], xy[1]);
  for (size_t i = 2; i + 1 < xy.size(); i += 2) cairo_line_to(cr_, xy[i], xy[i + 1]);
  if (close) cairo_close_path(cr_);
  Finish(fill, true);
}

void TCanvas::PolyPolygon(const std::vector<double>& xy, const std::vector<uint32_t>& counts, bool fill) {
  BeginShape();
  size_t at = 0;
  for (uint32_t n : counts) {
    if (n == 0 || at + 2 * static_cast<size_t>(n) > xy.size()) break;
    cairo_move_to(cr_, xy[at], xy[at + 1]);
    for (uint32_t i = 1; i < n; ++i) cairo_line_to(cr_, xy[at + 2 * i], xy[at + 2 * i + 1]);
    if (fill) cairo_close_path(cr_);
    at += 2 * static_cast<size_t>(n);
  }
  Finish(fill, true);
}

void TCanvas::PolyBezier(const std::vector<double>& xy, bool fromCurrent) {
  BeginShape();
  size_t i = 0;
  if (fromCurrent) {
    if (inPath_ && cairo_has_current_point(cr_)) {
    } else {
      cairo_move_to(cr_, dc_.CurX, dc_.CurY);
    }
  } else {
    if (xy.size() < 2) return;
    cairo_move_to(cr_, xy[0], xy[1]);
    i = 2;
  }
  for (; i + 5 < xy.size(); i += 6) cairo_curve_to(cr_, xy[i], xy[i + 1], xy[i + 2], xy[i + 3], xy[i + 4], xy[i + 5]);
  if (fromCurrent && xy.size() >= 2) {
    dc_.CurX = xy[xy.size() - 2];
    dc_.CurY = xy[xy.size() - 1];
  }
  Finish(false, true);
}

void TCanvas::MoveTo(double x, double y) {
  dc_.CurX = x;
  dc_.CurY = y;
  if (inPath_) {
    ApplyLogical();
    cairo_move_to(cr_, x, y);
  }
}

void TCanvas::LineTo(double x, double y) {
  BeginShape();
  if (!inPath_ || !cairo_has_current_point(cr_)) cairo_move_to(cr_, dc_.CurX, dc_.CurY);
  cairo_line_to(cr_, x, y);
  dc_.CurX = x;
  dc_.CurY = y;
  Finish(false, true);
}

void TCanvas::Rectangle(double l, double t, double r, double b) {
  BeginShape();
  cairo_rectangle(cr_, l, t, r - l, b - t);
  Finish(true, true);
}

void TCanvas::RoundRect(double l, double t, double r, double b, double w, double h) {
  BeginShape();
  const double rx = std::min(std::fabs(w) / 2, std::fabs(r - l) / 2), ry = std::min(std::fabs(h) / 2, std::fabs(b - t) / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr_, l, t, r - l, b - t);
  } else {
    const double x0 = std::min(l, r), x1 = std::max(l, r), y0 = std::min(t, b), y1 = std::max(t, b);
    cairo_new_sub_path(cr_);
    auto corner = [&](double cx, double cy, double a0, double a1) {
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

void TCanvas::Ellipse(double l, double t, double r, double b) {
  BeginShape();
  const double rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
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

void TCanvas::Arc(double l, double t, double r, double b, double x1, double y1, double x2, double y2, int kind) {
  BeginShape();
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
  if (rx > 0 && ry > 0) {
    const double a1 = std::atan2((y1 - cy) / ry, (x1 - cx) / rx), a2 = std::atan2((y2 - cy) / ry, (x2 - cx) / rx);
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

void TCanvas::SetPixel(double x, double y, TColorRef c) {
  ApplyLogical();
  double dx = x, dy = y;
  cairo_user_to_device(cr_, &dx, &dy);
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_source_rgb(cr_, c.R(), c.G(), c.B());
  cairo_rectangle(cr_, std::floor(dx), std::floor(dy), 1, 1);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void TCanvas::Text(double x, double y, const std::string& utf8, const std::vector<double>& dx, uint32_t options,
                   const double* rect) {
  if (utf8.empty() && !(rect && (options & 2))) return;
  ApplyLogical();
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  if (rect && (options & 2)) {  // ETO_OPAQUE
    cairo_rectangle(cr_, rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]);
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
  const double yScale = std::hypot(m.xy, m.yy), xScale = std::hypot(m.xx, m.yx);
  double size = std::fabs(dc_.Font.Height) * yScale;
  if (dc_.Font.Height > 0) size *= 0.8;  // a cell height: the em is about four fifths of it
  if (dc_.Font.Height == 0) size = 12 * yScale;
  size = std::clamp(size, 0.5, 4.0 * (width_ + height_));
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
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      len = std::min(len, utf8.size() - i);
      const std::string ch = utf8.substr(i, len);
      cairo_move_to(cr_, pen, ty);
      cairo_show_text(cr_, ch.c_str());
      pen += (k < dx.size() ? dx[k] : 0) * xScale;
      i += len;
      ++k;
    }
  }
  if (dc_.Font.Underline || dc_.Font.Strike) {
    const double lw = std::max(1.0, size / 14);
    if (dc_.Font.Underline) cairo_rectangle(cr_, tx, ty + fe.descent / 2, total, lw);
    if (dc_.Font.Strike) cairo_rectangle(cr_, tx, ty - fe.ascent / 3, total, lw);
    cairo_fill(cr_);
  }
  cairo_restore(cr_);
  if (updateCp && dx.empty()) dc_.CurX += total / std::max(1e-9, xScale);
}

void TCanvas::Blit(double x, double y, double w, double h, const TDib* dib, double sx, double sy, double sw, double sh,
                   uint32_t rop) {
  ApplyLogical();
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, x, y, w, h);
  const uint32_t op = rop >> 16;
  if (op == 0x00 || op == 0xFF || op == 0xF0 || !dib || !dib->Surface) {
    if (op == 0x00) cairo_set_source_rgb(cr_, 0, 0, 0);        // BLACKNESS
    else if (op == 0xFF) cairo_set_source_rgb(cr_, 1, 1, 1);   // WHITENESS
    else if (op == 0xF0) SetSourceBrush();                      // PATCOPY
    else if (op == 0x55) cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE), cairo_set_source_rgb(cr_, 1, 1, 1);  // DSTINVERT
    else {
      cairo_new_path(cr_);
      cairo_restore(cr_);
      return;
    }
    cairo_fill(cr_);
    cairo_restore(cr_);
    return;
  }
  // A source rectangle that misses the bitmap draws nothing; its far-off
  // offsets would also take cairo past its fixed-point range.
  const bool missesSource = std::max(sx, sx + sw) <= 0 || std::max(sy, sy + sh) <= 0 ||
                            std::min(sx, sx + sw) >= dib->Width || std::min(sy, sy + sh) >= dib->Height;
  if (sw == 0 || sh == 0 || w == 0 || h == 0 || missesSource) {
    cairo_restore(cr_);
    return;
  }
  cairo_clip(cr_);
  cairo_translate(cr_, x, y);
  cairo_scale(cr_, w / sw, h / sh);
  cairo_translate(cr_, -sx, -sy);
  cairo_set_source_surface(cr_, dib->Surface.get(), 0, 0);
  if (Broken()) return;
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr_, sx, sy, sw, sh);
  cairo_clip(cr_);
  switch (op) {
    case 0x88: cairo_set_operator(cr_, CAIRO_OPERATOR_MULTIPLY); break;    // SRCAND
    case 0xEE: cairo_set_operator(cr_, CAIRO_OPERATOR_LIGHTEN); break;     // SRCPAINT
    case 0x66: cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE); break;  // SRCINVERT
    default: cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE); break;        // SRCCOPY and the rest
  }
  cairo_paint(cr_);
  if (op == 0x33) {  // NOTSRCCOPY: the copied source, inverted
    cairo_set_operator(cr_, CAIRO_OPERATOR_DIFFERENCE);
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
  }
  cairo_restore(cr_);
}

void TCanvas::BeginPath() {
  inPath_ = true;
  ApplyLogical();
  cairo_new_path(cr_);
  if (path_) cairo_path_destroy(path_), path_ = nullptr;
}

void TCanvas::EndPath() {
  if (!inPath_) return;
  inPath_ = false;
  if (path_) cairo_path_destroy(path_);
  cairo_matrix_t ident;
  cairo_matrix_init_identity(&ident);
  cairo_set_matrix(cr_, &ident);
  path_ = cairo_copy_path(cr_);  // in device space
  cairo_new_path(cr_);
}

void TCanvas::AbortPath() {
  inPath_ = false;
  cairo_new_path(cr_);
  if (path_) cairo_path_destroy(path_), path_ = nullptr;
}

void TCanvas::CloseFigure() {
  if (inPath_) cairo_close_path(cr_);
}

void TCanvas::StrokePath(bool fill, bool stroke) {
  if (inPath_) EndPath();
  if (!path_) return;
  ApplyLogical();  // the pen width scales with the transform
  cairo_matrix_t logical;
  cairo_get_matrix(cr_, &logical);
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  cairo_append_path(cr_, path_);
  cairo_set_matrix(cr_, &logical);
  Finish(fill, stroke);
  cairo_path_destroy(path_);
  path_ = nullptr;
}

void TCanvas::SelectClipPath() {
  if (inPath_) EndPath();
  if (!path_) return;
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  cairo_append_path(cr_, path_);
  cairo_set_fill_rule(cr_, dc_.PolyFill == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr_);
  cairo_path_destroy(path_);
  path_ = nullptr;
}

void TCanvas::IntersectClip(double l, double t, double r, double b) {
  ApplyLogical();
  cairo_new_path(cr_);
  cairo_rectangle(cr_, l, t, r - l, b - t);
  cairo_clip(cr_);
}

void TCanvas::ExcludeClip(double l, double t, double r, double b) {
  ApplyLogical();
  cairo_new_path(cr_);
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_rectangle(cr_, -1, -1, width_ + 2.0, height_ + 2.0);
  cairo_restore(cr_);
  cairo_rectangle(cr_, l, t, r - l, b - t);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr_);
}

void TCanvas::ResetClip() { cairo_reset_clip(cr_); }

void TCanvas::ClipToDeviceRects(const std::vector<double>& ltrb) {
  cairo_reset_clip(cr_);
  cairo_set_matrix(cr_, &base_);
  cairo_new_path(cr_);
  for (size_t i = 0; i + 3 < ltrb.size(); i += 4)
    cairo_rectangle(cr_, ltrb[i], ltrb[i + 1], ltrb[i + 2] - ltrb[i], ltrb[i + 3] - ltrb[i + 1]);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);
}

}  // namespace k4i::metafile
