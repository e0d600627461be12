// The Windows metafile and enhanced metafile format objects. The platform's
// metafile service renders the file by name (ImportMetafile); the records
// take no writes.
#include <cstdint>

#include "codec_api/format.h"
#include "codecs/metafile/metafile_header.h"

namespace k4i {

namespace {

// The header reader's own test, at the sizes below which no header fits.
bool WmfSignature(std::span<const uint8_t> h) {
  TMetafileKind kind{};
  return h.size() >= 18 && MetafileKindOf(h.data(), h.size(), kind) && kind == TMetafileKind::Wmf;
}
bool EmfSignature(std::span<const uint8_t> h) {
  TMetafileKind kind{};
  return h.size() >= 88 && MetafileKindOf(h.data(), h.size(), kind) && kind == TMetafileKind::Emf;
}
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
