// The GIF LZW coders installed as process-wide defaults at start-up.
#pragma once
#include "codec_api/lzw_functions.h"

namespace k4i {

void InstallGifLzwDefaults(TLzwDefaults& d);

}  // namespace k4i
