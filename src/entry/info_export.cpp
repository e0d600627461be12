// The exported reads of what a host or the command line's --info shows:
// the header fields, without decoding pixels, and the details (pages,
// delays, metadata), from the first image loaded.
#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>

#include "codec_api/file_types.h"
#include "io/detection.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "io/url_loader.h"
#include "entry/convert_core.h"
#include "kelvra4image.h"
#include "platform/last_error.h"
#include "platform/source_stream.h"
#include "platform/stream.h"

using namespace k4i;

namespace {

// The header of a file: by the extension when it agrees with the content,
// else as the content says (as loading does).
void ReadHeaderOf(DOdereVaRO& io, const std::string& source) {
  // A URL is fetched whole even for its header; the body is then read as a stream, so the checks
  // on files below do not apply to it.
  if (IsUrlSource(source)) {
    THttpResponse r = FetchUrl(source, io.ProxyAddress, io.ProxyUser, io.ProxyPassword);
    if (!r.Ok) {
      SetLastErrorText("cannot load the URL: " + r.Error);
      return;
    }
    TMemoryStream body(std::move(r.Body));
    io.ReadStreamHeader(body);
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) {
    SetLastErrorText("cannot open \"" + source + "\": no such file");
    return;
  }
  // A pipe (standard input as /dev/stdin) is read whole, once, and its
  // header found from the content.
  if (!std::filesystem::is_regular_file(source, ec) && !std::filesystem::is_directory(source, ec)) {
    std::unique_ptr<TStream> whole = OpenSourceStream(source);
    if (whole->Size() == 0) {
      SetLastErrorText("cannot read \"" + source + "\": empty file");
      return;
    }
    io.ReadStreamHeader(*whole);
    return;
  }
  // Tested here so that an empty file gets its own message instead of the general one about an
  // unrecognised format. A directory is not a regular file and passes on to the reader.
  if (std::filesystem::is_regular_file(source, ec) && std::filesystem::file_size(source, ec) == 0 && !ec) {
    SetLastErrorText("cannot read \"" + source + "\": empty file");
    return;
  }
  io.ReadFileHeader(source);
  // A file type still at None means the read by extension recognised nothing; only then is the
  // content searched for a format and the header read again under that code.
  if (io.Params().FileType != file_type::None) return;
  if (const int32_t code = FindFileFormat(source, false); code != file_type::None) io.ReadFileHeaderAs(source, code);
}

// Each multi-image format keeps its own counter. The floor of 1 covers a counter left at zero, so
// a readable image reports at least one page; the other formats are taken as single images.
int32_t PageCountOf(const TIOParamsVals& p) {
  if (p.FileType == file_type::Gif) return std::max(1, p.GifImageCount);
  if (p.FileType == file_type::Tiff) return std::max(1, p.TiffImageCount);
  if (p.FileType == file_type::Ico || p.FileType == file_type::Cur) return std::max(1, p.IcoImageCount);
  if (p.FileType == file_type::AviFrame) return std::max(1, p.AviFrameCount);
  return 1;
}

}  // namespace

extern "C" K4I_EXPORT int32_t K4I_CALL Kelvra4ImageReadInfo(const char* Source, K4IImageInfo* Info) {
  // Cleared first, because the test further down takes any text present as the reason for this
  // call's failure.
  ClearLastErrorText();
  if (!Info) {
    SetLastErrorText("no place for the information was given");
    return 0;
  }
  // Zeroed before the remaining checks, so a host that ignores the return value finds an empty
  // record after a failure.
  std::memset(Info, 0, sizeof *Info);
  const std::string source = Source ? Source : "";
  if (source.empty()) {
    SetLastErrorText("no source file was named");
    return 0;
  }
  try {
    EnsureLibraryInitialized();
    DOdereVaRO io;
    ReadHeaderOf(io, source);
    const TIOParamsVals& p = io.Params();
    if (p.FileType == file_type::None) {
      // A more exact reason set while reading, such as a missing file, is kept; the general text
      // only fills a gap.
      if (!HasLastErrorText()) SetLastErrorText("cannot read \"" + source + "\": no format recognised");
      return 0;
    }
    Info->FileType = p.FileType;
    const TFormat* e = FindFormat(p.FileType);
    // Copies at most one byte less than the field; the zeroing above supplies the terminator when
    // a name fills it.
    std::strncpy(Info->Format, e ? e->ListName : "", sizeof Info->Format - 1);
    Info->Width = p.Width;
    Info->Height = p.Height;
    Info->BitsPerSample = p.BitsPerSample;
    Info->SamplesPerPixel = p.SamplesPerPixel;
    Info->DpiX = p.DpiX();
    Info->DpiY = p.DpiY();
    Info->PageCount = PageCountOf(p);
    // A header read may have recorded a codec's reason before it recovered.
    ClearLastErrorText();
    return 1;
  } catch (...) {
    RecordEscapedException();
  }
  // The exception may have come after some fields were filled, so the record is emptied again.
  std::memset(Info, 0, sizeof *Info);
  return 0;
}

