/*
 * Formats text with Go's printf verbs and builds the errors that wrap others. VSprintf reads the
 * format, fills one FmtSpec for each verb and hands it with the next argument to FormatArg. That
 * picks the text by the argument's kind (Integer, Float, Quote, Hex) and mostly ends in Pad, which
 * applies the width. A verb that doesn't suit its argument is written into the output by BadVerb
 * rather than failing. MakeErrorf reads the same format again to find the errors given to %w, so
 * both must count arguments alike.
 */
#include "platform/core/fmt.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/core/strings.h"
#include "platform/core/utf8.h"

namespace core {

// The demangled name is allocated with malloc, so it is released with free. If demangling fails,
// the raw name is returned.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(t.name());
}

namespace {

using utf8::AppendRune;

// The rune at i (U+FFFD for an invalid byte) and its length.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  size_t n;
  int32_t v = utf8::DecodeRune(s, i, &n);
  // A negative value marks bytes that are not valid UTF-8; n still tells the caller how far to
  // move on.
  r = v < 0 ? utf8::kRuneError : static_cast<uint32_t>(v);
  return n;
}

// Tells Quote what to escape: control characters, the soft hyphen, the line and paragraph
// separators and the byte order mark. Everything else counts as printable.
bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || (r >= 0x2028 && r <= 0x2029) || r == 0xFEFF) return false;
  return true;
}

// Width is counted in runes, not bytes, so accented text lines up. A body as wide as the width or
// wider is never cut, and the minus flag wins over zero.
void Pad(std::string& out, std::string_view body, const FmtSpec& spec, bool numeric) {
  int len = 0;
  for (size_t i = 0; i < body.size();) {
    uint32_t r;
    i += DecodeRune(body, i, r);
    ++len;
  }
  if (spec.width <= len) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width - len);
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between the sign and the digits: -42 at width 5 has a fill of 2 and gives -0042.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Uint(uint64_t v, int base, bool upper) {
  // Room for the longest case, 64 binary digits.
  char buf[70];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  return upper ? strings::ToUpper(s) : s;
}

// Takes sign and magnitude apart, so a negative number in hex is a minus sign and the digits of
// its magnitude, not two's complement.
std::string Integer(bool neg, uint64_t mag, const FmtSpec& spec) {
  std::string digits;
  switch (spec.verb) {
    case 'x':
      digits = Uint(mag, 16, false);
      break;
    case 'X':
      digits = Uint(mag, 16, true);
      break;
    case 'o':
      digits = Uint(mag, 8, false);
      break;
    case 'b':
      digits = Uint(mag, 2, false);
      break;
    default:
      digits = Uint(mag, 10, false);
  }
  // Precision is the least number of digits: 42 with precision 5 becomes 00042. Sign and prefix
  // are added after and don't count.
  if (spec.prec >= 0 && static_cast<int>(digits.size()) < spec.prec)
    digits.insert(0, static_cast<size_t>(spec.prec) - digits.size(), '0');
  std::string prefix;
  if (spec.sharp) {
    if (spec.verb == 'x') prefix = "0x";
    if (spec.verb == 'X') prefix = "0X";
    if (spec.verb == 'o') prefix = "0";
  }
  std::string sign = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  return sign + prefix + digits;
}

// Shortest digits and decimal exponent of a finite non-negative double (d.ddd * 10^exp).
void Shortest(double v, std::string& digits, int& exp) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value: 1234.5
  // gives 1.2345e+03, so digits is 12345 and exp is 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string ExpText(int exp) {
  std::string s = exp < 0 ? "e-" : "e+";
  int a = std::abs(exp);
  // The exponent has at least two digits: 6 gives e+06, 100 gives e+100.
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

