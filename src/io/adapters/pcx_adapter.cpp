// PCX load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadPcxFile(const std::string& fileName) { FailUnsupportedLoad(*this, "PCX", fileName); }
void DOdereVaRO::SavePcxFile(const std::string& fileName) { FailUnsupportedSave(*this, "PCX", fileName); }

}  // namespace k4i
