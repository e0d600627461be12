// The format table: one entry per format, from which the component's load
// and save dispatch, the registry's built-in records and the format list of
// the command line are all built. A new format is one entry in
// format_table.cpp plus its codec folder and adapter.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "codec_api/file_types.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "image/bitmap.h"
#include "platform/stream.h"

namespace k4i {

class DOdereVaRO;

struct TFormatEntry {
  int32_t Code = file_type::None;
  const char* ListName = "";  // the command line's name for it
  // The registry record's description; null when the format has no record.
  const char* RecordName = nullptr;
  // The extensions the component dispatches on, lower case with the dot,
  // space-separated.
  const char* Extensions = "";
  // The record's extensions ("TIF;TIFF"); null: those above, upper-cased.
  const char* RecordExtensions = nullptr;
  int DialogPageBit = -1;  // -1: no page
  bool RecordReads = false, RecordWrites = false;
  // Whether the codec is built: the list says only what really works.
  bool Reads = false, Writes = false;
  void (*LoadFile)(DOdereVaRO& io, const std::string& fileName) = nullptr;
  void (*SaveFile)(DOdereVaRO& io, const std::string& fileName) = nullptr;
  void (*LoadStream)(DOdereVaRO& io, TStream& stream) = nullptr;
  void (*SaveStream)(DOdereVaRO& io, TStream& stream) = nullptr;
  // True when the stream (at its position) holds this format; it is put back.
  bool (*Signature)(TStream& stream) = nullptr;
  // Reads the parameters of the image at the stream's position, no pixels.
  void (*ReadHeader)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) = nullptr;
};

std::span<const TFormatEntry> FormatTable();
const TFormatEntry* FindFormatEntry(int32_t code);
// The entry whose Extensions hold ext (lower case, with the dot).
const TFormatEntry* FindFormatEntryByExt(const std::string& ext);
// Whether a space-separated extension list holds ext.
bool ExtensionListHas(const char* list, const std::string& ext);
// The format list of the command line, one line per entry.
std::string FormatListText();

}  // namespace k4i
