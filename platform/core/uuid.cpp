#include "platform/core/uuid.h"

#include <sys/random.h>

#include <stdexcept>

#include "platform/core/panic.h"

namespace core {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) Panic("getrandom failed");
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    auto c = static_cast<unsigned char>(b[static_cast<size_t>(i)]);
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace core
