/*
 * Loads a WMF or EMF from memory and hands it to the platform's drawing code. LoadMetafile reads
 * the header first and builds the object only when that succeeds, so the methods work from an
 * accepted header. For drawing, the object passes itself to DrawMetafile as a playback source,
 * through which the records can be played or copied checked, a record's cost asked for and the
 * picture's extent read.
 */
#include "codecs/metafile/metafile_renderer.h"

#include "codecs/metafile/metafile_cost.h"
#include "codecs/metafile/metafile_header.h"
#include "codecs/metafile/metafile_player.h"
#include "codecs/metafile/metafile_record_check.h"
#include "platform/metafile_backend.h"

namespace k4i {
namespace {

class TCheckedMetafile final : public TMetafile, public metafile::TPlayback {
 public:
  TCheckedMetafile(std::vector<uint8_t> bytes, const TMetafileHeader& h) : bytes_(std::move(bytes)), header_(h) {}
  TMetafileKind Kind() const override { return header_.Kind; }
  int32_t Width() const override { return header_.Width; }
  int32_t Height() const override { return header_.Height; }
  bool RenderRows(uint32_t* pixels, int32_t width, int32_t height, int32_t top, int32_t rows,
                  metafile::TDrawBudget& budget, std::string& error) const override {
    return metafile::DrawMetafile(*this, pixels, width, height, top, rows, budget, error);
  }

  bool Emf() const override { return header_.Kind == TMetafileKind::Emf; }
  bool Play(metafile::TCanvas& canvas, std::string& error) const override {
    return Emf() ? metafile::PlayEmf(bytes_, header_, canvas, error) : metafile::PlayWmf(bytes_, header_, canvas, error);
  }
  std::vector<uint8_t> CheckedCopy(std::string& error) const override {
    // Only the WMF copy can give a reason; the EMF branch leaves error untouched.
    return Emf() ? CheckedEmfCopy(bytes_, header_.Handles) : CheckedWmfCopy(bytes_, header_, error);
  }
  double RecordCost(const uint8_t* record, uint32_t size, const metafile::TCostView& view) const override {
    // A cost that is no number would never spend the budget.
    const double cost = metafile::EmfRecordCost(record, size, view);
    // Both comparisons are false for NaN, so NaN, negative and infinite costs all come out as
    // 1e300.
    return cost >= 0 && cost < 1e300 ? cost : 1e300;
  }
  // The placeable bounding box at its units per inch, or the window at 96 dpi.
  void PictureExtent(int32_t& width, int32_t& height, int32_t& unitsPerInch) const override {
    if (header_.Placeable) {
      width = header_.Box[2] - header_.Box[0];
      height = header_.Box[3] - header_.Box[1];
      unitsPerInch = header_.UnitsPerInch;
    } else {
      width = header_.Width;
      height = header_.Height;
      unitsPerInch = 96;
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  TMetafileHeader header_;
};

}  // namespace

std::unique_ptr<TMetafile> LoadMetafile(std::vector<uint8_t> bytes, std::string& error) {
  TMetafileHeader h;
  if (!ReadMetafileHeader(bytes.data(), bytes.size(), h, error)) return nullptr;
  // The header has to be read before this move, which empties bytes into the new object.
  return std::make_unique<TCheckedMetafile>(std::move(bytes), h);
}

}  // namespace k4i
