// Windows and enhanced metafiles: the platform's side of drawing them. The
// metafile codec (codecs/metafile/) reads the header, checks the records
// and plays them; the Linux side draws what its record player plays onto a
// cairo canvas (a module loaded on the first metafile, metafile_module.h);
// the Windows side hands GDI a copy of the file that holds only the records
// our checks passed, and GDI plays it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/metafile_canvas.h"

namespace k4i::metafile {

// What a back-end that plays the records itself offers the codec's cost
// estimate before each record: the mapping in force, logical units to the
// device pixels of the band being drawn (width x rows, the picture's rows
// top .. top + rows), and the state the record draws with.
class TCostView {
 public:
  virtual ~TCostView() = default;
  virtual int32_t Width() const = 0;
  virtual int32_t Rows() const = 0;
  virtual void ToDevice(double& x, double& y) const = 0;
  // The selected pen's width in device pixels (1 for a cosmetic pen, 0 for
  // a null pen), as the back-end draws it.
  virtual double PenWidth() const = 0;
  virtual bool NullBrush() const = 0;
  // The current position, in logical units.
  virtual void CurrentPoint(double& x, double& y) const = 0;
  // The selected font's cell height in device pixels.
  virtual double FontHeight() const = 0;
  // The rectangles of the clip region in force (0 for none).
  virtual double ClipRects() const = 0;
  // The points of the path made by the records so far, in logical units.
  virtual std::vector<double> PathPoints() const = 0;
};

// What the codec hands the back-end.
class TPlayback {
 public:
  virtual ~TPlayback() = default;
  virtual bool Emf() const = 0;
  // Plays the records that pass the codec's checks onto the canvas; false
  // with a reason when the walk meets damage it cannot step over before any
  // record, or when the drawing spends its work budget.
  virtual bool Play(TCanvas& canvas, std::string& error) const = 0;
  // The file for a player that trusts its records: the records our checks
  // passed, between the header and an end record, the header's counts to
  // match; empty with a reason when not even the first record lies inside
  // the file.
  virtual std::vector<uint8_t> CheckedCopy(std::string& error) const = 0;
  // A Windows metafile's picture: its extent in logical units, and the
  // logical units per inch.
  virtual void PictureExtent(int32_t& width, int32_t& height, int32_t& unitsPerInch) const = 0;
  // What an enhanced metafile record (its type and size at its start,
  // inside the checked copy) would cost the work budget when drawn through
  // view: what it covers of the band, strokes as their visible length times
  // the pen's width, fills as their box.
  virtual double RecordCost(const uint8_t* record, uint32_t size, const TCostView& view) const = 0;
};

// The rows top .. top + rows of the metafile stretched onto width x height
// pixels (top row first, 0x00RRGGBB each), into pixels (width x rows),
// which the caller has filled. Drawing never leaves the pixels; records
// that cannot be drawn are skipped; budget counts the work across the
// bands of one picture.
bool DrawMetafile(const TPlayback& playback, uint32_t* pixels, int32_t width, int32_t height, int32_t top, int32_t rows,
                  TDrawBudget& budget, std::string& error);

}  // namespace k4i::metafile
