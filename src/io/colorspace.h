// Colour-space conversion of pixel runs used by the codecs, called through a
// process-wide replaceable reference.
#pragma once
#include <cstdint>

namespace k4i {

using TConvertColorSpaceFunc = void (*)(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind,
                                        int32_t count);

void DefaultConvertColorSpace(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind, int32_t count);
void SetConvertColorSpace(TConvertColorSpaceFunc f);
// Calls the installed conversion.
void ConvertColorSpace(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind, int32_t count);

}  // namespace k4i
