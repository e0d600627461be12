// Compression of one TIFF strip from its packed rows.
#pragma once
#include <cstdint>
#include <vector>

#include "codec_api/lzw_functions.h"

namespace k4i {

struct TTiffSegmentEncoder {
  uint16_t compression = 1;
  uint32_t t4Options = 0;
  int32_t width = 0;
  TTiffLzwEncoderFunc lzw = nullptr;
};

// Whether the coders behind compressions 32773, 2-4 and 5 are built in.
bool TiffPackBitsAvailable();
bool TiffFaxAvailable();
bool TiffLzwAvailable();

// The compressed bytes of rows rows of rowBytes bytes each.
std::vector<uint8_t> EncodeTiffSegment(const TTiffSegmentEncoder& enc, const std::vector<uint8_t>& raw, int32_t rows,
                                       int64_t rowBytes);

}  // namespace k4i
