#include "codecs/pdf/huffman_deflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace k4i {

namespace {

// Bytes coded with one pair of tables. Smaller blocks follow the changing
// statistics of a photograph's rows more closely; each header costs about
// 150 bytes. 32 KiB gave the smallest output on 2 MP photographs.
constexpr size_t kBlockBytes = size_t{1} << 15;
constexpr int kLiteralCodes = 257;  // bytes 0-255 and 256, the end of block
constexpr int kMaxCodeBits = 15;
constexpr int kMaxLengthCodeBits = 7;
// The order in which the code lengths of the code-length alphabet are sent.
constexpr uint8_t kLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Huffman code lengths for freq[0, n), none above limit. Where the plain
// Huffman tree is too deep the counts are halved (staying at least 1) and
// the tree built again; this loses a few bytes against an optimal limited
// code and needs no more than a few rounds. At least two symbols get a
// code, so every code is complete.
void CodeLengths(const uint32_t* freq, int n, int limit, uint8_t* len) {
  std::vector<uint32_t> f(freq, freq + n);
  for (int used = static_cast<int>(std::count_if(f.begin(), f.end(), [](uint32_t v) { return v != 0; })), i = 0;
       used < 2; ++i)
    if (f[i] == 0) f[i] = 1, ++used;
  std::vector<int> leaves;
  for (int i = 0; i < n; ++i)
    if (f[i]) leaves.push_back(i);
  const int m = static_cast<int>(leaves.size());
  std::vector<uint64_t> weight(2 * m - 1);
  std::vector<int> parent(2 * m - 1), depth(2 * m - 1);
  for (;;) {
    std::stable_sort(leaves.begin(), leaves.end(), [&](int a, int b) { return f[a] < f[b]; });
    for (int i = 0; i < m; ++i) weight[i] = f[leaves[i]];
    // Two queues: the sorted leaves and the internal nodes, which are made
    // in order of weight.
    int nextLeaf = 0, nextNode = m;
    auto take = [&](int made) {
      if (nextLeaf < m && (nextNode >= made || weight[nextLeaf] <= weight[nextNode])) return nextLeaf++;
      return nextNode++;
    };
    for (int made = m; made < 2 * m - 1; ++made) {
      const int a = take(made), b = take(made);
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = made;
    }
    int deepest = 0;
    depth[2 * m - 2] = 0;
    for (int i = 2 * m - 3; i >= 0; --i) deepest = std::max(deepest, depth[i] = depth[parent[i]] + 1);
    if (deepest <= limit) break;
    for (uint32_t& v : f)
      if (v) v = (v + 1) / 2;
  }
  std::memset(len, 0, static_cast<size_t>(n));
  for (int i = 0; i < m; ++i) len[leaves[i]] = static_cast<uint8_t>(depth[i]);
}

// Canonical codes for the lengths (RFC 1951, 3.2.2), bit-reversed, since
// deflate sends a Huffman code from its most significant bit while the
// bit writer fills bytes from the least significant one.
void CanonicalCodes(const uint8_t* len, int n, uint16_t* code) {
  uint16_t count[kMaxCodeBits + 1] = {}, next[kMaxCodeBits + 1] = {};
  for (int i = 0; i < n; ++i) ++count[len[i]];
  count[0] = 0;
  for (int bits = 1, c = 0; bits <= kMaxCodeBits; ++bits) next[bits] = static_cast<uint16_t>(c = (c + count[bits - 1]) << 1);
  for (int i = 0; i < n; ++i) {
    if (!len[i]) continue;
    uint32_t c = next[len[i]]++, r = 0;
    for (int b = 0; b < len[i]; ++b, c >>= 1) r = r << 1 | (c & 1);
    code[i] = static_cast<uint16_t>(r);
  }
}

// Bits are gathered in a 64-bit word and stored 32 at a time into room the
// caller has reserved.
struct TBitWriter {
  uint8_t* p;
  uint64_t acc = 0;
  int fill = 0;
  void Put(uint32_t bits, int count) {
    acc |= static_cast<uint64_t>(bits) << fill;
    fill += count;
    if (fill >= 32) {
      Store32();
      acc >>= 32;
      fill -= 32;
    }
  }
  void Store32() {
    const uint32_t low = static_cast<uint32_t>(acc);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(low >> (8 * i));
    p += 4;
  }
  // Pads with zero bits to the next byte boundary and stores what is left.
  uint8_t* Align() {
    for (; fill > 0; fill -= 8, acc >>= 8) *p++ = static_cast<uint8_t>(acc);
    fill = 0;
    acc = 0;
    return p;
  }
};

void PutBlock(TBitWriter& bw, const uint8_t* data, size_t n, bool final) {
  // Four counts a byte value, since predictor differences keep hitting the
  // same few counters and each increment would wait for the one before.
  uint32_t part[4][256] = {};
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    ++part[0][data[k]];
    ++part[1][data[k + 1]];
    ++part[2][data[k + 2]];
    ++part[3][data[k + 3]];
  }
  for (; k < n; ++k) ++part[0][data[k]];
  uint32_t freq[kLiteralCodes];
  for (int v = 0; v < 256; ++v) freq[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
  freq[256] = 1;
  uint8_t litLen[kLiteralCodes];
  uint16_t litCode[kLiteralCodes] = {};
  CodeLengths(freq, kLiteralCodes, kMaxCodeBits, litLen);
  CanonicalCodes(litLen, kLiteralCodes, litCode);

  // No string matches, yet the header must describe a distance code: two
  // codes of one bit make a complete one, which every inflater accepts.
  uint8_t lengths[kLiteralCodes + 2];
  std::memcpy(lengths, litLen, kLiteralCodes);
  lengths[kLiteralCodes] = lengths[kLiteralCodes + 1] = 1;
  uint32_t lenFreq[19] = {};
  for (uint8_t l : lengths) ++lenFreq[l];
  uint8_t lenLen[19];
  uint16_t lenCode[19] = {};
  CodeLengths(lenFreq, 19, kMaxLengthCodeBits, lenLen);
  CanonicalCodes(lenLen, 19, lenCode);
  int sent = 19;
  while (sent > 4 && lenLen[kLengthOrder[sent - 1]] == 0) --sent;

  bw.Put(final ? 1 : 0, 1);
  bw.Put(2, 2);                // dynamic Huffman codes
  bw.Put(kLiteralCodes - 257, 5);
  bw.Put(2 - 1, 5);            // two distance codes
  bw.Put(static_cast<uint32_t>(sent - 4), 4);
  for (int i = 0; i < sent; ++i) bw.Put(lenLen[kLengthOrder[i]], 3);
  for (uint8_t l : lengths) bw.Put(lenCode[l], lenLen[l]);

  // The literal codes with their lengths in one word: code in the low
  // 16 bits.
  uint32_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = litCode[i] | static_cast<uint32_t>(litLen[i]) << 16;
  // The bytes go through locals: stores through the byte pointer could
  // otherwise alias the writer's fields and keep them out of registers.
  // Three codes of at most 15 bits fit above at most 7 pending bits; then
  // all eight bytes of the word are stored and the pointer moves by the
  // whole bytes, with no branch on the fill (the room has 8 spare bytes).
  uint8_t* p = bw.p;
  uint64_t acc = bw.acc;
  int fill = bw.fill;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (fill >= 8) *p++ = static_cast<uint8_t>(acc), acc >>= 8, fill -= 8;
    for (; i + 3 <= n; i += 3) {
      const uint32_t a = table[data[i]], b = table[data[i + 1]], c = table[data[i + 2]];
      acc |= static_cast<uint64_t>(a & 0xFFFF) << fill;
      fill += static_cast<int>(a >> 16);
      acc |= static_cast<uint64_t>(b & 0xFFFF) << fill;
      fill += static_cast<int>(b >> 16);
      acc |= static_cast<uint64_t>(c & 0xFFFF) << fill;
      fill += static_cast<int>(c >> 16);
      std::memcpy(p, &acc, 8);
      p += fill >> 3;
      acc >>= fill & ~7;
      fill &= 7;
    }
  }
  bw.p = p;
  bw.acc = acc;
  bw.fill = fill;
  for (; i < n; ++i) bw.Put(table[data[i]] & 0xFFFF, static_cast<int>(table[data[i]] >> 16));
  bw.Put(litCode[256], litLen[256]);
}

}  // namespace

