#pragma once
#include <cstdint>
#include <memory>

#include "image/bitmap.h"

namespace k4i {

// The colour quantizer: builds a palette of up to n colours for an ie24Rgb
// image and maps colours to palette indices.
class TIEQuantizer {
 public:
  // quality: -1 chooses the NeuQuant sampling from the image size. A gray
  // image maps to a ramp of n levels; with keepGrayLevels one of at most n
  // levels keeps its own (what a writer of a palette wants).
  TIEQuantizer(TIEBitmap& source, TRGB* palette, int32_t n, int32_t quality = -1, bool keepGrayLevels = false);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;
  int32_t MapColor(const TRGB& color);
  // MapColor of each of width packed blue, green, red pixels.
  void MapRow(const uint8_t* bgr, int32_t width, int32_t* indices);
  bool IsGray() const { return is_gray_; }

  struct Impl;

 private:
  bool is_gray_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace k4i