extern "C" K4I_EXPORT int32_t K4I_CALL Kelvra4ImageReadDetails(const char* Source, K4IImageDetails* Details) {
  ClearLastErrorText();
  uint32_t size = 0;
  // Only the first four bytes are read at this point, since the host's record may be shorter than
  // the one known here.
  if (Details) std::memcpy(&size, Details, sizeof size);
  if (!Details || size < sizeof(uint32_t)) {
    SetLastErrorText(Details ? "the details record's StructSize does not cover its own field"
                             : "no place for the details was given");
    return 0;
  }
  // Filled in a record of our own, copied up to the host's size.
  K4IImageDetails d;
  std::memset(&d, 0, sizeof d);
  // The smaller of both sizes bounds the copy: a shorter host record gets only the fields it has
  // room for, a longer one keeps its tail untouched.
  const size_t hostSize = std::min<size_t>(size, sizeof d);
  // Every return from here on goes through this, so a failure hands back zeros with the host's own
  // StructSize rather than half-filled details.
  auto give = [&](bool ok) {
    if (!ok) std::memset(&d, 0, sizeof d);
    d.StructSize = size;
    std::memcpy(Details, &d, hostSize);
    return ok ? 1 : 0;
  };
  const std::string source = Source ? Source : "";
  if (source.empty()) {
    SetLastErrorText("no source file was named");
    return give(false);
  }
  try {
    EnsureLibraryInitialized();
    DOdereVaRO io;
    TIEBitmap bitmap;
    io.SetIEBitmap(&bitmap);
    io.LoadFile(source);
    const TIOParamsVals& p = io.Params();
    // A load can end without an exception and still bring no image, so both the abort flag and the
    // bitmap are checked.
    if (io.Aborting || bitmap.Empty()) {
      if (!HasLastErrorText()) SetLastErrorText("cannot read \"" + source + "\": it holds no image");
      return give(false);
    }
    d.PageCount = PageCountOf(p);
    d.HasIccProfile = p.IccProfile.empty() ? 0 : 1;
    d.HasExif = p.ExifHasData ? 1 : 0;
    d.HasXmp = p.XmpPacket.empty() ? 0 : 1;
    // Values outside 1 to 8 are no valid Exif orientation and are reported as 0.
    d.ExifOrientation = p.ExifOrientation() >= 1 && p.ExifOrientation() <= 8 ? p.ExifOrientation() : 0;
    // -1 marks a format without a loop count, as 0 may be a GIF's real value.
    d.LoopCount = p.FileType == file_type::Gif ? p.GifLoopCount : -1;
    if (p.FileType == file_type::Gif) {
      // Each frame's delay from its graphic control block (a header read per frame).
      d.Delays[0] = p.GifDelay;
      d.DelayCount = 1;
      // The further frames are read from the source by name, one header at a time, so a URL
      // reports only its first delay. The list also ends at K4I_LISTED_DELAYS, while PageCount
      // still gives the full number.
      if (!IsUrlSource(source))
        for (int32_t i = 1; i < std::min(d.PageCount, K4I_LISTED_DELAYS); ++i) {
          DOdereVaRO frame;
          frame.Params().GifImageIndex = i;
          frame.ReadFileHeaderAs(source, file_type::Gif);
          // Stops at the first frame that cannot be read, so the first DelayCount entries are all
          // filled, without gaps.
          if (frame.Params().FileType != file_type::Gif) break;
          d.Delays[i] = frame.Params().GifDelay;
          d.DelayCount = i + 1;
        }
    } else if (p.FileType == file_type::AviFrame && p.AviFrameDelay > 0) {
      d.DelayCount = std::min(d.PageCount, K4I_LISTED_DELAYS);
      // Adding 5 before dividing by 10 rounds to the nearest whole: 333 gives 33 and 335 gives 34.
      // One delay serves all frames.
      for (int32_t i = 0; i < d.DelayCount; ++i) d.Delays[i] = (p.AviFrameDelay + 5) / 10;  // milliseconds
    }
    ClearLastErrorText();
    return give(true);
  } catch (...) {
    RecordEscapedException();
  }
  return give(false);
}
