// Module side of the metafile canvas: the entry point hands out the maker
// of cairo canvases.
#include "platform/metafile_canvas_cairo.h"
#include "platform/metafile_module.h"

namespace k4i::metafile {
namespace {

std::unique_ptr<TCanvas> OpenCairoCanvas(uint32_t* pixels, int32_t width, int32_t height, int32_t top, int32_t rows,
                                         TDrawBudget& budget) {
  return std::make_unique<TCairoCanvas>(pixels, width, height, top, rows, budget);
}

}  // namespace
}  // namespace k4i::metafile

extern "C" __attribute__((visibility("default"))) k4i::metafile::TCanvasOpenFunction k4i_metafile_module_open() {
  return &k4i::metafile::OpenCairoCanvas;
}
