/*
 * Turns the packed rows of one strip into the bytes the file stores, picking the coder by
 * compression number and feeding it row by row. The LZW and fax coders carry state from row to
 * row, so after the last row they get one more call with a null row to finish. PackBits rows stand
 * alone and need no such call. A number without a coder here, 1 included, gives the rows back
 * unchanged.
 */
#include "codecs/tiff/tiff_segment_encode.h"

#include "codecs/tiff/ccitt_codec.h"
#include "codecs/tiff/tiff_packbits.h"
#include "platform/stream.h"

namespace k4i {

bool TiffPackBitsAvailable() { return true; }
bool TiffFaxAvailable() { return true; }
bool TiffLzwAvailable() { return true; }

std::vector<uint8_t> EncodeTiffSegment(const TTiffSegmentEncoder& enc, const std::vector<uint8_t>& raw, int32_t rows,
                                       int64_t rowBytes) {
  switch (enc.compression) {
    case 5: {
      TMemoryStream out;
      void* state = nullptr;
      bool aborting = false;
      // enc.lzw is called unchecked, so it must be set whenever compression is 5.
      for (int32_t y = 0; y < rows; ++y) enc.lzw(raw.data() + y * rowBytes, int32_t(rowBytes), out, aborting, state);
      enc.lzw(nullptr, 0, out, aborting, state);
      return std::move(out.Data());
    }
    case 2:
    case 3:
    case 4: {
      // Rows hold 1 for black here.
      TMemoryStream out;
      bool aborting = false;
      TCcittEncoderState state;
      auto row = [&](const uint8_t* r) {
        if (enc.compression == 2) {
          // This coder takes no state, so the closing null row has nothing to finish and is
          // skipped.
          if (r) CcittEncodeMHRow(r, enc.width, out, aborting);
        } else if (enc.compression == 4) {
          CcittEncodeG4Row(r, enc.width, out, aborting, state);
        } else if (enc.t4Options & 1) {
          CcittEncodeG3Row2D(r, enc.width, out, aborting, state);
        } else {
          CcittEncodeG3Row1D(r, enc.width, out, aborting, state);
        }
      };
      for (int32_t y = 0; y < rows; ++y) row(raw.data() + y * rowBytes);
      row(nullptr);
      return std::move(out.Data());
    }
    case 32773: {
      // Rows are packed one by one, as readers that decode by rows expect.
      std::vector<uint8_t> out(size_t(rows) * PackBitsMaxEncodedSize(size_t(rowBytes)));
      // The bytes used so far, and so also where the next row goes.
      size_t n = 0;
      for (int32_t y = 0; y < rows; ++y) n += PackBitsEncodeRow(raw.data() + y * rowBytes, size_t(rowBytes), out.data() + n);
      out.resize(n);
      return out;
    }
    default:
      return raw;
  }
}

}  // namespace k4i
