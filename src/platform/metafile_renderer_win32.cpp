// The Windows side of the metafile service: GDI playback is not wired up
// yet, so metafile sources fail with a reason in this build.
#include "platform/metafile_renderer.h"

namespace k4i {

std::unique_ptr<TMetafile> LoadMetafile(std::vector<uint8_t>, std::string& error) {
  error = "metafiles are not supported by the Windows build yet";
  return nullptr;
}

}  // namespace k4i
