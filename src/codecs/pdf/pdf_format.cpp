// The PDF format object (written only); the multi-page documents are the
// component's.
#include "codec_api/format.h"
#include "codecs/pdf/pdf_writer.h"

namespace k4i {

namespace {

void Write(TStream& s, TFormatWrite& w) { WritePdfStream(s, w.Bitmap, w.Params, w.Progress); }

}  // namespace

extern const TFormat kPdfFormat;
const TFormat kPdfFormat = {
    .Code = file_type::Pdf, .ListName = "PDF", .RecordName = "Adobe PDF", .Extensions = ".pdf",
    .RecordWrites = true, .Write = &Write, .MessageName = "PDF", .MultiPage = true,
};

}  // namespace k4i
