// A JPEG interchange stream checked and trimmed for a page that carries it
// unchanged (PDF's and PostScript's DCTDecode): the frame must be one those
// filters decode (8-bit Huffman-coded baseline, extended or progressive; one,
// three or four components) and its markers well formed up to the first
// scan; the scans are then taken as they stand up to the end of image.
// Kept: the tables, the frame, the restart interval, the JFIF marker and
// Adobe's (its transform tells how the components decode). Left out: EXIF,
// XMP, ICC chunks (the page describes the colours itself), comments,
// thumbnails and the other application markers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpeg/jpeg_codec.h"
#include "platform/last_error.h"
#include "platform/limits.h"

namespace k4i {

namespace {

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Past the entropy-coded data that starts at 'at': the position of the
// first marker other than a stuffed zero, a restart or fill, or n.
size_t SkipEntropyData(const uint8_t* d, size_t n, size_t at) {
  while (at + 1 < n) {
    if (d[at] != 0xFF) {
      ++at;
      continue;
    }
    const uint8_t m = d[at + 1];
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) at += 2;
    else if (m == 0xFF) ++at;
    else return at;
  }
  return n;
}

// The Huffman tables of a DHT segment's payload [p, end): each in bounds,
// of a class and slot a frame has, with codes that fit their lengths (the
// tables a decoder refuses as bogus are refused here too), DC symbols at most
// 15. The slots defined go into dc and ac.
bool HuffmanTablesOk(const uint8_t* d, size_t p, size_t end, bool (&dc)[4], bool (&ac)[4]) {
  while (p < end) {
    if (end - p < 17) return false;
    const uint8_t tc = d[p] >> 4, th = d[p] & 15;
    if (tc > 1 || th > 3) return false;
    uint32_t total = 0, code = 0;
    for (int l = 1; l <= 16; ++l) {
      total += d[p + size_t(l)];
      code += d[p + size_t(l)];
      if (code >= (uint32_t(1) << l)) return false;
      code <<= 1;
    }
    if (total > 256 || end - p - 17 < total) return false;
    if (tc == 0)
      for (uint32_t i = 0; i < total; ++i)
        if (d[p + 17 + i] > 15) return false;
    (tc == 0 ? dc : ac)[th] = true;
    p += 17 + total;
  }
  return true;
}

// The quantization tables of a DQT segment's payload: the slots defined.
bool QuantTablesOk(const uint8_t* d, size_t p, size_t end, bool (&q)[4]) {
  while (p < end) {
    const uint8_t pq = d[p] >> 4, tq = d[p] & 15;
    if (pq > 1 || tq > 3) return false;
    const size_t size = 1 + 64 * (pq + 1u);
    if (end - p < size) return false;
    q[tq] = true;
    p += size;
  }
  return true;
}

}  // namespace

bool TrimJpegForPage(const uint8_t* d, size_t n, TJpegPageStream& out) {
  out = TJpegPageStream{};
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  std::vector<uint8_t>& o = out.data;
  o.reserve(n);
  o.insert(o.end(), d, d + 2);
  bool sof = false, dqt = false, dht = false, jfif = false;
  bool dcDefined[4] = {}, acDefined[4] = {}, quantDefined[4] = {};
  std::vector<uint8_t> ids, quantOf;
  size_t at = 2;
  while (true) {
    if (at + 4 > n || d[at] != 0xFF) return false;
    while (at + 4 <= n && d[at + 1] == 0xFF) ++at;  // fill bytes before a marker
    if (at + 4 > n) return false;
    const uint8_t m = d[at + 1];
    // Standalone markers have no place before the first scan.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) return false;
    const size_t len = Be16(d + at + 2);
    if (len < 2 || len > n - at - 2) return false;
    const uint8_t* seg = d + at;
    const size_t end = at + 2 + len;
    auto keep = [&] { o.insert(o.end(), seg, d + end); };
    switch (m) {
      case 0xC0: case 0xC1: case 0xC2: {
        if (sof || len < 8) return false;
        const uint32_t nf = seg[9];
        if (seg[4] != 8 || (nf != 1 && nf != 3 && nf != 4) || len != 8 + 3 * nf) return false;
        out.height = int32_t(Be16(seg + 5));
        out.width = int32_t(Be16(seg + 7));
        // A height of 0 (a DNL marker after the scan) is a form page filters do not take.
        if (out.width == 0 || out.height == 0) return false;
        for (uint32_t c = 0; c < nf; ++c) {
          const uint8_t* comp = seg + 10 + 3 * c;
          const uint8_t h = comp[1] >> 4, v = comp[1] & 15;
          if (h < 1 || h > 4 || v < 1 || v > 4 || comp[2] > 3) return false;
          ids.push_back(comp[0]);
          quantOf.push_back(comp[2]);
        }
        out.components = int32_t(nf);
        out.progressive = m == 0xC2;
        sof = true;
        keep();
        break;
      }
      case 0xC4:
        if (!HuffmanTablesOk(d, at + 4, end, dcDefined, acDefined)) return false;
        dht = true;
        keep();
        break;
      case 0xDB:
        if (!QuantTablesOk(d, at + 4, end, quantDefined)) return false;
        dqt = true;
        keep();
        break;
      case 0xDD:
        if (len != 4) return false;
        keep();
        break;
      case 0xE0:
        // The JFIF marker, not the JFXX thumbnail extension.
        if (!jfif && len >= 7 && std::memcmp(seg + 4, "JFIF\0", 5) == 0) {
          jfif = true;
          keep();
        }
        break;
      case 0xEE:
        if (len >= 14 && std::memcmp(seg + 4, "Adobe", 5) == 0 && !out.adobe) {
          out.adobe = true;
          out.adobeTransform = seg[15];
          keep();
        }
        break;
      case 0xDA: {
        if (!sof || !dqt || !dht || len < 6) return false;
        const uint32_t ns = seg[4];
        if (ns < 1 || ns > 4 || len != 6 + 2 * ns) return false;
        // The first scan's components need their tables now; later scans may
        // bring their own.
        const uint8_t ss = seg[5 + 2 * ns], ah = seg[7 + 2 * ns] >> 4;
        for (uint32_t c = 0; c < ns; ++c) {
          const auto id = std::find(ids.begin(), ids.end(), seg[5 + 2 * c]);
          if (id == ids.end() || !quantDefined[quantOf[size_t(id - ids.begin())]]) return false;
          const uint8_t td = seg[6 + 2 * c] >> 4, ta = seg[6 + 2 * c] & 15;
          if (td > 3 || ta > 3) return false;
          const bool needDc = !out.progressive || (ss == 0 && ah == 0), needAc = !out.progressive || ss > 0;
          if ((needDc && !dcDefined[td]) || (needAc && !acDefined[ta])) return false;
        }
        // The scans and whatever markers come between them, to the end of image.
        size_t p = end;
        while (true) {
          p = SkipEntropyData(d, n, p);
          if (p + 1 >= n) return false;  // no end of image: cut short
          const uint8_t mm = d[p + 1];
          if (mm == 0xD9) {
            o.insert(o.end(), seg, d + p + 2);
            return true;
          }
          if (mm == 0x01 || mm == 0xD8) return false;
          if (p + 4 > n) return false;
          const size_t l2 = Be16(d + p + 2);
          if (l2 < 2 || l2 > n - p - 2) return false;
          p += 2 + l2;
        }
      }
      case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xC8: case 0xC9: case 0xCA: case 0xCB:
      case 0xCC: case 0xCD: case 0xCE: case 0xCF:
        // Lossless, hierarchical and arithmetic-coded frames.
        return false;
      default:
        break;  // application markers, comments: not needed to decode
    }
    at = end;
  }
}

