// Sources that are not disk files (pipes, consoles) are read whole into memory.
#include <windows.h>


#include "platform/errors.h"
#include "platform/source_stream.h"
#include "platform/win32_error.h"

namespace k4i {

std::unique_ptr<TStream> OpenSourceStream(const std::string& path) {
  auto file = std::make_unique<TFileStream>(path, TFileMode::fmOpenRead);
  HANDLE h = reinterpret_cast<HANDLE>(file->Handle());
  if (GetFileType(h) == FILE_TYPE_DISK) return file;
  // file stays open in this frame until the read ends, which keeps h valid for the lambda.
  return ReadWholeSource(path, [&](uint8_t* buffer, size_t count) {
    DWORD got = 0;
    // The cast loses nothing: ReadWholeSource asks for at most 16 MiB at a time.
    if (!ReadFile(h, buffer, static_cast<DWORD>(count), &got, nullptr)) {
      DWORD err = GetLastError();
      // A pipe whose writer has closed reports a broken pipe; that is its normal end, so it
      // becomes the 0 that stops the loop.
      if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF)
        throw EFileError("cannot read \"" + path + "\": " + Win32ErrorText(err));
      got = 0;
    }
    return static_cast<size_t>(got);
  });
}

}  // namespace k4i
