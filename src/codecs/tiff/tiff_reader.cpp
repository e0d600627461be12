// TIFF reader: one directory of the main chain into a TIEBitmap. With
// several threads and a bitmap whose rows stay put in memory, the caller's
// thread reads strips and tiles into a ring of slots while worker threads
// decompress them and turn them into bitmap rows; otherwise they are
// decompressed in batches (on the workers, if any) and stored in file order
// on the caller's thread. A few segments are in flight either way.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstring>
#include <thread>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/tiff/tiff_codec.h"
#include "codecs/tiff/tiff_directory.h"
#include "codecs/tiff/tiff_exif.h"
#include "codecs/tiff/tiff_predictor.h"
#include "codecs/tiff/tiff_segment_decode.h"
#include "codec_api/colorspace.h"
#include "image/bitmap_orientation.h"
#include "platform/last_error.h"
#include "platform/limits.h"
#include "platform/worker_pool.h"

namespace k4i {

namespace {

std::atomic<int64_t> g_segmentsDecoded{0}, g_bytesRead{0}, g_largestBuffer{0};

void NoteBuffer(size_t bytes) {
  int64_t seen = g_largestBuffer.load(std::memory_order_relaxed);
  while (int64_t(bytes) > seen && !g_largestBuffer.compare_exchange_weak(seen, int64_t(bytes))) {
  }
}

enum : uint16_t {
  kNewSubfileType = 254, kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258, kCompression = 259,
  kPhotometric = 262, kFillOrder = 266, kDocumentName = 269, kImageDescription = 270, kStripOffsets = 273,
  kOrientation = 274, kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279, kXResolution = 282,
  kYResolution = 283, kPlanarConfig = 284, kPageName = 285, kXPosition = 286, kYPosition = 287,
  kT4Options = 292, kResolutionUnit = 296, kPageNumber = 297, kSoftware = 305, kPredictor = 317,
  kColorMap = 320, kTileWidth = 322, kTileLength = 323, kTileOffsets = 324, kTileByteCounts = 325,
  kExtraSamples = 338, kSampleFormat = 339, kJpegTables = 347, kJpegProc = 512, kJpegIfOffset = 513,
  kJpegIfLength = 514, kAnnotation = 32932, kIptc = 33723,
};

uint8_t MapCompression(uint32_t c, uint32_t t4) {
  switch (c) {
    case 1: return ioTIFF_UNCOMPRESSED;
    case 2: return ioTIFF_CCITT1D;
    case 3: return (t4 & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case 4: return ioTIFF_G4FAX;
    case 5: return ioTIFF_LZW;
    case 6: return ioTIFF_OLDJPEG;
    case 7: return ioTIFF_JPEG;
    case 32773: return ioTIFF_PACKBITS;
    default: return 9;
  }
}

// What a decoded segment holds and how its samples become pixels.
struct TLayout {
  int32_t width = 0, height = 0;
  uint32_t spp = 1, bits = 1, photometric = 2, planar = 1, predictor = 1, extra = 0;
  bool bigEndian = false;
  bool twelveBitMolli = false;
  std::vector<TRGB> colorMap;
  // YCbCr without JPEG: subsampling, luma coefficients, reference range.
  uint32_t subH = 1, subV = 1;
  double luma[3] = {0.299, 0.587, 0.114};
  double refBW[6] = {0, 255, 128, 255, 128, 255};
};

// One strip or tile: where it goes and the file data of each plane.
struct TSegment {
  int32_t x0 = 0, y0 = 0, width = 0, rows = 0;  // stored size
  std::vector<std::vector<uint8_t>> planes;     // compressed
  std::vector<uint8_t> decoded;                 // chunky rows, 16-bit in host order
  std::string error;
  bool stored = false;  // already in the bitmap
};

int64_t PlaneRowBytes(int64_t width, uint32_t bits, uint32_t samples) { return (width * bits * samples + 7) / 8; }

uint32_t SampleAt(const uint8_t* row, uint32_t bits, int64_t index) {
  if (bits == 8) return row[index];
  if (bits == 16) {
    uint16_t v;
    std::memcpy(&v, row + index * 2, 2);
    return v;
  }
  int64_t bit = index * bits;
  uint32_t v = 0;
  for (uint32_t b = 0; b < bits; ++b, ++bit) v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
  return v;
}

uint8_t To8(uint32_t v, uint32_t bits) {
  if (bits == 8) return uint8_t(v);
  if (bits == 16) return uint8_t(v >> 8);
  return uint8_t((v * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1));
}

// Colour stored multiplied by its (associated) alpha back to plain colour.
void Unpremultiply(TRGB& c, uint8_t a) {
  if (a == 0 || a == 255) return;
  auto u = [a](uint8_t v) { return uint8_t(std::min(255, (v * 255 + a / 2) / a)); };
  c = TRGB{u(c.b), u(c.g), u(c.r)};
}

// The frame size from the first SOF marker of a JPEG stream (found within
// the first 100 bytes, like the JPEG reader does), walking the marker
// segments without decoding anything. False when no frame header is found
// before the scan or the end of the data.
bool JpegFrameSize(const std::vector<uint8_t>& d, uint32_t& width, uint32_t& height) {
  size_t at = 0;
  while (at + 2 < d.size() && at < 100 && !(d[at] == 0xFF && d[at + 1] == 0xD8)) ++at;
  if (at + 2 >= d.size() || at >= 100) return false;
  at += 2;
  while (at + 4 <= d.size()) {
    if (d[at] != 0xFF) return false;
    const uint8_t m = d[at + 1];
    if (m == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      at += 2;
      continue;
    }
    if (m == 0xDA || m == 0xD9) return false;  // scan or end before any frame
    const size_t len = size_t(d[at + 2]) << 8 | d[at + 3];
    if (len < 2) return false;
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (at + 9 > d.size()) return false;
      height = uint32_t(d[at + 5]) << 8 | d[at + 6];
      width = uint32_t(d[at + 7]) << 8 | d[at + 8];
      return true;
    }
    at += 2 + len;
  }
  return false;
}

// The coded data of a page that a PDF or PostScript page can carry as it
// stands, into params.CodedImage; false where the pixels must be decoded.
// Every strip is read whole and inside the file before anything is taken.
bool ReadStrips(TTiffFile& file, const TTiffDirectory& dir, int32_t height, size_t most,
                std::vector<std::vector<uint8_t>>& strips) {
  std::vector<uint32_t> offsets, counts;
  if (dir.Has(kTileWidth) || dir.Has(kTileLength) || !dir.Ints(kStripOffsets, offsets) ||
      !dir.Ints(kStripByteCounts, counts))
    return false;
  uint32_t rps = dir.Int(kRowsPerStrip, uint32_t(height));
  if (rps == 0 || rps > uint32_t(height)) rps = uint32_t(height);
  const size_t n = size_t((int64_t(height) + rps - 1) / rps);
  if (n > most || offsets.size() < n || counts.size() < n) return false;
  int64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t off = offsets[i], count = counts[i];
    total += count;
    if (count == 0 || off > file.Size() || count > file.Size() - off || total > file.Size()) return false;
  }
  strips.resize(n);
  for (size_t i = 0; i < n; ++i) {
    strips[i].resize(counts[i]);
    if (!file.ReadAt(offsets[i], strips[i].data(), counts[i], "strip")) return false;
  }
  return true;
}

// Bilevel CCITT data: modified Huffman strips follow each other as one
// stream (every row starts on a byte and no strip ends in a code of its
// own); Group 3 strips end with an RTC and Group 4 strips restart from a
// white reference row, so those pass on as one strip only.
bool FaxPassThrough(TTiffFile& file, const TTiffDirectory& dir, const TLayout& l, uint32_t compression, uint32_t t4,
                    TIOParamsVals& p) {
  if (compression < 2 || compression > 4 || l.bits != 1 || l.spp != 1 || l.photometric > 1) return false;
  // Uncompressed mode inside the fax data.
  if ((compression == 3 && (t4 & 2)) || (compression == 4 && (dir.Int(293, 0) & 2))) return false;
  std::vector<std::vector<uint8_t>> strips;
  if (!ReadStrips(file, dir, l.height, compression == 2 ? SIZE_MAX : 1, strips)) return false;
  TCodedImage& c = p.CodedImage;
  c.Reset();
  if (strips.size() == 1) c.data = std::move(strips[0]);
  else for (const auto& s : strips) c.data.insert(c.data.end(), s.begin(), s.end());
  // The filters read the most significant bit first.
  if (dir.Int(kFillOrder, 1) == 2)
    for (uint8_t& b : c.data) b = uint8_t((b * 0x0202020202ULL & 0x010884422010ULL) % 1023);
  // The end of the data said in codes after the last row, as encoders write
  // it: Group 4's end of block (two EOLs), Group 3's RTC (six EOLs, each
  // with its 2-D tag bit where rows are mixed). Ghostscript's PostScript
  // filter drops a last row whose codes end too near the end of the data to
  // look ahead; the filters read no further than Rows rows or this code.
  if (compression != 2) {
    const int eols = compression == 4 ? 2 : 6, bits = compression == 3 && (t4 & 1) ? 13 : 12;
    uint32_t acc = 0;
    int used = 0;
    for (int e = 0; e < eols; ++e)
      for (int b = bits - 1; b >= 0; --b) {
        // 000000000001, then the tag bit 1.
        acc = acc << 1 | (b < bits - 11 ? 1u : 0u);
        if (++used == 8) c.data.push_back(uint8_t(acc)), acc = 0, used = 0;
      }
    if (used) c.data.push_back(uint8_t(acc << (8 - used)));
  }
  c.kind = TCodedKind::Fax;
  c.width = l.width;
  c.height = l.height;
  // Mixed 1-D and 2-D rows: any count of 2-D rows may follow a 1-D row.
  c.k = compression == 4 ? -1 : compression == 3 && (t4 & 1) ? std::max(1, l.height) : 0;
  c.byteAlign = compression == 2;
  // The codes' white runs are zero samples: black where black is zero.
  c.blackIs1 = l.photometric == 1;
  return true;
}

// A JPEG-compressed page of one strip: its stream, with the JPEGTables
// spliced in after the start of image, must be a complete stream whose frame
// is the page.
bool JpegPassThrough(TTiffFile& file, const TTiffDirectory& dir, const TLayout& l, TIOParamsVals& p) {
  const bool gray = l.photometric == 1 && l.spp == 1, rgb = l.photometric == 2 && l.spp == 3,
             ycc = l.photometric == 6 && l.spp == 3;
  if (l.bits != 8 || l.planar != 1 || !(gray || rgb || ycc) || l.extra != 0) return false;
  std::vector<std::vector<uint8_t>> strips;
  if (!ReadStrips(file, dir, l.height, 1, strips)) return false;
  std::vector<uint8_t> stream = std::move(strips[0]), tables;
  if (const TTiffEntry* e = dir.Find(kJpegTables)) {
    if (!dir.Bytes(*e, tables, 1 << 24)) return false;
    if (tables.size() < 4 || tables[0] != 0xFF || tables[1] != 0xD8 || stream.size() < 2) return false;
    size_t end = tables.size();
    if (tables[end - 2] == 0xFF && tables[end - 1] == 0xD9) end -= 2;
    stream.insert(stream.begin() + 2, tables.begin() + 2, tables.begin() + std::ptrdiff_t(end));
  }
  TJpegPageStream page;
  if (!TrimJpegForPage(stream.data(), stream.size(), page)) return false;
  if (page.width != l.width || page.height != l.height || page.components != int32_t(l.spp)) return false;
  // An Adobe marker decides the transform for every decoder: it must say
  // what the photometric does.
  if (page.adobe && page.adobeTransform != (ycc ? 1 : 0)) return false;
  if (rgb) MarkRgbForPage(page);
  TCodedImage& c = p.CodedImage;
  c.Reset();
  c.kind = TCodedKind::Jpeg;
  c.width = l.width;
  c.height = l.height;
  c.components = int32_t(l.spp);
  c.colorTransform = ycc;
  c.data = std::move(page.data);
  return true;
}

class TTiffImageReader {
 public:
  TTiffImageReader(TTiffFile& file, const TTiffDirectory& dir, TIEBitmap& bitmap, TIOParamsVals& params,
                   TProgressRec& progress, TIEMask* mask)
      : file_(file), dir_(dir), bmp_(bitmap), params_(params), progress_(progress), mask_(mask) {}

