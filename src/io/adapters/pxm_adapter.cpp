// portable pixmap load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadPxmFile(const std::string& fileName) { FailUnsupportedLoad(*this, "portable pixmap", fileName); }
void DOdereVaRO::SavePxmFile(const std::string& fileName) { FailUnsupportedSave(*this, "portable pixmap", fileName); }

}  // namespace k4i
