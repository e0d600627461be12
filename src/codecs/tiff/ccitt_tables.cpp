/*
 * Holds the fax code words and expands them into lookup tables that turn a fixed number of
 * upcoming bits into a code's meaning and length in one step. Code words are spelled as binary
 * digit strings, which Bits converts. The encoders index the code arrays by run length, while
 * Build spreads the same arrays and the mode codes over the tables, so both directions share one
 * definition of each run code. Tables runs Build on the first call and then hands out the same
 * object.
 */
#include "codecs/tiff/ccitt_tables.h"

#include <cassert>

namespace k4i::ccitt {

// The length comes from sizeof, so the argument must be a string literal and not a pointer.
// Leading zeros survive only in the length: C("0111") gives bits 7, length 4.
#define C(s) TCode{static_cast<uint16_t>(Bits(s)), static_cast<uint8_t>(sizeof(s) - 1)}

namespace {
// Reads the digits as a binary number, first digit most significant: "0001100" gives 12. The
// longest code here has 13 digits, so the cast to uint16_t loses nothing.
constexpr unsigned Bits(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 2 + (*s == '1');
  return v;
}
}  // namespace

// The position is the meaning, so the order must not change. Run lengths 0 to 63 are their own
// index, and a make-up code for m x 64 sits at 63 + m: 128 is at 65, and 1728 (m = 27) at 90, the
// last.
const TCode kWhiteCodes[91] = {
    C("00110101"), C("000111"), C("0111"), C("1000"), C("1011"), C("1100"), C("1110"), C("1111"),
    C("10011"), C("10100"), C("00111"), C("01000"), C("001000"), C("000011"), C("110100"), C("110101"),
    C("101010"), C("101011"), C("0100111"), C("0001100"), C("0001000"), C("0010111"), C("0000011"),
    C("0000100"), C("0101000"), C("0101011"), C("0010011"), C("0100100"), C("0011000"), C("00000010"),
    C("00000011"), C("00011010"), C("00011011"), C("00010010"), C("00010011"), C("00010100"),
    C("00010101"), C("00010110"), C("00010111"), C("00101000"), C("00101001"), C("00101010"),
    C("00101011"), C("00101100"), C("00101101"), C("00000100"), C("00000101"), C("00001010"),
    C("00001011"), C("01010010"), C("01010011"), C("01010100"), C("01010101"), C("00100100"),
    C("00100101"), C("01011000"), C("01011001"), C("01011010"), C("01011011"), C("01001010"),
    C("01001011"), C("00110010"), C("00110011"), C("00110100"),
    // make-up 64 .. 1728
    C("11011"), C("10010"), C("010111"), C("0110111"), C("00110110"), C("00110111"), C("01100100"),
    C("01100101"), C("01101000"), C("01100111"), C("011001100"), C("011001101"), C("011010010"),
    C("011010011"), C("011010100"), C("011010101"), C("011010110"), C("011010111"), C("011011000"),
    C("011011001"), C("011011010"), C("011011011"), C("010011000"), C("010011001"), C("010011010"),
    C("011000"), C("010011011")};

// Same layout as the white table. Its longest codes have 13 digits, which is the least
// kRunIndexBits can be.
const TCode kBlackCodes[91] = {
    C("0000110111"), C("010"), C("11"), C("10"), C("011"), C("0011"), C("0010"), C("00011"), C("000101"),
    C("000100"), C("0000100"), C("0000101"), C("0000111"), C("00000100"), C("00000111"), C("000011000"),
    C("0000010111"), C("0000011000"), C("0000001000"), C("00001100111"), C("00001101000"),
    C("00001101100"), C("00000110111"), C("00000101000"), C("00000010111"), C("00000011000"),
    C("000011001010"), C("000011001011"), C("000011001100"), C("000011001101"), C("000001101000"),
    C("000001101001"), C("000001101010"), C("000001101011"), C("000011010010"), C("000011010011"),
    C("000011010100"), C("000011010101"), C("000011010110"), C("000011010111"), C("000001101100"),
    C("000001101101"), C("000011011010"), C("000011011011"), C("000001010100"), C("000001010101"),
    C("000001010110"), C("000001010111"), C("000001100100"), C("000001100101"), C("000001010010"),
    C("000001010011"), C("000000100100"), C("000000110111"), C("000000111000"), C("000000100111"),
    C("000000101000"), C("000001011000"), C("000001011001"), C("000000101011"), C("000000101100"),
    C("000001011010"), C("000001100110"), C("000001100111"),
    // make-up 64 .. 1728
    C("0000001111"), C("000011001000"), C("000011001001"), C("000001011011"), C("000000110011"),
    C("000000110100"), C("000000110101"), C("0000001101100"), C("0000001101101"), C("0000001001010"),
    C("0000001001011"), C("0000001001100"), C("0000001001101"), C("0000001110010"), C("0000001110011"),
    C("0000001110100"), C("0000001110101"), C("0000001110110"), C("0000001110111"), C("0000001010010"),
    C("0000001010011"), C("0000001010100"), C("0000001010101"), C("0000001011010"), C("0000001011011"),
    C("0000001100100"), C("0000001100101")};

// 1792 .. 2560
const TCode kExtendedCodes[13] = {C("00000001000"),  C("00000001100"),  C("00000001101"),  C("000000010010"),
                                  C("000000010011"), C("000000010100"), C("000000010101"), C("000000010110"),
                                  C("000000010111"), C("000000011100"), C("000000011101"), C("000000011110"),
                                  C("000000011111")};

#undef C

namespace {

// Every index whose leading bits are the code gets the entry.
template <typename E>
void Spread(E* table, int indexBits, TCode code, E entry) {
  // Index bits left over after the code. A code longer than the index would make this negative and
  // the shifts below invalid.
  const int free = indexBits - code.length;
  // With a 13-bit index, the code 0111 leaves 9 free bits: base is 7 << 9 = 3584 and the entry
  // fills 3584 to 4095.
  const unsigned base = static_cast<unsigned>(code.bits) << free;
  for (unsigned i = 0; i < (1u << free); ++i) {
    // Length 0 marks a free slot, so the table must start zeroed and entries passed in need a
    // non-zero length.
    assert(table[base | i].length == 0 && "fax code tables are prefix-free");
    table[base | i] = entry;
  }
}

// The extended codes go into both colours' tables. No run code begins with more than seven zeros,
// so the closing loop over indexes 0 to 15 overwrites none. Indexes 16 to 31, eight zeros and a
// one, match nothing and stay kRunInvalid.
void FillRuns(TRunEntry* t, const TCode* codes) {
  for (int i = 0; i < 91; ++i) {
    const bool makeup = i >= 64;
    // Inverse of the array layout: i = 64 gives 64, i = 90 gives 27 x 64 = 1728.
    const uint16_t run = static_cast<uint16_t>(makeup ? (i - 63) * 64 : i);
    Spread(t, kRunIndexBits, codes[i], TRunEntry{run, codes[i].length, makeup ? kRunMakeup : kRunTerminating});
  }
  for (int i = 0; i < 13; ++i)
    Spread(t, kRunIndexBits, kExtendedCodes[i],
           TRunEntry{static_cast<uint16_t>(1792 + 64 * i), kExtendedCodes[i].length, kRunMakeup});
  // Nine or more leading zeros: EOL with fill, or a bare zero prefix; the
  // decoder looks at more bits than the index holds.
  for (unsigned i = 0; i < (1u << (kRunIndexBits - 9)); ++i) t[i] = TRunEntry{0, 0, kRunZeros};
}

// The value-initialisation of t matters: Spread relies on zero lengths, and unfilled run entries
// read as kRunInvalid.
TTables Build() {
  TTables t{};
  FillRuns(t.white, kWhiteCodes);
  FillRuns(t.black, kBlackCodes);
  // Here s is a pointer, so the length has to come from strlen and not from sizeof as in C.
  auto mode = [&](const char* s, TMode m, int8_t off) {
    Spread(t.mode, kModeIndexBits, TCode{static_cast<uint16_t>(Bits(s)), static_cast<uint8_t>(__builtin_strlen(s))},
           TModeEntry{m, static_cast<uint8_t>(__builtin_strlen(s)), off});
  };
  // The offsets mirror the encoder's kVertical table: "011" is sent when the change lies one pixel
  // right of the reference's, "010" when it lies one pixel left.
  mode("1", kModeVertical, 0);
  mode("011", kModeVertical, 1);
  mode("000011", kModeVertical, 2);
  mode("0000011", kModeVertical, 3);
  mode("010", kModeVertical, -1);
  mode("000010", kModeVertical, -2);
  mode("0000010", kModeVertical, -3);
  mode("001", kModeHorizontal, 0);
  mode("0001", kModePass, 0);
  // 0000001 starts the 2-D extension 0000001111; 0000000 starts EOL, the
  // 1-D extension or fill: both are told apart on more bits.
  t.mode[1] = TModeEntry{kModeExtension2D, 7, 0};
  // The nine codes above cover 126 of the 128 indexes. This entry and the previous one take the
  // last two, so no mode lookup meets an unfilled slot.
  t.mode[0] = TModeEntry{kModeZeros, 7, 0};
  return t;
}

}  // namespace

const TTables& Tables() {
  static const TTables tables = Build();
  return tables;
}

}  // namespace k4i::ccitt
