// Fax encoders. Codes are appended most significant bit first into a small
// buffer that goes to the stream through SafeWrite whenever it fills and at
// the end of each row; the last 0-7 bits stay with the caller's state.
#include <cstring>

#include "codecs/tiff/ccitt_codec.h"
#include "codecs/tiff/ccitt_tables.h"
#include "image/bitmap.h"

namespace k4i {

using namespace ccitt;

namespace {

class TBitSink {
 public:
  TBitSink(TStream& stream, bool& aborting, int32_t pendingBits, uint8_t pendingByte)
      : stream_(stream), aborting_(aborting), acc_(pendingByte >> (8 - pendingBits)), bits_(pendingBits) {}

  void Put(uint32_t code, int length) {
    acc_ = (acc_ << length) | code;
    bits_ += length;
    while (bits_ >= 8) {
      bits_ -= 8;
      buf_[used_++] = static_cast<uint8_t>(acc_ >> bits_);
    }
    acc_ &= (uint64_t{1} << bits_) - 1;
    if (used_ > sizeof(buf_) - 8) Flush();
  }
  void Put(TCode c) { Put(c.bits, c.length); }

  // A run of one colour: 2560 make-up codes while more than 2560 remain,
  // one make-up code for the multiple of 64, then the terminating code.
  void PutRun(int64_t run, bool white) {
    const TCode* codes = white ? kWhiteCodes : kBlackCodes;
    while (run > 2560) {
      Put(kExtendedCodes[12]);
      run -= 2560;
    }
    if (run >= 64) {
      const int64_t m = run / 64;
      Put(m <= 27 ? codes[63 + m] : kExtendedCodes[m - 28]);
      run -= m * 64;
    }
    Put(codes[run]);
  }

  void PadToByte() {
    if (bits_) Put(0, 8 - bits_);
  }

  // Writes the full bytes and hands back the pending bits.
  void Finish(int32_t& pendingBits, uint8_t& pendingByte) {
    Flush();
    pendingBits = bits_;
    pendingByte = static_cast<uint8_t>(bits_ ? acc_ << (8 - bits_) : 0);
  }

 private:
  void Flush() {
    if (used_ && !aborting_) SafeWrite(stream_, aborting_, buf_, static_cast<int32_t>(used_));
    used_ = 0;
  }

