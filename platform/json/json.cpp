/*
 * Turns values into JSON text and JSON text back into values, following the formats and error
 * texts of Go's encoding/json. One scanner, ScanImpl, checks syntax for the formatting functions,
 * Reader::Open and Decoder; the code behind it relies on that check and steps through the text
 * without repeating it. A Reader moves a cursor value by value: a codec calls Peek, then the read
 * that fits the kind, and walks a container by entering it and asking for the next item until the
 * answer is false. The Writer methods append to one buffer and call Sep before the value or key.
 * Errors met while decoding are kept in the Reader, so codecs return nothing.
 */
#include "platform/json/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/fmt.h"
#include "platform/core/utf8.h"

namespace json {

// What Decoder::NextValue returns when just whitespace is left; input cut off within a value gives
// ErrUnexpectedEOF.
const core::Error ErrEOF = core::errors::New("EOF");

// Either name is enough for the field form, so a path without a struct name prints as ".a".
std::string UnmarshalTypeError::Message() const {
  if (!struct_name.empty() || !field.empty())
    return "json: cannot unmarshal " + value + " into Go struct field " + struct_name + "." + field + " of type " +
           type;
  return "json: cannot unmarshal " + value + " into Go value of type " + type;
}

std::string MarshalerError::Message() const {
  return "json: error calling " + source + " for type " + type + ": " + err.Message();
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

inline bool IsWS(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// c must have passed IsHex. Digits, upper case and lower case follow each other in ASCII, so two
// comparisons find the range: 'B' lies above '9' and below 'a' and gives 'B' - 'A' + 10 = 11.
inline int HexVal(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

using core::utf8::AppendRune;
using core::utf8::DecodeRune;

// Go's quoteChar for syntax error texts.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as a code point, so 0xE9 shows as the character U+00E9 and not as a broken
  // sequence. The double quotes around the quoted text are then swapped for single ones.
  AppendRune(utf8, c);
  std::string q = core::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// 0: copy; 1: always escaped; 2: escaped for HTML; 3: start of a multi-byte sequence.
struct EscTable {
  uint8_t t[256];
  constexpr EscTable() : t() {
    // JSON requires escapes below 0x20, and bytes from 0x80 on must be decoded first. 0x7F is in
    // neither group and is copied.
    for (int i = 0; i < 256; ++i) t[i] = i < 0x20 ? 1 : i >= 0x80 ? 3 : 0;
    t[static_cast<unsigned char>('"')] = 1;
    t[static_cast<unsigned char>('\\')] = 1;
    t[static_cast<unsigned char>('<')] = 2;
    t[static_cast<unsigned char>('>')] = 2;
    t[static_cast<unsigned char>('&')] = 2;
  }
};
constexpr EscTable kEsc;

// Bytes a string read can copy without a second look.
struct PlainTable {
  bool t[256];
  constexpr PlainTable() : t() {
    // Unlike kInString this leaves out bytes from 0x80 on: a string read has to decode them in
    // order to replace invalid UTF-8.
    for (int i = 0; i < 256; ++i) t[i] = i >= 0x20 && i < 0x80 && i != '"' && i != '\\';
  }
};
constexpr PlainTable kPlain;

// Bytes of a number literal (validated already when the reader sees it).
struct NumberByteTable {
  bool t[256];
  constexpr NumberByteTable() : t() {
    for (int i = '0'; i <= '9'; ++i) t[i] = true;
    // ReadNumber takes the longest run of these bytes without regard to their order. That works
    // because none of them can directly follow a number in checked text.
    for (char c : {'-', '+', '.', 'e', 'E'}) t[static_cast<unsigned char>(c)] = true;
  }
};
constexpr NumberByteTable kNumberByte;

// Bytes the scanner passes over inside a string.
struct InStringTable {
  bool t[256];
  constexpr InStringTable() : t() {
    // Bytes from 0x80 on count as ordinary, so malformed UTF-8 passes the syntax check; it is
    // replaced later, when the string is read.
    for (int i = 0; i < 256; ++i) t[i] = i >= 0x20 && i != '"' && i != '\\';
  }
};
constexpr InStringTable kInString;

// Strings are most of a document's bytes: these look at 16 of them at a time.
#if defined(__SSE2__)
// Bits of the bytes of v that end a run: '"', '\\' or a control byte, and with high also
// every byte from 0x80 on.
inline int StopBits(__m128i v, bool high) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
  // The unsigned minimum with 0x1F equals the byte itself just when the byte is at most 0x1F: 0x0A
  // stays 0x0A and matches, 'A' (0x41) becomes 0x1F and does not. A signed comparison would also
  // catch the bytes from 0x80 on.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));
  if (high) m = _mm_or_si128(m, v);  // the sign bit is the high bit
  // One bit for each byte, the lowest for the first, so the count of trailing zeros is the
  // distance to the first stop.
  return _mm_movemask_epi8(m);
}
#endif

// The first byte at or after p that the scanner must look at inside a string ('"', '\\' or
// a control byte), or end.
inline const unsigned char* SkipInString(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  // A block is loaded while 16 bytes remain, so no load passes end; the byte loop below takes what
  // is left.
  for (; end - p >= 16; p += 16)
    if (int bits = StopBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), false))
      return p + __builtin_ctz(static_cast<unsigned>(bits));
#endif
  while (p < end && kInString.t[*p]) ++p;
  return p;
}

core::Error Syntax(std::string msg, size_t offset) {
  return core::MakeError<SyntaxError>(std::move(msg), static_cast<int64_t>(offset));
}

// The most containers that may be open at once. The test comes before the push, so level 10000 is
// accepted and level 10001 fails.
constexpr size_t kMaxDepth = 10000;

// Go's scanner, as checkValid and Decoder.readValue run it. In stream mode it stops after
// the first value; eof_in_value reports that the input ended inside a value.
core::Error ScanImpl(std::string_view data, bool stream, size_t* end_out, bool* eof_in_value) {
  // The labels value, key and end_value form a state machine with its own stack, so a level of
  // nesting costs one byte and no call frame. Each finished value leads to end_value, which looks
  // at the innermost container to decide what may follow.
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  std::vector<uint8_t> stack;  // 1 object, 0 array
  // The offset counts the bytes read, the bad one included: in "[x" the bad byte has index 1 and
  // the offset is 2.
  auto err = [&](size_t at, const char* ctx) {
    return Syntax("invalid character " + QuoteChar(b[at]) + " " + ctx, at + 1);
  };
  auto eof = [&]() {
    if (eof_in_value) *eof_in_value = true;
    return Syntax("unexpected end of JSON input", n);
  };
  // At the end of input Go's scanner steps one space; states that refuse it say so.
  auto eof_space = [&](const std::string& ctx) {
    if (eof_in_value) *eof_in_value = true;
    return Syntax("invalid character ' ' " + ctx, n);
  };
  auto skip_ws = [&] {
    while (i < n && IsWS(b[i])) ++i;
  };
  auto scan_string = [&]() -> core::Error {
    ++i;  // opening quote
    for (;;) {
      i = static_cast<size_t>(SkipInString(b + i, b + n) - b);
      if (i >= n) return eof();
      unsigned char c = b[i];
      if (c == '"') {
        ++i;
        return nullptr;
      }
      if (c == '\\') {
        ++i;
        if (i >= n) return eof_space("in string escape code");
        c = b[i];
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            ++i;
            continue;
          case 'u':
            ++i;
            for (int k = 0; k < 4; ++k, ++i) {
              if (i >= n) return eof_space("in \\u hexadecimal character escape");
              if (!IsHex(b[i])) return err(i, "in \\u hexadecimal character escape");
            }
            continue;
          default:
            return err(i, "in string escape code");
        }
      }
      return err(i, "in string literal");  // a control character
    }
  };
  // Takes the longest prefix that is a JSON number and leaves i on the byte after it. Whether that
  // byte may stand there is decided at end_value or top_done.
  auto scan_number = [&]() -> core::Error {
    if (b[i] == '-') {
      ++i;
      if (i >= n) return eof_space("in numeric literal");
      if (!IsDigit(b[i])) return err(i, "in numeric literal");
    }
    // A leading zero stands alone: in "01" the number ends after the 0, and the 1 is then refused
    // as following the top-level value, or begins the next value in stream mode.
    if (b[i] == '0') {
      ++i;
    } else {
      while (i < n && IsDigit(b[i])) ++i;
    }
    if (i < n && b[i] == '.') {
      ++i;
      if (i >= n) return eof_space("after decimal point in numeric literal");
      if (!IsDigit(b[i])) return err(i, "after decimal point in numeric literal");
      while (i < n && IsDigit(b[i])) ++i;
    }
    if (i < n && (b[i] == 'e' || b[i] == 'E')) {
      ++i;
      if (i >= n) return eof_space("in exponent of numeric literal");
      if (b[i] == '+' || b[i] == '-') {
        ++i;
        if (i >= n) return eof_space("in exponent of numeric literal");
      }
      if (!IsDigit(b[i])) return err(i, "in exponent of numeric literal");
      while (i < n && IsDigit(b[i])) ++i;
    }
    return nullptr;
  };
  // The switch below has matched the first letter, so the comparison starts at the second. On a
  // mismatch the error names the letter that was due: "trux" fails at the x, expecting 'e'.
  auto scan_literal = [&](const char* word) -> core::Error {
    ++i;
    for (const char* w = word + 1; *w; ++w, ++i) {
      if (i < n && b[i] == static_cast<unsigned char>(*w)) continue;
      std::string ctx = std::string("in literal ") + word + " (expecting '" + *w + "')";
      if (i >= n) return eof_space(ctx);
      return err(i, ctx.c_str());
    }
    return nullptr;
  };

value:
  skip_ws();
  if (i >= n) return eof();
  switch (b[i]) {
    case '{':
      if (stack.size() >= kMaxDepth) return err(i, "exceeded max depth");
      stack.push_back(1);
      ++i;
      skip_ws();
      if (i >= n) return eof();
      // An empty object is recognised here and nowhere else; after a comma a key is required, so
      // {"a":1,} is an error.
      if (b[i] == '}') {
        ++i;
        stack.pop_back();
        goto end_value;
      }
      if (b[i] != '"') return err(i, "looking for beginning of object key string");
      goto key;
    case '[':
      if (stack.size() >= kMaxDepth) return err(i, "exceeded max depth");
      stack.push_back(0);
      ++i;
      skip_ws();
      if (i >= n) return eof();
      // Likewise for the empty array: after a comma control goes to value, where a closing bracket
      // starts nothing, so [1,] is an error.
      if (b[i] == ']') {
        ++i;
        stack.pop_back();
        goto end_value;
      }
      goto value;
    case '"':
      if (auto e = scan_string()) return e;
      goto end_value;
    case 't':
      if (auto e = scan_literal("true")) return e;
      goto end_value;
    case 'f':
      if (auto e = scan_literal("false")) return e;
      goto end_value;
    case 'n':
      if (auto e = scan_literal("null")) return e;
      goto end_value;
    default:
      if (b[i] == '-' || IsDigit(b[i])) {
        if (auto e = scan_number()) return e;
        goto end_value;
      }
      return err(i, "looking for beginning of value");
  }
key:
  if (auto e = scan_string()) return e;
  skip_ws();
  if (i >= n) return eof();
  if (b[i] != ':') return err(i, "after object key");
  ++i;
  goto value;
// Closing a container comes back here on behalf of its parent: [[1]] passes through three times,
// after the 1 and after each bracket, and the third time the stack is empty.
end_value:
  if (stack.empty()) goto top_done;
  skip_ws();
  if (i >= n) return eof();
  if (stack.back()) {
    if (b[i] == ',') {
      ++i;
      skip_ws();
      if (i >= n) return eof();
      if (b[i] != '"') return err(i, "looking for beginning of object key string");
      goto key;
    }
    if (b[i] == '}') {
      ++i;
      stack.pop_back();
      goto end_value;
    }
    return err(i, "after object key:value pair");
  }
  if (b[i] == ',') {
    ++i;
    goto value;
  }
  if (b[i] == ']') {
    ++i;
    stack.pop_back();
    goto end_value;
  }
  return err(i, "after array element");
top_done:
  if (stream) {
    // A value ends where its syntax does; whatever follows, a scalar's neighbour included
    // ("1true"), is the next value's business.
    if (end_out) *end_out = i;
    return nullptr;
  }
  skip_ws();
  if (i < n) return err(i, "after top-level value");
  if (end_out) *end_out = i;
  return nullptr;
}

