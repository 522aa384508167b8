#pragma once
// UTF-8 as Go's unicode/utf8 reads and writes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::utf8 {

constexpr uint32_t kRuneError = 0xFFFD;

// Appends the encoding of r; a surrogate or a value past U+10FFFF becomes U+FFFD.
inline void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes the sequence at p (before e): the rune, or -1 with *len 1 when the bytes are not
// valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
inline int32_t DecodeRune(const unsigned char* p, const unsigned char* e, size_t* len) {
  unsigned char c = *p;
  *len = 1;
  if (c < 0x80) return c;
  unsigned char lo = 0x80, hi = 0xBF;
  int n;
  uint32_t r;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (e - p < n) return -1;
  if (p[1] < lo || p[1] > hi) return -1;
  r = (r << 6) | (p[1] & 0x3F);
  for (int k = 2; k < n; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return -1;
    r = (r << 6) | (p[k] & 0x3F);
  }
  *len = static_cast<size_t>(n);
  return static_cast<int32_t>(r);
}

inline int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return DecodeRune(p + i, p + s.size(), len);
}

// The text with every byte that does not begin a valid sequence dropped; valid text,
// an encoded U+FFFD included, comes back unchanged.
inline std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    if (DecodeRune(s, i, &n) >= 0) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace core::utf8
