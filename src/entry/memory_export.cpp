// The exported conversion of bytes to bytes, through the one conversion
// routine (entry/convert_core): the source is read by the stream loaders
// from the caller's buffer, the destination written by the stream savers
// into memory that the library allocates and Kelvra4ImageFree releases. No
// file is made on the way.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <string>

#include "codec_api/file_types.h"
#include "entry/convert_core.h"
#include "io/formats.h"
#include "io/io_component.h"
#include "kelvra4image.h"
#include "platform/last_error.h"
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

// Checks what the conversion routine cannot: the formats named, and what
// no stream reader reads. False with the reason in the last-error text.
bool CheckBytesRequest(const void* data, size_t size, const char* sourceFormat, const char* destinationFormat,
                       const TFormat*& from, const TFormat*& to) {
  if (!data || size == 0) {
    SetLastErrorText("the source data is empty");
    return false;
  }
  if (!destinationFormat || !*destinationFormat) {
    SetLastErrorText("no destination format was named");
    return false;
  }
  to = FormatNamed(destinationFormat);
  if (!to || !to->Writes()) {
    SetLastErrorText(std::string("no writer for the format \"") + destinationFormat + "\"");
    return false;
  }
  EnsureLibraryInitialized();
  from = nullptr;
  if (sourceFormat && *sourceFormat) {
    from = FormatNamed(sourceFormat);
    if (!from || !from->Reads()) {
      SetLastErrorText(std::string("no reader for the format \"") + sourceFormat + "\"");
      return false;
    }
  }
  // Metafiles are drawn and AVI frames decoded by platform services that
  // take a file.
  const TFormat* found = from;
  if (!found) found = FindFormat(FormatOfBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size)));
  if (found && !found->Read && found->ReadsByName) {
    SetLastErrorText(std::string("cannot read ") + found->ListName + " data from memory, only from a file");
    return false;
  }
  return true;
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
  TConvertOptions options;
  std::string why;
  if (!ReadConvertOptions(Options, options, why)) {
    SetLastErrorText(why);
    return K4I_STATUS_OK;
  }
  try {
    const TFormat* from = nullptr;
    const TFormat* to = nullptr;
    if (!CheckBytesRequest(Data, Size, SourceFormat, DestinationFormat, from, to)) return K4I_STATUS_OK;
    TSpanStream source(Data, Size);
    TMemoryStream output;
    // The names stand for the data in messages; the extension asked for
    // picks the record's and the writer's choices as a file name's would
    // (".pgm" writes a gray map).
    std::string asked = DestinationFormat;
    if (asked[0] != '.') asked.insert(asked.begin(), '.');
    const std::string destination = "the converted data" + LowerAscii(asked);
    TConvertRequest rq;
    rq.Source = "the source data";
    rq.Destination = destination.c_str();
    rq.Params = Params;
    rq.Options = &options;
    rq.SourceStream = &source;
    rq.SourceCode = from ? from->Code : 0;
    rq.DestinationStream = &output;
    rq.DestinationCode = to->Code;
    const uint32_t status = RunConversion(rq, flag);
    if (status != K4I_STATUS_OK || *flag != -1) return status;
    if (output.Size() == 0) {
      *flag = 0;
      SetLastErrorText(std::string("cannot write the ") + to->ListName + " data");
      return K4I_STATUS_OK;
    }
    const std::vector<uint8_t>& bytes = output.Data();
    void* block = std::malloc(bytes.size());
    if (!block) throw std::bad_alloc();
    std::memcpy(block, bytes.data(), bytes.size());
    *Output = block;
    *OutputSize = bytes.size();
    return K4I_STATUS_OK;
  } catch (...) {
    RecordEscapedException();
  }
  *flag = 0;
  return K4I_STATUS_UNEXPECTED;
}

extern "C" K4I_EXPORT void K4I_CALL Kelvra4ImageFree(void* Block) { std::free(Block); }
