// The record player: walks a metafile's records and draws them onto a
// canvas, as a GDI device context would play them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/metafile/metafile_header.h"
#include "platform/metafile_backend.h"
#include "platform/metafile_canvas.h"

namespace k4i::metafile {

// Plays the records of the file in bytes (its header h) that pass the
// record checks (metafile_record_check.h) onto the canvas, the picture's
// frame (EMF) or window (WMF) stretched over the whole output. Records that
// cannot be drawn are skipped and what was drawn stays; false with a reason
// when the first record already runs past the file (the reason is set, and
// true returned, when a later one does), and when the canvas's work budget
// is spent.
bool PlayEmf(const std::vector<uint8_t>& bytes, const TMetafileHeader& h, TCanvas& canvas, std::string& error);
bool PlayWmf(const std::vector<uint8_t>& bytes, const TMetafileHeader& h, TCanvas& canvas, std::string& error);

}  // namespace k4i::metafile
