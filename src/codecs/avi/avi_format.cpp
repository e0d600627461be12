// The AVI format object: a source yields its first frame. The platform's AVI
// service reads the file by name, so the component's AVI entries
// (OpenAviFile, LoadAviFrame) do the load; there is no registry record.
#include <cstring>

#include "codec_api/format.h"

namespace k4i {

namespace {

bool Signature(std::span<const uint8_t> h) {
  return h.size() >= 12 && std::memcmp(h.data(), "RIFF", 4) == 0 && std::memcmp(h.data() + 8, "AVI ", 4) == 0;
}
constexpr TSignature kSignatures[] = {{TSniffRank::Late, &Signature}};

}  // namespace

extern const TFormat kAviFormat;
const TFormat kAviFormat = {
    .Code = file_type::AviFrame, .ListName = "AVI frame", .Extensions = ".avi", .Signatures = kSignatures,
    .ReadsByName = true, .MessageName = "AVI", .MultiPage = true,
};

}  // namespace k4i