  bool Prepare(TLayout& l, uint32_t compression, uint32_t t4, TTiffLzwDecoderFunc lzw);
  void Run();

 private:
  void RunPipelined(int32_t threads, int32_t slots);
  void RunBatched(int32_t threads, int32_t batch);
  void Load(TSegment& s, int32_t k);
  bool CollectSegments();
  void ReadSegmentData(TSegment& s, size_t index);
  void Decode(TSegment& s);
  void DecodeJpeg(TSegment& s);
  void YCbCrToRgb(TSegment& s, const std::vector<uint8_t>& units);
  void Store(TSegment& s);
  void StoreRow(const uint8_t* src, int32_t n, int32_t x0, int32_t y);
  void Unstore(const TSegment& s);
  uint8_t* Row(int32_t y) { return rows_.empty() ? bmp_.GetRow(y) : rows_[size_t(y)]; }
  bool Failed(const std::string& why) {
    Fail(progress_, why);
    return false;
  }

  TTiffFile& file_;
  const TTiffDirectory& dir_;
  TIEBitmap& bmp_;
  TIOParamsVals& params_;
  TProgressRec& progress_;
  TIEMask* mask_;
  TLayout l_;
  TTiffSegmentCodec codec_;
  bool tiled_ = false;
  int64_t maxCompressed_ = 0;
  int64_t readBudget_ = 0;  // bytes all segments may still read
  bool ycbcr_ = false;  // subsampled YCbCr data units, turned into RGB
  int32_t segW_ = 0, segH_ = 0, across_ = 0, perPlane_ = 0;
  std::vector<uint32_t> offsets_, counts_;
  bool haveCounts_ = false;
  std::vector<uint8_t> jpegTables_;
  uint32_t decodedSpp_ = 0, decodedPhotometric_ = 0;
  // 8-bit RGB with predictor 2: the differences are summed while the rows
  // go into the bitmap, saving a pass over each segment.
  bool predictInStore_ = false;
  // Bilevel fax data is decoded row by row straight into the bitmap when the
  // segment is stored: no segment-sized buffer, however wide the rows.
  bool faxRows_ = false;
  // CIELab by the format's definition, unless a host installed a colour-space
  // conversion of its own.
  bool labExact_ = DefaultColorSpaceConversionInForce();
  // The bitmap's rows when they stay put (not a file-backed window), so that
  // worker threads can fill them.
  std::vector<uint8_t*> rows_;
};

bool TTiffImageReader::Prepare(TLayout& l, uint32_t compression, uint32_t t4, TTiffLzwDecoderFunc lzw) {
  l_ = l;
  codec_.compression = uint16_t(compression);
  codec_.fillOrder = uint16_t(dir_.Int(kFillOrder, 1));
  codec_.t4Options = t4;
  codec_.lzw = lzw;
  tiled_ = dir_.Has(kTileWidth) || dir_.Has(kTileLength);
  if (tiled_) {
    segW_ = int32_t(std::min<uint32_t>(dir_.Int(kTileWidth, 0), INT32_MAX));
    segH_ = int32_t(std::min<uint32_t>(dir_.Int(kTileLength, 0), INT32_MAX));
    // Tiles are multiples of 16 pixels wide, so bilevel tiles start on a byte.
    if (l_.bits * l_.spp < 8 && segW_ % 8 != 0)
      return Failed("TIFF tile width " + std::to_string(segW_) + " is not a multiple of 16");
    if (segW_ <= 0 || segH_ <= 0) return Failed("TIFF tile size " + std::to_string(segW_) + " x " +
                                                std::to_string(segH_) + " is invalid");
    if (!dir_.Ints(kTileOffsets, offsets_)) dir_.Ints(kStripOffsets, offsets_);
    haveCounts_ = dir_.Ints(kTileByteCounts, counts_) || dir_.Ints(kStripByteCounts, counts_);
    across_ = int32_t((int64_t(l_.width) + segW_ - 1) / segW_);
    int64_t down = (int64_t(l_.height) + segH_ - 1) / segH_;
    perPlane_ = int32_t(std::min<int64_t>(int64_t(across_) * down, INT32_MAX));
  } else {
    uint32_t rps = dir_.Int(kRowsPerStrip, uint32_t(l_.height));
    if (rps == 0 || rps > uint32_t(l_.height)) rps = uint32_t(l_.height);
    segW_ = l_.width;
    segH_ = int32_t(rps);
    if (!dir_.Ints(kStripOffsets, offsets_)) return Failed("TIFF image has no strip offsets");
    haveCounts_ = dir_.Ints(kStripByteCounts, counts_);
    across_ = 1;
    perPlane_ = int32_t((int64_t(l_.height) + segH_ - 1) / segH_);
  }
  int64_t planes = l_.planar == 2 ? l_.spp : 1;
  if (int64_t(offsets_.size()) < int64_t(perPlane_) * planes)
    return Failed("TIFF image lists " + std::to_string(offsets_.size()) + " strip or tile offsets, " +
                  std::to_string(int64_t(perPlane_) * planes) + " are needed");
  // A tile far larger than the image is no layout a writer makes, and would
  // let a few bytes claim gigabytes.
  if (tiled_ && int64_t(segW_) * segH_ > 4 * int64_t(l_.width) * l_.height + (1 << 16))
    return Failed("TIFF tile of " + std::to_string(segW_) + " x " + std::to_string(segH_) +
                  " pixels is far larger than the image");
  // No coder needs more than a few times the decoded size of a segment; a
  // longer count (strips that all claim the rest of the file) is cut there.
  // Uncompressed data needs exactly its size; JPEG carries its own headers.
  {
    const int64_t planeBytes = PlaneRowBytes(segW_, l_.bits, l_.planar == 2 ? 1 : l_.spp) * segH_;
    switch (compression) {
      case 1: maxCompressed_ = planeBytes; break;
      case 2: case 3: case 4: maxCompressed_ = planeBytes * 8 + int64_t(segH_) * 4 + 1024; break;
      case 7: {
        // A frame is coded in blocks of up to 16 x 16 pixels, whatever the
        // strip's height.
        const int64_t padded = PlaneRowBytes((int64_t(segW_) + 15) / 16 * 16, l_.bits, l_.spp) *
                               ((int64_t(segH_) + 15) / 16 * 16);
        maxCompressed_ = padded * 4 + (64 << 10);
        break;
      }
      default: maxCompressed_ = planeBytes * 3 + 1024; break;
    }
  }
  // Strips may share data (identical strips stored once), but all of them
  // together reading far more than the file holds is a file built to make
  // the same bytes decode over and over.
  readBudget_ = file_.Size() * 2 + (16 << 20);
  // A decoded segment must fit the data model like the bitmap.
  if (PlaneRowBytes(segW_, l_.bits, l_.spp) * segH_ > kMaxImageBytes)
    return Failed("TIFF strip or tile of " + std::to_string(segW_) + " x " + std::to_string(segH_) +
                  " pixels is too large");
  if (compression == 7) {
    if (const TTiffEntry* e = dir_.Find(kJpegTables)) {
      if (!dir_.Bytes(*e, jpegTables_, 1 << 24)) return Failed("TIFF JPEGTables lie outside the file");
    }
    // The JPEG reader gives 8-bit colour, or gray for one sample.
    decodedSpp_ = l_.spp == 1 ? 1 : 3;
    decodedPhotometric_ = l_.spp == 1 ? 1 : 2;
  } else if (l_.photometric == 6) {
    ycbcr_ = true;
    decodedSpp_ = 3;
    decodedPhotometric_ = 2;
  } else {
    decodedSpp_ = l_.spp;
    decodedPhotometric_ = l_.photometric;
  }
  faxRows_ = compression >= 2 && compression <= 4 && l_.bits == 1 && l_.spp == 1 && bmp_.Format() == ie1Bit;
  predictInStore_ = l_.predictor == 2 && l_.bits == 8 && l_.spp == 3 && l_.planar == 1 && l_.photometric == 2 &&
                    !ycbcr_ && (compression == 5 || compression == 8 || compression == 32946) &&
                    bmp_.Format() == ie24Rgb;
  return true;
}

void TTiffImageReader::ReadSegmentData(TSegment& s, size_t index) {
  int32_t planes = l_.planar == 2 ? int32_t(l_.spp) : 1;
  s.planes.resize(size_t(planes));
  for (int32_t p = 0; p < planes; ++p) {
    size_t i = index + size_t(p) * size_t(perPlane_);
    int64_t off = offsets_[i];
    int64_t count = haveCounts_ && i < counts_.size() ? int64_t(counts_[i]) : file_.Size() - off;
    // A count past the end of the file is cut there, as other readers do.
    if (off > file_.Size()) {
      s.error = "TIFF strip or tile " + std::to_string(i) + " starts outside the file";
      return;
    }
    count = std::min({count, file_.Size() - off, maxCompressed_});
    if (count > readBudget_) {
      s.error = "TIFF strips and tiles read more than the file holds (strip or tile " + std::to_string(i) +
                " overlaps data read before)";
      return;
    }
    readBudget_ -= count;
    g_bytesRead.fetch_add(count, std::memory_order_relaxed);
    s.planes[size_t(p)].resize(size_t(count));
    if (!file_.ReadAt(off, s.planes[size_t(p)].data(), count, "strip or tile")) {
      s.error = file_.LastFailure();
      return;
    }
  }
}

void TTiffImageReader::DecodeJpeg(TSegment& s) {
  // The frame must fit its strip or tile, read before any decoding: each
  // segment then decodes at most its own area, and all of them together at
  // most the image's (tiles are bounded by the image already).
  uint32_t fw = 0, fh = 0;
  if (JpegFrameSize(s.planes[0], fw, fh) && (fw > uint32_t(segW_) || fh > uint32_t(segH_))) {
    s.error = "JPEG frame of " + std::to_string(fw) + " x " + std::to_string(fh) + " pixels does not fit its " +
              std::to_string(segW_) + " x " + std::to_string(segH_) + " TIFF " + (tiled_ ? "tile" : "strip");
    return;
  }
  g_segmentsDecoded.fetch_add(1, std::memory_order_relaxed);
  TSpanStream in(s.planes[0].data(), s.planes[0].size());
  TSpanStream tables(jpegTables_.data(), jpegTables_.size());
  TIEBitmap tmp;
  tmp.SetLocationField(ieMemory);
  TIOParamsVals p;
  TLocalProgress lp;
  bool raw = !jpegTables_.empty() && l_.photometric == 2;
  ReadJpegStream(in, jpegTables_.empty() ? nullptr : &tables, tmp, raw, false, lp, p);
  if (raw && lp.aborting) {
    // A stream that declares its RGB colour (an Adobe marker) refuses raw
    // output; its normal output is already RGB.
    ClearLastErrorText();
    lp.aborting = false;
    raw = false;
    in.SetPosition(0);
    tables.SetPosition(0);
    ReadJpegStream(in, &tables, tmp, false, false, lp, p);
  }
  if (lp.aborting || tmp.Width() <= 0 || tmp.Format() != ie24Rgb) {
    s.error = "cannot decode the JPEG data of a TIFF strip or tile" +
              (HasLastErrorText() ? ": " + LastErrorText() : std::string());
    ClearLastErrorText();
    return;
  }
  s.decoded.assign(size_t(s.width) * s.rows * decodedSpp_, 0);
  int32_t w = std::min(s.width, tmp.Width()), h = std::min(s.rows, tmp.Height());
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* src = tmp.GetRow(y);
    uint8_t* d = s.decoded.data() + size_t(y) * s.width * decodedSpp_;
    for (int32_t x = 0; x < w; ++x, src += 3) {
      if (decodedSpp_ == 1) {
        d[x] = src[1];
      } else if (raw) {  // components as stored: red, green, blue
        d[x * 3] = src[0], d[x * 3 + 1] = src[1], d[x * 3 + 2] = src[2];
      } else {
        d[x * 3] = src[2], d[x * 3 + 1] = src[1], d[x * 3 + 2] = src[0];
      }
    }
  }
}

