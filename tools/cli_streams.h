// Standard input and output for the command line, and the files it writes
// itself. A stream is converted in memory (Kelvra4ImageConvertMemory): no
// temporary file holds standard input or the image for standard output.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// Windows opens files as text unless told otherwise, and has no O_CLOEXEC.
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace k4i_cli {

// Which of descriptors 0, 1 and 2 were closed when the program started
// (">&-"). Each is then held open on the null device, so that no file the
// program or the library opens takes its number: an image written to
// "standard output" would otherwise land in whatever file got descriptor 1.
inline bool g_closedAtStart[3];

inline void HoldStandardDescriptors() {
#if !defined(_WIN32)
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    g_closedAtStart[fd] = true;
    const int held = ::open("/dev/null", O_RDWR);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
#endif
}

// The partial file of a write in progress, for the signal handler.
inline char g_partialPath[4096];

// Async-signal-safe.
inline void RemoveTempFilesOnSignal() {
  if (g_partialPath[0]) ::unlink(g_partialPath);
}

// Reads all of fd; false with errno on a read error.
inline bool ReadAll(int fd, std::vector<uint8_t>& out) {
  if (fd >= 0 && fd < 3 && g_closedAtStart[fd]) {
    errno = EBADF;
    return false;
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.insert(out.end(), buf, buf + got);
  }
}

// Writes all of data to fd; false with errno when it cannot.
inline bool WriteAll(int fd, const uint8_t* data, size_t n) {
  if (fd >= 0 && fd < 3 && g_closedAtStart[fd]) {
    errno = EBADF;
    return false;
  }
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Why a file cannot be the destination, as the library says it for the
// files it writes; empty when it can be. A name that is not there yet is
// for the write to decide.
inline std::string DestinationRefusal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return "cannot write \"" + path + "\": it is a directory";
  if (!S_ISREG(st.st_mode)) return "cannot write \"" + path + "\": not a regular file";
#if defined(_WIN32)
  if (!(st.st_mode & S_IWRITE)) return "cannot write \"" + path + "\": Permission denied";
#else
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return "cannot write \"" + path + "\": " + std::strerror(errno);
#endif
  return {};
}

// Puts bytes in place as path, whole or not at all: they go to a new file
// in the same folder that is renamed over path once complete (where the
// system allows, an unnamed file that gets a name only then). Symbolic links
// to the destination stay. An error text, or empty.
inline std::string WriteFileWhole(const std::string& path, const uint8_t* data, size_t size) {
  if (std::string why = DestinationRefusal(path); !why.empty()) return why;
  std::error_code ec;
  std::filesystem::path target(path);
  if (std::filesystem::is_symlink(target, ec)) {
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  struct stat old {};
  const bool replacing = ::stat(target.string().c_str(), &old) == 0;
  (void)replacing;
  auto fail = [&path](int err) { return "cannot write \"" + path + "\": " + std::strerror(err); };
  std::random_device rd;
  auto freshName = [&] {
    char tag[24];
    std::snprintf(tag, sizeof tag, ".k4i-%08x%04x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd() & 0xFFFF));
    return (folder / tag).string();
  };
  int fd = -1;
#if defined(O_TMPFILE)
  fd = ::open(folder.string().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  const bool unnamed = fd >= 0;
#else
  const bool unnamed = false;
#endif
  std::string temp;
  if (!unnamed) {
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
      temp = freshName();
      if (temp.size() >= sizeof g_partialPath) return fail(ENAMETOOLONG);
      fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_BINARY | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) return fail(errno);
    }
    if (fd < 0) return fail(EEXIST);
    std::memcpy(g_partialPath, temp.c_str(), temp.size() + 1);
  }
  auto discard = [&] {
    ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
    g_partialPath[0] = 0;
  };
#if !defined(_WIN32)
  // Set-user and set-group bits are not carried over to new contents.
  if (replacing) (void)::fchmod(fd, old.st_mode & 01777);
#endif
  if (!WriteAll(fd, data, size)) {
    const int err = errno;
    discard();
    return fail(err);
  }
#if defined(O_TMPFILE)
  if (unnamed) {
    // The /proc form of linkat needs no privilege.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int tries = 0; tries < 100 && temp.empty(); ++tries) {
      std::string name = freshName();
      if (name.size() >= sizeof g_partialPath) break;
      if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp = name;
        std::memcpy(g_partialPath, temp.c_str(), temp.size() + 1);
      } else if (errno != EEXIST) {
        const int err = errno;
        discard();
        return fail(err);
      }
    }
    if (temp.empty()) {
      discard();
      return fail(EEXIST);
    }
  }
#endif
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    g_partialPath[0] = 0;
    return fail(err);
  }
#if defined(_WIN32)
  const bool moved = MoveFileExA(temp.c_str(), target.string().c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  const int moveErr = moved ? 0 : EACCES;
#else
  const bool moved = ::rename(temp.c_str(), target.string().c_str()) == 0;
  const int moveErr = moved ? 0 : errno;
#endif
  if (!moved) ::unlink(temp.c_str());
  g_partialPath[0] = 0;
  return moved ? std::string() : fail(moveErr);
}

}  // namespace k4i_cli
