// The exported header-only read: the fields a host or the command line's
// --info shows, without decoding pixels.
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
#include "kelvra4image.h"
#include "platform/last_error.h"
#include "platform/stream.h"

using namespace k4i;

namespace {

// The header of a file: by the extension when it agrees with the content,
// else as the content says (as loading does).
void ReadHeaderOf(DOdereVaRO& io, const std::string& source) {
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
  io.ReadFileHeader(source);
  if (io.Params().FileType != file_type::None) return;
  if (const int32_t code = FindFileFormat(source, false); code != file_type::None) io.ReadFileHeaderAs(source, code);
}

int32_t PageCountOf(const TIOParamsVals& p) {
  if (p.FileType == file_type::Gif) return std::max(1, p.GifImageCount);
  if (p.FileType == file_type::Tiff) return std::max(1, p.TiffImageCount);
  return 1;
}

}  // namespace

extern "C" K4I_EXPORT int32_t K4I_CALL Kelvra4ImageReadInfo(const char* Source, K4IImageInfo* Info) {
  ClearLastErrorText();
  if (!Info) {
    SetLastErrorText("no place for the information was given");
    return 0;
  }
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
      if (!HasLastErrorText()) SetLastErrorText("cannot read \"" + source + "\": no format recognised");
      return 0;
    }
    Info->FileType = p.FileType;
    const TFormat* e = FindFormat(p.FileType);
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
  } catch (const std::bad_alloc&) {
    ReplaceLastErrorText("out of memory");
  } catch (const std::exception& e) {
    ReplaceLastErrorText(e.what());
  } catch (...) {
    ReplaceLastErrorText("unexpected failure");
  }
  std::memset(Info, 0, sizeof *Info);
  return 0;
}
