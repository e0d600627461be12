// The header of a Windows or enhanced metafile and the metafile's own size,
// read the same way by every platform side before any record is played.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "codecs/metafile/metafile_renderer.h"

namespace k4i {

struct TMetafileHeader {
  TMetafileKind Kind = TMetafileKind::Emf;
  // The metafile's own size in pixels at 96 dpi.
  int32_t Width = 0, Height = 0;
  // EMF: frame (0.01 mm) and bounds (device pixels), left-top-right-bottom;
  // the reference device in pixels and millimetres; object table size.
  int32_t Frame[4] = {0, 0, 0, 0}, Bounds[4] = {0, 0, 0, 0};
  int32_t DevicePixels[2] = {0, 0}, DeviceMm[2] = {0, 0};
  uint32_t Handles = 0;
  // WMF: where the records start (after the placeable and the standard
  // header), the placeable bounding box and its units per inch, and the
  // first window origin and extent the records set (0 when none).
  bool Placeable = false;
  size_t Records = 0;
  int32_t Box[4] = {0, 0, 0, 0};
  int32_t UnitsPerInch = 0;
  double WinX = 0, WinY = 0, WinW = 0, WinH = 0;
};

// Records walked per file, whatever their sizes say.
constexpr uint64_t kMaxMetafileRecords = 1u << 24;

// The kind the first bytes announce: an EMF header record (type 1, " EMF"
// at offset 40), a placeable key, or a standard WMF header (memory or disk
// type, 9 words). False when they announce neither.
bool MetafileKindOf(const uint8_t* bytes, size_t size, TMetafileKind& kind);

// Checks the header in bytes and fills h; false with a reason when the bytes
// are no metafile or its header is damaged.
bool ReadMetafileHeader(const uint8_t* bytes, size_t size, TMetafileHeader& h, std::string& error);

}  // namespace k4i
