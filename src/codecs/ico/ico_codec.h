// Windows icons and cursors: a directory of images, each a headerless
// device-independent bitmap (XOR image plus 1-bit AND mask) or, in newer
// icons, a PNG stream.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// Directory checks (type 1 icon, 2 cursor); the position is restored.
bool IsIcoStream(TStream& stream);
bool IsCurStream(TStream& stream);
// Reads directory entry IcoImageIndex (CurImageIndex); transparent pixels
// take IcoBackground (CurBackground) and, unless noMask, mask value 0.
void ReadIcoStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, TProgressRec& progress,
                   std::unique_ptr<TIEMask>& mask, bool noMask);
void ReadCurStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly, TProgressRec& progress,
                   std::unique_ptr<TIEMask>& mask, bool noMask);
// Writes one resampled image per size, at the depth of the matching bit count
// (1, 4, 8, 24 or 32; 0 takes BitsPerSample/SamplesPerPixel).
void WriteIcoStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const std::vector<int32_t>& bitCounts,
                    const std::vector<TIcoSize>& sizes, TProgressRec& progress);

}  // namespace k4i

namespace k4i {
// Joins single-entry icon files (as WriteIcoStream writes them) into one
// icon whose directory lists every entry in order. False (with the reason in
// why) when an entry is not a single-entry icon or the result would not fit
// the directory's 32-bit offsets.
bool AssembleIcoEntries(const std::vector<std::vector<uint8_t>>& icons, std::vector<uint8_t>& out, std::string& why);
}  // namespace k4i
