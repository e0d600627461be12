// EXIF: the EXIF directory and the IFD0 fields of TIFF files, and the APP1
// block of JPEG files that holds them.
#pragma once
#include <cstdint>
#include <vector>

#include "codec_api/params.h"

namespace k4i {

class TTiffDirectory;

// Reads the IFD0 fields (Make, Model, ...) of ifd0 and, when it points at
// one, the EXIF directory into params; ExifHasData is set when an EXIF
// directory was read.
void ReadTiffExifFields(const TTiffDirectory& ifd0, TIOParamsVals& params);

// Parses a JPEG APP1 payload ("Exif", 0, 0, then a TIFF stream) into params:
// the EXIF fields, the resolution and the thumbnail of the second directory.
// False, with params unchanged, when the block is not EXIF or is damaged.
bool ExifFromBlock(const uint8_t* data, int32_t length, TIOParamsVals& params);

class TTiffTagList;
// Adds the EXIF tags of params to a directory being written, and writes the
// EXIF directory they point at.
void AddExifTags(TTiffTagList& tags, TIOParamsVals& params);

// The APP1 payload that carries the EXIF fields of params.
std::vector<uint8_t> ExifToBlock(TIOParamsVals& params);

}  // namespace k4i
