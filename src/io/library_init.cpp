// Process-wide start-up of the I/O layer, run once before the first
// conversion whichever thread asks first.
#include <mutex>

#include "codecs/gif/gif_lzw.h"
#include "image/bitmap.h"
#include "io/colorspace.h"
#include "io/io_component.h"
#include "io/lzw_functions.h"
#include "io/params.h"
#include "io/registry.h"

namespace k4i {

namespace {
std::once_flag g_init_once;
std::mutex g_lzw_lock;
TLzwDefaults g_lzw;
}  // namespace

const TLzwDefaults& LzwDefaults() {
  std::lock_guard<std::mutex> l(g_lzw_lock);
  return g_lzw;
}

void SetLzwDefaults(const TLzwDefaults& d) {
  std::lock_guard<std::mutex> l(g_lzw_lock);
  g_lzw = d;
}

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
