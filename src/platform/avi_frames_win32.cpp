// The Windows side of the AVI frame service: AVIFile is not wired up yet,
// so AVI sources fail with a reason in this build.
#include "platform/avi_frames.h"

namespace k4i {

std::unique_ptr<TAviFrameSource> OpenAviFrameSource(const std::string&, std::string& error) {
  error = "AVI files are not supported by the Windows build yet";
  return nullptr;
}

}  // namespace k4i
