// Sources that are not disk files (pipes, consoles) are read whole into memory.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/errors.h"
#include "platform/source_stream.h"
#include "platform/win32_error.h"

namespace k4i {

std::unique_ptr<TStream> OpenSourceStream(const std::string& path) {
  auto file = std::make_unique<TFileStream>(path, TFileMode::fmOpenRead);
  HANDLE h = reinterpret_cast<HANDLE>(file->Handle());
  if (GetFileType(h) == FILE_TYPE_DISK) return file;
  const uint64_t limit = MaxStreamedSourceBytes();
  std::vector<uint8_t> data;
  size_t chunk = 64u << 10;
  for (;;) {
    size_t have = data.size();
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit + 1 - have));
    data.resize(have + want);
    DWORD got = 0;
    if (!ReadFile(h, data.data() + have, static_cast<DWORD>(want), &got, nullptr)) {
      DWORD err = GetLastError();
      if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF)
        throw EFileError("cannot read \"" + path + "\": " + Win32ErrorText(err));
      got = 0;
    }
    data.resize(have + got);
    if (got == 0) break;
    if (data.size() > limit)
      throw EFileError("cannot read \"" + path + "\": it is not a regular file and holds more than " +
                       std::to_string(limit) + " bytes, the limit for such sources (KELVRA4IMAGE_MAX_PIXELS)");
    chunk = std::min<size_t>(chunk * 2, 16u << 20);
  }
  return std::make_unique<TMemoryStream>(std::move(data));
}

}  // namespace k4i
