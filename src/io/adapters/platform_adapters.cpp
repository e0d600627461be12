// URL sources (not built yet).
#include "io/adapters/unsupported.h"

namespace k4i {

void DOdereVaRO::LoadUrl(const std::string& url) { FailUnsupportedLoad(*this, "HTTP", url); }

}  // namespace k4i
