// A metafile record's bytes, read little-endian; every read outside them
// yields 0 (walkers check counts against Size before reading arrays).
// Offsets are 64-bit so that sums of counts from a record cannot wrap on a
// 32-bit build.
#pragma once
#include <cstdint>
#include <cstring>

namespace k4i::metafile {

// A non-owning view: Data must stay valid for as long as the record is read. A default one has
// Size 0, so every read gives 0 without touching the null pointer.
struct TRecord {
  const uint8_t* Data = nullptr;
  uint64_t Size = 0;
  uint32_t U32(uint64_t at) const {
    // Testing at > Size first keeps the subtraction from wrapping. With Size 10, a read at 8
    // leaves 2 bytes and yields 0, not a partial value.
    if (at > Size || Size - at < 4) return 0;
    // The top byte is cast before its shift because a byte of 0x80 or more would overflow a signed
    // int.
    return Data[at] | (Data[at + 1] << 8) | (Data[at + 2] << 16) | (static_cast<uint32_t>(Data[at + 3]) << 24);
  }
  int32_t I32(uint64_t at) const { return static_cast<int32_t>(U32(at)); }
  uint16_t U16(uint64_t at) const {
    if (at > Size || Size - at < 2) return 0;
    return static_cast<uint16_t>(Data[at] | (Data[at + 1] << 8));
  }
  int16_t I16(uint64_t at) const { return static_cast<int16_t>(U16(at)); }
  uint8_t U8(uint64_t at) const { return at < Size ? Data[at] : 0; }
  // Copies the bit pattern, so NaN and infinity come through unchanged and callers must allow for
  // them.
  float F32(uint64_t at) const {
    const uint32_t u = U32(at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  // Subtracts rather than adding at + bytes, which could wrap. An empty range at exactly Size
  // passes.
  bool Has(uint64_t at, uint64_t bytes) const { return at <= Size && bytes <= Size - at; }
};

// EMF record types the player knows (the format's own names and numbers).
enum TEmrType : uint32_t {
  // EmfRecordPlayable switches on raw numbers, not these names, so a type added here needs a case
  // there too.
  EMR_POLYBEZIER = 2,
  EMR_POLYGON = 3,
  EMR_POLYLINE = 4,
  EMR_POLYBEZIERTO = 5,
  EMR_POLYLINETO = 6,
  EMR_POLYPOLYLINE = 7,
  EMR_POLYPOLYGON = 8,
  EMR_SETWINDOWEXTEX = 9,
  EMR_SETWINDOWORGEX = 10,
  EMR_SETVIEWPORTEXTEX = 11,
  EMR_SETVIEWPORTORGEX = 12,
  EMR_EOF = 14,
  EMR_SETPIXELV = 15,
  EMR_SETMAPMODE = 17,
  EMR_SETBKMODE = 18,
  EMR_SETPOLYFILLMODE = 19,
  EMR_SETROP2 = 20,
  EMR_SETTEXTALIGN = 22,
  EMR_SETTEXTCOLOR = 24,
  EMR_SETBKCOLOR = 25,
  EMR_MOVETOEX = 27,
  EMR_EXCLUDECLIPRECT = 29,
  EMR_INTERSECTCLIPRECT = 30,
  EMR_SCALEVIEWPORTEXTEX = 31,
  EMR_SCALEWINDOWEXTEX = 32,
  EMR_SAVEDC = 33,
  EMR_RESTOREDC = 34,
  EMR_SETWORLDTRANSFORM = 35,
  EMR_MODIFYWORLDTRANSFORM = 36,
  EMR_SELECTOBJECT = 37,
  EMR_CREATEPEN = 38,
  EMR_CREATEBRUSHINDIRECT = 39,
  EMR_DELETEOBJECT = 40,
  EMR_ELLIPSE = 42,
  EMR_RECTANGLE = 43,
  EMR_ROUNDRECT = 44,
  EMR_ARC = 45,
  EMR_CHORD = 46,
  EMR_PIE = 47,
  EMR_SELECTPALETTE = 48,
  EMR_CREATEPALETTE = 49,
  EMR_LINETO = 54,
  EMR_BEGINPATH = 59,
  EMR_ENDPATH = 60,
  EMR_CLOSEFIGURE = 61,
  EMR_FILLPATH = 62,
  EMR_STROKEANDFILLPATH = 63,
  EMR_STROKEPATH = 64,
  EMR_SELECTCLIPPATH = 67,
  EMR_ABORTPATH = 68,
  EMR_FILLRGN = 71,
  EMR_FRAMERGN = 72,
  EMR_INVERTRGN = 73,
  EMR_PAINTRGN = 74,
  EMR_EXTSELECTCLIPRGN = 75,
  EMR_BITBLT = 76,
  EMR_STRETCHBLT = 77,
  EMR_SETDIBITSTODEVICE = 80,
  EMR_STRETCHDIBITS = 81,
  EMR_EXTCREATEFONTINDIRECTW = 82,
  EMR_EXTTEXTOUTA = 83,
  EMR_EXTTEXTOUTW = 84,
  // Types 85 to 91 mirror 2 to 8 (add 83), with 4-byte points instead of 8-byte ones.
  EMR_POLYBEZIER16 = 85,
  EMR_POLYGON16 = 86,
  EMR_POLYLINE16 = 87,
  EMR_POLYBEZIERTO16 = 88,
  EMR_POLYLINETO16 = 89,
  EMR_POLYPOLYLINE16 = 90,
  EMR_POLYPOLYGON16 = 91,
  EMR_CREATEMONOBRUSH = 93,
  EMR_CREATEDIBPATTERNBRUSHPT = 94,
  EMR_EXTCREATEPEN = 95,
  EMR_GRADIENTFILL = 118,
};

}  // namespace k4i::metafile
