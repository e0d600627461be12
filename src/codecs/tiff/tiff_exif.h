// EXIF in TIFF files: the IFD0 fields and the EXIF directory IFD0 points at.
// The APP1 block of JPEG files, a TIFF stream of its own, is read and built
// in codecs/exif/.
#pragma once
#include "codec_api/params.h"

namespace k4i {

class TTiffDirectory;

// Reads the IFD0 fields (Make, Model, ...) of ifd0 and, when it points at
// one, the EXIF directory into params; ExifHasData is set when an EXIF
// directory was read.
void ReadTiffExifFields(const TTiffDirectory& ifd0, TIOParamsVals& params);

class TTiffTagList;
// Adds the EXIF tags of params to a directory being written, and writes the
// EXIF directory they point at.
void AddExifTags(TTiffTagList& tags, TIOParamsVals& params);

}  // namespace k4i
