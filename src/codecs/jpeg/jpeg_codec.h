// JPEG reading and writing over libjpeg (version 62 interface).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// Decodes the JPEG image at the stream's position (after at most 99 bytes of
// other data) into bitmap as ie24Rgb, and fills the JPEG fields of params.
// tables, when given, is an abbreviated stream holding only tables (the
// JPEGTables of a TIFF file). With noColorConversion the components come out
// as stored (Y, Cb, Cr) instead of as blue, green, red. Bad data sets the
// progress context's Aborting flag; nothing is raised.
void ReadJpegStream(TStream& stream, TStream* tables, TIEBitmap& bitmap, bool noColorConversion, bool paramsOnly,
                    TProgressRec& progress, TIOParamsVals& params);

// Encodes an ie24Rgb bitmap (other formats abort: the save frame converts
// them) with the JPEG fields of params (colour space, quality, DCT
// method, Huffman optimisation, smoothing, progressive) and writes the
// markers of JpegMarkers after the library's own headers. A short write sets
// Aborting; an error of the library raises EIEJpegException.
void WriteJpegStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// Offset of the start-of-image bytes FF D8 FF within the first 100 bytes
// from the stream's position, or -1. The position is left unchanged.
int32_t FindJpegStart(TStream& stream);

// A JPEG stream as a page carries it (see jpeg_coded.cpp): the frame's size
// and components and the trimmed bytes.
struct TJpegPageStream {
  int32_t width = 0, height = 0, components = 0;
  bool progressive = false;
  bool adobe = false;
  uint8_t adobeTransform = 0;
  std::vector<uint8_t> data;
};
// False when the stream is not one to pass on unchanged.
bool TrimJpegForPage(const uint8_t* data, size_t size, TJpegPageStream& out);

// RGB components with no Adobe marker: one saying so (transform 0) is put
// in, for the page's decoders, some of which take any three components
// without the marker for YCbCr whatever the page's ColorTransform says.
void MarkRgbForPage(TJpegPageStream& page);

// With params.CodedPassThrough: the stream at the position into
// params.CodedImage, the header into params and a blank bitmap of the
// image's size, without decoding. False (the stream where it was, nothing
// failed) where the stream must be decoded instead.
bool ReadJpegCoded(TStream& stream, TIEBitmap& bitmap, TProgressRec& progress, TIOParamsVals& params);
bool IsJpegStream(TStream& stream);

}  // namespace k4i
