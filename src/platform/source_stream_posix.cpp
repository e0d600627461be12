// Sources that are not regular files (pipes, devices) are read whole into memory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/source_stream.h"

namespace k4i {

std::unique_ptr<TStream> OpenSourceStream(const std::string& path) {
  auto file = std::make_unique<TFileStream>(path, TFileMode::fmOpenRead);
  struct stat st {};
  const int fd = file->Handle();
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return file;
  const uint64_t limit = MaxStreamedSourceBytes();
  std::vector<uint8_t> data;
  // Grows with what arrives, so a short pipe costs little.
  size_t chunk = 64u << 10;
  for (;;) {
    size_t have = data.size();
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit + 1 - have));
    data.resize(have + want);
    // Straight from the descriptor: a pipe has no position for the file
    // stream's buffering to keep.
    ssize_t got;
    do {
      got = ::read(fd, data.data() + have, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      int err = errno;
      throw EFileError("cannot read \"" + path + "\": " + std::strerror(err));
    }
    data.resize(have + static_cast<size_t>(got));
    if (got == 0) break;
    if (data.size() > limit)
      throw EFileError("cannot read \"" + path + "\": it is not a regular file and holds more than " +
                       std::to_string(limit) + " bytes, the limit for such sources (KELVRA4IMAGE_MAX_PIXELS)");
    chunk = std::min<size_t>(chunk * 2, 16u << 20);
  }
  return std::make_unique<TMemoryStream>(std::move(data));
}

}  // namespace k4i
