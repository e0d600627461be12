// The WBMP format object. WBMP has no signature: only its name tells it.
#include "codec_api/format.h"
#include "codecs/wbmp/wbmp_codec.h"

namespace k4i {

namespace {

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) { ReadWbmpStream(s, b, p, true, r); }
void Read(TStream& s, TFormatRead& l) { ReadWbmpStream(s, l.Bitmap, l.Params, false, l.Progress); }
// The writer takes no parameters: the image alone decides the file.
void Write(TStream& s, TFormatWrite& w) { WriteWbmpStream(s, w.Bitmap, w.Progress); }

}  // namespace

extern const TFormat kWbmpFormat;
const TFormat kWbmpFormat = {
    .Code = file_type::Wbmp, .ListName = "WBMP", .RecordName = "Wireless Bitmap", .Extensions = ".wbmp",
    .RecordReads = true, .RecordWrites = true, .ReadHeader = &Header, .Read = &Read, .Write = &Write,
    .MessageName = "WBMP", .AdjustDpiAfter = false, .ViewResolution = false,
};

}  // namespace k4i
