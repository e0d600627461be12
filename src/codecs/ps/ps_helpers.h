// Pieces the PostScript and PDF writers share: fitting the image to the
// paper, the run-length and ASCII85 encoders, the choice of sample layout
// and the rows in that layout, and a checked text writer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// scale := min(boxH / h, boxW / w); each result truncated, at least 1.
void FitSize(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight, int32_t& fitWidth,
             int32_t& fitHeight);

// Output for the RunLengthDecode filter: a run of k >= 2 equal bytes is
// 257 - k and the byte; otherwise a literal of up to 128 bytes that ends
// only at a byte equal to its predecessor; 128 ends the data. Appends to
// dest; returns the bytes appended.
int32_t RunLengthEncode(const uint8_t* source, int32_t count, std::vector<uint8_t>& dest);

// ASCII85 with "z" for a zero group, a line break after a group that takes
// the line past 74 characters, and "~>" CR LF at the end. groupChars counts
// the group characters written; the result is the bytes appended.
int32_t Ascii85Encode(const uint8_t* source, int32_t count, std::string& dest, int32_t& groupChars);

// What a page's image is written as: black and white, 8-bit gray, 8-bit
// RGB, or indices into a palette.
enum class TPageLayout { Bilevel, Gray, Rgb, Indexed };

// A page's image as it will be written. One sample of one bit: black and
// white where the bilevel data is fax-coded or the image has more than two
// colours (the darker of two colours black), else a two-entry palette with
// 1-bit indices. One sample of more bits: gray when the image is gray, else
// a palette of up to 2^bits colours (at most 256) with 8-bit indices, or
// RGB where the data is JPEG. Anything else: RGB.
struct TPageImage {
  TPageLayout layout = TPageLayout::Rgb;
  TIEBitmap* bitmap = nullptr;        // the rows: the page's bitmap or owned
  std::unique_ptr<TIEBitmap> owned;   // ie1Bit bits or ie8Palette indices
  std::vector<TRGB> palette;          // Indexed
  int32_t bits = 8;                   // bits per sample or index as written
};
void PreparePageImage(TIEBitmap& bitmap, const TIOParamsVals& params, bool faxBilevel, bool jpeg, TPageImage& out);

// Row y in the layout: ceil(W / 8) bytes of ie1Bit bits (1 = white), W gray
// bytes, 3 x W bytes red, green, blue, or the indices (bits of an ie1Bit
// bitmap, bytes of an ie8Palette one). The bitmap's size and format are
// taken once, so rows of an in-memory bitmap can be fetched on several
// threads.
struct TPageRows {
  TPageRows(TIEBitmap& b, TPageLayout l) : bitmap(b), layout(l), width(b.Width()), format(b.Format()) {}
  void Row(int32_t y, std::vector<uint8_t>& out) const;
  TIEBitmap& bitmap;
  TPageLayout layout;
  int32_t width;
  TIEPixelFormat format;
};

// The whole bilevel image as CCITT Group 4 (group4) or Group 3 2-D data, the
// ie1Bit rows fed to the encoder as they are. False when the encoder stopped.
bool EncodePageFax(TIEBitmap& bitmap, bool group4, std::vector<uint8_t>& out, TProgressRec& progress);

// The bitmap as a baseline JPEG (gray for the gray layout, else YCbCr) with
// the JPEG fields of params, without the markers kept from a source file.
bool EncodePageJpeg(TIEBitmap& bitmap, TPageLayout layout, TIOParamsVals& params, TProgressRec& progress,
                    std::vector<uint8_t>& out);

// Writes text, setting Aborting (with the system's reason) on a short write.
bool PutText(TStream& stream, TProgressRec& progress, const std::string& text);
bool PutBytes(TStream& stream, TProgressRec& progress, const void* data, size_t count);

}  // namespace k4i
