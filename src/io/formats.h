// The list of formats and what is built from it: lookup by code and by
// extension, content detection over the formats' signature tests, and the
// format list of the command line.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "codec_api/format.h"

namespace k4i {

// Every format, in the order of the registry's built-in records.
std::span<const TFormat* const> Formats();
const TFormat* FindFormat(int32_t code);
// The format whose Extensions hold ext (lower case, with the dot).
const TFormat* FindFormatByExtension(const std::string& ext);
// Whether a space-separated extension list holds ext.
bool ExtensionListHas(const char* list, const std::string& ext);
// The format list of the command line, one line per format.
std::string FormatListText();

// The code of the first format whose signature test takes these first
// bytes of the data (at most kSniffBytes are looked at), in the ranks'
// order; 0 when none does.
int32_t FormatOfBytes(std::span<const uint8_t> head);
// Whether the bytes pass a signature test of the format (the icon and
// cursor tests count for both). A format without a test passes: nothing can
// refute it.
bool BytesPassTestOf(std::span<const uint8_t> head, int32_t code);

// The metadata the format keeps outside its codec (JpegMarkerMetadata): into
// the parameter set after a read or a header read, into the markers before
// a write. Nothing for other formats.
void MetadataFromFile(const TFormat& format, TIOParamsVals& params);
void MetadataToFile(const TFormat& format, TIOParamsVals& params);

}  // namespace k4i
