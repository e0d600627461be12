// PostScript and PDF load and save adapters (codec not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::SavePsFile(const std::string& fileName) { FailUnsupportedSave(*this, "PostScript and PDF", fileName); }
void DOdereVaRO::SavePdfFile(const std::string& fileName) { FailUnsupportedSave(*this, "PostScript and PDF", fileName); }

}  // namespace k4i
