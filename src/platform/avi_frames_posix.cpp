// Host side of the AVI frame service on POSIX systems: hands each open to
// the FFmpeg module (avi_module.h), loaded on the first one.
#include <mutex>

#include "platform/avi_frames.h"
#include "platform/avi_module.h"
#include "platform/limits.h"
#include "platform/module_loader.h"

namespace k4i {

std::unique_ptr<TAviFrameSource> OpenAviFrameSource(const std::string& fileName, TAviLayoutReader, std::string& error) {
  static const TAviModuleHost host = {&PixelLimitRefusal, &WorkerThreads, &MaxPixels};
  static std::once_flag once;
  static TAviOpenFunction open = nullptr;
  static std::string why;
  std::call_once(once, [] {
    using TEntry = TAviOpenFunction (*)(const TAviModuleHost*);
    if (auto entry = reinterpret_cast<TEntry>(LoadModuleEntry(kAviModuleFile, kAviModuleEntry, why))) open = entry(&host);
  });
  if (!open) {
    error = "cannot load the AVI reader (" + why + ")";
    return nullptr;
  }
  return open(fileName, error);
}

}  // namespace k4i
