#include "io/detection.h"

#include <vector>

#include "codec_api/file_types.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "io/registry.h"
#include "platform/source_stream.h"

namespace k4i {

namespace {

// Up to kSniffBytes from the stream's position; the position is put back.
std::vector<uint8_t> Head(TStream& s) {
  const int64_t start = s.Position();
  std::vector<uint8_t> head(kSniffBytes);
  int32_t got = 0;
  try {
    got = s.Read(head.data(), static_cast<int32_t>(head.size()));
  } catch (...) {
    got = 0;
  }
  s.SetPosition(start);
  head.resize(static_cast<size_t>(std::max<int32_t>(got, 0)));
  return head;
}

// Runs one registered test from start and puts the position back; an error
// counts as no.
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
  return FormatOfBytes(Head(stream));
}

bool StreamPassesTestOf(TStream& stream, int32_t code) { return BytesPassTestOf(Head(stream), code); }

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
