// The EXIF fields of a JPEG file travel in an APP1 marker that starts with
// "Exif" (another APP1 may hold XMP).
#pragma once
#include "codec_api/params.h"

namespace k4i {

// The EXIF fields of a loaded file from its EXIF marker; the JFIF density
// wins over the EXIF resolution unless it only gave an aspect ratio.
void ExifFromJpegMarkers(TIOParamsVals& params);
// The EXIF fields become an EXIF marker when there is none; a marker read
// from the source is kept as it is (it holds maker notes, GPS and the
// thumbnail, which rebuilding it would lose).
void ExifToJpegMarkers(TIOParamsVals& params);

}  // namespace k4i
