// icon and cursor load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadCurFile(const std::string& fileName) { FailUnsupportedLoad(*this, "icon and cursor", fileName); }
void DOdereVaRO::LoadIcoFile(const std::string& fileName) { FailUnsupportedLoad(*this, "icon and cursor", fileName); }
void DOdereVaRO::SaveIcoFile(const std::string& fileName) { FailUnsupportedSave(*this, "icon and cursor", fileName); }

}  // namespace k4i
