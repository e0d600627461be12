// Windows and enhanced metafiles: the platform's side of drawing them. The
// metafile codec (codecs/metafile/) reads the header, checks the records
// and plays them; the Linux side draws what its record player plays onto a
// cairo canvas, each record first passing libuemf's own checks; the Windows
// side hands GDI a copy of the file that holds only the records our checks
// passed, and GDI plays it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/metafile_canvas.h"

namespace k4i::metafile {

// The back-end's own test of a record before it is played: its bytes (its
// size checked against the file), its type (EMF) or function (WMF), and the
// end of the file.
using TRecordTest = bool (*)(const uint8_t* record, uint64_t size, uint32_t type, const uint8_t* fileEnd);

// What the codec hands the back-end.
class TPlayback {
 public:
  virtual ~TPlayback() = default;
  virtual bool Emf() const = 0;
  // Plays the records that pass test onto the canvas; false with a reason
  // when the walk meets damage it cannot step over before any record.
  virtual bool Play(TCanvas& canvas, TRecordTest test, std::string& error) const = 0;
  // The file for a player that trusts its records: the records our checks
  // passed, between the header and an end record, the header's counts to
  // match; empty with a reason when not even the first record lies inside
  // the file.
  virtual std::vector<uint8_t> CheckedCopy(std::string& error) const = 0;
  // A Windows metafile's picture: its extent in logical units, and the
  // logical units per inch.
  virtual void PictureExtent(int32_t& width, int32_t& height, int32_t& unitsPerInch) const = 0;
};

// The back-end's own check of the header (bytes hold the whole file), before
// any record is played; false with a reason.
bool BackEndAcceptsHeader(const std::vector<uint8_t>& bytes, bool emf, std::string& error);

// Draws the metafile stretched onto width x height pixels (top row first,
// 0x00RRGGBB each), which the caller has filled. Drawing never leaves the
// pixels; records that cannot be drawn are skipped.
bool DrawMetafile(const TPlayback& playback, uint32_t* pixels, int32_t width, int32_t height, std::string& error);

}  // namespace k4i::metafile
