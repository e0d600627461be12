// The one cursor every reader uses on untrusted bytes.
//
// A TBoundedReader walks a byte span, or a stream from its current position,
// and never reads past the end of what it was given. Every read names the
// field it reads; the first read that cannot be satisfied records why and
// where, and from then on the reader is "failed": every later read returns
// zero (or false) and moves nothing, so a codec can read a run of header
// fields and check once.
//
// Two kinds of failure, worded the same way for every format:
//   truncated: the data ends before the field does.
//     "truncated BMP file: palette ends at byte 54 of 1078"
//     (the data ends at byte 54, the field needs bytes up to 1078; byte
//     numbers count from where the reader started)
//   corrupt: the bytes are there but say something impossible; the codec
//     records this itself with Corrupt().
//     "corrupt BMP file: run-length data runs past the row"
// Message() gives that text; codecs hand it to Fail(progress, ...).
//
//   TBoundedReader r(stream, "BMP");
//   if (r.U8("signature") != 'B' || ...) ...
//   const uint32_t size = r.Le32("header size");
//   if (!r.Need(rows * rowBytes, "pixel data")) return Fail(progress, r.Message());
//
// Over a stream the reader keeps its own window (64 KiB by default) so that
// small field reads cost no stream call each; reads of a quarter of the
// window or more go straight to the caller's buffer. The stream's Size() bounds the data (or a
// length given to the constructor). The stream's position is set back to the
// reader's position when the reader is destroyed or Sync() is called, so a
// codec that reads a header with a reader can hand the stream on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace k4i {

enum class TReadFailure { None, Truncated, Corrupt };

class TBoundedReader {
 public:
  // Over bytes someone else owns (they must outlive the reader).
  TBoundedReader(std::span<const uint8_t> data, const char* format);
  TBoundedReader(const void* data, size_t size, const char* format)
      : TBoundedReader(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), format) {}
  // Over a stream from its current position; length < 0 means up to Size().
  TBoundedReader(TStream& stream, const char* format, int64_t length = -1);
  ~TBoundedReader();
  TBoundedReader(const TBoundedReader&) = delete;
  TBoundedReader& operator=(const TBoundedReader&) = delete;

  // True when n more bytes are present; otherwise records "truncated" for the
  // field (n < 0 counts as corrupt) and returns false. Moves nothing.
  bool Need(int64_t n, const char* field);
  // Each returns 0 once the reader has failed or the bytes are missing.
  uint8_t U8(const char* field) {
    // Inline for the common case: the byte is in the window (always over a span).
    if (failure_ == TReadFailure::None && pos_ >= winStart_ && pos_ < winStart_ + winLen_)
      return base_[pos_++ - winStart_];
    return U8Slow(field);
  }
  uint16_t Le16(const char* field);
  uint16_t Be16(const char* field);
  uint32_t Le32(const char* field);
  uint32_t Be32(const char* field);
  // Copies n bytes; on failure copies nothing and returns false.
  bool Bytes(void* out, int64_t n, const char* field);
  // Appends n bytes to out (checked before out grows).
  bool Bytes(std::vector<uint8_t>& out, int64_t n, const char* field);
  bool Skip(int64_t n, const char* field);
  // Moves to an absolute position (from the reader's start); a position past
  // the end records "truncated".
  bool Seek(int64_t position, const char* field);
  // A pointer to the next n bytes without moving, or null when fewer are
  // present (records nothing). Valid until the next call on the reader; n
  // may be at most WindowSize() over a stream.
  const uint8_t* Peek(int64_t n);
  // Reads up to n bytes into out (no failure when fewer are left); returns
  // the count. For decoders that take what there is, e.g. run-length data.
  int64_t ReadSome(void* out, int64_t n);

  int64_t Position() const { return pos_; }
  int64_t Size() const { return size_; }
  int64_t Remaining() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ >= size_; }
  size_t WindowSize() const { return window_.size(); }

  bool Ok() const { return failure_ == TReadFailure::None; }
  bool Failed() const { return !Ok(); }
  TReadFailure Failure() const { return failure_; }
  const char* Format() const { return format_; }
  // Records a corrupt field (first failure wins): "corrupt <format> file: <what>".
  void Corrupt(const std::string& what);
  // Records a truncation in the standard wording at the current position.
  void Truncated(const char* field, int64_t needed);
  // The recorded failure as people read it; empty while Ok().
  const std::string& Message() const { return message_; }

  // Sets the stream's position to the reader's (no-op over a span).
  void Sync();
  // Syncs, then lets go of the stream for good (for a codec that hands the
  // stream to another reader): later reads fail, the destructor moves nothing.
  void Release();

 private:
  uint8_t U8Slow(const char* field);
  bool Fill(int64_t n);  // makes n bytes from pos_ available in the window
  const uint8_t* Take(int64_t n, const char* field);

  const char* format_;
  TStream* stream_ = nullptr;
  int64_t origin_ = 0;   // stream position of byte 0
  int64_t size_ = 0;
  int64_t pos_ = 0;
  const uint8_t* span_ = nullptr;
  std::vector<uint8_t> window_;
  // The bytes at hand: reader positions [winStart_, winStart_ + winLen_) are at
  // base_ (the whole span, or the stream window).
  const uint8_t* base_ = nullptr;
  int64_t winStart_ = 0;
  int64_t winLen_ = 0;
  TReadFailure failure_ = TReadFailure::None;
  std::string message_;
};

// "truncated <format> file: <field> ends at byte <end> of <needed>", for codecs
// that find a truncation without a reader (e.g. inside a library callback).
std::string TruncatedMessage(const char* format, const char* field, int64_t end, int64_t needed);
std::string CorruptMessage(const char* format, const std::string& what);

}  // namespace k4i
