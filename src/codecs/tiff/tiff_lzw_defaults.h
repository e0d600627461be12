// The TIFF LZW coders installed as process-wide defaults at start-up.
#pragma once
#include "codec_api/lzw_functions.h"

namespace k4i {

void InstallTiffLzwDefaults(TLzwDefaults& d);

}  // namespace k4i
