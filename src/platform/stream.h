// Seekable byte streams: 32-bit reads and writes that return the count moved,
// 64-bit positions and sizes.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace k4i {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  // Returns the number of bytes read (0 at the end or on error; never negative).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Returns the number of bytes written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size() = 0;
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  // Reads exactly count bytes or returns false.
  bool ReadExact(void* buffer, int32_t count) { return count <= 0 || Read(buffer, count) == count; }
  // Writes exactly count bytes or returns false.
  bool WriteExact(const void* buffer, int32_t count) { return count <= 0 || Write(buffer, count) == count; }
  // Copies count bytes (all remaining when count is 0) from source; returns the count copied.
  int64_t CopyFrom(TStream& source, int64_t count);
  // The system's reason (an errno value) why the last short write fell
  // short, 0 when none was given.
  virtual int WriteErrno() const { return 0; }
};

enum class TFileMode { fmOpenRead, fmCreate, fmOpenReadWrite };

// A file on disk. Opening or creating a file that cannot be had raises EFileError.
// Sequential reads go through a buffer (large reads from the system, seeks
// inside the buffered bytes keep it); a read that does not go on where the
// last one ended, and every write, go straight to the file.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& path, TFileMode mode);
  // Takes over an open descriptor (an unnamed file); path only labels it.
  TFileStream(int fd, const std::string& path) : path_(path), fd_(fd) {}
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  const std::string& FileName() const { return path_; }
  // The descriptor, for whole-file copies by the system (-1 when closed); its
  // offset is the stream's position.
  int Handle();
  // Flushes and closes; returns false when buffered data could not be written.
  bool Close();
  int WriteErrno() const override { return write_errno_; }

 private:
  // Puts the descriptor's offset back at the stream's position and empties the buffer.
  void DropBuffer();
  // The descriptor's offset, asked of the system only when not known.
  int64_t FdPosition();

  std::string path_;
  int fd_ = -1;
  int write_errno_ = 0;
  std::vector<uint8_t> buf_;
  int64_t bufStart_ = 0;  // file offset of buf_[0]; the descriptor is at bufStart_ + bufLen_
  int32_t bufLen_ = 0;
  int32_t bufPos_ = 0;
  int64_t readEnd_ = 0;  // where the last read ended (-1 after a write)
  int64_t fdPos_ = 0;    // the descriptor's offset (-1: unknown)
};

// A growable block of memory.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
  TMemoryStream(const void* data, size_t size);

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t size) override;

  uint8_t* Memory() { return data_.data(); }
  const std::vector<uint8_t>& Data() const { return data_; }
  std::vector<uint8_t>& Data() { return data_; }
  void Clear() { data_.clear(); pos_ = 0; }
  // Fails writes once the stream would exceed the limit, as a full disk
  // would (for short-write tests).
  void SetWriteLimit(int64_t limit) { limit_ = limit; }
  int WriteErrno() const override { return full_ ? ENOSPC : 0; }

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
  int64_t limit_ = -1;
  bool full_ = false;
};

// A read-only view of bytes that someone else owns.
class TSpanStream : public TStream {
 public:
  TSpanStream(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(static_cast<int64_t>(size)) {}
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t) override {}

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace k4i
