// PostScript Level 2 documents (PS, EPS) following the document structuring
// conventions: a header whose "%%Pages:" line is rewritten in place as pages
// are added, one page per image placed to fit the paper at its top-left
// corner, and a trailer. Image data is ASCII85 text holding run-length,
// CCITT fax or JPEG data. Every line ends with CR LF.
#pragma once
#include <cstdint>
#include <memory>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// An open document: where the "%%Pages:" line starts, where the next page
// or the trailer goes, and the pages written so far (kept here rather than
// read back from the line, so write-only streams serve too).
struct TPsDocument {
  int64_t PagesLine = 0;  // P0
  int64_t Next = 0;       // P1
  int32_t Pages = 0;
};

// Writes the header; returns the handle, or nothing when a write failed
// (Aborting set). With epsImage the document is an encapsulated one-page
// file whose bounding box is where that image will be drawn.
std::unique_ptr<TPsDocument> PsBeginDocument(TStream& stream, TIOParamsVals& params, TProgressRec& progress,
                                             TIEBitmap* epsImage = nullptr);
void PsAddPage(TPsDocument& doc, TStream& stream, TIEBitmap& bitmap, TProgressRec& progress, TIOParamsVals& params);
// Writes the trailer; the handle is spent.
void PsEndDocument(std::unique_ptr<TPsDocument> doc, TStream& stream, TProgressRec& progress);

// A one-page document; as EPS its header says so and its bounding box is
// the image's place on the paper instead of the whole paper.
void WritePsStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool eps = false);

// The encoded image data of one page, appended to out; returns its count of
// ASCII85 group characters (-1 when encoding stopped).
int32_t WritePsImageData(std::string& out, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

}  // namespace k4i
