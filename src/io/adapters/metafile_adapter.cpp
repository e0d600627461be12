// Metafile import (rendering not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::ImportMetafile(const std::string& fileName, int32_t, int32_t, bool) {
  FailUnsupportedLoad(*this, "metafile", fileName);
}

}  // namespace k4i
