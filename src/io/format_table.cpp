/*
 * Builds the table that ties each file format code to its names, extensions, load and save calls,
 * content test and header-only reader, and answers lookups in it. BuildTable fills the entries one
 * after another, and FormatTable keeps the finished vector for the life of the program, so the
 * lookups hand out pointers into it. Loading and saving go through small functions that receive
 * the component as an argument, while the header readers work on a bare stream, bitmap and
 * parameter set without a component. The listing text is made from the same entries, so a format
 * added to the table shows up there too.
 */
#include "io/format_table.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "codecs/bmp/bmp_codec.h"
#include "codecs/gif/gif.h"
#include "codecs/ico/ico_codec.h"
#include "codecs/jp2/jp2_codec.h"
#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/jpeg/jpeg_exif.h"
#include "codecs/pcx/pcx_codec.h"
#include "codecs/png/png_codec.h"
#include "codecs/pxm/pxm_codec.h"
#include "codecs/tga/tga_codec.h"
#include "codecs/tiff/tiff_codec.h"
#include "codecs/wbmp/wbmp_codec.h"
#include "io/io_component.h"
#include "io/stream_header.h"

namespace k4i {

namespace {

// Counts the bytes from the current position to the end, not the whole stream: size 100 at
// position 14 gives 86. The cap comes before the cast because a remainder above INT32_MAX would
// not fit the 32-bit length the readers take.
int32_t LengthOf(TStream& s) { return static_cast<int32_t>(std::min<int64_t>(s.Size() - s.Position(), INT32_MAX)); }

// Header-only reads: the codec's own reader with paramsOnly set.
void BmpHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  ReadBmpStream(s, b, LengthOf(s), p, r, true);
}
void TiffHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  uint32_t headerLength = 0;
  // The result is ignored on purpose: a plain TIFF and one behind a stream header are both
  // accepted. The length is only fetched because the call reports it; unlike LoadTiffStream,
  // nothing here moves the stream past the data afterwards.
  SkipStreamHeader(s, {"TIFF"}, &headerLength);
  int32_t pages = 0;
  // No mask is wanted from a header read, so the mask argument is null here, where the loaders
  // pass the address of theirs.
  ReadTiffStream(&b, s, pages, &p, r, true, nullptr, true, true, false);
}
void J2kHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) { ReadJ2kStream(s, b, p, r, true); }
void GifHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  // The reader reports through n and mask, but a header read has no use for either; both are
  // dropped on return.
  int32_t n = 0;
  std::unique_ptr<TIEMask> mask;
  ReadGifStream(s, b, n, p, r, true, mask, true);
}
void JpegHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  ReadJpegStream(s, nullptr, b, false, true, r, p);
  // The resolution of a header read follows the same EXIF rule as a load.
  ExifFromJpegMarkers(p);
}
void PcxHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  uint32_t headerLength = 0;
  SkipStreamHeader(s, {"PCX2", "PCX"}, &headerLength);
  // LengthOf has to run after the skip: it measures from the current position, so the bytes of a
  // stream header are not counted as PCX data.
  ReadPcxStream(s, b, p, LengthOf(s), r, true);
}
void PngHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  std::unique_ptr<TIEMask> mask;
  ReadPngStream(s, b, p, r, true, mask, true);
}
void IcoHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  std::unique_ptr<TIEMask> mask;
  ReadIcoStream(s, b, p, true, r, mask, true);
}
void CurHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  std::unique_ptr<TIEMask> mask;
  ReadCurStream(s, b, p, true, r, mask, true);
}
void TgaHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  std::unique_ptr<TIEMask> mask;
  ReadTgaStream(s, b, p, r, true, mask, true);
}
void PxmHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) { ReadPxmStream(s, b, p, true, r); }
void WbmpHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) { ReadWbmpStream(s, b, p, true, r); }

// An AVI source yields its first frame; the code is recorded whatever happens.
void LoadAviFirstFrame(DOdereVaRO& io, const std::string& f) {
  // A frame is loaded only when the open reports more than zero, but the close and the two
  // parameter lines below also run after an open that reports zero or less. Name and type are set
  // last, so they stand over whatever the calls before them stored.
  if (io.OpenAviFile(f) > 0) io.LoadAviFrame(0);
  io.CloseAviFile();
  io.Params().FileName = f;
  io.Params().FileType = file_type::AviFrame;
}

// Sets the code and the texts; the other fields keep their defaults until the caller fills them.
// Extensions must be lower case, with their dots, separated by single blanks, because
// ExtensionListHas compares whole pieces of that text exactly.
TFormatEntry Entry(int32_t code, const char* listName, const char* recordName, const char* exts) {
  TFormatEntry e;
  e.Code = code;
  e.ListName = listName;
  e.RecordName = recordName;
  e.Extensions = exts;
  return e;
}

