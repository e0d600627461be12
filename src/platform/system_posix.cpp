/*
 * Answers queries about memory, time, paths and colours, and creates, copies and deletes files
 * through direct POSIX calls. Failed file operations come back as false or an empty string. The
 * functions share no state of their own; the one lasting object is a per-thread random generator
 * for temporary names.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace k4i {

uint64_t AvailablePhysicalMemory() {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// timegm reads the local fields as if they were UTC, so the zone offset drops out and the division
// is exact: local 2 January 1970, at whatever hour, gives 86400 / 86400 = 1.
int64_t LocalDateDaysSince1970() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  return static_cast<int64_t>(timegm(&local) / 86400);
}

std::string SystemTempDirectory() {
  const char* t = std::getenv("TMPDIR");
  std::string d = (t && *t) ? t : "/tmp";
  if (d.back() != '/') d += '/';
  return d;
}

std::string CreateUniqueTempFile(const std::string& dir, const std::string& prefix, unsigned mode) {
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Seeded once per thread. Uniqueness does not rest on it: O_EXCL makes open fail on a taken
  // name, and the loop draws another.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(getpid())};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base + prefix;
    for (int i = 0; i < 10; ++i) name += kChars[rng() % (sizeof(kChars) - 1)];
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // A name clash is worth another try; other errors end the loop at once.
    if (errno != EEXIST) return {};
  }
  return {};
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for directories too; stat follows links, so a dangling link counts as absent.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool DeleteFileIfExists(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool CopyFileOver(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) { ok = false; break; }
    if (r == 0) break;
    ssize_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again.
    while (off < r) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) { ok = false; break; }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // Delayed write errors can surface at close, so its result counts too.
  if (::close(out) != 0) ok = false;
  return ok;
}

bool CreateSingleDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

TColor ColorToRgb(TColor c) {
  // The top bit selects the table below: clBtnFace, 0x8000000F, has low byte 15 and becomes (240,
  // 240, 240).
  if ((static_cast<uint32_t>(c) & 0x80000000u) == 0) return c;
  switch (c & 0xFF) {
    case 5: return clWhite;                      // window
    case 8: return clBlack;                      // window text
    case 15: return MakeHostColor(240, 240, 240);  // button face
    default: return MakeHostColor(192, 192, 192);
  }
}

}  // namespace k4i
