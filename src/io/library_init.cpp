// Process-wide start-up of the I/O layer, run once before the first
// conversion whichever thread asks first.
#include <mutex>

#include "codecs/gif/gif_lzw.h"
#include "image/bitmap.h"
#include "codec_api/colorspace.h"
#include "io/io_component.h"
#include "codec_api/lzw_functions.h"
#include "codec_api/params.h"
#include "io/registry.h"

namespace k4i {

namespace {
std::once_flag g_init_once;
}  // namespace

void InstallTiffLzwDefaults(TLzwDefaults& d);

void EnsureLibraryInitialized() {
  std::call_once(g_init_once, [] {
    TLzwDefaults d;
    d.GifDecoder = &GifLzwDecode;
    d.GifEncoder = &GifLzwEncode;
    InstallTiffLzwDefaults(d);
    SetLzwDefaults(d);
    SetConvertColorSpace(&DefaultConvertColorSpace);
    DefaultDpiX = 300;
    DefaultDpiY = 300;
    BuildFormatRegistry();
  });
}

}  // namespace k4i
