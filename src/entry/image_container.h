// The image container of one conversion: one TIEBitmap wrapping a 24-bit
// system bitmap, and the I/O and image-processing components bound to it.
#pragma once
#include <memory>

#include "color/image_processing.h"
#include "io/io_component.h"
#include "image/view_link.h"

namespace k4i {

class TZozavIzView : public TIEViewLink {
 public:
  TZozavIzView();
  ~TZozavIzView() override;

  TIEBitmap* IEBitmap() override { return bitmap_.get(); }
  TSysBitmap* SysBitmap() override { return &sys_bitmap_; }
  TColor Background() const override { return background_; }
  void SetBackground(TColor c) override { background_ = c; }
  int32_t DpiX() const override { return dpi_x_; }
  int32_t DpiY() const override { return dpi_y_; }
  void SetDpi(int32_t x, int32_t y) override {
    dpi_x_ = x;
    dpi_y_ = y;
  }
  void ImageChanged() override { ++changes_; }
  void PostImageChanged() override { ++changes_; }

  // Created on first request, bound to the container's bitmap.
  DOdereVaRO& IO();
  DIduraDeDara& Proc();

 private:
  TSysBitmap sys_bitmap_;
  std::unique_ptr<TIEBitmap> bitmap_;
  std::unique_ptr<DOdereVaRO> io_;
  std::unique_ptr<DIduraDeDara> proc_;
  TColor background_ = clBtnFace;
  int32_t dpi_x_ = 0, dpi_y_ = 0;
  int changes_ = 0;
};

}  // namespace k4i
