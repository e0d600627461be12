// Resolution units: dots per inch and the pixels per metre of BMP, PNG and
// icon headers, each rounded to the nearest (half to even).
#pragma once
#include <cmath>

namespace k4i {

inline double DpiFromPixelsPerMetre(double ppm) { return std::nearbyint(ppm / 100.0 * 2.54); }
inline double PixelsPerMetreFromDpi(double dpi) { return std::nearbyint(dpi / 2.54 * 100.0); }

}  // namespace k4i
