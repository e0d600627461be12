// The format codes a load records in TIOParamsVals::FileType and the
// registry's records carry; 0 is no format.
#pragma once
#include <cstdint>

namespace k4i::file_type {

inline constexpr int32_t None = 0;
inline constexpr int32_t Tiff = 1;
inline constexpr int32_t Gif = 2;
inline constexpr int32_t Jpeg = 3;
inline constexpr int32_t Pcx = 4;
inline constexpr int32_t Bmp = 5;
inline constexpr int32_t Ico = 6;
inline constexpr int32_t Cur = 7;
inline constexpr int32_t Png = 8;
inline constexpr int32_t Wmf = 9;
inline constexpr int32_t Emf = 10;
inline constexpr int32_t Tga = 11;
inline constexpr int32_t Pxm = 12;
inline constexpr int32_t Jp2 = 13;
inline constexpr int32_t J2k = 14;
inline constexpr int32_t AviFrame = 15;
inline constexpr int32_t Wbmp = 16;
inline constexpr int32_t Ps = 17;
inline constexpr int32_t Pdf = 18;

}  // namespace k4i::file_type
