/*
 * Turns text into integers, floats and bools, and appends integers as decimal text. ParseUint and
 * ParseInt share ParseUintCore, whose Fail code NumError turns into an error. ParseFloat checks
 * the syntax itself and passes a cleaned copy of the number to the standard library. CutSign
 * advances the view it is given, so callers keep the original s for the error text.
 */
#include "platform/core/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/core/fmt.h"
#include "platform/core/strings.h"

namespace core::strconv {

namespace {

core::Error NumError(const char* fn, std::string_view s, bool range) {
  return core::errors::New(std::string("strconv.") + fn + ": parsing " + core::Quote(s) + ": " +
                           (range ? "value out of range" : "invalid syntax"));
}

// Maps 'A'..'Z' to 'a'..'z', and no byte other than a letter lands on a letter. Other bytes do
// change ('\x10' becomes '0'), so compare the result with letters only.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Drops a leading sign; whether it was a minus.
bool CutSign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  bool neg = s[0] == '-';
  s.remove_prefix(1);
  return neg;
}

// Go's underscoreOK: underscores only between digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // saw holds the kind of the last character: '^' at the start, '0' a digit or base prefix, '_' an
  // underscore, '!' something else. An underscore needs '0' before it and a digit after it, so
  // "1_000" and "0x_1" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The failure of a parse, if any, as Go's NumError.Err reads.
enum class Fail { kNone, kSyntax, kRange, kBase, kBitSize };

core::Error NumError(const char* fn, std::string_view s, Fail f, int arg) {
  switch (f) {
    case Fail::kBase:
      return core::errors::New(std::string("strconv.") + fn + ": parsing " + core::Quote(s) + ": invalid base " +
                               std::to_string(arg));
    case Fail::kBitSize:
      return core::errors::New(std::string("strconv.") + fn + ": parsing " + core::Quote(s) + ": invalid bit size " +
                               std::to_string(arg));
    default:
      return NumError(fn, s, f == Fail::kRange);
  }
}

// Go's ParseUint, in its order of checks: syntax of an empty text, base, bit size (0 becomes
// 64 in bits), digits.
Fail ParseUintCore(std::string_view s, int base, int& bits, uint64_t& out) {
  out = 0;
  if (s.empty()) return Fail::kSyntax;
  const bool base0 = base == 0;
  // s0 keeps the prefix for UnderscoreOK: "0_7" is cut to "_7" below, which would fail that check
  // on its own.
  std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // The size test asks for a character after the prefix. "0x" alone falls to octal, where 'x'
      // is no digit and gives kSyntax, and "0" becomes an empty text whose loop leaves n at 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail::kBase;
  }
  // bits is the caller's variable: ParseInt derives its cutoff from the 64 written here.
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) return Fail::kBitSize;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For bits 8 this gives
  // 255.
  const uint64_t max_val = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  const uint64_t ubase = static_cast<uint64_t>(base);
  // The smallest n for which n * ubase no longer fits 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / ubase + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint64_t>(c - '0');
    else if (Lower(c) >= 'a' && Lower(c) <= 'z')
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    else
      return Fail::kSyntax;
    if (d >= ubase) return Fail::kSyntax;
    if (n >= cutoff) {
      out = max_val;
      return Fail::kRange;
    }
    n *= ubase;
    uint64_t n1 = n + d;
    // n1 < n catches an addition that wraps past 64 bits, max_val the narrower widths: with bits
    // 8, "300" reaches 30 and then 300 > 255.
    if (n1 < n || n1 > max_val) {
      out = max_val;
      return Fail::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail::kSyntax;
  out = n;
  return Fail::kNone;
}

}  // namespace

core::Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  uint64_t n;
  Fail f = ParseUintCore(s, base, bits, n);
  if (f != Fail::kNone) return NumError("ParseUint", s, f, f == Fail::kBase ? base : bits);
  return n;
}

core::Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return NumError("ParseInt", s, false);
  std::string_view body = s;
  const bool neg = CutSign(body);
  uint64_t un;
  Fail f = ParseUintCore(body, base, bits, un);
  // A bad base or bit size returns here, so bits is 1 to 64 when the shift below uses it.
  if (f != Fail::kNone && f != Fail::kRange) return NumError("ParseInt", s, f, f == Fail::kBase ? base : bits);
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  // The negative side reaches one further: with bits 8 the cutoff is 128, so "-128" passes and
  // "128" is out of range.
  if (f == Fail::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) return NumError("ParseInt", s, true);
  // The subtraction wraps in unsigned arithmetic, so the lowest int64_t needs no special case.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

