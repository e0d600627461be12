// Writes a destination file so that a failed or interrupted save leaves
// nothing behind: the data goes to an unnamed file in the destination's
// folder (O_TMPFILE), which gets a name only on Commit(). Where the file
// system has no unnamed files, a hidden named file (".k4i-...") is used
// instead and its name recorded, so that a signal handler can remove it
// (RemovePartialFiles).
//
// An existing destination keeps its permission bits; a destination that is a
// symbolic link keeps the link, and the file it points to is replaced.
//
// On Windows (atomic_file_win32.cpp) the temporary file is always named, in
// the destination's folder, and MoveFileExA(MOVEFILE_REPLACE_EXISTING) puts
// it in place.
#pragma once
#include <memory>
#include <string>

#include "platform/stream.h"

namespace k4i {

class TAtomicFileWriter {
 public:
  // Raises EFileError when the folder cannot take a new file.
  explicit TAtomicFileWriter(const std::string& destination);
  ~TAtomicFileWriter();  // removes the temporary file unless committed
  TAtomicFileWriter(const TAtomicFileWriter&) = delete;
  TAtomicFileWriter& operator=(const TAtomicFileWriter&) = delete;

  TFileStream& Stream() { return *stream_; }
  // Closes the data and moves it over the destination. False (the data
  // removed and the system's reason in the last-error text) when that fails.
  bool Commit();
  void Discard();
  // The named temporary file of the fall-back; empty for an unnamed file.
  const std::string& TempName() const { return temp_; }
  bool Unnamed() const { return temp_.empty(); }
  // The file that Commit replaces (the destination with symbolic links followed).
  const std::string& Target() const { return target_; }

 private:
  bool LinkUnnamed();
  std::string dest_;
  std::string target_;
  std::string temp_;
  int slot_ = -1;
  std::unique_ptr<TFileStream> stream_;
  bool done_ = false;
};

// Turns unnamed temporary files off (false) or on again, for the rest of the
// process: the tests exercise the named fall-back with it.
void UseUnnamedTempFiles(bool on);

// Unlinks every named temporary file of a save in progress. Async-signal-safe
// (it only reads a fixed table and calls unlink), for SIGINT/SIGTERM handlers.
void RemovePartialFiles();

// When the stream's last write failed for a reason the system gave (a full
// disk, a quota, a file-size limit), makes "<what>: <reason>" the last-error
// text, replacing a codec's short-write message, and returns true.
bool NoteSystemWriteFailure(const TStream& stream, const std::string& what);

}  // namespace k4i