// Writes the time in RFC 3339 form. The year gets four digits and must lie in 0 to 9999, which
// Writer::Time checks before the call.
void AppendTime(std::string& out, const core::Time& t) {
  core::Civil c = t.Fields();
  // The longest result has 35 characters: 19 for date and time, 10 for the fraction and 6 for the
  // offset.
  char buf[48];
  char* p = buf;
  auto two = [&](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  int y = static_cast<int>(c.year);
  *p++ = static_cast<char>('0' + y / 1000);
  *p++ = static_cast<char>('0' + y / 100 % 10);
  two(y % 100);
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = 'T';
  two(c.hour);
  *p++ = ':';
  two(c.minute);
  *p++ = ':';
  two(c.second);
  if (c.nanosecond != 0) {
    char frac[9];
    // Filling from the right keeps the leading zeros, and trailing ones are then cut: 5000 ns
    // becomes "000005000" and is written as .000005. As the value is not zero, at least one digit
    // remains.
    int ns = c.nanosecond;
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    *p++ = '.';
    std::memcpy(p, frac, static_cast<size_t>(len));
    p += len;
  }
  int off = t.Offset();
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Seconds of the offset are dropped. -19800 has had its sign written, becomes 330 minutes and
    // prints as -05:30.
    off /= 60;
    two(off / 60);
    *p++ = ':';
    two(off % 60);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text building blocks.

void AppendString(std::string& out, std::string_view s, bool html) {
  // Bytes that need no change gather between start and p, and flush appends them in one go. Each
  // escape flushes the run before it and then sets start past the bytes it replaced; forgetting
  // either would lose or repeat text.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  const auto* start = p;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  auto flush = [&](const unsigned char* upto) {
    if (upto > start) out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(upto - start));
  };
  while (p < e) {
    uint8_t k = kEsc.t[*p];
    if (k == 0 || (k == 2 && !html)) {
      ++p;
      continue;
    }
    if (k == 3) {
      size_t len;
      int32_t r = DecodeRune(p, e, &len);
      // A byte that starts no valid sequence is replaced alone and decoding resumes at the next
      // one, so two stray 0xFF bytes give two replacements.
      if (r < 0) {
        flush(p);
        out += "\\ufffd";
        ++p;
        start = p;
        continue;
      }
      // These two are escaped whatever html says: JSON allows them raw in strings, but older
      // JavaScript takes them for line ends.
      if (r == 0x2028 || r == 0x2029) {
        flush(p);
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        p += len;
        start = p;
        continue;
      }
      p += len;
      continue;
    }
    flush(p);
    unsigned char c = *p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++p;
    start = p;
  }
  flush(p);
  out += '"';
}

