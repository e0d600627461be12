// Process-wide start-up of the I/O layer, run once before the first
// conversion whichever thread asks first.
#include <mutex>

#include "codec_api/colorspace.h"
#include "codec_api/lzw_functions.h"
#include "codec_api/params.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "io/registry.h"

namespace k4i {

namespace {
std::once_flag g_init_once;
}  // namespace

void EnsureLibraryInitialized() {
  std::call_once(g_init_once, [] {
    // Each codec installs its own defaults through its entry.
    TCodecStartup startup;
    for (const TFormat* f : Formats())
      if (f->Startup) f->Startup(startup);
    SetLzwDefaults(startup.Lzw);
    SetConvertColorSpace(&DefaultConvertColorSpace);
    DefaultDpiX = 300;
    DefaultDpiY = 300;
    BuildFormatRegistry();
  });
}

}  // namespace k4i
