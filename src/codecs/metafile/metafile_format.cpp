// The Windows metafile and enhanced metafile format objects. The platform's
// metafile service renders the file by name (ImportMetafile); the records
// take no writes.
#include <cstdint>

#include "codec_api/format.h"

namespace k4i {

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

// A placeable header's key, or a standard header: memory or disk type and a
// header of 9 words.
bool WmfSignature(std::span<const uint8_t> h) {
  if (h.size() < 18) return false;
  if (Le32(h.data()) == 0x9AC6CDD7) return true;
  return (Le16(h.data()) == 1 || Le16(h.data()) == 2) && Le16(h.data() + 2) == 9;
}
// The header record (type 1) with " EMF" at offset 40.
bool EmfSignature(std::span<const uint8_t> h) { return h.size() >= 88 && Le32(h.data()) == 1 && Le32(h.data() + 40) == 0x464D4520; }
constexpr TSignature kWmfSignatures[] = {{TSniffRank::Last, &WmfSignature}};
constexpr TSignature kEmfSignatures[] = {{TSniffRank::Last, &EmfSignature}};

}  // namespace

extern const TFormat kWmfFormat, kEmfFormat;
const TFormat kWmfFormat = {
    .Code = file_type::Wmf, .ListName = "Windows metafile", .RecordName = "Windows Metafile", .Extensions = ".wmf",
    .RecordReads = true, .Signatures = kWmfSignatures, .ReadsByName = true, .MessageName = "metafile",
};
const TFormat kEmfFormat = {
    .Code = file_type::Emf, .ListName = "Enhanced metafile", .RecordName = "Enhanced Windows Metafile",
    .Extensions = ".emf", .RecordReads = true, .Signatures = kEmfSignatures, .ReadsByName = true,
    .MessageName = "metafile",
};

}  // namespace k4i
