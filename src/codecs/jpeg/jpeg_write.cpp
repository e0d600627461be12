// The JPEG writer: rows in blue, green, red order through the library's
// extended colour space (JCS_EXT_BGR); CMYK and YCCK through a row buffer and
// the process-wide colour-space conversion.
#include <memory>
#include <string>
#include <vector>

#include "codec_api/colorspace.h"
#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/jpeg/jpeg_glue.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace k4i {

using namespace jpeg_glue;

namespace {

UINT16 DensityOf(int32_t dpi, int32_t fallback) {
  int32_t v = dpi != 0 ? dpi : fallback;
  if (v < 1) v = 1;
  if (v > 65535) v = 65535;
  return static_cast<UINT16>(v);
}

}  // namespace

void WriteJpegStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  bool localAbort = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;

  // Rows are read as blue, green, red: the save frame converts other
  // formats before it calls.
  TIEBitmap* src = &bitmap;
  const int32_t w = src->Width(), h = src->Height();
  if (w <= 0 || h <= 0) {
    aborting = true;
    SetLastErrorText("cannot write an empty image as JPEG");
    return;
  }
  if (src->Format() != ie24Rgb) {
    aborting = true;
    SetLastErrorText("the JPEG writer takes 24-bit images only");
    return;
  }
  if (w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION) {
    aborting = true;
    SetLastErrorText("image of " + std::to_string(w) + " x " + std::to_string(h) +
                     " pixels is too large for JPEG (at most 65500 per side)");
    return;
  }

  TCompressSetup setup{};
  setup.width = w;
  setup.height = h;
  setup.components = 3;
  setup.inSpace = JCS_EXT_BGR;
  bool cmyk = false;
  switch (params.JpegColorSpace) {
    case 1: setup.jpegSpace = JCS_GRAYSCALE; break;
    case 2: setup.jpegSpace = JCS_YCbCr; break;
    case 3: setup.jpegSpace = JCS_CMYK; cmyk = true; break;
    case 4: setup.jpegSpace = JCS_YCCK; cmyk = true; break;
    default: setup.jpegSpace = JCS_RGB; break;
  }
  if (cmyk) {
    setup.components = 4;
    setup.inSpace = JCS_CMYK;
  }
  // A JFIF header tells libjpeg-based readers that three components are
  // YCbCr, whatever the Adobe marker says; RGB files therefore carry only
  // the Adobe marker.
  setup.jfif = setup.jpegSpace != JCS_RGB;
  setup.xDensity = DensityOf(params.DpiX(), DefaultDpiX);
  setup.yDensity = DensityOf(params.DpiY(), DefaultDpiY);
  setup.dct = DctMethodOf(params.JpegDctMethod);
  setup.optimize = params.JpegOptimalHuffman;
  setup.smoothing = params.JpegSmoothing < 0 ? 0 : params.JpegSmoothing > 100 ? 100 : params.JpegSmoothing;
  setup.quality = params.JpegQuality;
  setup.progressive = params.JpegProgressive;

  TJpegErrorMgr err;
  InitErrorMgr(err, &aborting);
  TCompressor comp;
  jpeg_compress_struct& c = comp.cinfo;
  auto raise = [&err, &aborting]() {
    aborting = true;
    SetLastErrorText(std::string("JPEG library: ") + err.filled);
    throw EIEJpegException(err.message);
  };
  if (!GuardCreateCompress(&c, &err)) raise();
  comp.created = true;

  std::vector<uint8_t> outBuffer(kBufferSize);
  TJpegDestMgr dest{};
  dest.pub.init_destination = K4iDestInit;
  dest.pub.empty_output_buffer = K4iDestEmpty;
  dest.pub.term_destination = K4iDestTerm;
  dest.stream = &stream;
  dest.aborting = &aborting;
  dest.buffer = outBuffer.data();
  c.dest = &dest.pub;

  if (!GuardSetupCompress(&c, &err, &setup)) raise();
  if (!GuardStartCompress(&c, &err)) raise();
  const TIEMarkerList& markers = params.JpegMarkers;
  for (int32_t i = 0; i < markers.Count(); ++i) {
    // The library writes its own Adobe marker where the colour space needs one.
    if (markers.MarkerType(i) == JPEG_APP0 + 14) continue;
    if (!GuardWriteMarker(&c, &err, markers.MarkerType(i), markers.MarkerData(i),
                          static_cast<unsigned>(markers.MarkerLength(i))))
      raise();
  }

  std::vector<uint8_t> rowBuffer;
  if (cmyk) rowBuffer.resize(static_cast<size_t>(w) * 4);
  progress.per = 100.0 / h;
  for (int32_t y = 0; y < h && !aborting; ++y) {
    uint8_t* row = src->GetRow(y);
    if (cmyk) {
      ConvertColorSpace(row, 0, rowBuffer.data(), 1, w);
      row = rowBuffer.data();
    }
    if (!GuardWriteScanline(&c, &err, row)) raise();
    // The library has copied the row.
    src->RowsReleased(y + 1);
    ReportRows(progress, y + 1);
  }
  if (!aborting && !GuardFinishCompress(&c, &err)) raise();
  if (dest.shortWrite) SetLastErrorText("cannot write the JPEG data: the stream took fewer bytes than written");
}

}  // namespace k4i