void TTiffImageReader::Decode(TSegment& s) {
  if (!s.error.empty() || faxRows_) return;
  if (codec_.compression != 7) g_segmentsDecoded.fetch_add(1, std::memory_order_relaxed);
  struct TNote {
    TSegment& s;
    ~TNote() { NoteBuffer(s.decoded.size()); }
  } note{s};
  if (codec_.compression == 7) return DecodeJpeg(s);
  if (ycbcr_) {
    // Data units of subH x subV luma samples, then Cb and Cr, row by row of units.
    const int64_t across = (int64_t(s.width) + l_.subH - 1) / l_.subH;
    const int64_t down = (int64_t(s.rows) + l_.subV - 1) / l_.subV;
    const int64_t unit = int64_t(l_.subH) * l_.subV + 2;
    std::vector<uint8_t> units;
    if (codec_.fillOrder == 2)
      for (uint8_t& v : s.planes[0]) ReverseBits8(v);
    s.error = DecodeTiffSegment(codec_, s.planes[0], s.width, int32_t(down), across * unit, units);
    if (s.error.empty()) YCbCrToRgb(s, units);
    return;
  }
  int32_t planes = int32_t(s.planes.size());
  uint32_t sppPlane = planes == 1 ? l_.spp : 1;
  int64_t rb = PlaneRowBytes(s.width, l_.bits, sppPlane);
  std::vector<std::vector<uint8_t>> raw(static_cast<size_t>(planes > 1 ? planes : 0));
  // Colour samples; planes past them hold extra (alpha) samples.
  const uint32_t colour = l_.photometric == 5 ? 4 : (l_.photometric == 2 || l_.photometric >= 6) ? 3 : 1;
  for (int32_t p = 0; p < planes; ++p) {
    std::vector<uint8_t>& d = planes > 1 ? raw[size_t(p)] : s.decoded;
    if (planes > 1 && s.planes[size_t(p)].empty()) {
      // An empty plane of a separated image: no ink, or opaque.
      raw[size_t(p)].assign(size_t(rb * s.rows), uint32_t(p) < colour ? 0 : 0xFF);
      continue;
    }
    // Bits stored least significant first are turned round before decoding,
    // except for the fax codes, whose decoders read either order.
    if (codec_.fillOrder == 2 && (codec_.compression < 2 || codec_.compression > 4))
      for (uint8_t& v : s.planes[size_t(p)]) ReverseBits8(v);
    s.error = DecodeTiffSegment(codec_, s.planes[size_t(p)], s.width, s.rows, rb, d);
    if (!s.error.empty()) return;
    if (l_.bits == 16 && l_.bigEndian)
      for (size_t i = 0; i + 1 < d.size(); i += 2) std::swap(d[i], d[i + 1]);
    if (l_.predictor == 2 && !predictInStore_ &&
        (codec_.compression == 5 || codec_.compression == 8 || codec_.compression == 32946))
      for (int32_t y = 0; y < s.rows; ++y) TiffPredictorDecodeRow(d.data() + y * rb, s.width, int32_t(sppPlane), int32_t(l_.bits), false);
  }
  if (planes == 1) return;
  // Planes interleaved into chunky rows (8 or 16 bits: checked before).
  int32_t bytes = int32_t(l_.bits / 8);
  s.decoded.resize(size_t(rb) * planes * s.rows);
  uint8_t* out = s.decoded.data();
  for (int64_t i = 0; i < int64_t(s.width) * s.rows; ++i)
    for (int32_t p = 0; p < planes; ++p)
      for (int32_t b = 0; b < bytes; ++b) *out++ = raw[size_t(p)][size_t(i * bytes + b)];
}

