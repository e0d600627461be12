// A file format as the library knows it: one constant object per format,
// defined in its codec's folder (codecs/<fmt>/<fmt>_format.cpp) and listed
// once in io/formats.cpp. Everything that dispatches on formats is built from
// these objects: the load and save tables, typed dispatch, the registry's
// built-in records, content detection, the format list and the component's
// per-format entries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "codec_api/file_types.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "platform/stream.h"

namespace k4i {

// Content detection reads this many bytes from the start of the data (fewer
// when the data is shorter) and gives every signature test that span; no
// test looks further. 4096 bytes hold every fixed header, the JPEG marker
// scan's 100 bytes and an icon directory of 255 entries; a pixmap whose
// header comments run past them, or an icon of more entries, is known by its
// name only.
inline constexpr size_t kSniffBytes = 4096;

// The order in which content detection tries the signature tests: by rank,
// then in the order of the format list. Why this order:
//  - StreamHeader: the 12-byte stream headers ("JFIF", "PCX2", "PCX",
//    "TIFF" at byte 0) come first: the data behind them starts 12 bytes in,
//    where a weak test could misread it.
//  - Magic: a fixed magic at byte 0 (GIF, BMP, PCX, TIFF, PNG). These
//    magics exclude one another, so their order among themselves is free.
//  - WeakHeader: the icon, cursor, Targa and pixmap tests only find a few
//    header fields plausible; an icon also passes the Targa test (reserved
//    0, type 1 reads as a colour-mapped Targa), so the icon and cursor come
//    first, by their place in the list.
//  - MarkerScan: JPEG's start-of-image marker anywhere in the first 100
//    bytes, which the data of many other formats can hold.
//  - Late: JPEG 2000 boxes and code streams, AVI: exact magics, but the
//    marker scan has always been tried before them.
//  - Last: the metafiles, whose standard header is two plain words (a type
//    and a header size): they take only what nothing else claims.
enum class TSniffRank : uint8_t { StreamHeader, Magic, WeakHeader, MarkerScan, Late, Last };

struct TSignature {
  TSniffRank Rank;
  // The first bytes of the data (at most kSniffBytes; all of it when
  // shorter, so a size test on the span tests the data's size up to that).
  bool (*Test)(std::span<const uint8_t> head);
};

// What the generic load frame gives a format's reader. The bitmap, the
// parameter set and the progress are the component's.
struct TFormatRead {
  TIEBitmap& Bitmap;
  TIOParamsVals& Params;
  TProgressRec& Progress;
  // The reader's transparency; the frame turns it into the alpha channel
  // when the format has MaskToAlpha.
  std::unique_ptr<TIEMask>& Mask;
  // The host's background colour; a format with SetsBackground leaves the
  // colour the host should show here.
  int32_t Background = 0;
  // A caller's stream rather than a file: a stream header may come first.
  bool FromStream = false;
  // The component's StreamHeaders setting.
  bool StreamHeaders = false;
  // The caller asks for a stream header (LoadTiffStream's expectHeader).
  bool HeaderRequired = false;
  // The code the load records; the frame sets the format's, a reader that
  // tells two codes apart by content (JP2, code stream) may change it.
  int32_t FileType = file_type::None;
  // Images in the file, for the callers that ask (GIF).
  int32_t ImageCount = 0;
};

// What the generic save frame gives a format's writer.
struct TFormatWrite {
  TIEBitmap& Bitmap;  // possibly a converted copy of the component's bitmap
  TIOParamsVals& Params;
  TProgressRec& Progress;
  bool& Aborting;  // the component's
  bool ToStream = false;
  bool StreamHeaders = false;  // the component's StreamHeaders setting
  std::string_view FileName;   // empty for a stream
};

// The pixel formats most writers take as they are.
inline constexpr TIEPixelFormat kRgbOrBilevel[] = {ie24Rgb, ie1Bit};

struct TFormat {
  int32_t Code = file_type::None;
  const char* ListName = "";  // the command line's name for it
  // The registry record's description; null when the format has no record.
  const char* RecordName = nullptr;
  // The extensions the component dispatches on, lower case with the dot,
  // space-separated; the first is the format's usual one.
  const char* Extensions = "";
  // The record's extensions ("TIF;TIFF"); null: those above, upper-cased.
  const char* RecordExtensions = nullptr;
  int DialogPageBit = -1;  // -1: no page
  bool RecordReads = false, RecordWrites = false;
  std::span<const TSignature> Signatures = {};
  // Reads the parameters of the image at the stream's position, no pixels.
  // The load frame runs it before Read and applies the pixel limit to the
  // size it finds, so a format with a header read needs no limit check of
  // its own.
  void (*ReadHeader)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) = nullptr;
  // Reads the image at the stream's position.
  void (*Read)(TStream& stream, TFormatRead& load) = nullptr;
  // Read from the file by name through a platform service (metafiles, AVI
  // frames) rather than from a stream; the component's named entries
  // (ImportMetafile, OpenAviFile) do it.
  bool ReadsByName = false;
  void (*Write)(TStream& stream, TFormatWrite& save) = nullptr;

  // ---- What the frames do around the codec ----
  const char* MessageName = "";  // in failure messages: "cannot read ...: damaged or unsupported BMP data"
  bool MaskToAlpha = false;
  bool SetsBackground = false;  // the reader sets TFormatRead::Background
  bool AdjustDpiAfter = true;   // AutoAdjustDPI applies
  bool ViewResolution = true;   // the attached view takes the resolution
  // The pixel formats the writer takes as they are; another one reaches it
  // as ie24Rgb, converted in the component's own bitmap when ConvertInPlace
  // (as the host has always seen it), except a 1-bit image, which the writer
  // gets as a copy. WriterTakesAll: the writer converts what it must itself.
  std::span<const TIEPixelFormat> WriterTakes = kRgbOrBilevel;
  bool WriterTakesAll = false;
  bool ConvertInPlace = true;
  bool MultiPage = false;  // a file may hold several images or pages
  // The IPTC (APP13) and EXIF (APP1) fields travel in the file's JPEG
  // markers: the frames exchange them with the parameter set after a read
  // and before a write. The EXIF block is a TIFF structure, so the exchange
  // sits above the codecs rather than in the JPEG folder, which the TIFF
  // codec itself uses for its JPEG strips.
  bool JpegMarkerMetadata = false;

  bool Reads() const { return Read != nullptr || ReadsByName; }
  bool Writes() const { return Write != nullptr; }
};

// Runs a stream test of a codec on the first bytes (a read-only view).
bool StreamTestOnBytes(std::span<const uint8_t> head, bool (*test)(TStream& stream));

}  // namespace k4i
