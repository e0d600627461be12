#include "io/detection.h"

#include <cstring>

#include "codec_api/file_types.h"
#include "codecs/ico/ico_codec.h"
#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/png/png_codec.h"
#include "codecs/pxm/pxm_codec.h"
#include "codecs/tga/tga_codec.h"
#include "io/format_table.h"
#include "io/io_component.h"
#include "io/registry.h"
#include "io/stream_header.h"
#include "platform/source_stream.h"

namespace k4i {

namespace {

// Up to n leading bytes of the stream; returns how many were read.
int32_t Peek(TStream& s, uint8_t* out, int32_t n) {
  std::memset(out, 0, static_cast<size_t>(n));
  return s.Read(out, n);
}

int64_t Remaining(TStream& s) { return s.Size() - s.Position(); }

bool IsGif(TStream& s) {
  uint8_t b[3];
  return Remaining(s) > 13 && Peek(s, b, 3) == 3 && std::memcmp(b, "GIF", 3) == 0;
}
bool IsBmp(TStream& s) {
  uint8_t b[2];
  return Remaining(s) > 14 && Peek(s, b, 2) == 2 && b[0] == 'B' && b[1] == 'M';
}
bool IsPcx(TStream& s) {
  uint8_t b[2];
  return Remaining(s) > 128 && Peek(s, b, 2) == 2 && b[0] == 0x0A && b[1] <= 5;
}
bool IsTiff(TStream& s) {
  uint8_t b[2];
  return Remaining(s) > 8 && Peek(s, b, 2) == 2 && b[0] == b[1] && (b[0] == 'I' || b[0] == 'M');
}
bool IsAvi(TStream& s) {
  uint8_t b[12];
  return Peek(s, b, 12) == 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0;
}
bool JpegHeader(TStream& s) { return StreamHeaderMagicIs(s, "JFIF"); }
bool PcxHeader(TStream& s) { return StreamHeaderMagicIs(s, "PCX2"); }
bool PcxOldHeader(TStream& s) { return StreamHeaderMagicIs(s, "PCX", 4); }
bool TiffHeader(TStream& s) { return StreamHeaderMagicIs(s, "TIFF"); }
bool Png(TStream& s) { return Remaining(s) > 8 && IsPngStream(s); }
// The JPEG 2000 tests belong to their codec; its format table entry brings
// them (a build without the codec recognises neither).
bool Jp2(TStream& s) {
  const TFormatEntry* e = FindFormatEntry(file_type::Jp2);
  return e && e->Signature && e->Signature(s);
}
bool J2k(TStream& s) {
  const TFormatEntry* e = FindFormatEntry(file_type::J2k);
  return e && e->Signature && e->Signature(s);
}

struct TContentTest {
  int32_t Code;
  bool (*Test)(TStream&);
};

// The order matters: tests with a magic at byte 0 come first; the icon,
// cursor, Targa and pixmap tests only check that a few header fields are
// plausible and the JPEG marker scan looks anywhere in the first 100 bytes,
// so those weak tests come last, where they cannot take a file that a
// stronger test would have recognised.
constexpr TContentTest kTests[] = {
    {file_type::Jpeg, &JpegHeader},
    {file_type::Gif, &IsGif},
    {file_type::Pcx, &PcxHeader},
    {file_type::Pcx, &PcxOldHeader},
    {file_type::Bmp, &IsBmp},
    {file_type::Pcx, &IsPcx},
    {file_type::Tiff, &TiffHeader},
    {file_type::Tiff, &IsTiff},
    {file_type::Png, &Png},
    {file_type::Ico, &IsIcoStream},
    {file_type::Cur, &IsCurStream},
    {file_type::Tga, &IsTgaStream},
    {file_type::Pxm, &IsPxmStream},
    {file_type::Jpeg, &IsJpegStream},
    {file_type::Jp2, &Jp2},
    {file_type::J2k, &J2k},
    {file_type::AviFrame, &IsAvi},
};

// Runs one test from start and puts the position back; an error counts as no.
bool Passes(TStream& s, int64_t start, bool (*test)(TStream&)) {
  bool ok = false;
  try {
    ok = test(s);
  } catch (...) {
    ok = false;
  }
  s.SetPosition(start);
  return ok;
}

}  // namespace

int32_t FindStreamFormat(TStream& stream) {
  const int64_t start = stream.Position();
  for (const TIEFileFormatInfo& r : RegisteredFormats()) {
    if (r.TryFunction && Passes(stream, start, r.TryFunction)) return r.FileType;
  }
  for (const TContentTest& t : kTests) {
    if (Passes(stream, start, t.Test)) return t.Code;
  }
  return file_type::None;
}

bool StreamPassesTestOf(TStream& stream, int32_t code) {
  const int64_t start = stream.Position();
  bool any = false;
  for (const TContentTest& t : kTests) {
    const bool mine = t.Code == code || ((code == file_type::Ico || code == file_type::Cur) &&
                                         (t.Code == file_type::Ico || t.Code == file_type::Cur));
    if (!mine) continue;
    // A test that its codec does not bring yet cannot refute the file.
    if ((t.Test == &Jp2 || t.Test == &J2k) && !(FindFormatEntry(code) && FindFormatEntry(code)->Signature))
      continue;
    any = true;
    if (Passes(stream, start, t.Test)) return true;
  }
  return !any;
}

int32_t FindFileFormat(const std::string& fileName, bool verifyExtension) {
  int32_t code = file_type::None;
  try {
    std::unique_ptr<TStream> s = OpenSourceStream(fileName);
    code = FindStreamFormat(*s);
  } catch (...) {
    return file_type::None;
  }
  if (!verifyExtension || code == file_type::None) return code;
  const std::string ext = ExtractLowerExt(fileName);
  TIEFileFormatInfo record;
  if (ext.size() < 2 || !FindFormatByExt(ext.substr(1), &record)) return file_type::None;
  // An icon and a cursor share one layout: an .ico or .cur name decides
  // between them (any other extension disagrees with both).
  auto iconLike = [](int32_t c) { return c == file_type::Ico || c == file_type::Cur; };
  if (iconLike(code) && iconLike(record.FileType)) return record.FileType;
  return record.FileType == code ? code : file_type::None;
}

}  // namespace k4i
