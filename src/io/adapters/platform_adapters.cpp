// Metafile and AVI frame sources (not built yet).
#include "codec_api/file_types.h"
#include "io/adapters/unsupported.h"

namespace k4i {

// The size arguments are ignored; the call ends with Aborting set and an error text.
void DOdereVaRO::ImportMetafile(const std::string& fileName, int32_t, int32_t, bool) {
  FailUnsupportedLoad(*this, "metafile", fileName);
}
// Returning 0 frames makes LoadAviFirstFrame in the format table skip LoadAviFrame.
int32_t DOdereVaRO::OpenAviFile(const std::string& fileName) {
  Params().AviFrameCount = 0;
  Params().FileName = fileName;
  Params().FileType = file_type::None;
  Aborting = true;
  SetLastErrorText("cannot read \"" + fileName + "\": AVI files are not supported yet");
  return 0;
}
void DOdereVaRO::LoadAviFrame(int32_t) {}
void DOdereVaRO::CloseAviFile() {}

}  // namespace k4i
