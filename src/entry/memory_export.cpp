// The exported conversion of bytes to bytes: the source is read by the
// stream loaders from the caller's buffer, the destination written by the
// stream savers into memory that the library allocates and
// Kelvra4ImageFree releases. No file is made on the way.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>

#include "codec_api/file_types.h"
#include "entry/convert_params.h"
#include "entry/image_container.h"
#include "entry/progress_bridge.h"
#include "io/formats.h"
#include "kelvra4image.h"
#include "platform/last_error.h"
#include "platform/worker_pool.h"
#include "platform/stream.h"

using namespace k4i;

namespace {

// A format named by its extension, with or without the dot, in any case.
const TFormat* FormatNamed(const char* name) {
  std::string ext = name;
  if (ext.empty() || ext.find_first_of("/\\ ") != std::string::npos) return nullptr;
  if (ext[0] != '.') ext.insert(ext.begin(), '.');
  return FindFormatByExtension(LowerAscii(ext));
}

// The options the host's record holds, the defaults for the fields past its
// StructSize; false when the record gives no size.
bool ReadOptions(const K4IConvertOptions* given, K4IConvertOptions& out) {
  Kelvra4ImageDefaultOptions(&out);
  if (!given) return true;
  uint32_t size = 0;
  std::memcpy(&size, given, sizeof size);
  if (size < sizeof size) return false;
  std::memcpy(&out, given, std::min<size_t>(size, sizeof out));
  out.StructSize = sizeof out;
  return true;
}

void ConvertBytes(const void* data, size_t size, const char* sourceFormat, const char* destinationFormat,
                  const TConvertParams* params, TProgressBridge& bridge, TMemoryStream& output, bool& ok) {
  if (!data || size == 0) {
    SetLastErrorText("the source data is empty");
    return;
  }
  if (!destinationFormat || !*destinationFormat) {
    SetLastErrorText("no destination format was named");
    return;
  }
  const TFormat* to = FormatNamed(destinationFormat);
  if (!to || !to->Writes()) {
    SetLastErrorText(std::string("no writer for the format \"") + destinationFormat + "\"");
    return;
  }
  EnsureLibraryInitialized();
  const TFormat* from = nullptr;
  const bool named = sourceFormat && *sourceFormat;
  if (!named) {
    // Found from the content only to refuse what no stream reader reads.
    const TFormat* found = FindFormat(FormatOfBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size)));
    if (found && !found->Read) from = found;
  }
  if (named) {
    from = FormatNamed(sourceFormat);
    if (!from || !from->Reads()) {
      SetLastErrorText(std::string("no reader for the format \"") + sourceFormat + "\"");
      return;
    }
  }
  // Metafiles are drawn and AVI frames decoded by platform services that
  // take a file.
  if (from && !from->Read) {
    SetLastErrorText(std::string("cannot read ") + from->ListName + " data from memory, only from a file");
    return;
  }
  TZozavIzView container;
  DOdereVaRO& io = container.IO();
  bridge.Attach(io);
  TSpanStream source(data, size);
  bridge.Report(0);
  if (named) io.LoadStreamAs(source, from->Code);
  else io.LoadStream(source);
  if (bridge.cancelled) {
    ReplaceLastErrorText("the conversion was cancelled");
    return;
  }
  TIEBitmap* bmp = io.IEBitmap();
  if (io.Aborting || !bmp || bmp->Width() <= 0 || bmp->Height() <= 0 || bmp->Format() == ieNoFormat) {
    if (!HasLastErrorText()) SetLastErrorText("the source data holds no image");
    return;
  }
  // The record's depth and gray options depend on the destination's
  // extension, as for a file of that name.
  const std::string destinationName = std::string("memory") + std::string(to->Extensions).substr(0, std::string(to->Extensions).find(' '));
  if (params) {
    container.Proc().AutoUndo = false;
    ApplyConvertRecord(ReadConvertRecord(reinterpret_cast<const uint8_t*>(params)), destinationName, io.Params(),
                       &container.Proc());
  }
  bridge.base = 50;
  bridge.Report(50);
  if (bridge.cancelled) {
    ReplaceLastErrorText("the conversion was cancelled");
    return;
  }
  io.SaveStreamAs(output, to->Code);
  if (bridge.cancelled) {
    ReplaceLastErrorText("the conversion was cancelled");
    return;
  }
  if (io.Aborting || output.Size() == 0) {
    if (!HasLastErrorText()) SetLastErrorText(std::string("cannot write the ") + to->ListName + " data");
    return;
  }
  ok = true;
}

}  // namespace

extern "C" K4I_EXPORT uint32_t K4I_CALL Kelvra4ImageConvertMemory(const void* Data, size_t Size,
                                                                  const char* SourceFormat,
                                                                  const char* DestinationFormat,
                                                                  const TConvertParams* Params,
                                                                  const K4IConvertOptions* Options, void** Output,
                                                                  size_t* OutputSize, int32_t* Success) {
  int32_t dummy = 0;
  int32_t* flag = Success ? Success : &dummy;
  *flag = 0;
  if (Output) *Output = nullptr;
  if (OutputSize) *OutputSize = 0;
  ClearLastErrorText();
  if (!Output || !OutputSize) {
    SetLastErrorText("no place for the converted data was given");
    return K4I_STATUS_OK;
  }
  K4IConvertOptions options;
  if (!ReadOptions(Options, options)) {
    SetLastErrorText("the options record's StructSize is not set (use Kelvra4ImageDefaultOptions)");
    return K4I_STATUS_OK;
  }
  TProgressBridge bridge;
  bridge.callback = options.Progress;
  bridge.user = options.UserData;
  // One of the process's busy threads while it runs (see worker_pool.h).
  TBusyConversion busy;
  try {
    TMemoryStream output;
    bool ok = false;
    ConvertBytes(Data, Size, SourceFormat, DestinationFormat, Params, bridge, output, ok);
    if (!ok) return K4I_STATUS_OK;
    const std::vector<uint8_t>& bytes = output.Data();
    void* block = std::malloc(bytes.size());
    if (!block) throw std::bad_alloc();
    std::memcpy(block, bytes.data(), bytes.size());
    *Output = block;
    *OutputSize = bytes.size();
    *flag = -1;
    ClearLastErrorText();
    bridge.Report(100);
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

extern "C" K4I_EXPORT void K4I_CALL Kelvra4ImageFree(void* Block) { std::free(Block); }
