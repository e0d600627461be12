// JPEG 2000 reading and writing over OpenJPEG: JP2 files and raw code
// streams, read from and written to our streams directly.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// The container WriteJ2kStream writes.
enum class TJ2kContainer : uint8_t { Jp2 = 0, CodeStream = 1 };

// The JP2 signature box: 12, "jP  ", 0x0D0A870A (position restored).
bool IsJp2Stream(TStream& stream);
// A code stream's SOC and SIZ markers: 0xFF4F 0xFF51 (position restored).
bool IsJ2kStream(TStream& stream);

// Reads the SIZ marker at the stream's position (inside the "jp2c" box for a
// JP2 file; position restored) and returns a refusal when the tiles cannot
// all be present or, forDecoding, when the declared size passes the pixel
// limit or the decoder's precinct and code-block structures (from COD and
// COC in the main and tile-part headers) would pass a budget of the
// image's own sample planes; empty otherwise, also when the markers cannot
// be found or read.
std::string CheckJ2kSizeMarker(TStream& stream, bool jp2, bool forDecoding);

// Decodes the JP2 file or code stream at the stream's position into an
// ie24Rgb bitmap (ie1Bit for one-bit gray), each sample's top 8 bits, and
// its alpha component, if any, into *mask (an 8-bit mask; left alone when
// mask is null or the image has none). With paramsOnly only the header is
// read; OpenJPEG applies a JP2 palette only when decoding, so such a file
// then shows its one index component. Bad data sets Aborting with a reason.
void ReadJ2kStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, std::unique_ptr<TIEMask>* mask = nullptr);
// Encodes an ie24Rgb or ie1Bit bitmap: gray (J2kColorSpace 0) or RGB (1, 2)
// components of BitsPerSample bits; J2kRate r with 0 < r < 1 asks for the
// irreversible transform at a compressed size of r times the raw size,
// anything else for the reversible lossless one. An alpha channel (8-bit,
// the bitmap's size) that is not wholly opaque is written as one more
// component, marked as opacity in a JP2 channel definition box (the format
// objects pass it for the newer conversion exports only).
void WriteJ2kStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TJ2kContainer container,
                    TProgressRec& progress, TIEBitmap* alpha = nullptr);

}  // namespace k4i
