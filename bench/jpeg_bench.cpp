// Whole-process timing helper for the JPEG codec, run by jpeg_bench.sh next
// to djpeg and cjpeg:
//   jpeg_bench decode IN.jpg OUT.bmp      JPEG -> 24-bit BMP
//   jpeg_bench encode IN.bmp OUT.jpg Q    24-bit BMP -> JPEG at quality Q
// The JPEG side runs the real load and save adapters on the conversion's own
// bitmap (a wrapped system bitmap); the BMP side is a bare row copy standing
// in for the BMP codec, so the figures are those of the JPEG path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entry/image_container.h"
#include "io/io_component.h"
#include "platform/stream.h"

using namespace k4i;

namespace {

void Put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, v), Put16(p + 2, v >> 16); }
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

int Decode(const char* in, const char* out) {
  TZozavIzView view;
  DOdereVaRO& io = view.IO();
  io.LoadFile(in);
  if (io.Aborting) return 1;
  TIEBitmap& b = *io.IEBitmap();
  const int32_t w = b.Width(), h = b.Height(), rb = b.RowBytes();
  uint8_t hdr[54] = {'B', 'M'};
  Put32(hdr + 2, 54u + uint32_t(rb) * uint32_t(h));
  Put32(hdr + 10, 54);
  Put32(hdr + 14, 40);
  Put32(hdr + 18, uint32_t(w));
  Put32(hdr + 22, uint32_t(h));
  Put16(hdr + 26, 1);
  Put16(hdr + 28, 24);
  Put32(hdr + 34, uint32_t(rb) * uint32_t(h));
  TFileStream f(out, TFileMode::fmCreate);
  f.Write(hdr, 54);
  for (int32_t y = h - 1; y >= 0; --y) f.Write(b.GetRow(y), rb);
  return f.Close() ? 0 : 1;
}

int Encode(const char* in, const char* out, int quality) {
  TZozavIzView view;
  DOdereVaRO& io = view.IO();
  TFileStream f(in, TFileMode::fmOpenRead);
  uint8_t hdr[54];
  if (f.Read(hdr, 54) != 54 || hdr[0] != 'B' || hdr[28] != 24) return 1;
  const int32_t w = int32_t(Get32(hdr + 18)), h = int32_t(Get32(hdr + 22));
  f.SetPosition(Get32(hdr + 10));
  TIEBitmap& b = *io.IEBitmap();
  b.AllocImage(w, h, ie24Rgb);
  const int32_t rb = b.RowBytes();
  for (int32_t y = h - 1; y >= 0; --y)
    if (f.Read(b.GetRow(y), rb) != rb) return 1;
  io.Params().JpegQuality = quality;
  io.SaveFile(out);
  return io.Aborting ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "decode") == 0) return Decode(argv[2], argv[3]);
  if (argc >= 5 && std::strcmp(argv[1], "encode") == 0) return Encode(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: jpeg_bench decode IN.jpg OUT.bmp | encode IN.bmp OUT.jpg QUALITY\n");
  return 2;
}
