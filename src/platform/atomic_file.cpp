#include "platform/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "platform/system.h"

namespace k4i {

namespace {
std::string FolderOf(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}
}  // namespace

TAtomicFileWriter::TAtomicFileWriter(const std::string& destination) : dest_(destination) {
  std::string folder = FolderOf(destination);
  if (DirectoryExists(destination)) throw EFileError("cannot create \"" + destination + "\": it is a directory");
  // Created with the mode of a new file (the umask applies), so the finished
  // file gets the permissions a newly created file would get. Asking the
  // umask with umask() would change it for every thread for a moment.
  temp_ = CreateUniqueTempFile(folder, ".k4i-", 0666);
  if (temp_.empty()) {
    int err = errno;
    throw EFileError("cannot create \"" + destination + "\": " + std::strerror(err));
  }
  try {
    stream_ = std::make_unique<TFileStream>(temp_, TFileMode::fmOpenReadWrite);
  } catch (...) {
    ::unlink(temp_.c_str());
    throw;
  }
}

TAtomicFileWriter::~TAtomicFileWriter() { Discard(); }

void TAtomicFileWriter::Discard() {
  if (done_) return;
  done_ = true;
  if (stream_) stream_->Close();
  ::unlink(temp_.c_str());
}

bool TAtomicFileWriter::Commit() {
  if (done_) return false;
  bool ok = stream_->Close();
  if (ok && ::rename(temp_.c_str(), dest_.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp_.c_str());
  done_ = true;
  return ok;
}

}  // namespace k4i
