#include "codecs/tiff/tiff_segment_decode.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "codecs/tiff/ccitt_codec.h"
#include "codecs/tiff/tiff_packbits.h"

namespace k4i {

namespace {

std::string Inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "cannot start the Deflate decoder";
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
  int rc = Z_OK;
  while (z.avail_out > 0 && rc == Z_OK) rc = inflate(&z, Z_SYNC_FLUSH);
  size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (produced < out.size())
    return rc == Z_DATA_ERROR ? "corrupt Deflate data in a strip or tile" : "truncated Deflate data in a strip or tile";
  return {};
}

}  // namespace

bool TiffSegmentCompressionSupported(uint16_t compression) {
  return (compression >= 1 && compression <= 5) || compression == 8 || compression == 32946 || compression == 32773;
}

std::string DecodeTiffSegment(const TTiffSegmentCodec& codec, const std::vector<uint8_t>& in, int32_t width,
                              int32_t rows, int64_t rowBytes, std::vector<uint8_t>& out) {
  // Only the fax and Deflate paths may leave bytes unwritten; the others
  // fill the whole buffer or fail.
  out.resize(static_cast<size_t>(rowBytes * rows));
  if (codec.compression != 1 && codec.compression != 5 && codec.compression != 32773) std::fill(out.begin(), out.end(), 0);
  switch (codec.compression) {
    case 1:
      if (static_cast<int64_t>(in.size()) < rowBytes * rows) return "truncated uncompressed strip or tile";
      std::memcpy(out.data(), in.data(), out.size());
      return {};
    case 8:
    case 32946:
      return Inflate(in, out);
    case 5: {
      if (!codec.lzw) return "TIFF LZW data but no LZW decoder is installed";
      // A null data pointer would ask the decoder to release its state.
      static const uint8_t kNoData = 0;
      const uint8_t* const data = in.empty() ? &kNoData : in.data();
      void* state = nullptr;
      std::string why;
      for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* row = codec.lzw(data, int64_t(in.size()), int32_t(rowBytes), state);
        if (!row) {
          why = "corrupt LZW data in a strip or tile";
          break;
        }
        std::memcpy(out.data() + y * rowBytes, row, size_t(rowBytes));
      }
      codec.lzw(nullptr, 0, 0, state);
      return why;
    }
    case 2:
    case 3:
    case 4: {
      // The decoders give 1 for white; each row goes on from the bit where
      // the last one ended, against the row above.
      const std::span<const uint8_t> data(in.data(), in.size());
      const int32_t fill = codec.fillOrder == 2 ? 2 : 1;
      const bool twoD = codec.compression == 4 || (codec.t4Options & 1);
      std::vector<uint8_t> ref(size_t(rowBytes), 0xFF);
      int64_t pos = 0, bitPos = 0;
      for (int32_t y = 0; y < rows; ++y) {
        uint8_t* row = out.data() + y * rowBytes;
        if (codec.compression == 2) {
          if (pos >= int64_t(in.size())) std::memset(row, 0xFF, size_t(rowBytes));
          else pos += CcittDecodeMH(row, data.subspan(size_t(pos)), fill, width);
        } else if (twoD) {
          bitPos = CcittDecode2D(row, data, fill, width, (codec.t4Options & 4) != 0, bitPos, ref.data());
        } else {
          bitPos = CcittDecode1D(row, data, bitPos, fill, width);
        }
        // As samples a white run is 0 bits, whatever the photometric says
        // (other readers show a black-is-zero fax file inverted, too).
        for (int64_t i = 0; i < rowBytes; ++i) row[i] = uint8_t(~row[i]);
      }
      return {};
    }
    case 32773: {
      // Runs may cross rows, so the strip is decoded as one run of bytes.
      TPackBitsDecodeResult r = PackBitsDecodeRow(in.data(), in.size(), out.data(), out.size());
      if (r.produced < out.size()) return "truncated PackBits data in a strip or tile";
      return {};
    }
    default:
      return "TIFF compression " + std::to_string(codec.compression) + " is not supported";
  }
}

}  // namespace k4i
