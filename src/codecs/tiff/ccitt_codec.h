// Row coders of the ITU-T fax codes used by TIFF compressions 2, 3 and 4:
// modified Huffman (one-dimensional runs), modified READ (two-dimensional,
// Group 3) and Group 4.
//
// Pixel conventions: decoders produce rows with 1 = white (the ie1Bit
// layout, row starts white, black runs clear bits); encoders take rows with
// 1 = black. Rows are (width + 7) / 8 bytes, leftmost pixel in the most
// significant bit. Bit positions count from the first bit of the data.
//
// Decoders never fail: invalid codes are skipped one bit at a time, runs are
// clipped to the row, and the end of the data ends the row (the rest stays
// white). They never read past data.size() nor write past the row. Fill
// order 2 reverses the bits of each byte; any other value means 1.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "platform/stream.h"

namespace k4i {

// One-dimensional row from bitPos; EOLs (with up to 20 fill zeros) before
// the row's first code are skipped, an EOL after runs ends the row and is
// left unread. Returns the bit position after the row.
int64_t CcittDecode1D(uint8_t* row, std::span<const uint8_t> data, int64_t bitPos, int32_t fillOrder,
                      int32_t width);

// Modified Huffman row (compression 2) from bit 0; returns the bytes used
// (rows are byte-aligned), at most data.size().
int64_t CcittDecodeMH(uint8_t* row, std::span<const uint8_t> data, int32_t fillOrder, int32_t width);

// Two-dimensional row (Group 3 2-D and Group 4) from bitPos against
// refRow ((width + 7) / 8 bytes apart from row, 1 = white, all white at the
// start of a strip), which becomes the decoded row on return.
// byteAlignedEol: zero runs and unknown mode codes are consumed up to the
// next 1 bit as an EOL (otherwise 12 bits are skipped). An EOL first in the
// row is followed by a tag bit: 1 decodes the row one-dimensionally.
// Returns the bit position after the row.
int64_t CcittDecode2D(uint8_t* row, std::span<const uint8_t> data, int32_t fillOrder, int32_t width,
                      bool byteAlignedEol, int64_t bitPos, uint8_t* refRow);

// Encoder state of one strip, held by the caller between rows. A call with
// row == nullptr ends the strip: it writes what the coder ends a strip with,
// then the pending bits padded with zeros, and resets the state.
struct TCcittEncoderState {
  int32_t pendingBits = 0;      // 0-7 bits not yet written
  uint8_t pendingByte = 0;      // they are its high bits
  std::vector<uint8_t> refRow;  // previous row (1 = black); empty at a strip start
};

// Each writes through SafeWrite; a short write sets aborting, and nothing
// more is written while aborting is set.

// Modified Huffman row (compression 2): runs padded to a byte boundary.
// A call without a row does nothing.
void CcittEncodeMHRow(const uint8_t* row, int32_t width, TStream& stream, bool& aborting);
// Group 3 one-dimensional: EOL and runs per row, bits carried from row to
// row; the end of a strip only pads.
void CcittEncodeG3Row1D(const uint8_t* row, int32_t width, TStream& stream, bool& aborting,
                        TCcittEncoderState& state);
// Group 3 two-dimensional: EOL + 1 and runs for a strip's first row, EOL + 0
// and two-dimensional codes after; the end of a strip writes one more EOL.
void CcittEncodeG3Row2D(const uint8_t* row, int32_t width, TStream& stream, bool& aborting,
                        TCcittEncoderState& state);
// Group 4: two-dimensional codes against the previous row (all white for
// the first); the end of a strip writes EOFB.
void CcittEncodeG4Row(const uint8_t* row, int32_t width, TStream& stream, bool& aborting,
                      TCcittEncoderState& state);

}  // namespace k4i