std::string Float(double v, const FmtSpec& spec) {
  char verb = spec.verb == 'v' ? 'g' : spec.verb;
  std::string sign = std::signbit(v) ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // Settled before the sign is used, so the sign bit of a NaN is never printed.
  if (std::isnan(v)) return spec.plus ? "+NaN" : "NaN";
  // Positive infinity is +Inf under %v but plain Inf under %f unless the plus flag is set.
  if (std::isinf(v)) return (v < 0 ? "-" : spec.plus || spec.verb == 'v' ? "+" : "") + std::string("Inf");
  double a = std::fabs(v);
  char buf[512];
  if (verb == 'f' || verb == 'F') {
    int p = spec.prec < 0 ? 6 : spec.prec;
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, p);
    return sign + std::string(buf, r.ptr);
  }
  if (verb == 'e' || verb == 'E') {
    int p = spec.prec < 0 ? 6 : spec.prec;
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, p);
    std::string s(buf, r.ptr);
    return sign + (verb == 'E' ? strings::ToUpper(s) : s);
  }
  // %g and %v
  std::string digits;
  int exp = 0;
  int eprec;
  if (spec.prec < 0) {
    if (a == 0) {
      digits = "0";
      exp = 0;
    } else {
      Shortest(a, digits, exp);
    }
    // With shortest digits the switch to exponent form is at 6: 123456 has exponent 5 and stays as
    // it is, 1000000 has 6 and becomes 1e+06.
    eprec = 6;
  } else {
    int p = spec.prec == 0 ? 1 : spec.prec;
    // For %g the precision counts significant digits, while to_chars counts those after the point,
    // hence p - 1.
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, p - 1);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    auto e = s.find('e');
    for (char c : s.substr(0, e))
      if (c != '.') digits += c;
    exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    eprec = p;
    int nd = static_cast<int>(digits.size());
    if (eprec > nd && nd >= exp + 1) eprec = nd;
  }
  std::string body;
  if (exp < -4 || exp >= eprec) {
    body = digits.substr(0, 1);
    if (digits.size() > 1) body += "." + digits.substr(1);
    body += ExpText(exp);
  } else if (exp < 0) {
    // 0.0001 has digits 1 and exponent -4, so three zeros go between the point and the digit.
    body = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // dp is how many digits stand before the point: 100 has digits 1 and dp 3, so two zeros are
    // added; 2.5 has digits 25 and dp 1, so the point goes after the 2.
    int dp = exp + 1;
    if (static_cast<int>(digits.size()) <= dp) {
      body = digits + std::string(static_cast<size_t>(dp) - digits.size(), '0');
    } else {
      body = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
    }
  }
  return sign + (verb == 'G' ? strings::ToUpper(body) : body);
}

// For "hi" this gives 6869, with the space flag 68 69, with sharp 0x6869, and with both 0x68 0x69.
std::string Hex(std::string_view s, bool upper, const FmtSpec& spec) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i) out += ' ';
    if (spec.sharp && (spec.space || i == 0)) out += upper ? "0X" : "0x";
    auto c = static_cast<unsigned char>(s[i]);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Go's names for the basic kinds, so texts match what Go prints.
std::string GoKindName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kBool:
      return "bool";
    case FmtArg::kInt:
      return "int";
    case FmtArg::kUint:
      return "uint";
    case FmtArg::kFloat:
      return "float64";
    case FmtArg::kStr:
      return "string";
    default:
      return a.type ? TypeName(*a.type) : "<nil>";
  }
}

void BadVerb(std::string& out, const FmtArg& a, const FmtSpec& spec) {
  out += "%!";
  out += spec.verb;
  out += '(';
  if (a.kind == FmtArg::kNil) {
    out += "<nil>";
  } else {
    out += GoKindName(a);
    out += '=';
    // A fresh spec keeps the width and flags of the failed verb away from the value shown: %d
    // given "x" writes %!d(string=x).
    FmtSpec v;
    FormatArg(out, a, v);
  }
  out += ')';
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    // A real U+FFFD in the text takes three bytes, so a length of 1 means an invalid byte. It is
    // written as its hex value, which keeps it visible.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      out += Hex(s.substr(i, 1), false, FmtSpec{});
      i += n;
      continue;
    }
    i += n;
    // The continue in each case goes on to the next rune of the outer loop. A break would reach
    // the code below and write the character a second time.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += Hex(std::string(1, static_cast<char>(r)), false, FmtSpec{});
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
  }
  out += '"';
  return out;
}

