// Decompression of one TIFF strip or tile into its raw rows.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec_api/lzw_functions.h"

namespace k4i {

struct TTiffSegmentCodec {
  uint16_t compression = 1;
  uint16_t fillOrder = 1;
  uint32_t t4Options = 0;
  TTiffLzwDecoderFunc lzw = nullptr;
};

// True for the compressions DecodeTiffSegment handles.
bool TiffSegmentCompressionSupported(uint16_t compression);

// Decodes the compressed bytes of a segment of rows rows of rowBytes bytes
// (width pixels, for the fax codes) into out, sized rows x rowBytes.
// Returns an empty string, or why the data could not be decoded.
std::string DecodeTiffSegment(const TTiffSegmentCodec& codec, const std::vector<uint8_t>& in, int32_t width,
                              int32_t rows, int64_t rowBytes, std::vector<uint8_t>& out);

// The fax codes (compressions 2, 3 and 4) one row at a time, 1 = white, so
// that a strip of any size needs only its reference row besides the row the
// caller decodes into ((width + 7) / 8 bytes).
class TTiffFaxRows {
 public:
  TTiffFaxRows(const TTiffSegmentCodec& codec, std::span<const uint8_t> data, int32_t width);
  void Next(uint8_t* row);
  // The data has ended: every later row is white.
  bool Ended() const;

 private:
  TTiffSegmentCodec codec_;
  std::span<const uint8_t> data_;
  int32_t width_;
  std::vector<uint8_t> ref_;  // empty unless two-dimensional
  int64_t pos_ = 0;           // bytes (modified Huffman) or bits
};

}  // namespace k4i