// The conversion other TIFF readers use: each component scaled by its
// reference range, then the luma coefficients.
void TTiffImageReader::YCbCrToRgb(TSegment& s, const std::vector<uint8_t>& units) {
  const int64_t across = (int64_t(s.width) + l_.subH - 1) / l_.subH;
  const int64_t unit = int64_t(l_.subH) * l_.subV + 2;
  const double lr = l_.luma[0], lg = l_.luma[1], lb = l_.luma[2];
  auto scaled = [&](int c, int i, double range) {
    const double span = l_.refBW[2 * i + 1] - l_.refBW[2 * i];
    return (c - l_.refBW[2 * i]) * range / (span == 0 ? 1 : span);
  };
  auto clamp8 = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
  s.decoded.assign(size_t(s.width) * s.rows * 3, 0);
  for (int32_t y = 0; y < s.rows; ++y)
    for (int32_t x = 0; x < s.width; ++x) {
      const uint8_t* u = units.data() + size_t(((y / l_.subV) * across + x / l_.subH) * unit);
      const int yi = int((y % l_.subV) * l_.subH + x % l_.subH);
      const double Y = scaled(u[yi], 0, 255), cb = scaled(u[unit - 2], 1, 127), cr = scaled(u[unit - 1], 2, 127);
      const double r = cr * (2 - 2 * lr) + Y, b = cb * (2 - 2 * lb) + Y;
      const double g = lg == 0 ? Y : (Y - lb * b - lr * r) / lg;
      uint8_t* o = s.decoded.data() + (size_t(y) * s.width + x) * 3;
      o[0] = clamp8(r), o[1] = clamp8(g), o[2] = clamp8(b);
    }
}

