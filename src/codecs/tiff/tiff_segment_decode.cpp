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

TTiffFaxRows::TTiffFaxRows(const TTiffSegmentCodec& codec, std::span<const uint8_t> data, int32_t width)
    : codec_(codec), data_(data), width_(width) {
  if (codec.compression == 4 || (codec.compression == 3 && (codec.t4Options & 1)))
    ref_.assign((size_t(std::max(width, 0)) + 7) / 8, 0xFF);  // the row above the first is white
}

bool TTiffFaxRows::Ended() const {
  return codec_.compression == 2 ? pos_ >= int64_t(data_.size()) : pos_ >= int64_t(data_.size()) * 8;
}

// Each row goes on from the bit where the last one ended (modified Huffman
// rows start on a byte), two-dimensional rows against the row above.
void TTiffFaxRows::Next(uint8_t* row) {
  const int32_t fill = codec_.fillOrder == 2 ? 2 : 1;
  if (codec_.compression == 2) {
    if (pos_ >= int64_t(data_.size())) std::memset(row, 0xFF, (size_t(std::max(width_, 0)) + 7) / 8);
    else pos_ += CcittDecodeMH(row, data_.subspan(size_t(pos_)), fill, width_);
  } else if (!ref_.empty()) {
    pos_ = CcittDecode2D(row, data_, fill, width_, (codec_.t4Options & 4) != 0, pos_, ref_.data());
  } else {
    pos_ = CcittDecode1D(row, data_, pos_, fill, width_);
  }
}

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
      // As samples a white run is 0 bits, whatever the photometric says
      // (other readers show a black-is-zero fax file inverted, too).
      TTiffFaxRows fax(codec, std::span<const uint8_t>(in.data(), in.size()), width);
      for (int32_t y = 0; y < rows; ++y) {
        uint8_t* row = out.data() + y * rowBytes;
        fax.Next(row);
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
