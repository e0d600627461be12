// Decompression of one TIFF strip or tile into its raw rows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "codec_api/lzw_functions.h"

namespace k4i {

struct TTiffSegmentCodec {
  uint16_t compression = 1;
  uint16_t fillOrder = 1;
  uint32_t t4Options = 0;
  TTiffLzwDecoderFunc lzw = nullptr;
};

// True for the compressions DecodeTiffSegment handles.
bool TiffSegmentCompressionSupported(uint16_t compression);

// Decodes the compressed bytes of a segment of rows rows of rowBytes bytes
// (width pixels, for the fax codes) into out, sized rows x rowBytes.
// Returns an empty string, or why the data could not be decoded.
std::string DecodeTiffSegment(const TTiffSegmentCodec& codec, const std::vector<uint8_t>& in, int32_t width,
                              int32_t rows, int64_t rowBytes, std::vector<uint8_t>& out);

}  // namespace k4i
