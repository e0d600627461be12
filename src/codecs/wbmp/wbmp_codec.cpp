// WBMP reader and writer.
//
// Layout: type (multi-byte integer, 0 here), fixed header byte (0), width and
// height (multi-byte integers: 7 bits a byte, most significant group first,
// the high bit set on every byte but the last), then the rows top to bottom,
// each padded to a whole byte, most significant bit first, 1 = white, the
// same sense as ie1Bit so rows are copied unchanged.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/wbmp/wbmp_codec.h"
#include "platform/bounded_reader.h"
#include "platform/last_error.h"

namespace k4i {

namespace {


// A multi-byte integer of at most 31 bits; false (recorded on the reader)
// when truncated or too long.
bool ReadMultiByte(TBoundedReader& in, const char* field, int64_t& value) {
  value = 0;
  for (int i = 0; i < 5; ++i) {
    const uint8_t b = in.U8(field);
    if (in.Failed()) return false;
    value = (value << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      if (value <= 0x7FFFFFFF) return true;
      break;
    }
  }
  in.Corrupt(std::string(field) + " does not fit in 31 bits");
  return false;
}

int PutMultiByte(uint8_t* out, uint32_t v) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  return n;
}

}  // namespace

void ReadWbmpStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                    TProgressRec& progress) {
  TBoundedReader in(stream, "WBMP");
  // Type 0 with no extension headers is the only WBMP there is: its two zero
  // bytes are the signature, and a nonzero one is another format however
  // short the data.
  const int64_t have = std::min<int64_t>(2, in.Remaining());
  const uint8_t* sig = in.Peek(have);
  if (have > 0 && (sig[0] != 0 || (have == 2 && sig[1] != 0)))
    return Fail(progress, "not a WBMP file (type or extension header not 0)");
  if (!in.Skip(2, "header")) return Fail(progress, in.Message());
  int64_t width, height;
  if (!ReadMultiByte(in, "width", width) || !ReadMultiByte(in, "height", height))
    return Fail(progress, in.Message());
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.Width = static_cast<int32_t>(width);
  params.Height = static_cast<int32_t>(height);
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  params.FreeColorMap();
  if (paramsOnly) return;
  if (width == 0 || height == 0) return Fail(progress, "WBMP image without pixels");
  if (!CheckedImageSize(width, height, 1))
    return Fail(progress, "WBMP image of " + std::to_string(width) + " x " + std::to_string(height) +
                              " pixels is too large");
  const int64_t rowLen = (width + 7) / 8;
  if (!in.Need(rowLen * height, "image data")) return Fail(progress, in.Message());

  const int32_t w = params.Width, h = params.Height;
  bitmap.AllocImage(w, h, ie1Bit);
  const int32_t rowBytes = bitmap.RowBytes();
  progress.per = 100.0 / h;
  for (int32_t y = 0; y < h; ++y) {
    progress.Report(static_cast<int32_t>(y * progress.per));
    uint8_t* row = bitmap.GetRow(y);
    std::memset(row, 0, static_cast<size_t>(rowBytes));
    if (!in.Bytes(row, rowLen, "image data")) return Fail(progress, in.Message());
  }
}

void WriteWbmpStream(TStream& stream, TIEBitmap& bitmap, TProgressRec& progress) {
  bool dummy = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : dummy;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || bitmap.Format() == ieNoFormat) {
    aborting = true;
    SetLastErrorText("no image to write as WBMP");
    return;
  }
  TIEBitmap* src = &bitmap;
  std::unique_ptr<TIEBitmap> copy;
  if (bitmap.Format() != ie1Bit) {
    copy = std::make_unique<TIEBitmap>();
    copy->SetLocationField(ieMemory);
    copy->FileThreshold = 0x7FFFFFFF;
    copy->CopyFrom(bitmap);
    copy->ChangeFormat(ie1Bit);
    src = copy.get();
  }
  bool shortWrite = false;
  auto put = [&](const void* data, int32_t count) {
    if (!SafeWrite(stream, aborting, data, count)) shortWrite = true;
  };
  uint8_t head[12] = {0, 0};
  int n = 2;
  n += PutMultiByte(head + n, static_cast<uint32_t>(w));
  n += PutMultiByte(head + n, static_cast<uint32_t>(h));
  put(head, n);
  const int32_t rowLen = (w + 7) / 8;
  // Bits past the width are written as 0.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF << ((8 - w % 8) % 8));
  std::vector<uint8_t> row(static_cast<size_t>(rowLen));
  progress.per = 100.0 / h;
  for (int32_t y = 0; y < h && !shortWrite; ++y) {
    progress.Report(static_cast<int32_t>(y * progress.per));
    std::memcpy(row.data(), src->GetRow(y), static_cast<size_t>(rowLen));
    row[static_cast<size_t>(rowLen) - 1] &= lastMask;
    put(row.data(), rowLen);
  }
  if (shortWrite) SetLastErrorText("short write while writing WBMP data");
}

}  // namespace k4i
