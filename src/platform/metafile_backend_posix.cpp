// Host side of metafile drawing on POSIX systems: the codec's player draws
// onto a cairo canvas made by the metafile module (metafile_module.h),
// loaded on the first metafile drawn.
#include <mutex>

#include "platform/metafile_backend.h"
#include "platform/metafile_module.h"
#include "platform/module_loader.h"

namespace k4i::metafile {

bool DrawMetafile(const TPlayback& playback, uint32_t* pixels, int32_t width, int32_t height, int32_t top, int32_t rows,
                  TDrawBudget& budget, std::string& error) {
  static std::once_flag once;
  static TCanvasOpenFunction open = nullptr;
  static std::string why;
  std::call_once(once, [] {
    using TEntry = TCanvasOpenFunction (*)();
    if (auto entry = reinterpret_cast<TEntry>(LoadModuleEntry(kMetafileModuleFile, kMetafileModuleEntry, why)))
      open = entry();
  });
  if (!open) {
    error = "cannot load the metafile renderer (" + why + ")";
    return false;
  }
  if (width <= 0 || rows <= 0 || top < 0 || rows > height - top) {
    error = "nothing to draw on";
    return false;
  }
  const std::unique_ptr<TCanvas> canvas = open(pixels, width, height, top, rows, budget);
  return playback.Play(*canvas, error);
}

}  // namespace k4i::metafile
