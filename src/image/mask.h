// TIEMask: a 1- or 8-bit transparency mask that readers fill and the load
// frame turns into an alpha channel. Rows are stored bottom row first.
#pragma once
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/pixel_buffer.h"

namespace k4i {

class TIEMask {
 public:
  void AllocMask(int32_t width, int32_t height, int32_t bitsPerPixel);
  void SetMaskPixel(int32_t x, int32_t y, int32_t value);
  int32_t GetMaskPixel(int32_t x, int32_t y) const;
  uint8_t* MaskRow(int32_t y);
  const uint8_t* MaskRow(int32_t y) const;
  void FillMask(uint8_t value);
  void ClearMask();
  bool IsEmpty() const { return X1 == INT32_MAX; }

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t BitsPerPixel() const { return bpp_; }
  int32_t RowBytes() const { return row_bytes_; }

  int32_t X1 = INT32_MAX, Y1 = INT32_MAX, X2 = 0, Y2 = 0;
  bool Full = false;

 private:
  void ResetBox() { X1 = Y1 = INT32_MAX; X2 = Y2 = 0; }
  int32_t width_ = 0, height_ = 0, bpp_ = 1, row_bytes_ = 0;
  TPixelBuffer bits_;
};

}  // namespace k4i
