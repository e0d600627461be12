// Inflating a raw deflate stream whole, for the tests of our deflate coders.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace k4i::testsupport {

// Inflates in into out (at most capacity bytes); false unless the stream
// ends exactly at in's last byte.
inline bool InflateRaw(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t capacity) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.assign(capacity, 0);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

}  // namespace k4i::testsupport
