// Process-wide limits and knobs, each read once from the environment.
#pragma once
#include <cstdint>
#include <string>

namespace k4i {

// The largest width x height a file may declare. KELVRA4IMAGE_MAX_PIXELS,
// read on first use; by default what a 2 GiB bitmap can hold at one bit per
// pixel, so that only the bitmap's own size limit applies.
uint64_t MaxPixels();
// Replaces the limit for the rest of the process (tests and fuzz harnesses).
void SetMaxPixels(uint64_t limit);

// Empty when a width x height image is within the pixel limit; otherwise the
// reason, naming the size and the limit, e.g. "GIF image of 26000 x 26000
// pixels exceeds the limit of 16777216 pixels (676 megapixels against 16.8;
// KELVRA4IMAGE_MAX_PIXELS)".
std::string PixelLimitRefusal(const char* format, int64_t width, int64_t height);

// Worker threads a coder may use: KELVRA4IMAGE_THREADS, read on first use
// (at least 1; 1 means no worker thread); by default the cores the process
// may run on.
int32_t WorkerThreads();
void SetWorkerThreads(int32_t count);

}  // namespace k4i
