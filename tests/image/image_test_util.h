// Helpers for image-layer tests: a bitmap in a chosen location, with the
// process-wide settings restored afterwards.
#pragma once
#include <memory>
#include <string>

#include "image/bitmap.h"
#include "image/file_buffer.h"

namespace k4i::testing_image {

// Keeps DefaultFileThreshold and TempDirectory as they were.
class TSettingsGuard {
 public:
  TSettingsGuard() : threshold_(GetDefaultFileThreshold()), temp_(GetTempDirectory()) {}
  ~TSettingsGuard() {
    SetDefaultFileThreshold(threshold_);
    SetTempDirectory(temp_);
  }

 private:
  int32_t threshold_;
  std::string temp_;
};

// A bitmap whose next allocation lands in loc: a threshold of 1 byte forces
// ieFile, a huge one ieMemory; ieTBitmap owns its own system bitmap.
inline std::unique_ptr<TIEBitmap> BitmapIn(TIELocation loc) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(loc);
  b->FileThreshold = loc == ieFile ? 1 : 0x7FFFFFFF;
  return b;
}

inline const char* LocName(TIELocation l) { return l == ieMemory ? "memory" : l == ieFile ? "file" : "tbitmap"; }

}  // namespace k4i::testing_image
