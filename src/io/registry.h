// The file-format registry: one record per format known to the I/O layer.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

using TIEReadFunction = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                                 bool paramsOnly);
using TIEWriteFunction = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
using TIETryFunction = bool (*)(TStream& stream);

struct TIEFileFormatInfo {
  int32_t FileType = 0;
  std::string FullName;    // at most 80 characters
  std::string Extensions;  // upper case, ";"-separated, no dots
  uint16_t DialogPage = 0;
  TIEReadFunction ReadFunction = nullptr;
  TIEWriteFunction WriteFunction = nullptr;
  TIETryFunction TryFunction = nullptr;
};

void RegisterFormat(const TIEFileFormatInfo& info);
// Copies of the records: a record's functions stay callable after the lock.
bool FindFormatByType(int32_t code, TIEFileFormatInfo* out);
// Ext without its dot; compared lower-cased (A-Z only).
bool FindFormatByExt(const std::string& ext, TIEFileFormatInfo* out);
std::string GetFileExtensionByType(int32_t code, int32_t index);
int32_t GetFileExtensionCount(int32_t code);
std::vector<TIEFileFormatInfo> RegisteredFormats();
void BuildFormatRegistry();

}  // namespace k4i
