// TIEDibbitmap: a 1- or 24-bit image in a bottom-up DIB, used only as a
// source and target of copies.
#pragma once
#include <vector>

#include "image/bitmap.h"

namespace k4i {

class TIEDibbitmap : public TIEBaseBitmap {
 public:
  uint8_t* GetRow(int32_t row) override { return bits_.data() + static_cast<size_t>(row_bytes_) * (height_ - row - 1); }
  int32_t BitsPerPixel() override { return bpp_; }
  int32_t Height() override { return height_; }
  int32_t Width() override { return width_; }
  TIEPixelFormat Format() override { return bpp_ == 1 ? ie1Bit : bpp_ == 24 ? ie24Rgb : ieNoFormat; }
  int32_t RowBytes() override { return row_bytes_; }
  void AllocImage(int32_t width, int32_t height, TIEPixelFormat format) override;
  void CopyFrom(TIEBaseBitmap& source) override;

 private:
  int32_t width_ = 0, height_ = 0, bpp_ = 0, row_bytes_ = 0;
  std::vector<uint8_t> bits_;
};

}  // namespace k4i
