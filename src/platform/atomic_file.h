// Writes a destination file so that a failed save leaves nothing behind: the
// data goes to a new file in the destination's folder, which replaces the
// destination only on Commit().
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
  // Closes the data and moves it over the destination. False (and the
  // temporary file removed) when that fails.
  bool Commit();
  void Discard();
  const std::string& TempName() const { return temp_; }

 private:
  std::string dest_;
  std::string temp_;
  std::unique_ptr<TFileStream> stream_;
  bool done_ = false;
};

}  // namespace k4i
