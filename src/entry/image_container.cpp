/*
 * Wraps a 24-bit system bitmap at construction and creates each component on first request; the
 * wrapper is gone before the system bitmap, a member destroyed after the destructor body.
 */
#include "entry/image_container.h"

namespace k4i {

TZozavIzView::TZozavIzView() {
  sys_bitmap_.SetBitsPerPixel(24);
  bitmap_ = std::make_unique<TIEBitmap>();
  bitmap_->WrapVclBitmap(&sys_bitmap_, false);
}

TZozavIzView::~TZozavIzView() {
  // Components first: they refer to the bitmap.
  proc_.reset();
  io_.reset();
  bitmap_.reset();
}

DOdereVaRO& TZozavIzView::IO() {
  if (!io_) {
    io_ = std::make_unique<DOdereVaRO>();
    io_->SetAttachedView(this);
  }
  return *io_;
}

DIduraDeDara& TZozavIzView::Proc() {
  if (!proc_) proc_ = std::make_unique<DIduraDeDara>(bitmap_.get());
  return *proc_;
}

}  // namespace k4i