// The registry's records are built in this order.
std::vector<TFormatEntry> BuildTable() {
  // Order matters to lookups as well: they return the first match. No code or extension occurs
  // twice at present; if one did, the later entry would never be found by it.
  std::vector<TFormatEntry> t;
  {
    TFormatEntry e = Entry(file_type::Tiff, "TIFF", "TIFF Bitmap", ".tif .tiff .fax .g3n .g3f");
    e.DialogPageBit = 3;
    // Two pairs of flags are kept because the record and the component can differ: the AVI entry
    // reads but has no record. FormatListText prints Reads and Writes, not the presence of the
    // functions, so flags and functions must be changed together.
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    // These functions capture nothing and get the component on each call, so one table serves all
    // components.
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadTiffFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveTiffFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadTiffStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveTiffStream(s); };
    e.ReadHeader = &TiffHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Gif, "GIF", "CompuServe Bitmap", ".gif");
    e.DialogPageBit = 4;
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadGifFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveGifFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadGifStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveGifStream(s); };
    e.ReadHeader = &GifHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Jpeg, "JPEG", "JPEG Bitmap", ".jpg .jpeg .jpe");
    e.DialogPageBit = 2;
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadJpegFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveJpegFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadJpegStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveJpegStream(s); };
    // Not every entry sets a content test; TIFF and GIF, for example, leave this field alone, so
    // users of the table must allow for its absence.
    e.Signature = &IsJpegStream;
    e.ReadHeader = &JpegHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Pcx, "PCX", "PaintBrush", ".pcx");
    e.DialogPageBit = 6;
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadPcxFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SavePcxFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadPcxStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SavePcxStream(s); };
    e.ReadHeader = &PcxHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Bmp, "BMP", "Windows Bitmap", ".bmp .dib .rle");
    e.DialogPageBit = 5;
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadBmpFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveBmpFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadBmpStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveBmpStream(s); };
    e.ReadHeader = &BmpHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Ico, "Icon", "Windows Icon", ".ico");
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadIcoFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveIcoFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadIcoStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveIcoStream(s); };
    e.Signature = &IsIcoStream;
    e.ReadHeader = &IcoHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Cur, "Cursor", "Windows Cursor", ".cur");
    // Cursors are read only: no write flag and no save function is set, and the listing shows "no"
    // under write.
    e.RecordReads = e.Reads = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadCurFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadCurStream(s); };
    e.Signature = &IsCurStream;
    e.ReadHeader = &CurHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Png, "PNG", "Portable Network Graphics", ".png");
    e.DialogPageBit = 7;
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadPngFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SavePngFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadPngStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SavePngStream(s); };
    e.Signature = &IsPngStream;
    e.ReadHeader = &PngHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Wmf, "Windows metafile", "Windows Metafile", ".wmf");
    e.RecordReads = e.Reads = true;
    // Metafiles load from a named file only; the entry offers neither a stream loader nor a header
    // reader.
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.ImportMetafile(f, -1, -1, true); };
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Emf, "Enhanced metafile", "Enhanced Windows Metafile", ".emf");
    e.RecordReads = e.Reads = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.ImportMetafile(f, -1, -1, true); };
    t.push_back(e);
  }
  {
    // ".win" is the component's only; ".pix", listed by the record, is read
    // and written as Targa too rather than reaching the record's placeholders.
    TFormatEntry e = Entry(file_type::Tga, "Targa", "Targa Bitmap", ".tga .targa .vda .icb .vst .win .pix");
    // The record's list has its own form: upper case, no dots, semicolons between.
    // ExtensionListHas cannot search it, since it splits at blanks and expects dots; lookups use
    // Extensions.
    e.RecordExtensions = "TGA;TARGA;VDA;ICB;VST;PIX";
    e.DialogPageBit = 8;
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadTgaFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveTgaFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadTgaStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveTgaStream(s); };
    e.Signature = &IsTgaStream;
    e.ReadHeader = &TgaHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Pxm, "Netpbm", "Portable Pixmap, GrayMap, BitMap", ".pxm .ppm .pgm .pbm");
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadPxmFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SavePxmFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadPxmStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SavePxmStream(s); };
    e.Signature = &IsPxmStream;
    e.ReadHeader = &PxmHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Wbmp, "WBMP", "Wireless Bitmap", ".wbmp");
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadWbmpFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveWbmpFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadWbmpStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveWbmpStream(s); };
    e.ReadHeader = &WbmpHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Jp2, "JPEG 2000", "JPEG2000", ".jp2");
    e.DialogPageBit = 9;
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadJp2File(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveJp2File(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadJ2kStream(s); };
    // JP2 and the bare code stream share the stream loader and header reader; on saving, the last
    // argument tells them apart, 0 here and 1 in the J2K entry.
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveJ2kStream(s, 0); };
    e.Signature = &IsJp2Stream;
    e.ReadHeader = &J2kHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::J2k, "JPEG 2000 code stream", "JPEG2000 Code Stream", ".j2k .jpc .j2c");
    e.DialogPageBit = 9;
    e.RecordReads = e.RecordWrites = e.Reads = e.Writes = true;
    e.LoadFile = [](DOdereVaRO& io, const std::string& f) { io.LoadJ2kFile(f); };
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SaveJ2kFile(f); };
    e.LoadStream = [](DOdereVaRO& io, TStream& s) { io.LoadJ2kStream(s); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SaveJ2kStream(s, 1); };
    e.Signature = &IsJ2kStream;
    e.ReadHeader = &J2kHeader;
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Ps, "PostScript", "PostScript Level 2", ".ps .eps");
    // PostScript and PDF are write only, so LoadFile stays empty and a caller must test it before
    // loading.
    e.RecordWrites = e.Writes = true;
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SavePsFile(f); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SavePsStream(s); };
    t.push_back(e);
  }
  {
    TFormatEntry e = Entry(file_type::Pdf, "PDF", "Adobe PDF", ".pdf");
    e.RecordWrites = e.Writes = true;
    e.SaveFile = [](DOdereVaRO& io, const std::string& f) { io.SavePdfFile(f); };
    e.SaveStream = [](DOdereVaRO& io, TStream& s) { io.SavePdfStream(s); };
    t.push_back(e);
  }
  {
    // An AVI frame has a code but no record.
    TFormatEntry e = Entry(file_type::AviFrame, "AVI frame", nullptr, ".avi");
    // The record name is null here and the record flags stay unset; code that walks the table for
    // records has to pass over this entry.
    e.Reads = true;
    e.LoadFile = &LoadAviFirstFrame;
    t.push_back(e);
  }
  return t;
}

}  // namespace