  TStream& stream_;
  bool& aborting_;
  uint64_t acc_;
  int bits_;
  size_t used_ = 0;
  uint8_t buf_[4096];
};

size_t RowBytes(int32_t width) { return (static_cast<size_t>(width) + 7) >> 3; }

// Runs of a row (1 = black), white first.
void PutRuns(TBitSink& sink, const uint8_t* row, int32_t width) {
  int32_t x = 0;
  bool white = true;
  while (x < width) {
    const int32_t end = FindBit(row, x, width, white);
    sink.PutRun(end - x, white);
    x = end;
    white = !white;
  }
}

// Modified READ coding of a row against the reference row, both given by
// their changes (RowChanges, sentinels included).
void Put2D(TBitSink& sink, const int32_t* c, const int32_t* r, int32_t width) {
  static constexpr TCode kVertical[7] = {{0x02, 7}, {0x02, 6}, {0x02, 3}, {0x1, 1}, {0x3, 3}, {0x03, 6}, {0x03, 7}};
  static constexpr TCode kPass{0x1, 4}, kHorizontal{0x1, 3};
  int64_t a0 = -1;    // before the first pixel
  bool white = true;  // colour of a0
  size_t ia = 0, ib = 0;
  for (;;) {
    while (c[ia] <= a0) ++ia;
    const int64_t a1 = c[ia];
    // b1: first reference change right of a0 to the other colour; steps of
    // two keep the parity (even indices start black runs).
    if ((ib & 1) != (white ? 0u : 1u)) ib ^= 1;
    while (ib >= 2 && r[ib - 2] > a0) ib -= 2;
    while (r[ib] <= a0) ib += 2;
    const int64_t b1 = r[ib], b2 = r[ib + 1];
    if (b2 < a1) {
      sink.Put(kPass);
      a0 = b2;
    } else if (const int64_t d = a1 - b1; d >= -3 && d <= 3) {
      sink.Put(kVertical[d + 3]);
      a0 = a1;
      white = !white;
    } else {
      const int64_t a2 = c[ia + 1];
      sink.Put(kHorizontal);
      sink.PutRun(a1 - (a0 < 0 ? 0 : a0), white);
      sink.PutRun(a2 - a1, !white);
      a0 = a2;
    }
    if (a0 >= width) break;
  }
}

// Changes of the row coded last on this thread are kept with a copy of its
// bits: when the reference row is that row (the usual case) they serve as
// the reference's changes.
struct TChangeBuffers {
  int32_t width = -1;
  std::vector<uint8_t> bits;
  std::vector<int32_t> row, ref;
};

void Put2DRows(TBitSink& sink, const uint8_t* row, const uint8_t* ref, int32_t width) {
  thread_local TChangeBuffers b;
  const size_t bytes = RowBytes(width);
  if (!(b.width == width && b.bits.size() == bytes && std::memcmp(b.bits.data(), ref, bytes) == 0))
    RowChanges(ref, width, true, b.ref);
  RowChanges(row, width, true, b.row);
  Put2D(sink, b.row.data(), b.ref.data(), width);
  std::swap(b.row, b.ref);
  b.bits.assign(row, row + bytes);
  b.width = width;
}

void EndStrip(TStream& stream, bool& aborting, TCcittEncoderState& state, const TCode* tail, int tailCodes) {
  TBitSink sink(stream, aborting, state.pendingBits, state.pendingByte);
  for (int i = 0; i < tailCodes; ++i) sink.Put(tail[i]);
  sink.PadToByte();
  sink.Finish(state.pendingBits, state.pendingByte);
  state = TCcittEncoderState{};
}

bool Usable(int32_t width, TStream&, bool& aborting) { return width > 0 && !aborting; }

}  // namespace

void CcittEncodeMHRow(const uint8_t* row, int32_t width, TStream& stream, bool& aborting) {
  if (!row || !Usable(width, stream, aborting)) return;
  TBitSink sink(stream, aborting, 0, 0);
  PutRuns(sink, row, width);
  sink.PadToByte();
  int32_t bits;
  uint8_t byte;
  sink.Finish(bits, byte);
}

void CcittEncodeG3Row1D(const uint8_t* row, int32_t width, TStream& stream, bool& aborting,
                        TCcittEncoderState& state) {
  if (!row) return EndStrip(stream, aborting, state, nullptr, 0);
  if (!Usable(width, stream, aborting)) return;
  TBitSink sink(stream, aborting, state.pendingBits, state.pendingByte);
  // An EOL before every row: libtiff and other fax readers find rows of
  // compression 3 by their EOLs and reject data without them.
  sink.Put(kEol);
  PutRuns(sink, row, width);
  sink.Finish(state.pendingBits, state.pendingByte);
}

void CcittEncodeG3Row2D(const uint8_t* row, int32_t width, TStream& stream, bool& aborting,
                        TCcittEncoderState& state) {
  if (!row) return EndStrip(stream, aborting, state, &kEol, 1);
  if (!Usable(width, stream, aborting)) return;
  TBitSink sink(stream, aborting, state.pendingBits, state.pendingByte);
  sink.Put(kEol);
  const size_t bytes = RowBytes(width);
  if (state.refRow.size() != bytes) {
    sink.Put(1, 1);
    PutRuns(sink, row, width);
  } else {
    sink.Put(0, 1);
    Put2DRows(sink, row, state.refRow.data(), width);
  }
  state.refRow.assign(row, row + bytes);
  sink.Finish(state.pendingBits, state.pendingByte);
}

void CcittEncodeG4Row(const uint8_t* row, int32_t width, TStream& stream, bool& aborting,
                      TCcittEncoderState& state) {
  static constexpr TCode kEofb[2] = {kEol, kEol};
  if (!row) return EndStrip(stream, aborting, state, kEofb, 2);
  if (!Usable(width, stream, aborting)) return;
  const size_t bytes = RowBytes(width);
  if (state.refRow.size() != bytes) state.refRow.assign(bytes, 0);
  TBitSink sink(stream, aborting, state.pendingBits, state.pendingByte);
  Put2DRows(sink, row, state.refRow.data(), width);
  std::memcpy(state.refRow.data(), row, bytes);
  sink.Finish(state.pendingBits, state.pendingByte);
}

}  // namespace k4i
