// GIF load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

int32_t DOdereVaRO::LoadGifFile(const std::string& fileName) {
  FailUnsupportedLoad(*this, "GIF", fileName);
  return 0;
}
int32_t DOdereVaRO::LoadGifStream(TStream&) {
  Aborting = true;
  DoFinishWork();
  return 0;
}
void DOdereVaRO::SaveGifFile(const std::string& fileName) { FailUnsupportedSave(*this, "GIF", fileName); }

}  // namespace k4i