void TTiffImageReader::StoreRow(const uint8_t* src, int32_t n, int32_t x0, int32_t y) {
  uint8_t* d = Row(y);
  const uint32_t spp = decodedSpp_, bits = codec_.compression == 7 || ycbcr_ ? 8 : l_.bits, ph = decodedPhotometric_;
  uint8_t* alpha = mask_ && mask_->Height() > y ? mask_->MaskRow(y) : nullptr;
  switch (bmp_.Format()) {
    case ie1Bit: {
      // Tile widths are multiples of 16, so x0 is byte-aligned.
      uint8_t* o = d + x0 / 8;
      const int64_t nb = (int64_t(n) + 7) / 8;
      for (int64_t i = 0; i < nb; ++i) o[i] = ph == 0 ? uint8_t(~src[i]) : src[i];
      return;
    }
    case ie8Palette:
    case ie8Gray:
      if (bits == 8 && ph != 0) {
        std::memcpy(d + x0, src, size_t(n));
      } else {
        for (int32_t x = 0; x < n; ++x) {
          uint32_t v = SampleAt(src, bits, x);
          d[x0 + x] = bmp_.Format() == ie8Palette ? uint8_t(v) : (ph == 0 ? uint8_t(255 - To8(v, bits)) : To8(v, bits));
        }
      }
      return;
    case ie16Gray: {
      const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
      for (int32_t x = 0; x < n; ++x) {
        uint16_t v = ph == 0 ? uint16_t(~s16[x]) : s16[x];
        d[(x0 + x) * 2] = uint8_t(v);
        d[(x0 + x) * 2 + 1] = uint8_t(v >> 8);
      }
      return;
    }
    default: break;
  }
  TRGB* o = reinterpret_cast<TRGB*>(d) + x0;
  if (predictInStore_) {
    // Differences from the pixel to the left, from the segment's left edge.
    uint8_t r = 0, g = 0, b = 0;
    for (int32_t x = 0; x < n; ++x, src += 3) {
      r = uint8_t(r + src[0]), g = uint8_t(g + src[1]), b = uint8_t(b + src[2]);
      o[x] = MakeTriple(r, g, b);
    }
    return;
  }
  if (bits == 8 && ph == 2 && spp >= 3) {
    for (int32_t x = 0; x < n; ++x, src += spp) {
      o[x] = MakeTriple(src[0], src[1], src[2]);
      if (alpha && spp >= 4) {
        alpha[x0 + x] = src[3];
        if (l_.extra == 1) Unpremultiply(o[x], src[3]);
      }
    }
    return;
  }
  uint8_t s[8];
  for (int32_t x = 0; x < n; ++x) {
    const int64_t base = int64_t(x) * spp;
    uint32_t raw0 = SampleAt(src, bits, base);
    for (uint32_t i = 0; i < spp && i < 8; ++i) s[i] = To8(SampleAt(src, bits, base + i), bits);
    switch (ph) {
      case 0:
      case 1: {
        uint8_t v = s[0];
        if (bits == 16 && l_.twelveBitMolli) v = uint8_t(std::min<uint32_t>(raw0 >> 4, 255));
        if (ph == 0) v = uint8_t(255 - v);
        o[x] = MakeTriple(v, v, v);
        if (alpha && spp >= 2) alpha[x0 + x] = s[1];
        break;
      }
      case 2:
        if (spp >= 3) o[x] = MakeTriple(s[0], s[1], s[2]);
        else {
          // 5-5-5 in one 16-bit sample, in the file's byte order (swapped to host before).
          uint32_t v = raw0;
          o[x] = MakeTriple(uint8_t(((v >> 10) & 31) * 8), uint8_t(((v >> 5) & 31) * 8), uint8_t((v & 31) * 8));
        }
        if (alpha && spp >= 4) {
          alpha[x0 + x] = s[3];
          if (l_.extra == 1) Unpremultiply(o[x], s[3]);
        }
        break;
      case 3:
        o[x] = raw0 < l_.colorMap.size() ? l_.colorMap[raw0] : TRGB{0, 0, 0};
        if (alpha && spp >= 2) alpha[x0 + x] = uint8_t(255 - s[1]);
        break;
      case 5: {
        uint8_t k[4] = {uint8_t(255 - s[0]), uint8_t(255 - s[1]), uint8_t(255 - s[2]), uint8_t(255 - s[3])};
        ConvertColorSpace(k, 1, &o[x], 0, 1);
        if (alpha && spp >= 5) alpha[x0 + x] = s[4];
        break;
      }
      case 8:
      case 9: {
        const uint32_t L = raw0, A = SampleAt(src, bits, base + 1), B = SampleAt(src, bits, base + 2);
        if (!labExact_) {
          // The conversion a host installed takes 8-bit CIELab (a*, b* signed).
          const int32_t off = ph == 9 ? 128 : 0;
          uint8_t lab[3] = {bits == 16 ? uint8_t(L >> 8) : uint8_t(L), uint8_t((bits == 16 ? A >> 8 : A) - off),
                            uint8_t((bits == 16 ? B >> 8 : B) - off)};
          ConvertColorSpace(lab, 2, &o[x], 0, 1);
        } else if (bits == 16) {  // L* over 0-65535, a* and b* signed in 1/256
          o[x] = CieLabToSrgb(L * (100.0 / 65535.0), int16_t(A) / 256.0, int16_t(B) / 256.0);
        } else if (ph == 8) {  // L* over 0-255, a* and b* signed
          o[x] = CieLabToSrgb(L * (100.0 / 255.0), int8_t(A), int8_t(B));
        } else {  // ICC's 8-bit encoding: a* and b* offset by 128, relative to D50
          o[x] = CieLabToSrgb(L * (100.0 / 255.0), int32_t(A) - 128, int32_t(B) - 128, TLabWhite::D50);
        }
        if (alpha && spp >= 4) alpha[x0 + x] = s[3];
        break;
      }
      default: break;
    }
  }
}

void TTiffImageReader::Store(TSegment& s) {
  const int32_t cols = std::min(s.width, l_.width - s.x0);
  const int32_t rows = std::min(s.rows, l_.height - s.y0);
  if (faxRows_) {
    // Rows past the image (of a tile) are not decoded; after the data ends
    // every row is white, which the bitmap holds already for white-is-zero.
    g_segmentsDecoded.fetch_add(1, std::memory_order_relaxed);
    TTiffFaxRows fax(codec_, std::span<const uint8_t>(s.planes[0].data(), s.planes[0].size()), s.width);
    // A segment within the image's width decodes into the bitmap's own rows
    // (the decoder writes (width + 7) / 8 bytes, no more than a row holds);
    // a tile over the right edge goes through a row of its own.
    const bool inside = int64_t(s.x0) + s.width <= l_.width;
    std::vector<uint8_t> scratch(inside ? 0 : (size_t(s.width) + 7) / 8);
    NoteBuffer(scratch.size());
    const int64_t nb = (int64_t(cols) + 7) / 8;
    const bool invert = decodedPhotometric_ != 0;  // black is zero: white samples (0) are black
    for (int32_t y = 0; y < rows; ++y) {
      uint8_t* d = Row(s.y0 + y) + s.x0 / 8;
      if (fax.Ended()) {
        if (invert) std::memset(d, 0, size_t(nb));
        continue;
      }
      uint8_t* row = inside ? d : scratch.data();
      fax.Next(row);
      if (invert)
        for (int64_t i = 0; i < nb; ++i) d[i] = uint8_t(~row[size_t(i)]);
      else if (!inside)
        std::memcpy(d, row, size_t(nb));
    }
    s.stored = true;
    return;
  }
  const uint32_t bits = codec_.compression == 7 || ycbcr_ ? 8 : l_.bits;
  const int64_t rb = PlaneRowBytes(s.width, bits, decodedSpp_);
  for (int32_t y = 0; y < rows; ++y) StoreRow(s.decoded.data() + y * rb, cols, s.x0, s.y0 + y);
  s.stored = true;
}

// Takes a stored segment back out of the bitmap (to what AllocImage, the
// 1-bit fill and the opaque mask left), so that a read that fails leaves
// the segments before the failing one whatever the thread count.
void TTiffImageReader::Unstore(const TSegment& s) {
  const int32_t cols = std::min(s.width, l_.width - s.x0);
  const int32_t rows = std::min(s.rows, l_.height - s.y0);
  const int32_t bpp = bmp_.BitsPerPixel();
  for (int32_t y = s.y0; y < s.y0 + rows; ++y) {
    if (bpp == 1) std::memset(Row(y) + s.x0 / 8, 0xFF, size_t((int64_t(cols) + 7) / 8));
    else std::memset(Row(y) + size_t(s.x0) * (bpp / 8), 0, size_t(cols) * (bpp / 8));
    if (mask_ && mask_->Height() > y) std::memset(mask_->MaskRow(y) + s.x0, 0xFF, size_t(cols));
  }
}

