// The JPEG reader over libjpeg.
//
// Rows are exchanged in blue, green, red order through the library's
// extended colour spaces (JCS_EXT_BGR), the order of the bitmap's rows, so
// YCbCr, RGB and gray files decode straight into the bitmap. CMYK and YCCK
// go through a row buffer and the process-wide colour-space conversion.
#include "codecs/jpeg/jpeg_codec.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_api/colorspace.h"
#include "codecs/jpeg/jpeg_glue.h"
#include "codecs/jpeg/jpeg_markers.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/limits.h"

namespace k4i {

using namespace jpeg_glue;

namespace {

constexpr int32_t kSoiWindow = 100;
// libjpeg's own working memory (coefficient buffers of progressive files)
// is held to the data model's limit; past it the library fails cleanly
// instead of exhausting memory.
constexpr long kMaxLibraryMemory = 0x7FFFFFFF;

// How decoded rows reach the bitmap.
enum TRowMode { kDirect, kCmyk, kOther };

// The file's colour space into the parameter set, and the library's output
// space chosen for it.
TRowMode MapColorSpace(jpeg_decompress_struct& c, TIOParamsVals& params, bool noColorConversion) {
  params.BitsPerSample = 8;
  TRowMode mode = kDirect;
  switch (c.jpeg_color_space) {
    case JCS_GRAYSCALE:
      params.JpegColorSpace = 1;
      c.out_color_space = JCS_EXT_BGR;
      params.SamplesPerPixel = 1;
      break;
    case JCS_RGB:
      params.JpegColorSpace = 0;
      c.out_color_space = JCS_EXT_BGR;
      params.SamplesPerPixel = 3;
      break;
    case JCS_YCbCr:
      params.JpegColorSpace = 2;
      c.out_color_space = JCS_EXT_BGR;
      params.SamplesPerPixel = 3;
      break;
    case JCS_CMYK:
      params.JpegColorSpace = 3;
      c.out_color_space = JCS_CMYK;
      params.SamplesPerPixel = 4;
      mode = kCmyk;
      break;
    case JCS_YCCK:
      params.JpegColorSpace = 4;
      c.out_color_space = JCS_CMYK;
      params.SamplesPerPixel = 4;
      mode = kCmyk;
      break;
    default:
      mode = kOther;
      break;
  }
  if (noColorConversion) {
    c.out_color_space = JCS_YCbCr;
    mode = kDirect;
  }
  return mode;
}

// The JFIF density: dots per inch (or a bare aspect ratio), or per
// centimetre.
void ReadDensity(const jpeg_decompress_struct& c, TIOParamsVals& params) {
  if (c.density_unit == 0 || c.density_unit == 1) {
    params.SetDpiX(c.X_density);
    params.SetDpiY(c.Y_density);
  } else if (c.density_unit == 2) {
    params.SetDpiX(static_cast<int32_t>(c.X_density * 2.54));
    params.SetDpiY(static_cast<int32_t>(c.Y_density * 2.54));
  }
}

// The scale denominator: JpegScale's fixed 1/2, 1/4, 1/8, or with 0 the
// smallest scale that still covers the requested Width x Height.
int ChooseScale(const jpeg_decompress_struct& c, const TIOParamsVals& params) {
  int denom = 1;
  switch (params.JpegScale) {
    case 2: denom = 2; break;
    case 3: denom = 4; break;
    case 4: denom = 8; break;
    case 0:
      if (params.Width > 0 && params.Height > 0) {
        for (int d : {8, 4, 2})
          if (c.image_width / static_cast<unsigned>(d) >= static_cast<unsigned>(params.Width) &&
              c.image_height / static_cast<unsigned>(d) >= static_cast<unsigned>(params.Height)) {
            denom = d;
            break;
          }
      }
      break;
    default: break;
  }
  return denom;
}

// Decodes every row into a new 24-bit bitmap. False when a library call
// failed; a short image or a failed allocation sets aborting.
bool ReadRows(jpeg_decompress_struct& c, TJpegErrorMgr& err, TIEBitmap& bitmap, TRowMode mode,
              TProgressRec& progress, bool& aborting, bool inOrder) {
  const int32_t w = static_cast<int32_t>(c.output_width);
  const int32_t h = static_cast<int32_t>(c.output_height);
  const int comps = c.output_components;
  bitmap.AllocImage(w, h, ie24Rgb);
  if (bitmap.Format() != ie24Rgb || bitmap.Width() != w || bitmap.Height() != h || bitmap.RowBytes() < 3 * w) {
    aborting = true;
    SetLastErrorText("cannot allocate a 24-bit bitmap for the JPEG image");
    return true;
  }
  // One scan gives each row once, top down: a writer may take them as
  // they come (several scans are gathered first and end with every row).
  if (inOrder) bitmap.BeginRows();
  if (mode == kDirect && comps != 3) mode = kOther;
  bool adobeInverted = c.saw_Adobe_marker != 0;
  std::vector<uint8_t> rowBuffer;
  if (mode != kDirect) rowBuffer.resize(static_cast<size_t>(w) * static_cast<size_t>(comps));
  progress.per = 100.0 / h;
  bool ok = true;
  int32_t linesRead = 0;
  while (linesRead < h && !aborting) {
    uint8_t* row = bitmap.GetRow(linesRead);
    JSAMPROW target = mode == kDirect ? row : rowBuffer.data();
    JDIMENSION got = 0;
    if (!GuardReadScanline(&c, &err, target, &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (mode == kCmyk) {
      // Adobe writes CMYK as ink complements, the layout the
      // conversion expects; other writers store the inks.
      if (!adobeInverted)
        for (uint8_t& v : rowBuffer) v = static_cast<uint8_t>(255 - v);
      ConvertColorSpace(rowBuffer.data(), 1, row, 0, w);
    } else if (mode == kOther) {
      // Components the library cannot map: the first three (or the
      // first, repeated) fill the pixel.
      const uint8_t* s = rowBuffer.data();
      for (int32_t x = 0; x < w; ++x, s += comps, row += 3) {
        row[0] = s[0];
        row[1] = comps > 1 ? s[1] : s[0];
        row[2] = comps > 2 ? s[2] : s[0];
      }
    }
    ++linesRead;
    bitmap.RowsStored(linesRead);
    ReportRows(progress, linesRead);
  }
  if (linesRead < h) aborting = true;
  return ok;
}

// The kept markers into the parameter set, all but a leading JFIF APP0;
// markers past the caps were skipped, and one warning says so.
void CollectMarkers(const TJpegMarkerStore& markers, TIOParamsVals& params, TJpegErrorMgr& err, bool count = true) {
  params.JpegMarkers.ClearMarkers();
  for (size_t i = 0; i < markers.markers.size(); ++i) {
    const TJpegMarkerStore::TMarker& m = markers.markers[i];
    if (i == 0 && m.type == JPEG_APP0) continue;
    params.JpegMarkers.AddMarker(m.type, m.data.data(), static_cast<int32_t>(m.data.size()));
  }
  if (count && markers.skipped > 0) ++err.warnings;
}

// Bytes the library has not consumed yet: its buffer and the rest of the stream.
int64_t BytesLeft(TStream& stream, const TJpegSourceMgr& s) {
  int64_t left = 0;
  try {
    left = stream.Size() - stream.Position();
  } catch (...) {
    left = 0;
  }
  return (left > 0 ? left : 0) + static_cast<int64_t>(s.pub.bytes_in_buffer);
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t FindJpegStart(TStream& stream) {
  int64_t start = stream.Position();
  uint8_t head[kSoiWindow + 2];
  int32_t got = stream.Read(head, sizeof head);
  stream.SetPosition(start);
  for (int32_t i = 0; i + 2 < got && i < kSoiWindow; ++i)
    if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) return i;
  return -1;
}

bool IsJpegStream(TStream& stream) {
  try {
    return FindJpegStart(stream) >= 0;
  } catch (...) {
    return false;
  }
}

void ReadJpegStream(TStream& stream, TStream* tables, TIEBitmap& bitmap, bool noColorConversion, bool paramsOnly,
                    TProgressRec& progress, TIOParamsVals& params) {
  bool localAbort = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  auto fail = [&aborting](const std::string& why) {
    aborting = true;
    SetLastErrorText(why);
  };

  params.JpegWarningCount = 0;
  params.JpegWarningCode = 0;

  int32_t skip = FindJpegStart(stream);
  if (skip < 0) {
    fail("not a JPEG file: no start-of-image marker within the first 100 bytes");
    return;
  }
  stream.Seek(skip, TSeekOrigin::soCurrent);

  TJpegErrorMgr err;
  InitErrorMgr(err, &aborting);
  TDecompressor dec;
  jpeg_decompress_struct& c = dec.cinfo;
  if (!GuardCreateDecompress(&c, &err)) {
    fail(std::string("JPEG library: ") + err.filled);
    return;
  }
  dec.created = true;
  c.mem->max_memory_to_use = kMaxLibraryMemory;

  std::vector<uint8_t> inBuffer(kBufferSize);
  TJpegSourceMgr src{};
  src.aborting = &aborting;
  src.buffer = inBuffer.data();

  bool ok = true;
  int headerResult = 0;
  if (tables && tables != &stream) {
    AttachSource(src, c, *tables);
    // A tables stream that fails leaves the main header to decide; the
    // library is set back to its start state and keeps what it had read.
    if (!GuardReadHeader(&c, &err, false, &headerResult)) jpeg_abort_decompress(&c);
    aborting = false;
  }
  AttachSource(src, c, stream);
  TJpegMarkerStore markers;
  InstallJpegMarkerStore(c, markers);

  bool started = false;
  ok = GuardReadHeader(&c, &err, true, &headerResult);
  if (ok) {
    const TRowMode mode = MapColorSpace(c, params, noColorConversion);
    c.dct_method = DctMethodOf(params.JpegDctMethod);
    ReadDensity(c, params);
    params.FreeColorMap();
    params.JpegProgressive = c.progressive_mode != 0;
    params.JpegOriginalWidth = static_cast<int32_t>(c.image_width);
    params.JpegOriginalHeight = static_cast<int32_t>(c.image_height);

    const int denom = ChooseScale(c, params);
    c.scale_num = 1;
    c.scale_denom = static_cast<unsigned>(denom);
    params.JpegScaleDenom = denom;

    // The output size is known before any pixel memory is committed, so a
    // declared size beyond the data model is refused up front.
    ok = GuardCalcOutput(&c, &err);
    if (ok) {
      params.Width = static_cast<int32_t>(c.output_width);
      params.Height = static_cast<int32_t>(c.output_height);
      if (!paramsOnly) {
        // libjpeg sizes its buffers by the declared size, whatever the scale.
        const std::string refusal = PixelLimitRefusal("JPEG", c.image_width, c.image_height);
        if (!refusal.empty()) {
          fail(refusal);
        } else if (!CheckedImageSize(c.output_width, c.output_height, 24)) {
          fail("JPEG image of " + std::to_string(c.output_width) + " x " + std::to_string(c.output_height) +
               " pixels is too large (its bitmap would pass 2 GiB)");
        } else if (const std::string shortfall = JpegDataShortfall(c, BytesLeft(stream, src)); !shortfall.empty()) {
          fail(shortfall);
        } else if (GuardStartDecompress(&c, &err)) {
          started = true;
          params.Width = static_cast<int32_t>(c.output_width);
          params.Height = static_cast<int32_t>(c.output_height);
        } else {
          ok = false;
        }
      }
    }

    if (started && !aborting) {
      // A writer that takes the rows as they come sees the markers now:
      // one scan has no markers after its data.
      const bool inOrder = bitmap.RowGate() && !jpeg_has_multiple_scans(&c);
      if (inOrder) CollectMarkers(markers, params, err, false);
      ok = ReadRows(c, err, bitmap, mode, progress, aborting, inOrder);
    }
  }
  if (!ok) {
    const std::string memory = JpegMemoryLimitText(c, err.pub.msg_code, kMaxLibraryMemory);
    fail(!memory.empty() ? memory : std::string("corrupt JPEG data: ") + err.filled);
  } else if (aborting && !HasLastErrorText()) {
    fail(err.lastWarning[0] ? std::string("truncated or damaged JPEG data: ") + err.lastWarning
                            : std::string("truncated or damaged JPEG data"));
  }

  CollectMarkers(markers, params, err);

  // Every line has arrived: an error in what follows the image data is
  // ignored, and its error exit must not mark the read as failed.
  if (started && ok && !aborting && !GuardFinishDecompress(&c, &err)) aborting = false;
  int32_t warnings = err.warnings, code = err.lastWarningCode;
  if (warnings > 0) {
    params.JpegWarningCount = warnings;
    params.JpegWarningCode = code;
  }
}

}  // namespace k4i
