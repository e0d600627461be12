/*
 * Turns the host's raw parameter record into save settings. ReadConvertRecord takes the fields
 * from fixed byte offsets, and ApplyConvertRecord copies them into the I/O parameters, with extras
 * chosen by the destination's extension. Gray depths also convert the loaded image, so it must be
 * applied after loading and before saving.
 */
#include "entry/convert_params.h"

#include "color/image_processing.h"
#include "color/palette.h"
#include "io/io_component.h"

namespace k4i {

namespace {
// Assembling single bytes needs no alignment and gives the same value on any host byte order.
int32_t ReadLE32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
}  // namespace

// Reads up to offset 99, so r must point to at least 100 bytes.
TConvertRecord ReadConvertRecord(const uint8_t* r) {
  TConvertRecord c{};
  c.JpegQuality = ReadLE32(r + 72);
  c.Jpeg2000Rate = ReadLE32(r + 76);
  c.BmpCompression = r[80];
  c.PcxCompression = r[84];
  c.TgaCompression = ReadLE32(r + 88);
  c.TiffCompression = r[92];
  c.ColorDepth = ReadLE32(r + 96);
  return c;
}

void ApplyConvertRecord(const TConvertRecord& rec, const std::string& destination, TIOParamsVals& p,
                        DIduraDeDara* proc) {
  p.JpegQuality = rec.JpegQuality;
  p.J2kRate = static_cast<double>(rec.Jpeg2000Rate);
  p.BmpCompression = rec.BmpCompression;
  p.PcxCompressed = rec.PcxCompression != 0;
  p.TiffCompression = rec.TiffCompression;
  p.TgaCompressed = rec.TgaCompression != 0;
  std::string ext = ExtractLowerExt(destination);
  switch (rec.ColorDepth) {
    case 1:
    case 4:
    case 8:
      p.BitsPerSample = rec.ColorDepth;
      p.SamplesPerPixel = 1;
      break;
    case 24:
    case 32:
      p.BitsPerSample = 8;
      p.SamplesPerPixel = rec.ColorDepth / 8;
      break;
    case -4:
    case -8:
      // The gray output option: gray pixels of 16 or 256 levels, one sample.
      if (proc) {
        proc->ConvertToGray();
        proc->ConvertTo(rec.ColorDepth == -4 ? 16 : 256, false);
      }
      // Set even when proc is null and no pixels were converted; -4 gives 4 bits.
      p.BitsPerSample = -rec.ColorDepth;
      p.SamplesPerPixel = 1;
      if (ext == ".jpg" || ext == ".jpe" || ext == ".jpeg") p.JpegColorSpace = 1;
      break;
    default:
      break;
  }
  if (ext == ".ico") p.IcoBitCount[0] = rec.ColorDepth;
}

}  // namespace k4i
