// The exported conversion: load by the source's extension, copy the host's
// record, optionally reduce to gray, save by the destination's extension.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "entry/convert_params.h"
#include "entry/image_container.h"
#include "io/format_table.h"
#include "kelvra4image.h"
#include "platform/last_error.h"

using namespace k4i;

namespace {

void ConvertOnce(const char* source, const char* destination, const TConvertParams* params, int32_t* success) {
  EnsureLibraryInitialized();
  TZozavIzView container;
  DOdereVaRO& io = container.IO();
  TIOParamsVals& p = io.Params();
  const TLzwDefaults& lzw = LzwDefaults();
  p.GifLzwDecoder = lzw.GifDecoder;
  p.GifLzwEncoder = lzw.GifEncoder;
  p.TiffLzwDecoder = lzw.TiffDecoder;
  p.TiffLzwEncoder = lzw.TiffEncoder;

  std::string src = source ? source : "";
  std::string dst = destination ? destination : "";
  io.LoadFile(src);
  // A load that failed or produced no image ends the conversion: writing
  // what the bitmap holds would report success for a file holding nothing
  // of the source.
  TIEBitmap* bmp = io.IEBitmap();
  if (io.Aborting || !bmp || bmp->Width() <= 0 || bmp->Height() <= 0 || bmp->Format() == ieNoFormat) {
    if (!HasLastErrorText()) SetLastErrorText("cannot read \"" + src + "\": it holds no image");
    return;
  }
  if (params) {
    TConvertRecord rec = ReadConvertRecord(reinterpret_cast<const uint8_t*>(params));
    ApplyConvertRecord(rec, dst, p, &container.Proc());
  }
  if (dst.empty()) {
    SetLastErrorText("no destination file was named");
    return;
  }
  io.SaveFile(dst);
  if (!io.Aborting) {
    *success = -1;
    ClearLastErrorText();
  } else if (!HasLastErrorText()) {
    SetLastErrorText("cannot write \"" + dst + "\"");
  }
}

}  // namespace

extern "C" K4I_EXPORT uint32_t K4I_CALL ConvertFilesWithImageIE(const char* Source, const char* Destination,
                                                                const TConvertParams* Params, int32_t* Success) {
  int32_t dummy = 0;
  int32_t* flag = Success ? Success : &dummy;
  *flag = 0;
  ClearLastErrorText();
  try {
    ConvertOnce(Source, Destination, Params, flag);
    return K4I_STATUS_OK;
  } catch (const std::bad_alloc&) {
    ReplaceLastErrorText("out of memory");
  } catch (const std::exception& e) {
    ReplaceLastErrorText(e.what());
  } catch (...) {
    ReplaceLastErrorText("unexpected failure");
  }
  *flag = 0;
  return K4I_STATUS_UNEXPECTED;
}

extern "C" K4I_EXPORT const char* K4I_CALL Kelvra4ImageLastError(void) { return LastErrorText().c_str(); }

extern "C" K4I_EXPORT const char* K4I_CALL Kelvra4ImageFormats(void) {
  static const std::string text = FormatListText();
  return text.c_str();
}