void FormatArg(std::string& out, const FmtArg& a, const FmtSpec& spec_in) {
  // As in Go, %+v asks records for field names; it does not add a sign to numbers.
  FmtSpec spec = spec_in;
  if (spec.verb == 'v' && a.kind != FmtArg::kCustom) spec.plus = false;
  char v = spec.verb;
  if (v == 'T') {
    Pad(out, a.kind == FmtArg::kNil && !a.type ? "<nil>" : TypeName(*a.type), spec, false);
    return;
  }
  switch (a.kind) {
    case FmtArg::kNil:
      if (v == 'v')
        Pad(out, "<nil>", spec, false);
      else
        BadVerb(out, a, spec);
      return;
    case FmtArg::kBool:
      if (v == 'v' || v == 't')
        Pad(out, a.b ? "true" : "false", spec, false);
      else
        BadVerb(out, a, spec);
      return;
    case FmtArg::kInt:
    case FmtArg::kUint: {
      bool neg = a.kind == FmtArg::kInt && a.i < 0;
      // The negation is done unsigned because the lowest int64_t has no positive counterpart; its
      // magnitude, 2^63, fits in uint64_t.
      uint64_t mag = a.kind == FmtArg::kUint ? a.u : neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
      if (v == 'c') {
        std::string s;
        AppendRune(s, static_cast<uint32_t>(mag));
        Pad(out, s, spec, false);
      } else if (v == 'q') {
        std::string s;
        AppendRune(s, static_cast<uint32_t>(mag));
        std::string q = Quote(s);
        // Quote does the escaping, then its double quotes are swapped for single ones: 65 gives
        // 'A'.
        Pad(out, "'" + q.substr(1, q.size() - 2) + "'", spec, false);
      } else if (v == 'v' || v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        // An explicit precision turns zero padding off: 42 with width 5, precision 3 and the zero
        // flag is padded with spaces to "  042".
        Pad(out, Integer(neg, mag, spec), spec, spec.prec < 0);
      } else if (v == 'f' || v == 'e' || v == 'g') {
        BadVerb(out, a, spec);
      } else {
        BadVerb(out, a, spec);
      }
      return;
    }
    case FmtArg::kFloat:
      if (v == 'v' || v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G')
        Pad(out, Float(a.f, spec), spec, true);
      else
        BadVerb(out, a, spec);
      return;
    case FmtArg::kStr: {
      if (v == 'v' || v == 's') {
        std::string_view s = a.s;
        // Precision cuts a string by runes, so a multi-byte character is never split.
        if (spec.prec >= 0) {
          size_t i = 0;
          for (int n = 0; i < s.size() && n < spec.prec; ++n) {
            uint32_t r;
            i += DecodeRune(s, i, r);
          }
          s = s.substr(0, i);
        }
        Pad(out, s, spec, false);
      } else if (v == 'q') {
        Pad(out, Quote(a.s), spec, false);
      } else if (v == 'x' || v == 'X') {
        Pad(out, Hex(a.s, v == 'X', spec), spec, false);
      } else {
        BadVerb(out, a, spec);
      }
      return;
    }
    case FmtArg::kErr: {
      // The message goes through FormatArg again as a string, so %s, %q, %x and precision work on
      // errors too. %w prints like %v.
      std::string m = a.err->Message();
      FmtArg s;
      s.kind = FmtArg::kStr;
      s.s = m;
      s.type = a.type;
      FmtSpec sp = spec;
      if (sp.verb == 'w') sp.verb = 'v';
      FormatArg(out, s, sp);
      return;
    }
    case FmtArg::kCustom: {
      // The object's own function gets the whole spec, plus flag included. Pad is not called here,
      // so any width is up to that function.
      a.fn(out, a.obj, spec);
      return;
    }
  }
}

std::string VSprintf(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      auto next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out += f.substr(i, next - i);
      i = next;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A new spec for each verb, so no flag carries over. The order read is flags, width,
    // precision, verb.
    FmtSpec spec;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '+')
        spec.plus = true;
      else if (fl == '-')
        spec.minus = true;
      else if (fl == '#')
        spec.sharp = true;
      else if (fl == ' ')
        spec.space = true;
      else if (fl == '0')
        spec.zero = true;
      else
        break;
    }
    // Reads a width or precision, and leaves dst alone when no digits follow. A star takes its
    // value from the next argument, which is used up even when it is not an int.
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind == FmtArg::kInt) dst = static_cast<int>(args[argi].i);
        ++argi;
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (f[i] - '0');
        ++i;
      }
      if (n >= 0) dst = n;
    };
    number(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, not the default.
      spec.prec = 0;
      number(spec.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // The marker takes the verb's place and the loop goes on, so the rest of the format is still
    // printed.
    if (argi >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (spec.verb == 'w' && a.kind != FmtArg::kErr) {
      BadVerb(out, a, spec);
      continue;
    }
    FormatArg(out, a, spec);
  }
  // Arguments that no verb used are listed at the end: "%d" with 1 and "x" gives 1%!(EXTRA
  // string=x).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += GoKindName(args[k]);
      out += '=';
      FormatArg(out, args[k], FmtSpec{});
    }
    out += ')';
  }
  return out;
}

namespace fmt_detail {
// The text is already made; this pass only collects the errors to wrap. For "load user %d: %w" the
// %d moves argi to 1, where %w finds its error.
Error MakeErrorf(std::string msg, std::string_view f, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() && std::strchr("+-# 0123456789.*", f[i])) {
      // A star uses up an argument in VSprintf too; without this step a later %w would look at the
      // wrong one.
      if (f[i] == '*') ++argi;
      ++i;
    }
    if (i >= f.size()) break;
    if (f[i] == '%') continue;
    if (f[i] == 'w' && argi < args.size() && args[argi].kind == FmtArg::kErr) wrapped.push_back(*args[argi].err);
    ++argi;
  }
  // Without any %w the list is empty and the error simply unwraps to nil.
  return MakeError<WrapError>(std::move(msg), std::move(wrapped));
}
}  // namespace fmt_detail

}  // namespace core
