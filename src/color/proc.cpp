// DIduraDeDara: gray conversion, colour reduction and resampling of one
// bitmap, each preceded by an undo snapshot kept in a temporary file.
#include "color/image_processing.h"
#include "color/palette.h"
#include "color/resample.h"

#include <algorithm>
#include <cmath>

#include "color/color_internal.h"
#include "image/view_link.h"

namespace k4i {

// Edits one bitmap in place and keeps a stack of earlier states for going back. Each operation
// first stores a full copy with a caption through SaveUndo, then changes the pixels and tells the
// view. The newest entry sits at the back of undo_, where Undo takes it, and the oldest falls off
// the front when the limit is reached.
struct DIduraDeDara::UndoEntry {
  std::unique_ptr<TIEBitmap> image;
  std::string caption;
};

DIduraDeDara::DIduraDeDara(TIEBitmap* bitmap) : bitmap_(bitmap) {}
// Defined here because destroying the undo entries needs the complete UndoEntry type.
DIduraDeDara::~DIduraDeDara() = default;

int32_t DIduraDeDara::UndoCount() const { return static_cast<int32_t>(undo_.size()); }

std::string DIduraDeDara::UndoCaption(int32_t index) const {
  if (index < 0 || index >= UndoCount()) return {};
  return undo_[static_cast<size_t>(index)]->caption;
}

// The entry keeps ownership, so the pointer is valid only until that entry is undone, cleared or
// pushed out by the limit. Index 0 is the oldest.
const TIEBitmap* DIduraDeDara::UndoImage(int32_t index) const {
  if (index < 0 || index >= UndoCount()) return nullptr;
  return undo_[static_cast<size_t>(index)]->image.get();
}

void DIduraDeDara::Undo() {
  if (undo_.empty() || !bitmap_) return;
  // Holding the entry in a local keeps its image alive while it is copied back, after it has left
  // the stack.
  std::unique_ptr<UndoEntry> last = std::move(undo_.back());
  undo_.pop_back();
  bitmap_->CopyFrom(*last->image);
  Refresh();
}

void DIduraDeDara::ClearUndo() { undo_.clear(); }

void DIduraDeDara::SaveUndo(const std::string& caption) {
  if (!AutoUndo || !bitmap_ || bitmap_->Width() < 1 || bitmap_->Height() < 1) return;
  // At least one entry is always kept. With a limit of 3 and three entries stored, the oldest goes
  // before the new one is added.
  size_t limit = static_cast<size_t>(std::max(UndoLimit, 1));
  while (undo_.size() >= limit) undo_.erase(undo_.begin());
  auto entry = std::make_unique<UndoEntry>();
  entry->caption = caption;
  entry->image = std::make_unique<TIEBitmap>();
  // A zero threshold sends every non-empty snapshot to a temporary file (or
  // keeps it in memory when no file can be made).
  entry->image->FileThreshold = 0;
  entry->image->SetLocationField(UndoLocation);
  entry->image->CopyFrom(*bitmap_);
  undo_.push_back(std::move(entry));
}

void DIduraDeDara::Refresh() {
  if (view_) view_->ImageChanged();
}

// The record points into this object, so it must not outlive it.
TProgressRec DIduraDeDara::Progress() {
  TProgressRec p;
  p.OnProgress = &OnProgress;
  p.Sender = this;
  return p;
}

void DIduraDeDara::ConvertToGray() {
  if (!bitmap_) return;
  SaveUndo("ConvertToGray");
  if (bitmap_->Format() == ie24Rgb) {
    TProgressRec progress = Progress();
    int32_t w = bitmap_->Width(), h = bitmap_->Height();
    const double step = 100.0 / (h - 0.5);
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* p = bitmap_->GetRow(y);
      // The gray is computed from all three bytes before any of them is overwritten.
      for (int32_t x = 0; x < w; ++x, p += 3) p[0] = p[1] = p[2] = static_cast<uint8_t>(Gray8(p[2], p[1], p[0]));
      ReportRow(&progress, (y + 1) * step);
    }
  }
  Refresh();
}

// From 3 to 1024 colours the quantizer is used; above 1024 the pixels stay as they are, though the
// snapshot has been taken.
void DIduraDeDara::ConvertTo(int32_t nColors, bool dither) {
  if (!bitmap_ || bitmap_->Format() != ie24Rgb) return;
  SaveUndo("ConvertTo " + std::to_string(nColors));
  TProgressRec progress = Progress();
  if (nColors < 3) {
    if (dither) ThresholdToBilevel(*bitmap_, &progress);
    else DitherToBilevel(*bitmap_, &progress);
  } else if (nColors <= 1024) {
    ReduceColors(*bitmap_, nColors, nullptr, &progress);
  }
  Refresh();
}

void DIduraDeDara::Resample(int32_t newWidth, int32_t newHeight, TResampleFilter filter) {
  if (!bitmap_) return;
  const int64_t iw = bitmap_->Width(), ih = bitmap_->Height();
  TIEPixelFormat f = bitmap_->Format();
  if (iw <= 0 || ih <= 0 || f == ieNoFormat) return;
  SaveUndo("Resample " + std::to_string(newWidth) + "," + std::to_string(newHeight));
  TIEBitmap result;
  if (newWidth >= 0 || newHeight >= 0) {
    // 64-bit sizes: a product of two 32-bit values must not wrap.
    auto limit = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 1, 0x7FFFFFFF)); };
    // -1 follows the other side in proportion and 0 keeps the old size. For 400 x 200, a width of
    // 100 and a height of -1 give 200 * 100 / 400 = 50.
    int32_t w = limit(newWidth == -1  ? iw * newHeight / ih
                      : newWidth == 0 ? iw
                                      : std::abs(static_cast<int64_t>(newWidth)));
    int32_t h = limit(newHeight == -1  ? ih * w / iw
                      : newHeight == 0 ? ih
                                       : std::abs(static_cast<int64_t>(newHeight)));
    result.AllocImage(w, h, f);
    // Pixels of this format are indices, so the result needs the same entries.
    if (f == ie8Palette)
      for (int32_t i = 0; i < result.PaletteCount(); ++i) result.SetPaletteEntry(i, bitmap_->PaletteEntry(i));
    TProgressRec progress = Progress();
    ResampleInto(*bitmap_, result, filter, &progress);
  }
  bitmap_->CopyFrom(result);
  Refresh();
}

}  // namespace k4i
