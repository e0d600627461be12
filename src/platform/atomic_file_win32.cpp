// The atomic save on Windows: the data goes to a temporary file that
// GetTempFileNameA makes in the destination's folder (so the move stays on
// one volume) and MoveFileExA puts it over the destination on Commit().
// Windows has no unnamed files, so every temporary file is named and
// recorded for RemovePartialFiles.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/atomic_file_names.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/system.h"
#include "platform/win32_error.h"

namespace k4i {

namespace {

std::string FolderOf(const std::string& path) {
  size_t start = FileNameStart(path);
  if (start == 0) return ".";
  std::string folder = path.substr(0, start);
  // "C:" alone means the drive's current folder; "C:\" and "\" are roots.
  if (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/') && folder[folder.size() - 2] != ':')
    folder.pop_back();
  return folder;
}

}  // namespace

void UseUnnamedTempFiles(bool) {}

void RemovePartialFiles() {
  ForEachPartialFileName([](const char* name) { DeleteFileA(name); });
}


TAtomicFileWriter::TAtomicFileWriter(const std::string& destination) : dest_(destination), target_(destination) {
  DWORD attrs = GetFileAttributesA(target_.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    throw EFileError("cannot create \"" + destination + "\": it is a directory");
  // A read-only file is refused as opening it for writing would be, before
  // any work.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
    throw EFileError("cannot write \"" + destination + "\": Permission denied");
  temp_ = CreateUniqueTempFile(FolderOf(target_), "k4i");
  if (temp_.empty()) {
    DWORD err = GetLastError();
    throw EFileError("cannot create \"" + destination + "\": " + Win32ErrorText(err));
  }
  slot_ = RecordPartialFileName(temp_);
  try {
    stream_ = std::make_unique<TFileStream>(temp_, TFileMode::fmOpenReadWrite);
  } catch (...) {
    DeleteFileA(temp_.c_str());
    ForgetPartialFileName(slot_);
    throw;
  }
}

TAtomicFileWriter::~TAtomicFileWriter() { Discard(); }

void TAtomicFileWriter::Discard() {
  if (done_) return;
  done_ = true;
  if (stream_) stream_->Close();
  if (!temp_.empty()) DeleteFileA(temp_.c_str());
  ForgetPartialFileName(slot_);
}

bool TAtomicFileWriter::LinkUnnamed() { return false; }

bool TAtomicFileWriter::Commit() {
  if (done_) return false;
  done_ = true;
  DWORD err = 0;
  bool ok = stream_->Close();
  if (!ok) err = GetLastError();
  if (ok && !MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    err = GetLastError();
  }
  if (!ok) DeleteFileA(temp_.c_str());
  ForgetPartialFileName(slot_);
  if (!ok) {
    ReplaceLastErrorText("cannot write \"" + dest_ + "\": " + Win32ErrorText(err ? err : ERROR_WRITE_FAULT));
    errno = ErrnoOf(err);
  }
  return ok;
}

}  // namespace k4i
