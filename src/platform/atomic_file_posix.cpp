#include "platform/atomic_file.h"
#include "platform/atomic_file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/system.h"

namespace k4i {

namespace {

std::atomic<bool> g_unnamed{true};

std::string FolderOf(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

// The system's limit on symbolic links followed in one path (Linux's
// MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// The file a save to path replaces: symbolic links in the last component
// are followed (also to a target that does not exist yet), so the link stays.
// A chain longer than the system follows (or a loop) fails with ELOOP, as
// an open would, instead of replacing the last link seen.
std::string FollowLinks(const std::string& path) {
  std::string cur = path;
  for (int depth = 0; depth <= kMaxLinks; ++depth) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    if (depth == kMaxLinks) break;
    std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return cur;
    buf.resize(static_cast<size_t>(n));
    cur = buf[0] == '/' ? buf : FolderOf(cur) + "/" + buf;
  }
  throw EFileError("cannot create \"" + path + "\": " + std::strerror(ELOOP));
}

std::string FreshName(const std::string& folder) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(getpid())};
  std::string name = folder + "/.k4i-";
  for (int i = 0; i < 10; ++i) name += kChars[rng() % (sizeof(kChars) - 1)];
  return name;
}

// Gives the unnamed file behind fd the name path; fails with EEXIST when the
// name is taken. The /proc form needs no privilege; AT_EMPTY_PATH serves
// where /proc is not mounted.
int LinkDescriptor(int fd, const std::string& path) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
}

}  // namespace

void UseUnnamedTempFiles(bool on) { g_unnamed.store(on); }

void RemovePartialFiles() {
  ForEachPartialFileName([](const char* name) { ::unlink(name); });
}


TAtomicFileWriter::TAtomicFileWriter(const std::string& destination) : dest_(destination) {
  target_ = FollowLinks(destination);
  std::string folder = FolderOf(target_);
  struct stat st {};
  bool exists = ::stat(target_.c_str(), &st) == 0;
  // Links in the folders count towards the system's limit too.
  if (!exists && errno == ELOOP) throw EFileError("cannot create \"" + destination + "\": " + std::strerror(ELOOP));
  if (exists && S_ISDIR(st.st_mode)) throw EFileError("cannot create \"" + destination + "\": it is a directory");
  // Replacing a device or a pipe by a regular file would break whatever
  // else uses it.
  if (exists && !S_ISREG(st.st_mode))
    throw EFileError("cannot create \"" + destination + "\": it is not a regular file");
  // The rename would replace a file the caller may not write (mode 444 in a
  // writable folder); refuse it as opening it for writing would. The
  // effective ids decide, so root and the file's writers go on.
  if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    throw EFileError("cannot write \"" + destination + "\": " + std::strerror(err));
  }
  // Created with the mode of a new file (the umask applies); an existing
  // file's permission bits are copied below. Asking the umask with umask()
  // would change it for every thread for a moment.
  int fd = -1;
  if (g_unnamed.load()) fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) {
    stream_ = std::make_unique<TFileStream>(fd, destination);
  } else {
    temp_ = CreateUniqueTempFile(folder, ".k4i-", 0666);
    if (temp_.empty()) {
      int err = errno;
      throw EFileError("cannot create \"" + destination + "\": " + std::strerror(err));
    }
    slot_ = RecordPartialFileName(temp_);
    try {
      stream_ = std::make_unique<TFileStream>(temp_, TFileMode::fmOpenReadWrite);
    } catch (...) {
      ::unlink(temp_.c_str());
      ForgetPartialFileName(slot_);
      throw;
    }
  }
  // Set-user and set-group bits are not carried over to new contents.
  if (exists) (void)::fchmod(stream_->Handle(), st.st_mode & 01777);
}

TAtomicFileWriter::~TAtomicFileWriter() { Discard(); }

void TAtomicFileWriter::Discard() {
  if (done_) return;
  done_ = true;
  if (stream_) stream_->Close();  // an unnamed file vanishes with its descriptor
  if (!temp_.empty()) ::unlink(temp_.c_str());
  ForgetPartialFileName(slot_);
}

bool TAtomicFileWriter::LinkUnnamed() {
  // The data is closed before it gets a name, so a failing close still
  // leaves the old destination; a duplicate keeps the file for the link.
  int keep = ::dup(stream_->Handle());
  if (keep < 0) return false;
  bool ok = stream_->Close();
  int err = ok ? 0 : (errno ? errno : EIO);
  if (ok && LinkDescriptor(keep, target_) != 0) {
    // The name is taken (or appeared meanwhile): link under a fresh name in
    // the same folder and rename that over it, which is atomic.
    ok = false;
    err = errno;
    std::string folder = FolderOf(target_);
    for (int attempt = 0; err == EEXIST && attempt < 100; ++attempt) {
      std::string fresh = FreshName(folder);
      if (LinkDescriptor(keep, fresh) != 0) {
        err = errno;
        continue;
      }
      int slot = RecordPartialFileName(fresh);
      ok = ::rename(fresh.c_str(), target_.c_str()) == 0;
      err = errno;
      if (!ok) ::unlink(fresh.c_str());
      ForgetPartialFileName(slot);
      break;
    }
  }
  ::close(keep);
  errno = err;
  return ok;
}

bool TAtomicFileWriter::Commit() {
  if (done_) return false;
  done_ = true;
  bool ok;
  int err = 0;
  if (temp_.empty()) {
    ok = LinkUnnamed();
    err = errno;
  } else {
    ok = stream_->Close();
    err = errno;
    if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) ::unlink(temp_.c_str());
    ForgetPartialFileName(slot_);
  }
  if (!ok) {
    ReplaceLastErrorText("cannot write \"" + dest_ + "\": " + std::strerror(err ? err : EIO));
    errno = err;
  }
  return ok;
}

}  // namespace k4i
