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
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/system.h"
#include "platform/win32_error.h"

namespace k4i {

namespace {

// A fixed table, so that a console-control handler can read it without
// locks or allocation: a slot is 0 free, 1 being filled, 2 holding a name.
constexpr int kSlots = 32;
constexpr size_t kNameMax = MAX_PATH + 1;
char g_names[kSlots][kNameMax];
std::atomic<int> g_state[kSlots];

int RecordName(const std::string& name) {
  if (name.size() >= kNameMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_state[i].compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_names[i], name.c_str(), name.size() + 1);
    g_state[i].store(2);
    return i;
  }
  return -1;
}

void ForgetName(int slot) {
  if (slot >= 0) g_state[slot].store(0);
}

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
  for (int i = 0; i < kSlots; ++i)
    if (g_state[i].load() == 2) DeleteFileA(g_names[i]);
}

bool NoteSystemWriteFailure(const TStream& stream, const std::string& what) {
  int err = stream.WriteErrno();
  if (err == 0) return false;
  ReplaceLastErrorText(what + ": " + std::strerror(err));
  return true;
}

TAtomicFileWriter::TAtomicFileWriter(const std::string& destination) : dest_(destination), target_(destination) {
  DWORD attrs = GetFileAttributesA(target_.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    throw EFileError("cannot create \"" + destination + "\": it is a directory");
  temp_ = CreateUniqueTempFile(FolderOf(target_), "k4i");
  if (temp_.empty()) {
    DWORD err = GetLastError();
    throw EFileError("cannot create \"" + destination + "\": " + Win32ErrorText(err));
  }
  slot_ = RecordName(temp_);
  try {
    stream_ = std::make_unique<TFileStream>(temp_, TFileMode::fmOpenReadWrite);
  } catch (...) {
    DeleteFileA(temp_.c_str());
    ForgetName(slot_);
    throw;
  }
}

TAtomicFileWriter::~TAtomicFileWriter() { Discard(); }

void TAtomicFileWriter::Discard() {
  if (done_) return;
  done_ = true;
  if (stream_) stream_->Close();
  if (!temp_.empty()) DeleteFileA(temp_.c_str());
  ForgetName(slot_);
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
  ForgetName(slot_);
  if (!ok) {
    ReplaceLastErrorText("cannot write \"" + dest_ + "\": " + Win32ErrorText(err ? err : ERROR_WRITE_FAULT));
    errno = ErrnoOf(err);
  }
  return ok;
}

}  // namespace k4i
