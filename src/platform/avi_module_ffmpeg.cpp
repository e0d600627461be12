// Module side of the AVI frame service: the settings the FFmpeg reader asks
// for come from the host, and the entry point hands out the reader.
#include "platform/avi_module.h"
#include "platform/limits.h"

namespace k4i {

namespace {
const TAviModuleHost* g_host = nullptr;  // set once, before any reader runs
}  // namespace

std::string PixelLimitRefusal(const char* format, int64_t width, int64_t height) {
  return g_host->pixelLimitRefusal(format, width, height);
}

int32_t WorkerThreads() { return g_host->workerThreads(); }

uint64_t MaxPixels() { return g_host->maxPixels(); }

}  // namespace k4i

extern "C" __attribute__((visibility("default"))) k4i::TAviOpenFunction k4i_avi_module_open(
    const k4i::TAviModuleHost* host) {
  k4i::g_host = host;
  return &k4i::OpenFfmpegAviFrameSource;
}
