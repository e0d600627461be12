// The EXIF block: the payload of a JPEG file's APP1 marker ("Exif", 0, 0,
// then a TIFF stream), read and written through the TIFF codec.
#pragma once
#include <cstdint>
#include <vector>

#include "codec_api/params.h"

namespace k4i {

// Parses a JPEG APP1 payload ("Exif", 0, 0, then a TIFF stream) into params:
// the EXIF fields, the resolution and the thumbnail of the second directory.
// False, with params unchanged, when the block is not EXIF or is damaged.
bool ExifFromBlock(const uint8_t* data, int32_t length, TIOParamsVals& params);

// The APP1 payload that carries the EXIF fields of params.
std::vector<uint8_t> ExifToBlock(TIOParamsVals& params);

}  // namespace k4i
