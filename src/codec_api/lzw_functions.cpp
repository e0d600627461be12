/*
 * Keeps one process-wide set of LZW coder functions behind a mutex, which setting and fetching
 * both take.
 */
#include "codec_api/lzw_functions.h"

#include <mutex>

namespace k4i {

namespace {
std::mutex g_lzw_lock;
TLzwDefaults g_lzw;
}  // namespace

const TLzwDefaults& LzwDefaults() {
  std::lock_guard<std::mutex> l(g_lzw_lock);
  return g_lzw;
}

void SetLzwDefaults(const TLzwDefaults& d) {
  std::lock_guard<std::mutex> l(g_lzw_lock);
  g_lzw = d;
}

}  // namespace k4i
