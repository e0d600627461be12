// Coded image data a reader hands to a writer unchanged: a whole page of
// CCITT fax data or one complete JPEG interchange stream. A reader fills it
// only when the parameter set asks (CodedPassThrough) and then leaves the
// bitmap's pixels undecoded (the bitmap has the image's size and format but
// blank samples), so a writer that holds coded data must write this record
// or fail; the conversion reloads the page without it before any pixel
// change.
#pragma once
#include <cstdint>
#include <vector>

namespace k4i {

enum class TCodedKind : uint8_t { None, Fax, Jpeg };

struct TCodedImage {
  TCodedKind kind = TCodedKind::None;
  int32_t width = 0, height = 0;
  // Fax: K as PDF's and PostScript's CCITTFaxDecode take it (-1 Group 4,
  // 0 one-dimensional, > 0 mixed two-dimensional), rows starting on a byte
  // (modified Huffman), and black pixels coded as 1 bits. Bits are in the
  // order the filters read them (most significant first).
  int32_t k = 0;
  bool byteAlign = false;
  bool blackIs1 = false;
  // JPEG: 1, 3 or 4 components; whether the decoded samples are the
  // colour-transformed ones (YCbCr to RGB, YCCK to CMYK); CMYK stored as
  // ink complements (Adobe), which a Decode array turns back.
  int32_t components = 0;
  bool colorTransform = false;
  bool invertedCmyk = false;
  std::vector<uint8_t> data;

  bool Holds() const { return kind != TCodedKind::None; }
  void Reset() { *this = TCodedImage{}; }
};

}  // namespace k4i