// Appends f in exponent form for 'e' and as a plain decimal otherwise. The plain form is made by
// taking the scientific text apart and placing the point by hand, so both carry the same shortest
// digits. f must be finite, since the text of an infinity or NaN has no exponent to take apart.
void AppendFloatFormat(std::string& out, double f, int bits, char fmt) {
  char buf[64];
  std::to_chars_result r;
  // The cast makes the digits the shortest for float: 0.1f prints as 0.1, where its widened value
  // would print as 0.10000000149011612.
  if (bits == 32)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]dd": the shortest digits that read back as f, which is Go's 'e'.
  if (fmt == 'e') {
    out += sci;
    return;
  }
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  // epos + 1 holds the sign, so the exponent's digits start at epos + 2.
  for (size_t k = epos + 2; k < sci.size(); ++k) exp10 = exp10 * 10 + (sci[k] - '0');
  if (sci[epos + 1] == '-') exp10 = -exp10;
  char digits[32];
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  if (neg) out += '-';
  // Zero ends here; a negative zero has had its sign written and comes out as -0.
  if (nd == 1 && digits[0] == '0') {
    out += '0';
    return;
  }
  int point = exp10 + 1;  // digits before the decimal point
  // 0.001 is "1e-03", so point is -2 and two zeros go between "0." and the 1. 100 has one digit
  // and point 3 and gets two zeros behind it. 1234.5 has the digits 12345 and point 4, and the
  // last branch puts the point after the 4.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

// Zero and magnitudes from 1e-6 up to, but not including, 1e21 are written as plain decimals, the
// rest with an exponent: 1e20 gives a 1 and twenty zeros, 1e21 gives 1e+21.
void AppendFloat(std::string& out, double f, int bits) {
  double a = std::fabs(f);
  bool exp_form = false;
  if (a != 0) {
    if (bits == 64) {
      exp_form = a < 1e-6 || a >= 1e21;
    } else {
      // The limits are compared as floats, because 1e-6f widened to double lies slightly below
      // 1e-6 and would get an exponent.
      float af = static_cast<float>(a);
      exp_form = af < 1e-6f || af >= 1e21f;
    }
  }
  if (!exp_form) return AppendFloatFormat(out, f, bits, 'f');
  size_t start = out.size();
  AppendFloatFormat(out, f, bits, 'e');
  // Go cleans e-09 up to e-9 (and leaves e+09 alone).
  size_t n = out.size() - start;
  // Turns 1e-07 into 1e-7; 1e-10 and 1e+21 do not match and stay as they are.
  if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' && out[out.size() - 2] == '0') {
    out[out.size() - 2] = out[out.size() - 1];
    out.pop_back();
  }
}

core::Error Scan(std::string_view data, bool stream, size_t* end) { return ScanImpl(data, stream, end, nullptr); }

bool Valid(std::string_view data) { return !ScanImpl(data, false, nullptr, nullptr); }

