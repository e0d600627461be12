// TIFF predictor 2 (horizontal differencing) on one row of chunky samples:
// each sample is stored as its difference from the same sample of the pixel
// to its left, modulo 2^bits. 16-bit samples are in the file's byte order.
#pragma once
#include <cstdint>

namespace k4i {

// Undoes the differencing in place (decoding). bitsPerSample is 8 or 16;
// other depths leave the row as it is. Bytes past width x samples are not
// touched.
void TiffPredictorDecodeRow(uint8_t* row, int32_t width, int32_t samplesPerPixel, int32_t bitsPerSample,
                            bool bigEndian);

// Applies the differencing in place (encoding); the inverse of the above.
void TiffPredictorEncodeRow(uint8_t* row, int32_t width, int32_t samplesPerPixel, int32_t bitsPerSample,
                            bool bigEndian);

}  // namespace k4i
