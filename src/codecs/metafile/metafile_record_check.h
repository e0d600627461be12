// Record checks for handing a metafile to a playback engine that trusts its
// records: each record's counts, offsets, object indices and bitmaps are
// checked against the record's own size before it is passed on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/metafile/metafile_header.h"

namespace k4i {

// Whether the EMF record (type and size at its start, size checked against
// the file) is one we pass on: known to us, its fields inside the record,
// its object indices below handles (the header's object table size).
bool EmfRecordPlayable(const uint8_t* record, uint32_t size, uint32_t handles);

// Appends the WMF record (size checked against the file) to out as it is,
// or a stand-in for one that fails its checks: nothing for drawing and
// state records, a hollow brush for an object it would have made (so the
// object table's numbering stays the file's), a font record padded to its
// full length. objects is the header's object table size.
void AppendPlayableWmfRecord(const uint8_t* record, size_t size, uint32_t objects, std::vector<uint8_t>& out);

// Copies of a whole file (its header read into h) for a playback engine
// that trusts its records. EMF: the header record, the records that lie
// inside the file up to the end record and pass EmfRecordPlayable, and an
// end record; the header's byte and record counts to match.
std::vector<uint8_t> CheckedEmfCopy(const std::vector<uint8_t>& bytes, uint32_t handles);
// WMF: the standard header, the records up to the end record through
// AppendPlayableWmfRecord (a placeable header's bounding box becomes a
// window origin and extent before them), and an end record; the header's
// sizes to match. Empty with a reason when the first record already runs
// past the file.
std::vector<uint8_t> CheckedWmfCopy(const std::vector<uint8_t>& bytes, const TMetafileHeader& h, std::string& error);

}  // namespace k4i
