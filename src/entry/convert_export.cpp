// The exported conversions, all through one routine (entry/convert_core):
// load by the source's extension, copy the host's record, optionally reduce
// to gray, save by the destination's extension.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "entry/convert_core.h"
#include "io/io_component.h"
#include "io/formats.h"
#include "kelvra4image.h"
#include "platform/atomic_file.h"
#include "platform/last_error.h"

using namespace k4i;


// Gives a host the library as plain C functions: three conversions that differ only in what they
// accept, and small calls for defaults, message texts and format lookup. Each conversion packs its
// arguments into a TConvertRequest and leaves the work to RunConversion. A conversion that fails
// in the ordinary way still returns K4I_STATUS_OK; the failure shows in Success and in the
// last-error text, which the host fetches by a separate call.
extern "C" K4I_EXPORT uint32_t K4I_CALL ConvertFilesWithImageIE(const char* Source, const char* Destination,
                                                                const TConvertParams* Params, int32_t* Success) {
  TConvertRequest rq;
  rq.Source = Source, rq.Destination = Destination, rq.Params = Params;
  return RunConversion(rq, Success);
}

// Leaves Options null, so apart from the progress calls it converts just as the plain export does.
extern "C" K4I_EXPORT uint32_t K4I_CALL Kelvra4ImageConvertWithProgress(const char* Source, const char* Destination,
                                                                        const TConvertParams* Params, int32_t* Success,
                                                                        Kelvra4ImageProgressFn Callback,
                                                                        void* UserData) {
  TConvertRequest rq;
  rq.Source = Source, rq.Destination = Destination, rq.Params = Params;
  rq.Progress = Callback, rq.UserData = UserData;
  return RunConversion(rq, Success);
}

extern "C" K4I_EXPORT uint32_t K4I_CALL Kelvra4ImageConvertEx(const char* Source, const char* Destination,
                                                              const TConvertParams* Params,
                                                              const K4IConvertOptions* Options, int32_t* Success) {
  TConvertOptions options;
  std::string why;
  // The options are read before any loading, so a bad record ends like a failed conversion:
  // Success 0, the reason in the last-error text, the status still OK.
  if (!ReadConvertOptions(Options, options, why)) {
    if (Success) *Success = 0;
    SetLastErrorText(why);
    return K4I_STATUS_OK;
  }
  TConvertRequest rq;
  rq.Source = Source, rq.Destination = Destination, rq.Params = Params;
  // Points at a local, which is enough because RunConversion has finished with it before this
  // function returns.
  rq.Options = &options;
  return RunConversion(rq, Success);
}

// Overwrites the whole record, so a host calls it first and changes single fields afterwards.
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

extern "C" K4I_EXPORT const char* K4I_CALL Kelvra4ImageLastNotice(void) { return NoticeText().c_str(); }
extern "C" K4I_EXPORT const char* K4I_CALL Kelvra4ImageLastWarnings(void) { return WarningTexts().c_str(); }

extern "C" K4I_EXPORT void K4I_CALL Kelvra4ImageRemovePartialFiles(void) { RemovePartialFiles(); }

extern "C" K4I_EXPORT const char* K4I_CALL Kelvra4ImageFormats(void) {
  // Built on the first call and kept, so the returned pointer stays good for later calls and the
  // caller must not free it.
  static const std::string text = FormatListText();
  return text.c_str();
}

extern "C" K4I_EXPORT int32_t K4I_CALL Kelvra4ImageFormatOfBytes(const uint8_t* Bytes, size_t Count, char* Extension,
                                                                  size_t ExtensionSize) {
  // Emptied before any check, so each early return leaves a terminated string.
  if (Extension && ExtensionSize > 0) Extension[0] = 0;
  // A null pointer with Count 0 passes as empty input; only a null that claims bytes is refused.
  if (!Bytes && Count > 0) return 0;
  try {
    EnsureLibraryInitialized();
    const int32_t code = FormatOfBytes(std::span<const uint8_t>(Bytes, Bytes ? Count : 0));
    const TFormat* f = FindFormat(code);
    if (!f) return 0;
    // The format's usual extension: the first of its list, without the dot.
    std::string_view first(f->Extensions);
    // For a list ".jpg .jpeg" the space is at 4, so three characters from index 1 give "jpg". With
    // a single extension find returns npos and substr stops at the end of the text.
    first = first.substr(1, first.find(' ') - 1);
    // Strictly greater, to leave room for the terminator: "jpg" needs 4 bytes. A smaller buffer
    // stays empty, and the code is still returned.
    if (Extension && ExtensionSize > first.size()) {
      std::memcpy(Extension, first.data(), first.size());
      Extension[first.size()] = 0;
    }
    return code;
  } catch (...) {
    // No exception may cross the C boundary; the caller sees the same 0 as for unknown content.
    return 0;
  }
}
