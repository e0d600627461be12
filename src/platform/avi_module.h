// The AVI frame reader over FFmpeg as a module (see module_loader.h), loaded
// when the first AVI file is opened: FFmpeg's libraries pull in more than a
// hundred others.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/avi_frames.h"

namespace k4i {

struct TAviModuleHost {
  std::string (*pixelLimitRefusal)(const char* format, int64_t width, int64_t height);
  int32_t (*workerThreads)();
  uint64_t (*maxPixels)();
};

// FFmpeg checks the file's layout itself.
using TAviOpenFunction = std::unique_ptr<TAviFrameSource> (*)(const std::string& fileName, std::string& error);
// The module's reader (avi_frames_ffmpeg.cpp).
std::unique_ptr<TAviFrameSource> OpenFfmpegAviFrameSource(const std::string& fileName, std::string& error);

// The module's one exported symbol: takes the host table (kept for the life
// of the process) and gives OpenFfmpegAviFrameSource.
inline constexpr const char* kAviModuleEntry = "k4i_avi_module_open";
// Beside the library (or the program) that holds the core.
inline constexpr const char* kAviModuleFile = "kelvra4image-avi.so";

}  // namespace k4i
