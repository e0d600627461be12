// JPEG 2000 load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadJp2File(const std::string& fileName) { FailUnsupportedLoad(*this, "JPEG 2000", fileName); }
void DOdereVaRO::LoadJ2kFile(const std::string& fileName) { FailUnsupportedLoad(*this, "JPEG 2000", fileName); }
void DOdereVaRO::SaveJp2File(const std::string& fileName) { FailUnsupportedSave(*this, "JPEG 2000", fileName); }
void DOdereVaRO::SaveJ2kFile(const std::string& fileName) { FailUnsupportedSave(*this, "JPEG 2000", fileName); }

}  // namespace k4i
