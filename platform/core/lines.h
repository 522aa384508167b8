#pragma once
// Text that goes into one line of a protocol (a header field, an SMTP command, a mail
// header) must not end that line early: a CR or LF would let the rest pass as a line of its
// own, and a NUL cuts the text short in C APIs. Writers refuse such text.
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace core {

// A search for any of three bytes would call memchr once for every byte of s: most text
// (a header's value) is short and takes one plain pass, longer text one search for each.
inline bool HasLineBreak(std::string_view s) {
  if (s.size() <= 64) {
    for (char c : s)
      if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
  }
  for (char b : {'\n', '\r', '\0'})
    if (std::memchr(s.data(), b, s.size())) return true;
  return false;
}

}  // namespace core
