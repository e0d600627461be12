// BMP load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadBmpFile(const std::string& fileName) { FailUnsupportedLoad(*this, "BMP", fileName); }
void DOdereVaRO::SaveBmpFile(const std::string& fileName) { FailUnsupportedSave(*this, "BMP", fileName); }

}  // namespace k4i
