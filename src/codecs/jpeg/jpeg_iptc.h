// The IPTC records of a JPEG file travel in its APP13 marker.
#pragma once
#include "codec_api/params.h"

namespace k4i {

// IPTC records of a loaded file come from its first APP13 marker.
void IptcFromJpegMarkers(TIOParamsVals& params);
// Records changed by the host replace the first APP13 marker (or are added
// as one); an empty list removes it.
void IptcToJpegMarkers(TIOParamsVals& params);

}  // namespace k4i
