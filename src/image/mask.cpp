/*
 * Allocates a mask and gives access to its pixels while keeping two summaries: the box around
 * pixels set to nonzero, and the Full flag. AllocMask must come first, as it sets the size that
 * the pixel calls check and resets both summaries.
 */
#include "image/mask.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "image/bitmap.h"
#include "platform/errors.h"

namespace k4i {

void TIEMask::AllocMask(int32_t width, int32_t height, int32_t bitsPerPixel) {
  // An empty size skips the check and yields an empty mask; a too large one empties the mask
  // before the throw.
  if (width > 0 && height > 0 && !CheckedImageSize(width, height, bitsPerPixel)) {
    bits_.Reset(0);
    width_ = height_ = row_bytes_ = 0;
    throw EIEException("mask of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels is too large (its data would reach 2 GiB)");
  }
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  bpp_ = bitsPerPixel;
  row_bytes_ = RowBytesFor(width_, bpp_, 32);
  bits_.Reset(static_cast<size_t>(row_bytes_) * static_cast<size_t>(height_));
  ResetBox();
  Full = false;
}

uint8_t* TIEMask::MaskRow(int32_t y) { return bits_.data() + static_cast<size_t>(row_bytes_) * (height_ - y - 1); }
const uint8_t* TIEMask::MaskRow(int32_t y) const {
  return bits_.data() + static_cast<size_t>(row_bytes_) * (height_ - y - 1);
}

void TIEMask::SetMaskPixel(int32_t x, int32_t y, int32_t value) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // The box only grows: setting a pixel back to 0 does not shrink it.
  if (value) {
    X1 = std::min(X1, x);
    Y1 = std::min(Y1, y);
    X2 = std::max(X2, x);
    Y2 = std::max(Y2, y);
  }
  // A single pixel can take Full away but never raise it.
  if (Full) Full = bpp_ != 8 || value == 255;
  uint8_t* row = MaskRow(y);
  if (bpp_ == 1) SetBit(row, x, value);
  else if (bpp_ == 8) row[x] = static_cast<uint8_t>(value);
}

int32_t TIEMask::GetMaskPixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* row = MaskRow(y);
  if (bpp_ == 1) return GetBit(row, x);
  if (bpp_ == 8) return row[x];
  return 0;
}

void TIEMask::FillMask(uint8_t value) {
  if (!bits_.empty()) std::memset(bits_.data(), value, bits_.size());
  Full = bpp_ != 8 || value == 255;
}

void TIEMask::ClearMask() {
  FillMask(0);
  // FillMask leaves the box alone, so IsEmpty would still see the old pixels without this.
  ResetBox();
}

}  // namespace k4i
