// Linux side of metafile drawing: libuemf checks the header and every
// record (its per-record safety tests for EMF and WMF) before the codec's
// player reads the record's fields and draws them on the cairo canvas.
extern "C" {
#include <uemf.h>
#include <uemf_safe.h>
#include <uwmf.h>
}

#include <algorithm>
#include <iterator>

#include "platform/metafile_backend.h"
#include "platform/metafile_canvas_cairo.h"

namespace k4i::metafile {
namespace {

uint32_t U32At(const uint8_t* record, uint64_t size, uint64_t at) {
  if (at > size || size - at < 4) return 0;
  const uint8_t* p = record + at;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// libuemf sizes every colour table in 4-byte RGBQUADs and so refuses
// bitmaps whose table holds 16-bit palette indices (DIB_PAL_COLORS). Those
// records are played all the same: the player reads every field through
// the record's bounds and the bitmap decoder checks its own sizes.
bool PaletteIndexDib(const uint8_t* record, uint64_t size, uint32_t type) {
  switch (type) {
    case U_EMR_BITBLT:
    case U_EMR_STRETCHBLT: return U32At(record, size, 80) == 1;
    case U_EMR_STRETCHDIBITS:
    case U_EMR_SETDIBITSTODEVICE: return U32At(record, size, 64) == 1;
    case U_EMR_CREATEDIBPATTERNBRUSHPT: return U32At(record, size, 12) == 1;
    default: return false;
  }
}

// Record types libuemf has no check for (PolyTextOut, OpenGL, escapes,
// colour profiles, linked fonts, reserved types): it writes a warning to
// standard error for each. None of them is drawn, so they are stepped over
// unasked.
bool Unchecked(uint32_t type) {
  static const uint32_t kTypes[] = {69, 96, 97, 102, 103, 105, 106, 107, 109, 110, 111, 112, 113, 117, 119, 120, 121};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// libuemf's check of the record's own counts and offsets; a record that
// fails it is skipped, as its size alone is enough to step over it.
bool EmfRecordSafe(const uint8_t* record, uint64_t size, uint32_t type, const uint8_t*) {
  return type >= U_EMR_MIN && type <= U_EMR_MAX && !Unchecked(type) &&
         (U_emf_record_safe(reinterpret_cast<const char*>(record)) || PaletteIndexDib(record, size, type));
}

bool WmfRecordSafe(const uint8_t* record, uint64_t, uint32_t, const uint8_t* fileEnd) {
  return U_WMRRECSAFE_get(reinterpret_cast<const char*>(record), reinterpret_cast<const char*>(fileEnd));
}

}  // namespace

bool BackEndAcceptsHeader(const std::vector<uint8_t>& bytes, bool emf, std::string& error) {
  const char* base = reinterpret_cast<const char*>(bytes.data());
  if (emf) {
    // libuemf's own check of the header record's counts and offsets.
    if (U_emf_record_safe(base)) return true;
    error = "damaged enhanced metafile header";
    return false;
  }
  U_WMRPLACEABLE placeable{};
  U_WMRHEADER header{};
  if (wmfheader_get(base, base + bytes.size(), &placeable, &header)) return true;
  error = "damaged Windows metafile header";
  return false;
}

bool DrawMetafile(const TPlayback& playback, uint32_t* pixels, int32_t width, int32_t height, std::string& error) {
  TCairoCanvas canvas(pixels, width, height);
  return playback.Play(canvas, playback.Emf() ? &EmfRecordSafe : &WmfRecordSafe, error);
}

}  // namespace k4i::metafile
