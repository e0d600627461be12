// The file stream over POSIX descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/file_handle_io.h"
#include "platform/stream.h"

namespace k4i {

// A constructor that throws gets no destructor call, so a failure after the open has to close the
// descriptor here.
TFileStream::TFileStream(const std::string& path, TFileMode mode) : path_(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TFileMode::fmOpenRead: flags |= O_RDONLY; break;
    case TFileMode::fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case TFileMode::fmOpenReadWrite: flags |= O_RDWR; break;
  }
  // The 0666 matters when fmCreate makes a new file, and the umask then trims it.
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0) {
    // Saved before the message is built, since the string work may change errno.
    int err = errno;
    throw EFileError(std::string(mode == TFileMode::fmCreate ? "cannot create \"" : "cannot open \"") + path +
                     "\": " + std::strerror(err));
  }
  // POSIX lets a directory be opened for reading, while the two writing modes already fail on one
  // in open.
  if (mode == TFileMode::fmOpenRead) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      throw EFileError("cannot open \"" + path + "\": it is a directory");
    }
  }
}

TFileStream::~TFileStream() { Close(); }

// A second call sees -1 and returns true, which lets the destructor follow an explicit Close. fd_
// becomes -1 even if close reports an error, so a number that may already be reused is not closed
// again.
bool TFileStream::Close() {
  if (fd_ < 0) return true;
  bufLen_ = bufPos_ = 0;
  fdPos_ = -1;
  const int r = ::close(fd_);
  fd_ = -1;
  return r == 0;
}

namespace handle_io {

// Reads on until count is met, so a short result means end of file or an error; the two look the
// same to the caller.
int32_t Read(TFileHandle fd, uint8_t* p, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    ssize_t r = ::read(fd, p + done, static_cast<size_t>(count - done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<int32_t>(r);
  }
  return done;
}

// err is written on failure alone, so the caller must set it beforehand; bytes written before the
// failure still count in the result.
int32_t Write(TFileHandle fd, const uint8_t* p, int32_t count, int& err) {
  int32_t done = 0;
  while (done < count) {
    ssize_t r = ::write(fd, p + done, static_cast<size_t>(count - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) err = errno;
    if (r <= 0) break;
    done += static_cast<int32_t>(r);
  }
  return done;
}

int64_t Seek(TFileHandle fd, int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

}  // namespace handle_io

int64_t TFileStream::Size() {
  if (fd_ < 0) return 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t size) {
  if (fd_ < 0) throw EFileError("cannot set the size of \"" + path_ + "\": it is closed");
  DropBuffer();
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    int err = errno;
    throw EFileError("cannot set the size of \"" + path_ + "\": " + std::strerror(err));
  }
}

// The offsets are passed explicitly, so neither descriptor's own position moves. in and out
// advance by the bytes copied, and a result below size, 0 included, is left for the caller to
// handle.
int64_t SystemCopyRange(TFileStream& src, int64_t& in, TFileStream& dst, int64_t& out, int64_t size) {
  loff_t i = in, o = out;
  int64_t done = 0;
  while (done < size) {
    ssize_t r = ::copy_file_range(src.Handle(), &i, dst.Handle(), &o, static_cast<size_t>(size - done), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
  }
  in = i;
  out = o;
  return done;
}

}  // namespace k4i
