// The metafile canvas over cairo as a module (see module_loader.h), loaded
// when the first metafile is drawn: cairo brings X11, xcb, fontconfig and
// freetype, which a process that reads no metafile should not load.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/metafile_canvas.h"

namespace k4i::metafile {

// A canvas over rows top .. top + rows of a width x height picture held in
// pixels (width x rows, 0x00RRGGBB each), drawing within budget.
using TCanvasOpenFunction = std::unique_ptr<TCanvas> (*)(uint32_t* pixels, int32_t width, int32_t height, int32_t top,
                                                         int32_t rows, TDrawBudget& budget);

// The module's one exported symbol: gives the canvas maker. The canvas
// takes no settings from the host.
inline constexpr const char* kMetafileModuleEntry = "k4i_metafile_module_open";
// Beside the library (or the program) that holds the core.
inline constexpr const char* kMetafileModuleFile = "kelvra4image-metafile.so";

}  // namespace k4i::metafile
