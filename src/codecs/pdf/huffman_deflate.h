// Deflate data (RFC 1951) that codes every byte as a literal with its own
// dynamic Huffman code: no string matching. On rows that carry predictor
// differences this is about as small as zlib's Huffman-only strategy and
// several times faster, since each byte costs one table look-up and one
// bit append.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace k4i {

// Appends the deflate blocks for data[0, n) to out, starting on a byte
// boundary. When last, the final block ends the deflate stream; otherwise the
// blocks are followed by an empty stored block (as zlib's sync flush), so the
// output ends on a byte boundary and more blocks may follow it.
void HuffmanDeflate(const uint8_t* data, size_t n, bool last, std::vector<uint8_t>& out);
// The same into out, which has room for HuffmanDeflateBound(n) bytes;
// returns the bytes written.
size_t HuffmanDeflateBound(size_t n);
size_t HuffmanDeflate(const uint8_t* data, size_t n, bool last, uint8_t* out);

}  // namespace k4i