void TTiffImageReader::Load(TSegment& s, int32_t k) {
  s.error.clear();
  s.stored = false;
  s.x0 = (k % across_) * segW_;
  s.y0 = (k / across_) * segH_;
  s.width = segW_;
  s.rows = tiled_ ? segH_ : std::min(segH_, l_.height - s.y0);
  ReadSegmentData(s, size_t(k));
  // Every strip and tile of the image holds pixels; one with no data is a
  // damaged file, not a black area.
  if (s.error.empty() && std::all_of(s.planes.begin(), s.planes.end(), [](auto& v) { return v.empty(); }))
    s.error = std::string("truncated TIFF file: ") + (tiled_ ? "tile " : "strip ") + std::to_string(k) +
              " holds no data";
}

void TTiffImageReader::Run() {
  const int32_t total = perPlane_;
  const int64_t segBytes = std::max<int64_t>(1, PlaneRowBytes(segW_, l_.bits, l_.spp) * segH_);
  // Handing a segment to another thread costs microseconds: segments of a
  // few bytes (a million strips of one row) are decoded where they are read.
  const int32_t threads = segBytes < 4096 ? 1 : std::max(1, WorkerThreads());
  // Up to two segments in flight per thread within about 24 MiB, but one per
  // thread at least.
  const int32_t batch = int32_t(std::clamp<int64_t>((int64_t(24) << 20) / segBytes, threads, int64_t(threads) * 2));
  // Rows of a bitmap in memory keep their place, so workers may store into
  // them; mask rows always do.
  if (threads > 1 && total > 1 && bmp_.Location() != ieFile) return RunPipelined(threads, batch);
  RunBatched(threads, batch);
}

// Batches of segments: loaded here, decoded by this thread and the helpers
// the pool grants, stored here in file order.
void TTiffImageReader::RunBatched(int32_t threads, int32_t batch) {
  const int32_t total = perPlane_;
  std::vector<TSegment> segs;
  for (int32_t first = 0; first < total && !progress_.Aborted(); first += batch) {
    int32_t n = std::min(batch, total - first);
    // Segments keep their buffers from batch to batch: fresh pages from the
    // system would be cleared again each time.
    if (segs.size() < size_t(n)) segs.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) Load(segs[size_t(i)], first + i);
    if (threads > 1 && n > 1) {
      std::atomic<int32_t> next{0};
      auto work = [&] {
        for (int32_t i; (i = next.fetch_add(1)) < n;) Decode(segs[size_t(i)]);
      };
      TWorkerGroup helpers(std::min(threads, n) - 1, [&](int32_t) { work(); });
      work();
      helpers.Wait();
    }
    // In file order; on one thread each segment is decoded here, and stored
    // while its rows are still in cache.
    for (int32_t i = 0; i < n; ++i) {
      TSegment& s = segs[size_t(i)];
      if (threads <= 1 || n == 1) Decode(s);
      if (!s.error.empty()) {
        Failed(s.error);
        return;
      }
      Store(s);
    }
    progress_.Report(int32_t(int64_t(first + n) * 100 / std::max(total, 1)));
  }
}

// The caller's thread reads segments into a ring of slots while the workers
// take them in file order, decode and store them: no thread waits for a
// whole batch. Each worker decodes into one buffer of its own, kept warm in
// its cache. Segments after a failing one may be stored before the failure
// is seen; they are taken out again, so that the bitmap holds the segments
// before the failing one, as on one thread.
void TTiffImageReader::RunPipelined(int32_t threads, int32_t slots) {
  const int32_t total = perPlane_;
  rows_.resize(size_t(l_.height));
  for (int32_t y = 0; y < l_.height; ++y) rows_[size_t(y)] = bmp_.GetRow(y);
  std::vector<TSegment> segs(static_cast<size_t>(slots));
  std::vector<uint8_t> busy(size_t(slots), 0);  // the slot's segment is not finished
  std::vector<uint8_t> stored(size_t(total), 0);
  std::vector<std::vector<uint8_t>> scratch(static_cast<size_t>(threads));
  std::mutex m;
  std::condition_variable cv;
  int32_t loaded = 0, taken = 0, finished = 0;
  bool allLoaded = false;
  std::atomic<int32_t> failAt{INT32_MAX};
  std::string failWhy;
  auto work = [&](size_t t) {
    for (;;) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return taken < loaded || allLoaded; });
      if (taken >= loaded) return;
      const int32_t k = taken++;
      lock.unlock();
      TSegment& s = segs[size_t(k % slots)];
      std::swap(s.decoded, scratch[t]);
      if (k < failAt.load()) Decode(s);
      const bool ok = s.error.empty();
      if (ok && k < failAt.load()) {
        Store(s);
        stored[size_t(k)] = 1;
      }
      std::swap(s.decoded, scratch[t]);
      lock.lock();
      if (!ok && k < failAt.load()) {
        failAt.store(k);
        failWhy = s.error;
      }
      busy[size_t(k % slots)] = 0;
      ++finished;
      cv.notify_all();
    }
  };
  // The workers wait for segments this thread loads: the pool grants them
  // before any is loaded, and with none granted this thread decodes too.
  TWorkerGroup helpers(std::min(threads, total), [&](int32_t t) { work(size_t(t)); });
  if (helpers.Helpers() == 0) {
    helpers.Wait();
    return RunBatched(1, slots);
  }
  int32_t reported = 0;
  for (int32_t k = 0; k < total; ++k) {
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return !busy[size_t(k % slots)]; });
      if (finished > reported) {
        reported = finished;
        lock.unlock();
        progress_.Report(int32_t(int64_t(reported) * 100 / total));
      }
    }
    if (failAt.load() < k || progress_.Aborted()) break;
    TSegment& s = segs[size_t(k % slots)];
    Load(s, k);
    std::lock_guard<std::mutex> lock(m);
    busy[size_t(k % slots)] = 1;
    loaded = k + 1;
    cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    allLoaded = true;
    cv.notify_all();
  }
  helpers.Wait();
  const int32_t bad = failAt.load();
  if (bad != INT32_MAX) {
    TSegment g;
    for (int32_t k = bad + 1; k < total; ++k) {
      if (!stored[size_t(k)]) continue;
      g.x0 = (k % across_) * segW_;
      g.y0 = (k / across_) * segH_;
      g.width = segW_;
      g.rows = tiled_ ? segH_ : std::min(segH_, l_.height - g.y0);
      Unstore(g);
    }
    Failed(failWhy);
    return;
  }
  if (!progress_.Aborted()) progress_.Report(100);
}

}  // namespace

void ResetTiffReadWork() {
  g_segmentsDecoded = 0;
  g_bytesRead = 0;
  g_largestBuffer = 0;
}

TTiffReadWork TiffReadWork() {
  TTiffReadWork w;
  w.segmentsDecoded = g_segmentsDecoded.load();
  w.bytesRead = g_bytesRead.load();
  w.largestBuffer = g_largestBuffer.load();
  return w;
}

