#pragma once
// Text that goes into one line of a protocol (a header field, an SMTP command, a mail
// header) must not end that line early: a CR or LF would let the rest pass as a line of its
// own, and a NUL cuts the text short in C APIs. Writers refuse such text.
#include <string_view>

namespace core {

// A plain pass: a search for any of three bytes calls memchr once for every byte of s.
inline bool HasLineBreak(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

}  // namespace core
