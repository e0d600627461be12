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

// Sets the orientation tag of IFD 0 in the EXIF marker to 1 (the pixels
// have been turned); a marker too damaged to hold the tag is left alone.
void ResetExifMarkerOrientation(TIEMarkerList& markers);

// Unlinks IFD 1 (the thumbnail's directory) from IFD 0 in the EXIF marker,
// for pixels whose size or orientation no longer match the thumbnail's.
// Returns true when the marker held a thumbnail directory; a marker too
// damaged to follow is left alone.
bool DropExifMarkerThumbnail(TIEMarkerList& markers);

// The ICC profile (APP2 "ICC_PROFILE" chunks, joined in their sequence
// order) and the XMP packet (APP1 "http://ns.adobe.com/xap/1.0/") of the
// markers read. Chunks that do not make one whole profile (a number missing
// or repeated, counts that disagree) give none.
void BlocksFromJpegMarkers(TIOParamsVals& params);
// With WriteMetadataBlocks, the profile and packet become markers when the
// markers hold none: the profile in chunks of at most 65519 bytes (255 at
// most), the packet when it fits one marker.
void BlocksToJpegMarkers(TIOParamsVals& params);

}  // namespace k4i
