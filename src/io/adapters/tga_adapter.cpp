// Targa load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadTgaFile(const std::string& fileName) { FailUnsupportedLoad(*this, "Targa", fileName); }
void DOdereVaRO::SaveTgaFile(const std::string& fileName) { FailUnsupportedSave(*this, "Targa", fileName); }

}  // namespace k4i