namespace {
using strings::EqualFold;
bool IsDig(char c) { return c >= '0' && c <= '9'; }
bool IsHexDig(char c) { return IsDig(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }
}  // namespace

core::Error ParseFloat(std::string_view s, int bits, double& out) {
  out = 0;
  if (s.empty()) return NumError("ParseFloat", s, false);
  std::string_view body = s;
  const bool neg = CutSign(body);
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return nullptr;
  }
  // A sign is accepted before inf but not before nan: the sizes differ once CutSign has removed
  // one, and the text then fails below for want of digits.
  if (EqualFold(body, "nan") && body.size() == s.size()) {
    out = std::nan("");
    return nullptr;
  }
  // Syntax check (Go's readFloat), collecting the digits without underscores.
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  std::string clean;
  size_t i = hex ? 2 : 0;
  bool digits = false, dot = false, underscores = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (dot) return NumError("ParseFloat", s, false);
      dot = true;
      clean += c;
      continue;
    }
    if (hex ? IsHexDig(c) : IsDig(c)) {
      digits = true;
      clean += c;
      continue;
    }
    break;
  }
  if (!digits) return NumError("ParseFloat", s, false);
  if (i < body.size() && (hex ? Lower(body[i]) == 'p' : Lower(body[i]) == 'e')) {
    clean += hex ? 'p' : 'e';
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean += body[i++];
    bool exp_digits = false;
    for (; i < body.size(); ++i) {
      if (body[i] == '_') {
        underscores = true;
        continue;
      }
      if (!IsDig(body[i])) break;
      exp_digits = true;
      clean += body[i];
    }
    if (!exp_digits) return NumError("ParseFloat", s, false);
  } else if (hex) {
    return NumError("ParseFloat", s, false);  // a hexadecimal mantissa needs a 'p' exponent
  }
  // clean holds just the part that was read, so from_chars could not notice leftover text such as
  // the 'x' of "1.5x".
  if (i != body.size()) return NumError("ParseFloat", s, false);
  if (underscores && !UnderscoreOK(body)) return NumError("ParseFloat", s, false);
  const char* b = clean.data();
  const char* e = b + clean.size();
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  bool range = false;
  if (bits == 32) {
    float f = 0;
    auto r = std::from_chars(b, e, f, fmt);
    if (r.ec == std::errc::result_out_of_range) {
      // Tell overflow from underflow: only the first is an error.
      double d = 0;
      std::from_chars(b, e, d, fmt);
      range = std::fabs(d) > 1 || std::isinf(d);
      f = range ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    out = f;
  } else {
    double d = 0;
    auto r = std::from_chars(b, e, d, fmt);
    // from_chars reports overflow and underflow alike; strtod tells them apart: "1e400" gives
    // infinity, a range error, and "1e-400" gives 0, no error. strtod needs the 0x prefix to read
    // hexadecimal.
    if (r.ec == std::errc::result_out_of_range) {
      std::string z = hex ? "0x" + clean : clean;
      d = std::strtod(z.c_str(), nullptr);
      range = std::isinf(d);
    }
    out = d;
  }
  // Runs before the range return, so in 64 bits "-1e400" leaves negative infinity in out beside
  // its error.
  if (neg) out = -out;
  if (range) return NumError("ParseFloat", s, true);
  return nullptr;
}

core::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return NumError("ParseBool", s, false);
}

core::Result<int64_t> Atoi(std::string_view s) {
  std::string_view d = s;
  const bool neg = CutSign(d);
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return NumError("Atoi", s, false);
  uint64_t n = 0;
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  for (char c : d) {
    // The limit is 922337203685477581. Above it one more digit passes 2^63; up to it n * 10 + 9
    // still fits 64 bits, which leaves the exact bound to the test after the loop.
    if (n > (cutoff + 9) / 10) return NumError("Atoi", s, true);
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if ((!neg && n >= cutoff) || (neg && n > cutoff)) return NumError("Atoi", s, true);
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  // The longest value, "-9223372036854775808", takes 20 characters, so buf is large enough and
  // r.ec needs no test.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace core::strconv
