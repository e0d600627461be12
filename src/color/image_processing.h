// DIduraDeDara: the image-processing component bound to one TIEBitmap, with
// gray conversion, colour reduction, bilevel conversion and resampling.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec_api/progress.h"
#include "color/resample.h"
#include "image/bitmap.h"

namespace k4i {

class TIEViewLink;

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

}  // namespace k4i
