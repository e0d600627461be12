// Process-wide start-up of the I/O layer, run once before the first
// conversion whichever thread asks first.
#include <mutex>

#include "codec_api/colorspace.h"
#include "codec_api/lzw_functions.h"
#include "codec_api/params.h"
#include "codecs/gif/gif_lzw.h"
#include "codecs/tiff/tiff_lzw.h"
#include "io/io_component.h"
#include "io/registry.h"

namespace k4i {

namespace {
std::once_flag g_init_once;
}  // namespace

void EnsureLibraryInitialized() {
  std::call_once(g_init_once, [] {
    // The library's LZW coders, which every parameter set takes on reset;
    // a host may hang others on a parameter set.
    SetLzwDefaults({.GifDecoder = &GifLzwDecode,
                    .GifEncoder = &GifLzwEncode,
                    .TiffDecoder = &TiffLzwDecode,
                    .TiffEncoder = &TiffLzwEncode});
    SetConvertColorSpace(&DefaultConvertColorSpace);
    DefaultDpiX = 300;
    DefaultDpiY = 300;
    BuildFormatRegistry();
  });
}

}  // namespace k4i