namespace {
// Copies valid JSON without whitespace outside strings.
void CompactInto(std::string& out, std::string_view src, bool escape) {
  const auto* b = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  bool in_str = false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = b[i];
    // In valid JSON these characters occur just inside strings, so there is no need to look at
    // in_str before escaping them.
    if (escape && (c == '<' || c == '>' || c == '&')) {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Clearing the lowest bit matches both,
    // and the last byte's low half, 8 or 9, completes the escape.
    if (escape && c == 0xE2 && i + 2 < n && b[i + 1] == 0x80 && (b[i + 2] & ~1) == 0xA8) {
      out += "\\u202";
      out += kHex[b[i + 2] & 0xF];
      i += 2;
      continue;
    }
    if (in_str) {
      out += static_cast<char>(c);
      if (c == '\\') {
        // The escaped byte is copied along with its backslash, so that an escaped quote does not
        // end the string. The caller's Scan has made sure that a byte follows.
        out += static_cast<char>(b[++i]);
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (IsWS(c)) continue;
    if (c == '"') in_str = true;
    out += static_cast<char>(c);
  }
}
}  // namespace

// All of src is checked before the first byte is appended, so out is unchanged when the scan
// fails.
core::Error AppendCompact(std::string& out, std::string_view src, bool escape_html) {
  if (auto e = Scan(src, false, nullptr)) return e;
  CompactInto(out, src, escape_html);
  return nullptr;
}

core::Result<std::string> Compact(std::string_view data) {
  std::string out;
  if (auto e = AppendCompact(out, data, false)) return e;
  return out;
}

core::Result<std::string> Indent(std::string_view data, std::string_view prefix, std::string_view indent) {
  if (auto e = Scan(data, false, nullptr)) return e;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size(), i = 0;
  while (i < n && IsWS(b[i])) ++i;
  size_t end = n;
  while (end > i && IsWS(b[end - 1])) --end;
  std::string out;
  out.reserve(data.size() * 2);
  // Set after an opening bracket to hold back the line break until the next token is known. A
  // closing bracket cancels it, which keeps {} and [] on one line; another token raises the depth
  // and breaks the line.
  bool need_indent = false;
  int depth = 0;
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  for (; i < end; ++i) {
    unsigned char c = b[i];
    if (IsWS(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out += static_cast<char>(c);
        break;
      case ',':
        out += ',';
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Still set, it means that the container was empty and depth was not raised, so there is
        // nothing to undo.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline(depth);
        }
        out += static_cast<char>(c);
        break;
      case '"': {
        // Strings are copied whole, so that commas, colons and brackets in them cause no breaks. A
        // backslash skips two bytes in order to pass an escaped quote; i stops on the closing
        // quote and the loop's ++i moves past it.
        size_t s = i++;
        while (b[i] != '"') i += b[i] == '\\' ? 2 : 1;
        out.append(data.substr(s, i - s + 1));
        break;
      }
      default:
        out += static_cast<char>(c);
    }
  }
  out.append(data.substr(end));  // Go keeps trailing whitespace
  return out;
}

// Works on bytes, with no syntax check and no notion of strings. A sequence that begins with E2
// but is cut off at the end of src is copied as it is.
std::string HTMLEscape(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  const auto* b = reinterpret_cast<const unsigned char*>(src.data());
  for (size_t i = 0; i < src.size(); ++i) {
    unsigned char c = b[i];
    if (c == '<' || c == '>' || c == '&') {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else if (c == 0xE2 && i + 2 < src.size() && b[i + 1] == 0x80 && (b[i + 2] & ~1) == 0xA8) {
      out += "\\u202";
      out += kHex[b[i + 2] & 0xF];
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer.

void Writer::Key(std::string_view key) {
  Sep();
  AppendString(out_, key, html_);
  out_ += ':';
  // The value after the key calls Sep too; marking it as first keeps a comma from landing behind
  // the colon.
  first_ = true;
}

void Writer::Int(int64_t i) {
  Sep();
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t u) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {
std::string NonFiniteText(double f) { return std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"; }
}  // namespace

void Writer::Float64(double f) {
  Sep();
  if (!std::isfinite(f)) {
    // JSON has no spelling for NaN or infinity. The failure is noted, and null keeps the text well
    // formed while the caller goes on writing.
    Fail(core::MakeError<UnsupportedValueError>(NonFiniteText(f)));
    out_ += "null";
    return;
  }
  AppendFloat(out_, f, 64);
}

void Writer::Float32(float f) {
  Sep();
  if (!std::isfinite(f)) {
    Fail(core::MakeError<UnsupportedValueError>(NonFiniteText(f)));
    out_ += "null";
    return;
  }
  // f is widened to double for the call, and 32 tells AppendFloat to choose digits and limits by
  // float again.
  AppendFloat(out_, f, 32);
}

void Writer::String(std::string_view s) {
  Sep();
  AppendString(out_, s, html_);
}

void Writer::Time(const core::Time& t) {
  Sep();
  int64_t y = t.Year();
  // AppendTime has room for four digits: the year 10000 would begin with '0' + 10, which is a
  // colon.
  if (y < 0 || y >= 10000) {
    Fail(core::MakeError<MarshalerError>(
        "time.Time", core::errors::New("Time.MarshalJSON: year outside of range [0,9999]"), "MarshalJSON"));
    out_ += "null";
    return;
  }
  out_ += '"';
  AppendTime(out_, t);
  out_ += '"';
}

// ---------------------------------------------------------------------------------------------
// Reader.

const core::Error ErrTooDeep =
    core::errors::New("json: value nested deeper than " + std::to_string(Reader::kMaxDepth) + " levels");

// The whole text is checked once here. The methods below step over colons, literals and escapes
// without verifying them, so a Reader that is constructed directly must be given text that was
// checked before.
core::Result<Reader> Reader::Open(std::string_view text) {
  if (auto e = Scan(text, false, nullptr)) return e;
  return Reader(text);
}

// Tells the kind from the first byte and consumes nothing but whitespace. A first byte not listed
// here is a minus sign or a digit in checked text, hence the default. After an abort the cursor is
// at the end and the answer is kEnd.
Reader::Kind Reader::Peek() {
  SkipWS();
  if (p_ >= end_) return Kind::kEnd;
  switch (*p_) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

namespace {
inline const char* SkipStringAt(const char* p, const char* end) {
  ++p;  // opening quote
  while (p < end) {
    char c = *p;
    if (c == '"') return p + 1;
    p += c == '\\' ? 2 : 1;
  }
  return end;
}
}  // namespace

// Moves past one value without decoding it. Brackets of both kinds share one counter, which is
// enough because the scan has shown that they match. Strings are passed whole, as brackets in them
// do not count: [1,{"a":"]"}] goes up to depth 2 and back to 0.
void Reader::SkipValue() {
  SkipWS();
  if (p_ >= end_) return;
  char c = *p_;
  if (c == '"') {
    p_ = SkipStringAt(p_, end_);
    return;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    while (p_ < end_) {
      c = *p_;
      if (c == '"') {
        p_ = SkipStringAt(p_, end_);
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return;
      }
    }
    return;
  }
  while (p_ < end_) {
    c = *p_;
    if (c == ',' || c == '}' || c == ']' || IsWS(static_cast<unsigned char>(c))) break;
    ++p_;
  }
}

// The view points into the Reader's own text and is valid as long as that text. Whitespace before
// the value is left out, whitespace within it is kept.
std::string_view Reader::RawValue() {
  SkipWS();
  const char* start = p_;
  SkipValue();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

// To be called after Peek has answered kBool: the first letter alone decides, and the length of
// true or false is skipped unchecked.
bool Reader::ReadBool() {
  SkipWS();
  if (p_ < end_ && *p_ == 't') {
    p_ += 4;
    return true;
  }
  p_ += 5;
  return false;
}

std::string_view Reader::ReadNumber() {
  SkipWS();
  const char* start = p_;
  while (p_ < end_) {
    char c = *p_;
    if (!kNumberByte.t[static_cast<unsigned char>(c)]) break;
    ++p_;
  }
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

namespace {
// The end of the run of bytes a string read copies as they are (ASCII, no quote, no escape).
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Bytes from 0x80 on end the run as well, since UnquoteSlow has to decode them.
  for (; end - p >= 16; p += 16)
    if (int bits = StopBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), true))
      return p + __builtin_ctz(static_cast<unsigned>(bits));
#endif
  while (p < end && kPlain.t[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// getu4: the value of "\uXXXX" at p, or -1.
int GetU4(const char* p, const char* end) {
  // An escape takes six bytes: backslash, u and four digits. The caller also uses -1 to learn that
  // no second escape follows a surrogate.
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int r = 0;
  for (int k = 2; k < 6; ++k) {
    auto c = static_cast<unsigned char>(p[k]);
    if (!IsHex(c)) return -1;
    r = r * 16 + HexVal(c);
  }
  return r;
}

// Unescapes the rest of a string (after the plain prefix) into out; returns the position after
// the closing quote.
const char* UnquoteSlow(const char* p, const char* end, std::string& out) {
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      char e = p[1];
      switch (e) {
        case 'b':
          out += '\b';
          p += 2;
          continue;
        case 'f':
          out += '\f';
          p += 2;
          continue;
        case 'n':
          out += '\n';
          p += 2;
          continue;
        case 'r':
          out += '\r';
          p += 2;
          continue;
        case 't':
          out += '\t';
          p += 2;
          continue;
        case 'u': {
          int r = GetU4(p, end);
          p += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int r2 = GetU4(p, end);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              p += 6;
              AppendRune(out,
                         0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00));
              continue;
            }
            r = 0xFFFD;
          }
          AppendRune(out, static_cast<uint32_t>(r));
          continue;
        }
        default:
          out += e;
          p += 2;
          continue;  // \\ \/ \"
      }
    }
    // c is neither a quote nor a backslash here, and the scan has refused raw control bytes, so
    // SkipPlain moves by at least one byte and the loop gets on.
    if (c < 0x80) {
      const char* s = p;
      p = SkipPlain(p, end);
      out.append(s, static_cast<size_t>(p - s));
      continue;
    }
    // A run of valid multi-byte characters goes in at once; a byte that starts none is U+FFFD.
    const char* s = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      size_t len;
      int32_t r =
          DecodeRune(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end), &len);
      if (r < 0) break;
      p += len;
    }
    out.append(s, static_cast<size_t>(p - s));
    // The run stopped at a byte that starts no character. It is replaced and exactly one byte is
    // skipped, so that a valid character right behind it survives.
    if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  return end;
}
}  // namespace

// A string of plain ASCII without escapes is done after one copy. Otherwise the plain prefix stays
// in out and UnquoteSlow appends the rest. The former content of out is replaced, except at the
// end of the text, where out is left alone.
void Reader::ReadString(std::string& out) {
  SkipWS();
  if (p_ >= end_) return;
  const char* s = ++p_;
  p_ = SkipPlain(p_, end_);
  out.assign(s, static_cast<size_t>(p_ - s));
  if (p_ < end_ && *p_ == '"') {
    ++p_;
    return;
  }
  p_ = UnquoteSlow(p_, end_, out);
}

// Returns a view into the text when nothing needs decoding, and into scratch otherwise. The caller
// has to be done with the view before scratch is written again or destroyed.
std::string_view Reader::ReadStringView(std::string& scratch) {
  SkipWS();
  if (p_ >= end_) return {};
  const char* s = ++p_;
  p_ = SkipPlain(p_, end_);
  if (p_ < end_ && *p_ == '"') {
    ++p_;
    return std::string_view(s, static_cast<size_t>(p_ - 1 - s));
  }
  scratch.assign(s, static_cast<size_t>(p_ - s));
  p_ = UnquoteSlow(p_, end_, scratch);
  return scratch;
}

// Counts the level on entry; NextKey takes it back at the closing brace. Each entry must therefore
// be followed by NextKey calls until one returns false. Going past max_depth ends the whole read
// with ErrTooDeep.
void Reader::EnterObject() {
  SkipWS();
  if (p_ < end_) ++p_;
  if (++depth_ > max_depth) Abort(ErrTooDeep);
}

// Returns false at the closing brace, at the end of the text and after an abort. On true the
// cursor stands before the member's value, which the caller must read or skip before asking again.
// The key may lie in key_scratch_, which a later key with escapes overwrites, one in a nested
// object included.
bool Reader::NextKey(std::string_view& key) {
  if (aborted_) return false;
  SkipWS();
  if (p_ >= end_) return false;
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return false;
  }
  // The comma belongs to the step before a further member; the first one has none.
  if (*p_ == ',') ++p_;
  key = ReadStringView(key_scratch_);
  SkipWS();
  if (p_ < end_) ++p_;  // ':'
  return true;
}

void Reader::EnterArray() {
  SkipWS();
  if (p_ < end_) ++p_;
  if (++depth_ > max_depth) Abort(ErrTooDeep);
}

// The counterpart of NextKey for arrays: on true the cursor stands before an element, and the
// caller must consume it, or the next call finds the same element again.
bool Reader::NextElement() {
  if (aborted_) return false;
  SkipWS();
  if (p_ >= end_) return false;
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  if (*p_ == ',') ++p_;
  return true;
}

// Notes a type mismatch without stopping the read. The first one is kept and later ones are
// ignored, as are those after an abort. The path joins the entries of fields_ with dots, so a and
// b give "a.b".
void Reader::TypeErrorNamed(std::string_view what, std::string go_type) {
  if (saved_ || aborted_) return;
  auto e = std::make_shared<UnmarshalTypeError>();
  e->value = std::string(what);
  e->type = std::move(go_type);
  if (ctx_struct_ || !fields_.empty()) {
    if (ctx_struct_) e->struct_name = ctx_struct_();
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i) e->field += '.';
      e->field += fields_[i];
    }
  }
  saved_ = core::Error(std::move(e));
}

void Reader::Abort(core::Error err) {
  if (!aborted_) aborted_ = std::move(err);
  // With the cursor at the end Peek answers kEnd and NextKey and NextElement answer false, so
  // decoding loops that are still open run out by themselves. The first abort is the one that is
  // kept.
  p_ = end_;
}

// ---------------------------------------------------------------------------------------------
// Decoder.

core::Result<std::string_view> Decoder::NextValue() {
  // Errors stick: after the end of the input or a syntax error each call returns the same error
  // and pos_ no longer moves.
  if (err_) return err_;
  std::string_view rest = data_.substr(pos_);
  size_t k = 0;
  while (k < rest.size() && IsWS(static_cast<unsigned char>(rest[k]))) ++k;
  if (k == rest.size()) {
    pos_ = data_.size();
    err_ = ErrEOF;
    return err_;
  }
  size_t end = 0;
  bool eof = false;
  if (auto e = ScanImpl(rest, true, &end, &eof)) {
    // Input that stops within a value is told apart from input with a wrong byte, because more
    // data could have completed it.
    err_ = eof ? ErrUnexpectedEOF : e;
    return err_;
  }
  // end counts from the start of rest, leading whitespace included, while the value itself begins
  // at k. For "  1 2" the first call has k = 2 and end = 3, returns "1" and leaves pos_ at 3.
  pos_ += end;
  return rest.substr(k, end - k);
}

// Looks past whitespace without moving pos_. A closing bracket starts no value, so it answers
// false just as the end of the input does.
bool Decoder::More() const {
  for (size_t i = pos_; i < data_.size(); ++i) {
    char c = data_[i];
    if (IsWS(static_cast<unsigned char>(c))) continue;
    return c != ']' && c != '}';
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Number and Value.

namespace detail {

bool ParseFloat64(std::string_view s, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc() && p == s.data() + s.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // from_chars reports numbers that are too large and too small alike, so strtod, which needs a
  // terminated copy, decides: 1e999 gives infinity and fails, 1e-999 gives 0 and passes.
  std::string z(s);
  errno = 0;
  out = std::strtod(z.c_str(), nullptr);
  return !std::isinf(out);  // underflow reads as zero or a denormal, as Go's ParseFloat does
}

bool ParseFloat32(std::string_view s, float& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc() && p == s.data() + s.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  std::string z(s);
  // strtof rounds straight to float; a detour through double could round twice.
  out = std::strtof(z.c_str(), nullptr);
  return !std::isinf(out);
}

// The grammar of scan_number for a text that must be a number as a whole. A part that does not
// match leaves i short of n, so the final comparison refuses "1.", "01" and "1 ".
bool IsValidNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (n == 0) return false;
  if (s[i] == '-') {
    if (++i == n) return false;
  }
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return false;
  }
  if (i + 1 < n && s[i] == '.' && IsDigit(static_cast<unsigned char>(s[i + 1]))) {
    i += 2;
    while (i < n && IsDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i + 1 < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (s[i] == '+' || s[i] == '-') {
      if (++i == n) return false;
    }
    if (!IsDigit(static_cast<unsigned char>(s[i]))) return false;
    while (i < n && IsDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i == n;
}

core::Error InvalidStringUse(std::string_view item, const std::string& type) {
  return core::Errorf("json: invalid use of ,string struct tag, trying to unmarshal %q into %s", item, type);
}

core::Error InvalidUnquotedUse(const std::string& type) {
  return core::errors::New("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " + type);
}

std::string_view KindName(Reader::Kind k) {
  switch (k) {
    case Reader::Kind::kString:
      return "string";
    case Reader::Kind::kNumber:
      return "number";
    case Reader::Kind::kBool:
      return "bool";
    case Reader::Kind::kArray:
      return "array";
    case Reader::Kind::kObject:
      return "object";
    case Reader::Kind::kNull:
      return "null";
    default:
      return "";
  }
}

void FoldName(std::string_view in, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* e = p + in.size();
  while (p < e) {
    unsigned char c = *p;
    if (c < 0x80) {
      // Upper and lower case lie 32 apart in ASCII: 'a' is 97 and 'A' is 65.
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      ++p;
      continue;
    }
    size_t len;
    int32_t r = DecodeRune(p, e, &len);
    // The runes whose upper case of lower case is ASCII (Kelvin sign, long s, dotted and
    // dotless i); names are ASCII, so no other rune can match one.
    if (r == 0x212A)
      out += 'K';
    else if (r == 0x17F)
      out += 'S';
    else if (r == 0x130 || r == 0x131)
      out += 'I';
    else if (r < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(reinterpret_cast<const char*>(p), len);
    p += len;
  }
}

// Prepares a member name in the forms used later: quoted and escaped with its colon, once for each
// HTML setting, and folded. The two key strings are appended to and should come in empty, while
// folded is overwritten.
void FinishEntryKeys(std::string_view name, std::string& key_html, std::string& key_plain, std::string& folded) {
  AppendString(key_html, name, true);
  key_html += ':';
  AppendString(key_plain, name, false);
  key_plain += ':';
  FoldName(name, folded);
}

std::string GoNameFromTypeid(const std::type_info& t) {
  // The text is split at each :: outside angle brackets and parentheses. From "app::(anonymous
  // namespace)::Item" comes app.Item, and the :: within "app::Box<core::Time>" does not split.
  std::string full = core::TypeName(t);
  std::vector<std::string> parts;
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<' || c == '(')
      ++angle;
    else if (c == '>' || c == ')')
      --angle;
    else if (angle == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      parts.push_back(full.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(full.substr(start));
  std::string name = parts.back();
  // Walks back from the part before the name and passes over parts that begin with a parenthesis.
  // With a single part the loop does not run and the bare name is returned.
  for (size_t k = parts.size() - 1; k-- > 0;) {
    if (!parts[k].empty() && parts[k][0] != '(') return parts[k] + "." + name;
  }
  return name;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Maps a character to its six bits, or to -1 when it is outside the alphabet. DecodeBase64 deals
// with '=' and line breaks before it looks here.
struct B64Rev {
  int8_t t[256];
  constexpr B64Rev() : t() {
    for (int i = 0; i < 256; ++i) t[i] = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  }
};
constexpr B64Rev kB64Rev;
core::Error CorruptInput(size_t at) {
  return core::errors::New("illegal base64 data at input byte " + std::to_string(at));
}
}  // namespace

void AppendBase64(std::string& out, const uint8_t* p, size_t n) {
  out += '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, which are written as four characters of six bits each.
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // A single last byte fills two characters, the rest being padding: 'M' (0x4D) gives 19 and 16,
  // so the output is TQ==.
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

// base64.StdEncoding.Decode: padding required, CR and LF ignored.
core::Error DecodeBase64(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  size_t i = 0;
  const size_t n = s.size();
  // Gives the next character that is not a line break and sets its position, or returns -2 at the
  // end, which no character value can equal.
  auto next = [&](size_t& at) -> int {
    while (i < n && (s[i] == '\r' || s[i] == '\n')) ++i;
    if (i >= n) return -2;
    at = i;
    return static_cast<unsigned char>(s[i++]);
  };
  for (;;) {
    uint32_t v = 0;
    int got = 0;
    size_t quantum_start = i, at = 0;
    while (got < 4) {
      int c = next(at);
      if (c == -2) {
        if (got == 0) return nullptr;
        return CorruptInput(quantum_start);
      }
      if (got == 0) quantum_start = at;
      if (c == '=') {
        // Padding may come after two or three characters; a single one carries six bits, less than
        // a byte.
        if (got < 2) return CorruptInput(at);
        if (got == 2) {
          size_t at2 = 0;
          int c2 = next(at2);
          if (c2 == -2) return CorruptInput(n);
          if (c2 != '=') return CorruptInput(at2 - 1);
        }
        while (i < n && (s[i] == '\r' || s[i] == '\n')) ++i;
        if (i < n) return CorruptInput(i);
        // Moves the bits to where a full group would have them. TQ== has v = 19 * 64 + 16 = 1232;
        // shifted by 12 that is 0x4D0000, and its top byte is 0x4D. With three characters a second
        // byte follows.
        v <<= 6 * (4 - got);
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (got == 3) out.push_back(static_cast<uint8_t>(v >> 8));
        return nullptr;
      }
      int d = kB64Rev.t[c];
      if (d < 0) return CorruptInput(at);
      v = (v << 6) | static_cast<uint32_t>(d);
      ++got;
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
}

}  // namespace detail

core::Result<double> Number::Float64() const {
  double f;
  if (!detail::IsValidNumber(text_) && text_.find_first_not_of("0123456789.eE+-") != std::string::npos)
    return core::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text_);
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), f);
  // Out of range covers numbers that are too small as well. ParseFloat64 turns those into zero or
  // a denormal, so the error below is left for overflow.
  if (ec == std::errc::result_out_of_range && detail::ParseFloat64(text_, f)) return f;
  if (ec == std::errc::result_out_of_range)
    return core::Errorf("strconv.ParseFloat: parsing %q: value out of range", text_);
  if (ec != std::errc() || p != text_.data() + text_.size())
    return core::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text_);
  return f;
}

core::Result<int64_t> Number::Int64() const {
  int64_t v;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec == std::errc::result_out_of_range && p == text_.data() + text_.size())
    return core::Errorf("strconv.ParseInt: parsing %q: value out of range", text_);
  // from_chars stops at the first byte that is no part of an integer, so 1.5 and 1e3 are syntax
  // errors here although both are valid JSON numbers.
  if (ec != std::errc() || p != text_.data() + text_.size() || text_.empty())
    return core::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text_);
  return v;
}

bool Value::IsNumber() const {
  auto k = kind();
  return k == Kind::kFloat || k == Kind::kInt || k == Kind::kUint || k == Kind::kNumber;
}

// The As methods do not fail: a value of a kind they cannot convert reads as false, zero or empty.
bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b && *b;
}

double Value::AsFloat() const {
  switch (kind()) {
    case Kind::kFloat:
      return std::get<double>(v_);
    case Kind::kInt:
      return static_cast<double>(std::get<int64_t>(v_));
    case Kind::kUint:
      return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::kNumber: {
      auto r = std::get<json::Number>(v_).Float64();
      return r.ok() ? *r : 0;
    }
    default:
      return 0;
  }
}

int64_t Value::AsInt() const {
  switch (kind()) {
    case Kind::kFloat: {
      double f = std::get<double>(v_);
      // The upper limit is exclusive because 2^63 is a double but no int64_t. The negated form
      // sends NaN to 0 as well; casting a value outside the range would be undefined.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return 0;
      return static_cast<int64_t>(f);
    }
    case Kind::kInt:
      return std::get<int64_t>(v_);
    case Kind::kUint:
      return static_cast<int64_t>(std::get<uint64_t>(v_));
    case Kind::kNumber: {
      auto r = std::get<json::Number>(v_).Int64();
      // Integers are parsed directly to keep digits beyond the 53 bits of a double. Literals such
      // as 1e3 or 2.7 fail that parse and go through double, giving 1000 and 2.
      if (r.ok()) return *r;
      auto f = std::get<json::Number>(v_).Float64();
      return f.ok() && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0 ? static_cast<int64_t>(*f) : 0;
    }
    default:
      return 0;
  }
}

uint64_t Value::AsUint() const {
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) return *u;
  int64_t i = AsInt();
  return i < 0 ? 0 : static_cast<uint64_t>(i);
}

const std::string& Value::AsString() const {
  // Static, so that the returned reference outlives the call when there is no string to refer to.
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmpty;
}

const Value::Array& Value::AsArray() const {
  static const Array kEmpty;
  const Array* a = std::get_if<Array>(&v_);
  return a ? *a : kEmpty;
}

const Value::Object& Value::AsObject() const {
  static const Object kEmpty;
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : kEmpty;
}

// An existing array keeps its elements; a value of another kind is dropped and replaced by an
// empty array.
Value::Array& Value::MutableArray() {
  if (!IsArray()) v_ = Array{};
  return std::get<Array>(v_);
}

Value::Object& Value::MutableObject() {
  if (!IsObject()) v_ = Object{};
  return std::get<Object>(v_);
}

// A null pointer means either that the key is missing or that this is no object. Unlike
// operator[], the lookup adds nothing.
const Value* Value::Find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// Turns a value of another kind into an object, losing what it held, and adds a missing key with a
// null value.
Value& Value::operator[](std::string_view key) {
  Object& o = MutableObject();
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

size_t Value::size() const {
  if (const Array* a = std::get_if<Array>(&v_)) return a->size();
  if (const Object* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Built-in codecs.

void Codec<Value>::Encode(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return w.Null();
    case Value::Kind::kBool:
      return w.Bool(v.AsBool());
    case Value::Kind::kFloat:
      return w.Float64(v.AsFloat());
    case Value::Kind::kInt:
      return w.Int(v.AsInt());
    case Value::Kind::kUint:
      return w.Uint(v.AsUint());
    case Value::Kind::kNumber:
      return Codec<Number>::Encode(w, *v.AsNumber());
    case Value::Kind::kString:
      return w.String(v.AsString());
    case Value::Kind::kArray:
      w.BeginArray();
      for (const auto& e : v.AsArray()) Encode(w, e);
      return w.EndArray();
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, e] : v.AsObject()) {
        w.Key(k);
        Encode(w, e);
      }
      return w.EndObject();
    case Value::Kind::kRaw:
      return Codec<RawMessage>::Encode(w, *v.AsRaw());
  }
}

namespace {
// Decoding into interface{} keeps its own stack: documents may nest 10000 deep.
struct AnyFrame {
  // Exactly one of the two pointers is set, which tells what kind of container is open.
  Value::Array* array;
  Value::Object* object;
};

// Reads one value into slot. A scalar is complete on return, while a container is just entered and
// pushed, to be filled by the loop in DecodeAny.
void BeginAny(Reader& r, Value& slot, std::vector<AnyFrame>& stack) {
  switch (r.Peek()) {
    case Reader::Kind::kNull:
      r.ReadNull();
      slot = Value();
      return;
    case Reader::Kind::kBool:
      slot = Value(r.ReadBool());
      return;
    case Reader::Kind::kNumber: {
      std::string_view s = r.ReadNumber();
      // With use_number the literal is kept as text, so long integers lose no digits to double.
      if (r.use_number) {
        slot = Value(Number(std::string(s)));
        return;
      }
      double f;
      if (!detail::ParseFloat64(s, f)) {
        // A number too large for double is noted and leaves null. It has been consumed already, so
        // decoding continues behind it.
        r.TypeErrorNamed("number " + std::string(s), "float64");
        slot = Value();
        return;
      }
      slot = Value(f);
      return;
    }
    case Reader::Kind::kString: {
      std::string s;
      r.ReadString(s);
      slot = Value(std::move(s));
      return;
    }
    case Reader::Kind::kArray:
      r.EnterArray();
      stack.push_back({&slot.MutableArray(), nullptr});
      return;
    case Reader::Kind::kObject:
      r.EnterObject();
      stack.push_back({nullptr, &slot.MutableObject()});
      return;
    default:
      return;
  }
}

void DecodeAny(Reader& r, Value& root) {
  std::vector<AnyFrame> stack;
  BeginAny(r, root, stack);
  while (!stack.empty()) {
    // A copy, because BeginAny may push onto stack and so invalidate a reference into it.
    AnyFrame f = stack.back();
    if (f.object) {
      std::string_view key;
      if (!r.NextKey(key)) {
        stack.pop_back();
        continue;
      }
      // A repeated key replaces the earlier value, so the last one wins. The key is copied at
      // once, since its view may lie in the reader's scratch string, which nested keys reuse.
      Value& slot = f.object->insert_or_assign(std::string(key), Value()).first->second;
      BeginAny(r, slot, stack);
    } else {
      if (!r.NextElement()) {
        stack.pop_back();
        continue;
      }
      // No deeper frame points into this array now, so it may grow.
      f.array->emplace_back();
      BeginAny(r, f.array->back(), stack);
    }
  }
}
}  // namespace

void Codec<Value>::Decode(Reader& r, Value& v) {
  if (r.Peek() == Reader::Kind::kEnd) return;
  // Decoded apart and moved in at the end, so that nothing of v's old content mixes with the new.
  Value fresh;
  // Its own stack, no recursion: as deep as the syntax allows.
  size_t limit = std::exchange(r.max_depth, SIZE_MAX);
  DecodeAny(r, fresh);
  // Puts the caller's limit back for the codecs that go on using this reader.
  r.max_depth = limit;
  v = std::move(fresh);
}

void Codec<RawMessage>::Encode(Writer& w, const RawMessage& v) {
  // An empty message would leave its key without a value, so null is written.
  if (v.empty()) return w.Null();
  // AppendCompact writes straight into the buffer, so the separator has to be placed by hand
  // first.
  w.Sep();
  if (auto e = AppendCompact(w.buffer(), v.bytes(), w.escape_html()))
    w.Fail(core::MakeError<MarshalerError>("json.RawMessage", e, "MarshalJSON"));
}

void Codec<RawMessage>::Decode(Reader& r, RawMessage& v) {
  if (r.Peek() == Reader::Kind::kEnd) return;
  // Copies the bytes as they stand, with no case for null: it is stored as the text null.
  v.bytes().assign(r.RawValue());
}

void Codec<Number>::Encode(Writer& w, const Number& v) {
  std::string_view s = v.String();
  // A Number without text counts as 0. Other text is checked first, because Raw writes it unquoted
  // and a bad literal would break the document.
  if (s.empty()) s = "0";
  if (!detail::IsValidNumber(s)) {
    w.Fail(core::Errorf("json: invalid number literal %q", s));
    return w.Null();
  }
  w.Raw(s);
}

void Codec<Number>::Decode(Reader& r, Number& v) {
  switch (r.Peek()) {
    case Reader::Kind::kNumber:
      v = Number(std::string(r.ReadNumber()));
      return;
    case Reader::Kind::kNull:
      return r.ReadNull();
    case Reader::Kind::kString: {
      // The raw text is kept for the error message and unquoted through a second Reader, as the
      // outer one has already moved past it. A number in quotes is accepted this way.
      std::string_view raw = r.RawValue();
      Reader sub(raw);
      std::string s;
      sub.ReadString(s);
      if (!detail::IsValidNumber(s))
        return r.Abort(core::Errorf("json: invalid number literal, trying to unmarshal %q into Number", raw));
      v = Number(std::move(s));
      return;
    }
    case Reader::Kind::kEnd:
      return;
    default:
      return detail::Mismatch<Number>(r);
  }
}

void Codec<core::Time>::Decode(Reader& r, core::Time& v) {
  if (r.Peek() == Reader::Kind::kEnd) return;
  std::string_view raw = r.RawValue();
  // null leaves v as it was.
  if (raw == "null") return;
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
    return r.Abort(core::errors::New("Time.UnmarshalJSON: input is not a JSON string"));
  // The characters between the quotes are parsed as they stand, without unescaping.
  auto t = core::Time::ParseRFC3339(raw.substr(1, raw.size() - 2));
  if (!t.ok()) return r.Abort(t.error());
  v = *t;
}

void Codec<core::Duration>::Decode(Reader& r, core::Duration& v) {
  int64_t ns = v.Nanoseconds();
  switch (r.Peek()) {
    case Reader::Kind::kNumber: {
      std::string_view s = r.ReadNumber();
      // v is assigned after a successful parse, so a refused number is noted as a type error and
      // leaves the old duration in place.
      if (!detail::ParseInteger(s, ns)) return r.TypeError<core::Duration>("number " + std::string(s));
      v = core::Duration(ns);
      return;
    }
    case Reader::Kind::kNull:
      return r.ReadNull();
    case Reader::Kind::kEnd:
      return;
    default:
      return detail::Mismatch<core::Duration>(r);
  }
}

}  // namespace json
