// TIFF load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadTiffFile(const std::string& fileName) { FailUnsupportedLoad(*this, "TIFF", fileName); }
void DOdereVaRO::SaveTiffFile(const std::string& fileName) { FailUnsupportedSave(*this, "TIFF", fileName); }

}  // namespace k4i
