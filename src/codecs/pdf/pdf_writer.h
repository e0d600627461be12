// PDF 1.4 documents: each image an image XObject (raw, Flate, run-length,
// CCITT fax or JPEG data) drawn scaled to fit the paper at its top-left
// corner, with the page tree, the catalog, an information dictionary and
// the cross-reference table. The document is assembled in memory and put on
// the stream in one piece at the end.
#pragma once
#include <memory>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

struct TPdfDocument;
struct TPdfDocumentDeleter {
  void operator()(TPdfDocument* d) const;
};
using TPdfDocumentHandle = std::unique_ptr<TPdfDocument, TPdfDocumentDeleter>;

TPdfDocumentHandle PdfBeginDocument();
void PdfAddPage(TPdfDocument& doc, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
// Writes the whole document; the handle is spent.
void PdfEndDocument(TPdfDocumentHandle doc, TStream& stream, TIOParamsVals& params, TProgressRec& progress);

// A one-page document.
void WritePdfStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

}  // namespace k4i