std::span<const TFormatEntry> FormatTable() {
  // Built on the first call, and the language makes that initialisation thread-safe. The vector is
  // const afterwards, so the span and the entry pointers taken from it stay valid until the
  // program ends.
  static const std::vector<TFormatEntry> table = BuildTable();
  return table;
}

// Returns null for a code without an entry, so callers must check before use.
const TFormatEntry* FindFormatEntry(int32_t code) {
  for (const TFormatEntry& e : FormatTable())
    if (e.Code == code) return &e;
  return nullptr;
}

// Matches whole pieces only: ".jp" is not found in ".jpg .jpeg .jpe". With ".ps .eps" and ".eps",
// the first pass compares characters 0 to 2, the second starts at 4, finds no further blank and
// compares up to the end, which matches.
bool ExtensionListHas(const char* list, const std::string& ext) {
  // An empty extension would otherwise equal the empty piece of an empty list, or one between two
  // blanks, and match.
  if (ext.empty()) return false;
  std::string_view l(list);
  size_t start = 0;
  while (start <= l.size()) {
    size_t end = l.find(' ', start);
    // The last piece has no blank after it. Without this line, end + 1 would wrap round to 0 and
    // the search would start over without end.
    if (end == std::string_view::npos) end = l.size();
    if (l.substr(start, end - start) == ext) return true;
    start = end + 1;
  }
  return false;
}

// The extension needs its dot and lower case: ".tif" finds TIFF, while "tif" and ".TIF" find
// nothing and give null.
const TFormatEntry* FindFormatEntryByExt(const std::string& ext) {
  for (const TFormatEntry& e : FormatTable())
    if (ExtensionListHas(e.Extensions, ext)) return &e;
  return nullptr;
}

std::string FormatListText() {
  auto pad = [](std::string s, size_t w) {
    // The test guards the subtraction: sizes are unsigned, so a text longer than w would ask for a
    // huge number of blanks. Such a text is returned uncut.
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s;
  };
  std::string out = pad("format", 22) + pad("extensions", 33) + "read  write\n";
  for (const TFormatEntry& e : FormatTable()) {
    if (!e.LoadFile && !e.SaveFile) continue;
    // A list longer than its column still ends in a blank, so it cannot run
    // into the read column.
    const std::string exts = e.Extensions;
    // The Targa list is 36 characters long, over the column's 33, so it is padded to 37 and its
    // row shifts by four. The widths 22 and 33 must match the heading above, and 6 is the length
    // of "read" with its two blanks.
    out += pad(e.ListName, 22) + pad(exts, std::max<size_t>(33, exts.size() + 1)) + pad(e.Reads ? "yes" : "no", 6) +
           (e.Writes ? "yes" : "no") + "\n";
  }
  return out;
}

}  // namespace k4i
