// JPEG load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadJpegFile(const std::string& fileName) { FailUnsupportedLoad(*this, "JPEG", fileName); }
void DOdereVaRO::SaveJpegFile(const std::string& fileName) { FailUnsupportedSave(*this, "JPEG", fileName); }

}  // namespace k4i
