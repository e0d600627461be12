/*
 * Gives the DIB its zero-filled pixel store and copies one DIB into another, replacing size, depth
 * and row size together.
 */
#include "image/dib_bitmap.h"

namespace k4i {

void TIEDibbitmap::AllocImage(int32_t width, int32_t height, TIEPixelFormat format) {
  // A refused format or size leaves the old image in place.
  if ((format != ie1Bit && format != ie24Rgb) || width <= 0 || height <= 0) return;
  if (!CheckedImageSize(width, height, format == ie1Bit ? 1 : 24)) return;
  width_ = width;
  height_ = height;
  bpp_ = format == ie1Bit ? 1 : 24;
  row_bytes_ = RowBytesFor(width_, bpp_, 32);
  bits_.assign(static_cast<size_t>(row_bytes_) * static_cast<size_t>(height_), 0);
}

void TIEDibbitmap::CopyFrom(TIEBaseBitmap& source) {
  auto* s = dynamic_cast<TIEDibbitmap*>(&source);
  // A source of another class is ignored.
  if (!s || s == this) return;
  width_ = s->width_;
  height_ = s->height_;
  bpp_ = s->bpp_;
  row_bytes_ = s->row_bytes_;
  bits_ = s->bits_;
}

}  // namespace k4i
