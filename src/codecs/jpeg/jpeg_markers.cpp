/*
 * Collects the COM and APPn segments of a JPEG into a capped store while libjpeg parses the
 * header, and words two refusals for the reader. InstallJpegMarkerStore must run before the header
 * is read, and the store must stay alive while markers are being read, because libjpeg holds just
 * a pointer to it. For such a segment the library calls K4iSaveMarker, which pulls bytes through
 * the source manager, refilling its buffer as needed, and then keeps or skips the segment.
 */
#include "codecs/jpeg/jpeg_markers.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <jerror.h>
}

namespace k4i {

namespace {

// Bytes of a marker libjpeg's APP0 and APP14 handling looks at.
constexpr size_t kExamineBytes = 14;

// Our source manager never suspends: fill_input_buffer always returns data
// (a fake end-of-image marker at the end of the stream).
bool NextByte(j_decompress_ptr c, uint8_t& b) {
  jpeg_source_mgr* src = c->src;
  if (src->bytes_in_buffer == 0 && !src->fill_input_buffer(c)) return false;
  b = *src->next_input_byte++;
  --src->bytes_in_buffer;
  return true;
}

bool ReadInto(j_decompress_ptr c, uint8_t* out, size_t n) {
  jpeg_source_mgr* src = c->src;
  // A segment can span several buffer fills: each pass copies what is buffered, and the next one
  // refills.
  while (n > 0) {
    if (src->bytes_in_buffer == 0 && !src->fill_input_buffer(c)) return false;
    const size_t k = std::min(n, src->bytes_in_buffer);
    std::memcpy(out, src->next_input_byte, k);
    src->next_input_byte += k;
    src->bytes_in_buffer -= k;
    out += k;
    n -= k;
  }
  return true;
}

void Examine(j_decompress_ptr c, int marker, const uint8_t* d, size_t n) {
  // Comparing five bytes takes in the zero that ends JFIF in the file; Adobe has five letters and
  // is matched without one.
  if (marker == JPEG_APP0 && n >= 14 && std::memcmp(d, "JFIF", 5) == 0) {
    c->saw_JFIF_marker = TRUE;
    c->JFIF_major_version = d[5];
    c->JFIF_minor_version = d[6];
    c->density_unit = d[7];
    c->X_density = static_cast<UINT16>((d[8] << 8) | d[9]);
    c->Y_density = static_cast<UINT16>((d[10] << 8) | d[11]);
  } else if (marker == JPEG_APP0 + 14 && n >= 12 && std::memcmp(d, "Adobe", 5) == 0) {
    c->saw_Adobe_marker = TRUE;
    c->Adobe_transform = d[11];
  }
}

extern "C" boolean K4iSaveMarker(j_decompress_ptr c) {
  auto* store = static_cast<TJpegMarkerStore*>(c->client_data);
  const int marker = c->unread_marker;
  uint8_t hi = 0, lo = 0;
  if (!NextByte(c, hi) || !NextByte(c, lo)) return FALSE;
  // A length below 2 is bogus; like libjpeg, nothing is kept or skipped.
  const long length = ((hi << 8) | lo) - 2;
  if (length < 0) return TRUE;
  const size_t n = static_cast<size_t>(length);
  // Both caps are tested before the data is allocated, so a segment past them costs no memory.
  const bool keep = store->markers.size() < TJpegMarkerStore::kMaxMarkers &&
                    store->bytes + n <= TJpegMarkerStore::kMaxBytes;
  if (keep) {
    TJpegMarkerStore::TMarker m{static_cast<uint8_t>(marker), std::vector<uint8_t>(n)};
    if (!ReadInto(c, m.data.data(), n)) return FALSE;
    Examine(c, marker, m.data.data(), n);
    store->bytes += n;
    store->markers.push_back(std::move(m));
    return TRUE;
  }
  ++store->skipped;
  uint8_t head[kExamineBytes] = {};
  // Even a skipped APP0 or APP14 has its first bytes examined, since its fields steer the colour
  // conversion; other types are skipped whole.
  const size_t look = (marker == JPEG_APP0 || marker == JPEG_APP0 + 14) ? std::min(n, kExamineBytes) : 0;
  if (!ReadInto(c, head, look)) return FALSE;
  Examine(c, marker, head, look);
  if (n > look) c->src->skip_input_data(c, static_cast<long>(n - look));
  return TRUE;
}

}  // namespace

void InstallJpegMarkerStore(jpeg_decompress_struct& c, TJpegMarkerStore& store) {
  c.client_data = &store;
  jpeg_set_marker_processor(&c, JPEG_COM, K4iSaveMarker);
  for (int m = 0; m < 16; ++m) jpeg_set_marker_processor(&c, JPEG_APP0 + m, K4iSaveMarker);
}

std::string JpegDataShortfall(const jpeg_decompress_struct& c, int64_t bytesLeft) {
  if (c.arith_code) return {};
  int64_t blocks = 0;
  for (int i = 0; i < c.num_components && c.comp_info; ++i)
    blocks += int64_t{c.comp_info[i].width_in_blocks} * c.comp_info[i].height_in_blocks;
  if (bytesLeft < 0) bytesLeft = 0;
  // A 1000 x 1000 gray image has 125 x 125 = 15625 blocks, so 1953 bytes (15624 bits) are refused
  // and 1954 pass.
  if (blocks <= bytesLeft * 8) return {};
  return "truncated JPEG file: " + std::to_string(bytesLeft) + " bytes of image data cannot hold the " +
         std::to_string(blocks) + " blocks of the " + std::to_string(c.image_width) + " x " +
         std::to_string(c.image_height) + " pixels declared";
}

std::string JpegMemoryLimitText(const jpeg_decompress_struct& c, int msgCode, long limit) {
  // Other codes yield an empty text, and the reader then reports libjpeg's own message.
  if (msgCode != JERR_NO_BACKING_STORE && msgCode != JERR_OUT_OF_MEMORY) return {};
  return "JPEG image of " + std::to_string(c.image_width) + " x " + std::to_string(c.image_height) +
         " pixels needs more working memory than the JPEG library's limit of " +
         std::to_string(limit / (1024 * 1024)) + " MiB";
}

}  // namespace k4i
