// Shared by the fax coder tests: whole-strip decoding and encoding on top of
// the row coders, as the TIFF reader and writer drive them.
#pragma once
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "codecs/tiff/ccitt_codec.h"
#include "platform/stream.h"

namespace k4i::testsupport {

enum class TFax { MH, G3_1D, G3_2D, G4 };

inline size_t FaxRowBytes(int32_t width) { return (static_cast<size_t>(width) + 7) / 8; }

// Rows of a strip, 1 = white, each FaxRowBytes(width) long.
inline std::vector<std::vector<uint8_t>> DecodeFaxStrip(TFax kind, std::span<const uint8_t> strip, int32_t width,
                                                        int32_t rows, int32_t fillOrder = 1,
                                                        bool byteAlignedEol = false) {
  std::vector<std::vector<uint8_t>> out(rows, std::vector<uint8_t>(FaxRowBytes(width)));
  std::vector<uint8_t> ref(FaxRowBytes(width), 0xFF);
  int64_t pos = 0;
  size_t offset = 0;
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* row = out[y].data();
    switch (kind) {
      case TFax::MH:
        offset += static_cast<size_t>(CcittDecodeMH(row, strip.subspan(offset), fillOrder, width));
        break;
      case TFax::G3_1D:
        pos = CcittDecode1D(row, strip, pos, fillOrder, width);
        break;
      case TFax::G3_2D:
      case TFax::G4:
        pos = CcittDecode2D(row, strip, fillOrder, width, byteAlignedEol, pos, ref.data());
        break;
    }
  }
  return out;
}

// One strip of rows (1 = black), ended as the writer ends a strip.
inline std::vector<uint8_t> EncodeFaxStrip(TFax kind, const std::vector<std::vector<uint8_t>>& rows, int32_t width) {
  TMemoryStream stream;
  bool aborting = false;
  TCcittEncoderState state;
  for (const auto& r : rows) {
    switch (kind) {
      case TFax::MH: CcittEncodeMHRow(r.data(), width, stream, aborting); break;
      case TFax::G3_1D: CcittEncodeG3Row1D(r.data(), width, stream, aborting, state); break;
      case TFax::G3_2D: CcittEncodeG3Row2D(r.data(), width, stream, aborting, state); break;
      case TFax::G4: CcittEncodeG4Row(r.data(), width, stream, aborting, state); break;
    }
  }
  switch (kind) {
    case TFax::MH: CcittEncodeMHRow(nullptr, width, stream, aborting); break;
    case TFax::G3_1D: CcittEncodeG3Row1D(nullptr, width, stream, aborting, state); break;
    case TFax::G3_2D: CcittEncodeG3Row2D(nullptr, width, stream, aborting, state); break;
    case TFax::G4: CcittEncodeG4Row(nullptr, width, stream, aborting, state); break;
  }
  return stream.Data();
}

// Every bit inverted, padding bits beyond width cleared (rows compare as
// pixels, not as padding).
inline std::vector<uint8_t> InvertRow(const std::vector<uint8_t>& row, int32_t width) {
  std::vector<uint8_t> out(row.size());
  for (size_t i = 0; i < row.size(); ++i) out[i] = static_cast<uint8_t>(~row[i]);
  if (width % 8) out.back() &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  return out;
}
inline std::vector<uint8_t> MaskRow(std::vector<uint8_t> row, int32_t width) {
  if (width % 8) row.back() &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  return row;
}

}  // namespace k4i::testsupport
