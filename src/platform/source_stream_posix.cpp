// Sources that are not regular files (pipes, devices) are read whole into memory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/source_stream.h"

namespace k4i {

std::unique_ptr<TStream> OpenSourceStream(const std::string& path) {
  auto file = std::make_unique<TFileStream>(path, TFileMode::fmOpenRead);
  struct stat st {};
  const int fd = file->Handle();
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return file;
  // Straight from the descriptor: a pipe has no position for the file
  // stream's buffering to keep.
  return ReadWholeSource(path, [&](uint8_t* buffer, size_t count) {
    ssize_t got;
    do {
      got = ::read(fd, buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      int err = errno;
      throw EFileError("cannot read \"" + path + "\": " + std::strerror(err));
    }
    return static_cast<size_t>(got);
  });
}

}  // namespace k4i
