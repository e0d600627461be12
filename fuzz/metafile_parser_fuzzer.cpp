// The metafile parser and renderer: header checks, then the record walk
// drawn onto a small surface (EMF and WMF alike).
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/metafile/metafile_renderer.h"

using namespace k4i;

// fontconfig (through cairo's font faces) keeps caches for the process's life.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto mf = LoadMetafile(std::vector<uint8_t>(data, data + size), error);
  if (!mf) return 0;
  std::vector<uint32_t> pixels(64 * 48, 0xFFFFFF);
  mf->Render(pixels.data(), 64, 48, error);
  return 0;
}
