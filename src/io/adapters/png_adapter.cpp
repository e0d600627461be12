// PNG load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadPngFile(const std::string& fileName) { FailUnsupportedLoad(*this, "PNG", fileName); }
void DOdereVaRO::SavePngFile(const std::string& fileName) { FailUnsupportedSave(*this, "PNG", fileName); }

}  // namespace k4i
