// The work budget's estimate of one enhanced metafile record, for a
// back-end that plays the records itself (GDI): what the record covers of
// the pixels drawn, counted from its own fields before it is played.
#pragma once
#include <cstdint>

#include "platform/metafile_backend.h"

namespace k4i::metafile {

// The record (type and size at its start, its fields checked by
// EmfRecordPlayable) through the mapping and state of view: strokes cost
// their length inside the band (grown by the pen's reach) times the pen's
// width, each segment at most the band; fills, bitmaps, gradients and
// opaque text their box on the band; regions their box and a constant per
// rectangle; records that draw nothing cost nothing.
double EmfRecordCost(const uint8_t* record, uint32_t size, const TCostView& view);

}  // namespace k4i::metafile
