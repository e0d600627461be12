// The exported conversion: load by the source's extension, copy the host's
// record, optionally reduce to gray, save by the destination's extension.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "entry/convert_params.h"
#include "entry/image_container.h"
#include "io/formats.h"
#include "kelvra4image.h"
#include "platform/atomic_file.h"
#include "platform/last_error.h"

using namespace k4i;

namespace {

// Maps the load's and the save's own percentages onto one rising scale (the
// load the first half, the save the second) and carries a cancel back as
// Aborting, which every codec checks at its next report and every frame
// checks before it puts a destination in place.
struct TProgressBridge {
  Kelvra4ImageProgressFn callback = nullptr;
  void* user = nullptr;
  int32_t base = 0;
  int32_t last = -1;
  bool cancelled = false;

  void Attach(DOdereVaRO& io) {
    if (!callback) return;
    io.OnProgress = [this, &io](void*, int32_t per) {
      Report(base + std::clamp(per, 0, 100) / 2);
      if (cancelled) io.Aborting = true;
    };
  }
  void Report(int32_t percent) {
    if (!callback || cancelled || percent <= last) return;
    last = percent;
    if (callback(percent, user) != 0) cancelled = true;
  }
};

void ConvertOnce(const char* source, const char* destination, const TConvertParams* params, int32_t* success,
                 TProgressBridge& bridge) {
  EnsureLibraryInitialized();
  TZozavIzView container;
  DOdereVaRO& io = container.IO();
  bridge.Attach(io);
  // The new parameter set already holds the library's LZW coders.
  TIOParamsVals& p = io.Params();

  std::string src = source ? source : "";
  std::string dst = destination ? destination : "";
  bridge.Report(0);
  io.LoadFile(src);
  if (bridge.cancelled) {
    ReplaceLastErrorText("the conversion was cancelled");
    return;
  }
  // A load that failed or produced no image ends the conversion: writing
  // what the bitmap holds would report success for a file holding nothing
  // of the source.
  TIEBitmap* bmp = io.IEBitmap();
  if (io.Aborting || !bmp || bmp->Width() <= 0 || bmp->Height() <= 0 || bmp->Format() == ieNoFormat) {
    if (!HasLastErrorText()) SetLastErrorText("cannot read \"" + src + "\": it holds no image");
    return;
  }
  if (params) {
    // Nothing can undo this container's operations: their snapshots would
    // only be copied and thrown away.
    container.Proc().AutoUndo = false;
    TConvertRecord rec = ReadConvertRecord(reinterpret_cast<const uint8_t*>(params));
    ApplyConvertRecord(rec, dst, p, &container.Proc());
  }
  if (dst.empty()) {
    SetLastErrorText("no destination file was named");
    return;
  }
  bridge.base = 50;
  bridge.Report(50);
  if (bridge.cancelled) {
    ReplaceLastErrorText("the conversion was cancelled");
    return;
  }
  io.SaveFile(dst);
  if (bridge.cancelled) {
    ReplaceLastErrorText("the conversion was cancelled");
    return;
  }
  if (!io.Aborting) {
    *success = -1;
    ClearLastErrorText();
  } else if (!HasLastErrorText()) {
    SetLastErrorText("cannot write \"" + dst + "\"");
  }
}

uint32_t Convert(const char* Source, const char* Destination, const TConvertParams* Params, int32_t* Success,
                 Kelvra4ImageProgressFn callback, void* user) {
  int32_t dummy = 0;
  int32_t* flag = Success ? Success : &dummy;
  *flag = 0;
  ClearLastErrorText();
  TProgressBridge bridge;
  bridge.callback = callback;
  bridge.user = user;
  try {
    ConvertOnce(Source, Destination, Params, flag, bridge);
    if (*flag == -1) bridge.Report(100);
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

}  // namespace

extern "C" K4I_EXPORT uint32_t K4I_CALL ConvertFilesWithImageIE(const char* Source, const char* Destination,
                                                                const TConvertParams* Params, int32_t* Success) {
  return Convert(Source, Destination, Params, Success, nullptr, nullptr);
}

extern "C" K4I_EXPORT uint32_t K4I_CALL Kelvra4ImageConvertWithProgress(const char* Source, const char* Destination,
                                                                        const TConvertParams* Params, int32_t* Success,
                                                                        Kelvra4ImageProgressFn Callback,
                                                                        void* UserData) {
  return Convert(Source, Destination, Params, Success, Callback, UserData);
}

extern "C" K4I_EXPORT void K4I_CALL Kelvra4ImageDefaultParams(TConvertParams* Params) {
  if (!Params) return;
  const TConvertParams defaults = K4I_DEFAULT_PARAMS;
  *Params = defaults;
}

extern "C" K4I_EXPORT void K4I_CALL Kelvra4ImageDefaultOptions(K4IConvertOptions* Options) {
  if (!Options) return;
  const K4IConvertOptions defaults = K4I_DEFAULT_OPTIONS;
  *Options = defaults;
}

extern "C" K4I_EXPORT const char* K4I_CALL Kelvra4ImageVersion(void) { return KELVRA4IMAGE_VERSION_STRING; }

extern "C" K4I_EXPORT const char* K4I_CALL Kelvra4ImageLastError(void) { return LastErrorText().c_str(); }

extern "C" K4I_EXPORT void K4I_CALL Kelvra4ImageRemovePartialFiles(void) { RemovePartialFiles(); }

extern "C" K4I_EXPORT const char* K4I_CALL Kelvra4ImageFormats(void) {
  static const std::string text = FormatListText();
  return text.c_str();
}

extern "C" K4I_EXPORT int32_t K4I_CALL Kelvra4ImageFormatOfBytes(const uint8_t* Bytes, size_t Count, char* Extension,
                                                                  size_t ExtensionSize) {
  if (Extension && ExtensionSize > 0) Extension[0] = 0;
  if (!Bytes && Count > 0) return 0;
  try {
    EnsureLibraryInitialized();
    const int32_t code = FormatOfBytes(std::span<const uint8_t>(Bytes, Bytes ? Count : 0));
    const TFormat* f = FindFormat(code);
    if (!f) return 0;
    // The format's usual extension: the first of its list, without the dot.
    std::string_view first(f->Extensions);
    first = first.substr(1, first.find(' ') - 1);
    if (Extension && ExtensionSize > first.size()) {
      std::memcpy(Extension, first.data(), first.size());
      Extension[first.size()] = 0;
    }
    return code;
  } catch (...) {
    return 0;
  }
}
