// One zlib stream (RFC 1950) made of pieces deflated independently, so that
// the pieces can be coded on several threads and the bytes do not depend on
// how many. Each piece but the last ends with an empty stored block (a sync
// flush) and so on a byte boundary, and the next piece starts there. A piece
// may be given the input before it (up to 32 KiB) as its dictionary: matches
// can then reach back across the seam as in one stream, and the piece still
// depends only on the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace k4i {

// A reusable raw deflate coder; one a thread.
class TZlibPieceCoder {
 public:
  TZlibPieceCoder(int level, int memLevel, int strategy);
  ~TZlibPieceCoder();
  TZlibPieceCoder(const TZlibPieceCoder&) = delete;
  TZlibPieceCoder& operator=(const TZlibPieceCoder&) = delete;
  // Appends the deflate blocks for data[0, n) to out, using dict[0, dictLen)
  // (its last 32 KiB) as the preceding input. The last piece ends the
  // deflate stream. Throws std::bad_alloc when zlib has no memory.
  void Code(const uint8_t* dict, size_t dictLen, const uint8_t* data, size_t n, bool last, std::vector<uint8_t>& out);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// A reusable coder of independent pieces for one zlib stream, one a thread.
// Where libdeflate is built in, each piece is one whole-buffer libdeflate
// stream whose last block is then marked as not final and closed by an
// empty stored block, as a sync flush would close it; there is no
// dictionary, so a piece depends on its own bytes only. Elsewhere it is
// TZlibPieceCoder with the input before the piece as dictionary.
class TDeflatePieceCoder {
 public:
  // level: zlib's 0-9 (-1 for its default), taken to the libdeflate level
  // that codes at least as small on photographs; strategy: zlib's, for the
  // zlib side.
  TDeflatePieceCoder(int level, int strategy);
  ~TDeflatePieceCoder();
  TDeflatePieceCoder(const TDeflatePieceCoder&) = delete;
  TDeflatePieceCoder& operator=(const TDeflatePieceCoder&) = delete;
  // Whether Code reads dict: the caller need not build one otherwise.
  static bool TakesDictionary();
  // As TZlibPieceCoder::Code.
  void Code(const uint8_t* dict, size_t dictLen, const uint8_t* data, size_t n, bool last, std::vector<uint8_t>& out);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// Marks the final block of the raw deflate stream in out[start, end) as not
// final and closes the stream with an empty stored block, so that another
// piece can follow on the next byte. False when the data is not a
// well-formed deflate stream (nothing is then changed).
bool UnfinishDeflate(std::vector<uint8_t>& out, size_t start);

// The two header bytes of a zlib stream with a 32 KiB window coded at level.
void ZlibHeader(int level, uint8_t header[2]);
// Adler-32 of the whole input from the sums of two consecutive parts.
uint32_t AdlerOf(const uint8_t* data, size_t n);
uint32_t AdlerJoin(uint32_t first, uint32_t second, uint64_t secondLength);

}  // namespace k4i
