// TIFF reading and writing.
#pragma once
#include <cstdint>
#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// Reads directory TiffImageIndex of the TIFF data at the stream's position
// (relativeOffsets) or at position 0 into bitmap, and fills the TIFF and
// EXIF fields of params. pageCount receives the number of directories of the
// main chain. With no params only the page count is produced; a missing
// directory returns quietly. With an alpha sample and noMask clear, mask is
// created (when empty) and filled. decodeWithoutSize goes on without
// ImageWidth/ImageLength (an EXIF thumbnail that holds only a JPEG). Bad
// data sets Aborting and records a reason.
void ReadTiffStream(TIEBitmap* bitmap, TStream& stream, int32_t& pageCount, TIOParamsVals* params,
                    TProgressRec& progress, bool paramsOnly, std::unique_ptr<TIEMask>* mask, bool relativeOffsets,
                    bool noMask, bool decodeWithoutSize);

// What the reads of this process have cost so far, counted by the reader so
// that tests can see a refusal come before the expensive step.
struct TTiffReadWork {
  int64_t segmentsDecoded = 0;  // strips and tiles handed to a decoder
  int64_t bytesRead = 0;        // strip and tile data read from the file
  int64_t largestBuffer = 0;    // bytes of the largest decoded segment or work row
};
TTiffReadWork TiffReadWork();
void ResetTiffReadWork();

// Writes bitmap (or, without one, only the EXIF tags) as a single-page
// little-endian TIFF at the stream's position; offsets count from there.
// Returns the number of pages written.
int32_t WriteTiffStream(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress);

// A multi-page file being written: each page's directory is linked from the
// previous one's next-offset (the header's for the first page). Offsets
// count from Base, where the first page put the header.
struct TTiffChain {
  int64_t Base = 0;
  int64_t Link = -1;  // where the next directory's offset goes; -1: no header yet
  int32_t Pages = 0;
  // PageNumber (297) of each page: its 0-based number and TiffPageCount
  // (the count of pages, 0 when unknown); otherwise the parameter set's.
  bool Numbered = false;
};
// Writes the next page at the stream's position (the header first, for the
// first page); returns 1 when written.
int32_t AppendTiffPage(TStream& stream, TTiffChain& chain, TIEBitmap* bitmap, TIOParamsVals& params,
                       TProgressRec& progress);

}  // namespace k4i
