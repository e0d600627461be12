// The PostScript format object (written only). A ".eps" name makes an
// encapsulated file; the multi-page documents are the component's.
#include "codec_api/format.h"
#include "codecs/ps/ps_writer.h"

namespace k4i {

namespace {

bool EndsWithEps(std::string_view name) {
  const size_t dot = name.find_last_of('.');
  const size_t delim = name.find_last_of("/\\:");
  if (dot == std::string_view::npos || (delim != std::string_view::npos && dot < delim)) return false;
  const std::string_view ext = name.substr(dot);
  if (ext.size() != 4) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[1]) == 'e' && lower(ext[2]) == 'p' && lower(ext[3]) == 's';
}

void Write(TStream& s, TFormatWrite& w) {
  if (w.ToStream) WritePsStream(s, w.Bitmap, w.Params, w.Progress);
  else WritePsStream(s, w.Bitmap, w.Params, w.Progress, EndsWithEps(w.FileName));
}

}  // namespace

extern const TFormat kPsFormat;
const TFormat kPsFormat = {
    .Code = file_type::Ps, .ListName = "PostScript", .RecordName = "PostScript Level 2", .Extensions = ".ps .eps",
    .RecordWrites = true, .Write = &Write, .MessageName = "PostScript", .MultiPage = true,
};

}  // namespace k4i