size_t HuffmanDeflateBound(size_t n) {
  // At most 15 bits a byte, a header of at most 3 + 14 + 57 + 259 x 7 bits
  // a block, the stored block or padding at the end, and the 8 bytes the
  // coding loop may store past its last byte.
  const size_t blocks = std::max<size_t>(1, (n + kBlockBytes - 1) / kBlockBytes);
  return n / 8 * 15 + 16 + blocks * 256 + 16;
}

size_t HuffmanDeflate(const uint8_t* data, size_t n, bool last, uint8_t* out) {
  const size_t blocks = std::max<size_t>(1, (n + kBlockBytes - 1) / kBlockBytes);
  TBitWriter bw{out};
  for (size_t b = 0; b < blocks; ++b) {
    const size_t from = b * kBlockBytes, count = std::min(kBlockBytes, n - std::min(n, from));
    PutBlock(bw, data + from, count, last && b + 1 == blocks);
  }
  if (last) return static_cast<size_t>(bw.Align() - out);
  bw.Put(0, 3);  // a stored block, not final
  uint8_t* p = bw.Align();
  const uint8_t empty[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(p, empty, 4);
  return static_cast<size_t>(p + 4 - out);
}

void HuffmanDeflate(const uint8_t* data, size_t n, bool last, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + HuffmanDeflateBound(n));
  out.resize(start + HuffmanDeflate(data, n, last, out.data() + start));
}

}  // namespace k4i
