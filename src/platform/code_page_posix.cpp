// Code pages through the C library's iconv.
#include "platform/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace k4i {

bool CodePageToUtf8(const char* codePage, const uint8_t* text, size_t count, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", codePage);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(count * 4 + 4, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text));
  size_t inLeft = count, outLeft = out.size();
  char* dst = out.data();
  // Each step consumes input, so the walk ends.
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || outLeft < 3) break;
    std::memcpy(dst, "\xEF\xBF\xBD", 3);
    dst += 3, outLeft -= 3;
    ++in, --inLeft;
  }
  iconv_close(cd);
  out.resize(static_cast<size_t>(dst - out.data()));
  return true;
}

}  // namespace k4i
