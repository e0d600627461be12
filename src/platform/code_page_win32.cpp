// Code pages on Windows: its one user, the metafile record player, does not
// run there (GDI plays metafiles itself), so no converter is offered and
// callers fall back to their own reading.
#include "platform/code_page.h"

namespace k4i {

bool CodePageToUtf8(const char*, const uint8_t*, size_t, std::string&) { return false; }

}  // namespace k4i
