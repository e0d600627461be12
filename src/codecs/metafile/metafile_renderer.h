// Windows and enhanced metafiles: the header read here, the records checked
// and played here, drawn by the platform's back-end (platform/metafile_backend.h:
// cairo on Linux, GDI on Windows).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/metafile_canvas.h"

namespace k4i {

enum class TMetafileKind { Wmf, Emf };

class TMetafile {
 public:
  virtual ~TMetafile() = default;
  virtual TMetafileKind Kind() const = 0;
  // The metafile's own size in pixels at 96 dpi (may be 0 for a damaged frame).
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  // Draws the rows top .. top + rows of the metafile stretched onto width x
  // height pixels into pixels (width x rows, top row first, 0x00RRGGBB
  // each), which the caller has filled. Drawing never leaves the pixels;
  // records that cannot be drawn are skipped. False with a reason when the
  // record walk meets damage it cannot step over, or when the drawing
  // spends budget (which spans the bands of one picture).
  virtual bool RenderRows(uint32_t* pixels, int32_t width, int32_t height, int32_t top, int32_t rows,
                          metafile::TDrawBudget& budget, std::string& error) const = 0;
  // The whole picture at once; work, when given, receives what it cost.
  bool Render(uint32_t* pixels, int32_t width, int32_t height, std::string& error,
              metafile::TDrawWork* work = nullptr) const {
    metafile::TDrawBudget budget(width, height);
    const bool ok = RenderRows(pixels, width, height, 0, height, budget, error);
    if (work) *work = budget.Work();
    return ok;
  }
};

// Reads and checks the header of the metafile in bytes (placeable or plain
// WMF, or EMF); nullptr with a reason when it is none of them or damaged.
std::unique_ptr<TMetafile> LoadMetafile(std::vector<uint8_t> bytes, std::string& error);

}  // namespace k4i
