// DIduraDeDara: the image-processing component bound to one TIEBitmap, with
// gray conversion, colour reduction, bilevel conversion and resampling.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/gray.h"
#include "codec_api/progress.h"

namespace k4i {

class TIEViewLink;

enum TResampleFilter : uint8_t {
  rfNone,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,
  rfBilinear,
  rfBicubic,
};

class DIduraDeDara {
 public:
  explicit DIduraDeDara(TIEBitmap* bitmap = nullptr);
  ~DIduraDeDara();
  DIduraDeDara(const DIduraDeDara&) = delete;
  DIduraDeDara& operator=(const DIduraDeDara&) = delete;

  void AttachBitmap(TIEBitmap* bitmap) { bitmap_ = bitmap; }
  TIEBitmap* Bitmap() const { return bitmap_; }
  // The view told to repaint after each operation (none by default).
  void AttachView(TIEViewLink* view) { view_ = view; }

  void ConvertToGray();
  void ConvertTo(int32_t nColors, bool dither);
  void Resample(int32_t newWidth, int32_t newHeight, TResampleFilter filter);

  bool AutoUndo = true;
  int32_t UndoLimit = 1;
  int32_t UndoCount() const;
  std::string UndoCaption(int32_t index) const;
  const TIEBitmap* UndoImage(int32_t index) const;  // oldest first
  TIELocation UndoLocation = ieFile;
  void Undo();
  void ClearUndo();
  TIEProgressEvent OnProgress;

 private:
  struct UndoEntry;
  void SaveUndo(const std::string& caption);
  void Refresh();
  TProgressRec Progress();
  TIEBitmap* bitmap_;
  TIEViewLink* view_ = nullptr;
  std::vector<std::unique_ptr<UndoEntry>> undo_;
};

// Writers' and converters' helpers.
void ReduceColors(TIEBitmap& bitmap, int32_t nColors, TRGB* palette, TProgressRec* progress);
void DitherToBilevel(TIEBitmap& bitmap, TProgressRec* progress);
void ThresholdToBilevel(TIEBitmap& bitmap, TProgressRec* progress);
// ReduceColors, DitherToBilevel and ThresholdToBilevel work on ie24Rgb
// bitmaps and leave other formats alone.
// A new ie1Bit bitmap when the image has exactly two colours, else null; the
// darker colour is color0 (bit 0).
std::unique_ptr<TIEBitmap> ReduceToTwoColors(TIEBitmap& bitmap, TRGB& color0, TRGB& color1);
// First entry of least |dR| + |dG| + |dB|.
int32_t NearestPaletteIndex(const TRGB* palette, int32_t count, const TRGB& color);
void SwapRedBlue(TRGB* palette, int32_t count);
inline TRGB MakeColor(uint8_t red, uint8_t green, uint8_t blue) { return TRGB{blue, green, red}; }
void AverageColor(TIEBitmap& bitmap, int32_t& red, int32_t& green, int32_t& blue);
inline int32_t TripleToColor(const TRGB& c) { return c.r | (c.g << 8) | (c.b << 16); }
TRGB ColorToTriple(int32_t hostColor);
void InvertBitmap(TIEBitmap& bitmap);

// Dest is allocated at the target size in Source's format. ResampleFastLinear
// handles ie24Rgb and 8-bit gray (alpha channels).
void ResampleInto(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, TProgressRec* progress);
void ResampleNearest(TIEBitmap& source, TIEBitmap& dest, TProgressRec* progress);
void ResampleFastLinear(TIEBitmap& source, TIEBitmap& dest, TProgressRec* progress);

// The colour quantizer: builds a palette of up to n colours for an ie24Rgb
// image and maps colours to palette indices.
class TIEQuantizer {
 public:
  // quality: -1 chooses the NeuQuant sampling from the image size.
  TIEQuantizer(TIEBitmap& source, TRGB* palette, int32_t n, int32_t quality = -1);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;
  int32_t MapColor(const TRGB& color);
  bool IsGray() const { return is_gray_; }

  struct Impl;

 private:
  bool is_gray_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace k4i