void ReadTiffStream(TIEBitmap* bitmap, TStream& stream, int32_t& pageCount, TIOParamsVals* params,
                    TProgressRec& progress, bool paramsOnly, std::unique_ptr<TIEMask>* mask, bool relativeOffsets,
                    bool noMask, bool decodeWithoutSize) {
  pageCount = 0;
  TTiffFile file(stream, relativeOffsets ? stream.Position() : 0);
  uint32_t first = 0;
  if (!file.ReadHeader(&first)) {
    Fail(progress, "not a TIFF file: the byte-order mark is neither \"II\" nor \"MM\"");
    return;
  }
  {
    uint8_t h[4];
    file.ReadAt(0, h, 4);
    if (file.U16(h + 2) == 43) {
      Fail(progress, "BigTIFF files are not supported");
      return;
    }
  }
  if (first == 0) return;
  std::vector<uint32_t> chain = WalkTiffChain(file, first);
  pageCount = int32_t(chain.size());
  if (chain.empty()) {
    // The header names a first directory that the data does not hold.
    Fail(progress, "truncated TIFF file: the first directory at byte " + std::to_string(first) +
                       " lies outside the " + std::to_string(file.Size()) + " bytes of data");
    return;
  }
  const int32_t index = params ? params->TiffImageIndex : -1;
  if (index < 0 || index >= pageCount) return;
  TTiffDirectory dir;
  if (!dir.Load(file, chain[size_t(index)])) {
    Fail(progress, file.LastFailure());
    return;
  }
  TIOParamsVals& p = *params;

  TLayout l;
  l.bigEndian = !file.LittleEndian();
  uint32_t w = dir.Int(kImageWidth, 0), h = dir.Int(kImageLength, 0);
  l.spp = dir.Int(kSamplesPerPixel, 1);
  {
    std::vector<uint32_t> bps;
    if (dir.Ints(kBitsPerSample, bps) && !bps.empty()) {
      for (uint32_t b : bps)
        if (b != bps[0]) {
          Fail(progress, "TIFF samples of unequal bit depths are not supported");
          return;
        }
      l.bits = bps[0];
    }
  }
  l.photometric = dir.Int(kPhotometric, 2);
  l.planar = dir.Int(kPlanarConfig, 1);
  const uint32_t orientation = dir.Int(kOrientation, 1);
  const uint32_t compression = dir.Int(kCompression, 1);
  l.predictor = dir.Int(kPredictor, 1);
  const uint32_t t4 = dir.Int(kT4Options, 0);
  l.extra = dir.Int(kExtraSamples, 0);
  if (l.spp == 1 && l.bits == 1 && compression >= 1 && compression <= 4 && l.photometric == 2) l.photometric = 0;

  // Several samples of fewer than 8 bits (bilevel CMYK, 4-bit RGB) read as
  // 8-bit colour: writers take a BitsPerSample of 1 or 4 for a bilevel or
  // 16-colour destination, which would lose the colours.
  p.BitsPerSample = l.spp > 1 && l.bits < 8 ? 8 : int32_t(std::min<uint32_t>(l.bits, INT32_MAX));
  p.SamplesPerPixel = int32_t(std::min<uint32_t>(l.spp, INT32_MAX));
  p.Width = int32_t(std::min<uint32_t>(w, INT32_MAX));
  p.Height = int32_t(std::min<uint32_t>(h, INT32_MAX));
  p.TiffImageCount = pageCount;
  p.SetTiffOrientation(int32_t(orientation));
  p.TiffCompression = MapCompression(compression, t4);
  if (l.photometric <= 6) p.TiffPhotometric = uint8_t(l.photometric);
  else if (l.photometric == 8) p.TiffPhotometric = 7;
  p.TiffPlanarConfig = int32_t(std::min<uint32_t>(l.planar, INT32_MAX));
  p.TiffDocumentName = dir.Text(kDocumentName);
  p.TiffImageDescription = dir.Text(kImageDescription);
  p.TiffPageName = dir.Text(kPageName);
  {
    std::vector<uint32_t> pn;
    if (dir.Ints(kPageNumber, pn) && pn.size() >= 2) {
      p.TiffPageNumber = int32_t(pn[0]);
      p.TiffPageCount = int32_t(pn[1]);
    }
  }
  const std::string software = dir.Text(kSoftware);
  l.twelveBitMolli = software.rfind("Look@Molli v1.1", 0) == 0;
  ReadTiffExifFields(dir, p);
  if (const TTiffEntry* e = dir.Find(kIptc)) {
    std::vector<uint8_t> b;
    if (dir.Bytes(*e, b, 16 << 20)) p.IptcInfo.LoadFromBlock(b.data(), int32_t(b.size()));
  } else {
    p.IptcInfo.ClearRecords();
  }
  if (const TTiffEntry* e = dir.Find(kAnnotation)) {
    std::vector<uint8_t> b;
    if (dir.Bytes(*e, b, 16 << 20)) p.ImagingAnnot.LoadFromBytes(b.data(), int32_t(b.size()));
  }
  // The ICC profile (34675) and the XMP packet (700), as stored; a value
  // outside the file is dropped.
  if (const TTiffEntry* e = dir.Find(34675)) {
    if (!dir.Bytes(*e, p.IccProfile, 64 << 20)) {
      p.IccProfile.clear();
      AddWarningText("the TIFF's ICC profile (tag 34675) lies outside the file: the profile is dropped");
    }
  }
  if (const TTiffEntry* e = dir.Find(700)) {
    if (!dir.Bytes(*e, p.XmpPacket, 16 << 20)) {
      p.XmpPacket.clear();
      AddWarningText("the TIFF's XMP packet (tag 700) lies outside the file: it is dropped");
    }
  }
  if (const TTiffEntry* e = dir.Find(kColorMap)) {
    std::vector<uint32_t> cm;
    const int64_t n = l.bits <= 16 ? (int64_t(1) << l.bits) : 0;
    if (e->count >= 3 * n && n > 0 && n <= 65536 && dir.Ints(kColorMap, cm)) {
      // Colour maps whose values all stay below 256 were written as 8-bit
      // values by some programs; other readers take them as they are.
      bool eight = std::all_of(cm.begin(), cm.begin() + 3 * n, [](uint32_t v) { return v < 256; });
      int shift = eight ? 0 : 8;
      l.colorMap.resize(size_t(n));
      for (int64_t i = 0; i < n; ++i)
        l.colorMap[size_t(i)] = MakeTriple(uint8_t(cm[size_t(i)] >> shift), uint8_t(cm[size_t(i + n)] >> shift),
                                           uint8_t(cm[size_t(i + 2 * n)] >> shift));
      p.ColorMap = l.colorMap;
    }
  }
  {
    const double f = dir.Int(kResolutionUnit, 2) == 3 ? 2.54 : 1.0;
    auto dpi = [](double v) { return std::isfinite(v) && v > 0 && v < 1e9 ? int32_t(v) : 0; };
    int32_t dx = dpi(dir.Real(kXResolution, 0) * f), dy = dpi(dir.Real(kYResolution, 0) * f);
    p.SetDpiX(dx ? dx : DefaultDpiX);
    p.SetDpiY(dy ? dy : DefaultDpiY);
    p.TiffXPosition = dpi(dir.Real(kXPosition, 0) * f);
    p.TiffYPosition = dpi(dir.Real(kYPosition, 0) * f);
  }

  if ((w == 0 || h == 0) && !decodeWithoutSize) {
    Fail(progress, "TIFF image has no width or height");
    return;
  }
  TTiffLzwDecoderFunc lzw = p.TiffLzwDecoder ? p.TiffLzwDecoder : LzwDefaults().TiffDecoder;
  if (paramsOnly || !bitmap) return;

  // Old-style JPEG with an interchange stream: the whole image is one JPEG.
  if (compression == 6) {
    uint32_t off = dir.Int(kJpegIfOffset, 0);
    if (dir.Int(kJpegProc, 1) >= 2 || off == 0 || off >= file.Size()) {
      Fail(progress, "old-style JPEG in TIFF without an interchange stream is not supported");
      return;
    }
    int64_t len = dir.Int(kJpegIfLength, 0);
    if (len == 0 || len > file.Size() - off) len = file.Size() - off;
    std::vector<uint8_t> data(static_cast<size_t>(len));
    if (!file.ReadAt(off, data.data(), len)) {
      Fail(progress, "cannot read the JPEG stream of an old-style JPEG TIFF file");
      return;
    }
    TSpanStream js(data.data(), data.size());
    TIOParamsVals tmp;
    ReadJpegStream(js, nullptr, *bitmap, false, false, progress, tmp);
    if (!progress.Aborted() && p.TiffApplyOrientation) ApplyOrientation(*bitmap, orientation);
    return;
  }

  if (w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX)) {
    Fail(progress, "TIFF image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is too large");
    return;
  }
  l.width = int32_t(w);
  l.height = int32_t(h);
  // What this reader decodes; everything else ends with a reason.
  auto refuse = [&](const std::string& what) { Fail(progress, "TIFF " + what + " is not supported"); };
  if (dir.Int(kSampleFormat, 1) == 3 || l.predictor == 3) return refuse("floating-point data");
  if (l.spp == 0 || l.spp > 8) return refuse("image with " + std::to_string(l.spp) + " samples per pixel");
  if (l.bits == 0 || (l.bits > 8 && l.bits != 16)) return refuse(std::to_string(l.bits) + "-bit sample data");
  if (!TiffSegmentCompressionSupported(uint16_t(compression)) && compression != 7)
    return refuse("compression " + std::to_string(compression));
  if (compression == 7 && l.bits != 8) return refuse("JPEG compression with " + std::to_string(l.bits) + "-bit samples");
  if (l.planar == 2 && l.spp > 1 && l.bits != 8 && l.bits != 16)
    return refuse("planar configuration 2 with " + std::to_string(l.bits) + "-bit samples");
  if (l.planar == 2 && compression == 7) return refuse("planar configuration 2 with JPEG compression");
  if (l.predictor == 2 && l.bits != 8 && l.bits != 16) return refuse("predictor 2 with " + std::to_string(l.bits) + "-bit samples");
  const bool jpeg = compression == 7;
  switch (l.photometric) {
    case 0: case 1:
      break;
    case 2:
      if (!jpeg && l.spp < 3 && !(l.spp == 1 && l.bits == 16)) return refuse("RGB image with fewer than 3 samples");
      break;
    case 3:
      if (l.bits > 8 && l.bits != 16) return refuse("palette image of " + std::to_string(l.bits) + " bits");
      if (l.colorMap.empty()) {
        Fail(progress, "TIFF palette image has no usable colour map");
        return;
      }
      break;
    case 5:
      if (!jpeg && (l.spp < 4 || dir.Int(332, 1) != 1)) return refuse("separated image other than 4-ink CMYK");
      break;
    case 6:
      if (!jpeg) {
        std::vector<uint32_t> sub;
        if (dir.Ints(530, sub) && sub.size() >= 2) l.subH = sub[0], l.subV = sub[1];
        else l.subH = l.subV = 2;
        auto ok = [](uint32_t v) { return v == 1 || v == 2 || v == 4; };
        if (l.bits != 8 || l.spp != 3 || l.planar != 1 || !ok(l.subH) || !ok(l.subV) || l.subV > l.subH)
          return refuse("YCbCr layout (" + std::to_string(l.bits) + " bits, subsampling " + std::to_string(l.subH) +
                        " x " + std::to_string(l.subV) + ", planar " + std::to_string(l.planar) + ")");
        std::vector<double> v;
        if (dir.Reals(529, v) && v.size() >= 3) std::copy_n(v.begin(), 3, l.luma);
        if (dir.Reals(532, v) && v.size() >= 6) std::copy_n(v.begin(), 6, l.refBW);
      }
      break;
    case 8:
    case 9:
      if (l.spp < 3) return refuse("CIELab image with fewer than 3 samples");
      if (jpeg || (l.bits != 8 && l.bits != 16))
        return refuse("CIELab image of " + std::string(jpeg ? "JPEG data" : std::to_string(l.bits) + "-bit samples"));
      // 16-bit ICCLab has two encodings (ICC version 2 and 4) that the file
      // does not tell apart.
      if (l.photometric == 9 && l.bits != 8) return refuse("ICCLab image of 16-bit samples");
      break;
    default:
      return refuse("photometric interpretation " + std::to_string(l.photometric));
  }
  std::string limit = PixelLimitRefusal("TIFF", w, h);
  if (!limit.empty()) {
    Fail(progress, limit);
    return;
  }

  TIEPixelFormat fmt = ie24Rgb;
  if (jpeg) fmt = ie24Rgb;
  else if (l.bits == 1 && l.spp == 1 && l.photometric != 3) fmt = ie1Bit;
  else if (p.LoadPaletteIndexed && l.spp == 1 && l.photometric == 3 && l.bits <= 8) fmt = ie8Palette;
  else if (p.LoadPaletteIndexed && l.spp == 1 && l.photometric == 1 && l.bits == 8) fmt = ie8Gray;
  else if (p.LoadPaletteIndexed && l.spp == 1 && l.photometric <= 1 && l.bits == 16) fmt = ie16Gray;
  if (!CheckedImageSize(w, h, kIEBitsPerPixel[fmt])) {
    Fail(progress, "TIFF image of " + std::to_string(w) + " x " + std::to_string(h) +
                       " pixels is too large (its bitmap would reach 2 GiB)");
    return;
  }
  bitmap->AllocImage(l.width, l.height, fmt);
  // A page that travels coded keeps its pixels undecoded (see coded_image.h),
  // so its memory is never touched.
  if (p.CodedPassThrough && !(p.TiffApplyOrientation && orientation >= 2 && orientation <= 8) &&
      (fmt == ie1Bit || fmt == ie24Rgb) &&
      (jpeg ? JpegPassThrough(file, dir, l, p) : FaxPassThrough(file, dir, l, compression, t4, p)))
    return;
  p.CodedImage.Reset();
  if (fmt == ie1Bit) bitmap->FillAll(1);
  if (fmt == ie8Palette)
    for (size_t i = 0; i < l.colorMap.size() && i < 256; ++i) bitmap->SetPaletteEntry(int32_t(i), l.colorMap[i]);

  TIEMask* m = nullptr;
  bool alpha = (l.spp == 4 && l.extra == 2) || (l.spp == 2 && l.bits == 8) || (l.spp == 4 && l.photometric == 2) ||
               (l.spp == 5 && l.photometric == 5 && dir.Has(kExtraSamples));
  if (mask && !noMask && alpha && !jpeg) {
    if (!*mask) *mask = std::make_unique<TIEMask>();
    m = mask->get();
    m->AllocMask(l.width, l.height, 8);
    m->FillMask(255);
  }
  TTiffImageReader reader(file, dir, *bitmap, p, progress, m);
  if (!reader.Prepare(l, compression, t4, lzw)) return;
  reader.Run();
  if (m) m->Full = false;
  if (!progress.Aborted() && p.TiffApplyOrientation && orientation >= 2 && orientation <= 8) {
    ApplyOrientation(*bitmap, orientation);
    if (m) {
      // The mask follows through a bitmap of the same shape.
      TIEBitmap a;
      a.SetLocationField(ieMemory);
      a.AllocImage(l.width, l.height, ie8Gray);
      for (int32_t y = 0; y < l.height; ++y) std::memcpy(a.GetRow(y), m->MaskRow(y), size_t(l.width));
      ApplyOrientation(a, orientation);
      m->AllocMask(a.Width(), a.Height(), 8);
      for (int32_t y = 0; y < a.Height(); ++y) std::memcpy(m->MaskRow(y), a.GetRow(y), size_t(a.Width()));
    }
  }
}

}  // namespace k4i
