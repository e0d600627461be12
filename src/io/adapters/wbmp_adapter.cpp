// WBMP load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadWbmpFile(const std::string& fileName) { FailUnsupportedLoad(*this, "WBMP", fileName); }
void DOdereVaRO::SaveWbmpFile(const std::string& fileName) { FailUnsupportedSave(*this, "WBMP", fileName); }

}  // namespace k4i
