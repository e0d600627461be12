// Reading the host's 100-byte settings record by offset, independent of the
// host's struct packing and byte order.
#pragma once
#include <cstdint>
#include <string>

#include "codec_api/params.h"

namespace k4i {

struct TConvertRecord {
  int32_t JpegQuality;
  int32_t Jpeg2000Rate;
  uint8_t BmpCompression;   // low byte of the slot at 80
  uint8_t PcxCompression;   // low byte of the slot at 84
  int32_t TgaCompression;   // whole word at 88
  uint8_t TiffCompression;  // low byte of the slot at 92
  int32_t ColorDepth;
};

TConvertRecord ReadConvertRecord(const uint8_t* record);

class DIduraDeDara;

// Copies the record into the parameter set (the fields of every format) and
// applies the colour-depth code, running the gray option for -4 and -8.
void ApplyConvertRecord(const TConvertRecord& rec, const std::string& destination, TIOParamsVals& params,
                        DIduraDeDara* proc);

}  // namespace k4i
