// The portable pixmap (Netpbm) format object.
#include <cctype>
#include <string>

#include "codec_api/format.h"
#include "codecs/pxm/pxm_codec.h"

namespace k4i {

namespace {

bool Signature(std::span<const uint8_t> h) { return StreamTestOnBytes(h, &IsPxmStream); }
constexpr TSignature kSignatures[] = {{TSniffRank::WeakHeader, &Signature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) { ReadPxmStream(s, b, p, true, r); }
void Read(TStream& s, TFormatRead& l) { ReadPxmStream(s, l.Bitmap, l.Params, false, l.Progress); }
// The destination's name picks the kind: a .pbm file is a bitmap, a .pgm
// file a graymap, a .ppm file a pixmap; .pnm, .pxm and streams follow the
// image.
int KindOfName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return 0;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "pbm" ? 4 : ext == "pgm" ? 5 : ext == "ppm" ? 6 : 0;
}

void Write(TStream& s, TFormatWrite& w) { WritePxmStream(s, w.Bitmap, w.Params, w.Progress, KindOfName(w.FileName)); }

}  // namespace

extern const TFormat kPxmFormat;
const TFormat kPxmFormat = {
    .Code = file_type::Pxm, .ListName = "Netpbm", .RecordName = "Portable Pixmap, GrayMap, BitMap",
    // .pnm is read and written but keeps out of the registry's record.
    .Extensions = ".pxm .ppm .pgm .pbm .pnm", .RecordExtensions = "PXM;PPM;PGM;PBM", .RecordReads = true,
    .RecordWrites = true, .Signatures = kSignatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "portable pixmap",
    .ViewResolution = false,
};

}  // namespace k4i
