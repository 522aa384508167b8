#pragma once
// Text that goes into one line of a protocol (a header field, an SMTP command, a mail
// header) must not end that line early: a CR or LF would let the rest pass as a line of its
// own, and a NUL cuts the text short in C APIs. Writers refuse such text.
#include <string_view>

namespace core {

inline bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace core