void MarkRgbForPage(TJpegPageStream& page) {
  if (page.components != 3 || page.adobe) return;
  static const uint8_t kAdobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0, 0, 0, 0, 0};
  std::vector<uint8_t>& d = page.data;
  size_t at = 2;
  // After a JFIF marker, which must come first.
  if (d.size() > 6 && d[2] == 0xFF && d[3] == 0xE0) at = 4 + (size_t(d[4]) << 8 | d[5]);
  if (at > d.size()) return;
  d.insert(d.begin() + std::ptrdiff_t(at), std::begin(kAdobe), std::end(kAdobe));
  page.adobe = true;
  page.adobeTransform = 0;
}

bool ReadJpegCoded(TStream& stream, TIEBitmap& bitmap, TProgressRec& progress, TIOParamsVals& params) {
  if (params.JpegScale != 1) return false;
  const int64_t start = stream.Position();
  bool localAbort = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  // The page holds the stream in memory: far larger ones take the decoding path.
  constexpr int64_t kMaxBytes = int64_t(1) << 28;
  std::vector<uint8_t> bytes;
  try {
    const int32_t skip = FindJpegStart(stream);
    const int64_t size = stream.Size() - start - (skip > 0 ? skip : 0);
    if (skip < 0 || size < 4 || size > kMaxBytes) return false;
    stream.Seek(skip, TSeekOrigin::soCurrent);
    bytes.resize(size_t(size));
    for (int64_t got = 0; got < size;) {
      const int32_t want = int32_t(std::min<int64_t>(size - got, 1 << 30));
      const int32_t r = stream.Read(bytes.data() + got, want);
      if (r <= 0) throw 0;
      got += r;
    }
  } catch (...) {
    stream.SetPosition(start);
    return false;
  }
  stream.SetPosition(start);
  TJpegPageStream page;
  if (!TrimJpegForPage(bytes.data(), bytes.size(), page)) return false;
  // The header as the decoding path reads it: size, colour space, density
  // and every marker, for the metadata.
  TSpanStream header(bytes.data(), bytes.size());
  TIEBitmap unused;
  ReadJpegStream(header, nullptr, unused, false, true, progress, params);
  const bool spaceMatches = (page.components == 1 && params.JpegColorSpace == 1) ||
                            (page.components == 3 && (params.JpegColorSpace == 0 || params.JpegColorSpace == 2)) ||
                            (page.components == 4 && (params.JpegColorSpace == 3 || params.JpegColorSpace == 4));
  if (aborting || params.Width != page.width || params.Height != page.height || params.JpegScaleDenom != 1 ||
      !spaceMatches || !PixelLimitRefusal("JPEG", uint32_t(page.width), uint32_t(page.height)).empty() ||
      !CheckedImageSize(uint32_t(page.width), uint32_t(page.height), 24)) {
    aborting = false;
    return false;
  }
  if (params.JpegColorSpace == 0) MarkRgbForPage(page);
  bitmap.AllocImage(page.width, page.height, ie24Rgb);
  if (bitmap.Format() != ie24Rgb || bitmap.Width() != page.width || bitmap.Height() != page.height) return false;
  TCodedImage& c = params.CodedImage;
  c.Reset();
  c.kind = TCodedKind::Jpeg;
  c.width = page.width;
  c.height = page.height;
  c.components = page.components;
  c.colorTransform = params.JpegColorSpace == 2 || params.JpegColorSpace == 4;
  // Adobe's CMYK is stored as ink complements (the decoding path turns
  // them back the same way).
  c.invertedCmyk = page.components == 4 && page.adobe;
  c.data = std::move(page.data);
  return true;
}

}  // namespace k4i
