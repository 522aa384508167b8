/*
 * Holds values of a kind known only at run time and converts them to fixed C++ types. A conversion
 * follows references and decodes JSON numbers through Resolve, then branches on the kind that is
 * left; TryUUID gets there by way of TryString. Numbers out of range give ErrOverflow, while kinds
 * with no conversion give a message from Refuse, built with GoSyntax and TypeName. The printed
 * forms are therefore part of the error texts, and changing them changes what callers see.
 */
#include "sharedutil/cast/cast.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/core/fmt.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace sharedutil::cast {

// Returned as it is for a number that does not fit, so callers can compare against it. Integer
// text that does not fit gets a message naming the value instead.
const core::Error ErrOverflow = core::errors::New("desired type overflow");

// Bytes share the string's storage and differ only in the kind, which is why AsText reads both.
// The kind must be set after construction, since the constructor used is the one for text.
Value Value::Bytes(std::string b) {
  Value v(std::move(b));
  v.kind_ = Kind::kBytes;
  return v;
}
// The target is shared, not copied, and may be null; readers test AsRef() before following it. A
// chain of references has to end, because Deref and the printers follow it to the last one.
Value Value::Ref(std::shared_ptr<Value> target) {
  Value v;
  v.kind_ = Kind::kRef;
  v.v_ = std::move(target);
  return v;
}
// A null map stays null here and prints as json.Object(nil), whereas PlainMap puts an empty map in
// its place.
Value Value::ObjectMap(MapPtr m) {
  Value v;
  v.kind_ = Kind::kObject;
  v.v_ = std::move(m);
  return v;
}
Value Value::PlainMap(MapPtr m) {
  Value v;
  v.kind_ = Kind::kMap;
  v.v_ = m ? std::move(m) : std::make_shared<Map>();
  return v;
}
// The text is neither checked nor converted here. FromNumber decodes it on conversion, so a bad
// literal shows up only then.
Value Value::Number(std::string text) {
  Value v(std::move(text));
  v.kind_ = Kind::kNumber;
  return v;
}
Value Value::Err(core::Error e) {
  Value v;
  v.kind_ = Kind::kError;
  v.v_ = std::move(e);
  return v;
}

namespace {

std::string FloatV(double f, int bits) {
  // Go's %v of a float: strconv 'g' with the shortest digits, the exponent form when the
  // exponent is below -4 or at least 6.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // The exponent is read from the formatted digits, so it already reflects their rounding. 123456
  // has exponent 5 and is written in full; 1234567 has exponent 6 and keeps the exponent form.
  std::string e;
  json::AppendFloatFormat(e, f, bits, 'e');
  size_t epos = e.find('e');
  int exp10 = std::atoi(e.c_str() + epos + 1);
  if (exp10 < -4 || exp10 >= 6) return e;
  std::string s;
  json::AppendFloatFormat(s, f, bits, 'f');
  return s;
}

// Sorting by key makes the printed text independent of the map's own order. The result points into
// m, so m must outlive it and stay unchanged meanwhile.
std::vector<std::pair<std::string, const Value*>> Sorted(const Map& m) {
  std::vector<std::pair<std::string, const Value*>> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.emplace_back(k, &v);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return items;
}

}  // namespace

// The form with types and quotes, used in error messages. Containers and references recurse, so
// nested text is quoted too: a list of "a" and 1 gives []interface {}{"a", 1}.
std::string Value::GoSyntax() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return AsBool() ? "true" : "false";
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return std::to_string(AsInt());
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return std::to_string(AsUint());
    case Kind::kFloat32:
      return FloatV(AsDouble(), 32);
    case Kind::kFloat64:
      return FloatV(AsDouble(), 64);
    case Kind::kString:
    case Kind::kNumber:
      return core::Quote(AsText());
    case Kind::kBytes: {
      std::string s = "[]byte{";
      const std::string& b = AsText();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ", ";
        // The step through unsigned char keeps a byte such as 0xff from being sign extended to
        // 0xffffffff.
        s += core::Sprintf("0x%x", static_cast<unsigned>(static_cast<unsigned char>(b[i])));
      }
      return s + "}";
    }
    case Kind::kTime:
      return AsTime().String();
    case Kind::kRef:
      return AsRef() ? "&" + AsRef()->GoSyntax() : "(*interface {})(nil)";
    case Kind::kObject:
    case Kind::kMap: {
      std::string s = kind_ == Kind::kObject ? "json.Object" : "map[string]interface {}";
      // Must come before the loop, which dereferences the map; ObjectMap can hold a null one.
      if (!AsMap()) return s + "(nil)";
      s += '{';
      bool first = true;
      for (const auto& [k, v] : Sorted(*AsMap())) {
        if (!first) s += ", ";
        first = false;
        s += core::Quote(k) + ":" + v->GoSyntax();
      }
      return s + "}";
    }
    case Kind::kList: {
      std::string s = "[]interface {}{";
      for (size_t i = 0; i < AsList().size(); ++i) {
        if (i) s += ", ";
        s += AsList()[i].GoSyntax();
      }
      return s + "}";
    }
    case Kind::kError:
      return "&errors.errorString{s:" + core::Quote(AsError().Message()) + "}";
  }
  return "";
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kTime:
      return "time.Time";
    case Kind::kRef:
      // Each reference adds a star, so a reference to a reference to an int8 is "**int8".
      return "*" + (AsRef() ? AsRef()->TypeName() : std::string("interface {}"));
    case Kind::kObject:
      return "json.Object";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kNumber:
      return "json.Number";
    case Kind::kError:
      return "*errors.errorString";
  }
  return "";
}

// The plain form: text is unquoted at every depth and items are parted by blanks, so a list of "a"
// and 1 gives [a 1]. Kinds without a separate plain form fall through to GoSyntax.
std::string Value::GoString() const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kNumber:
      return AsText();
    case Kind::kBytes: {
      std::string s = "[";
      const std::string& b = AsText();
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(static_cast<unsigned char>(b[i]));
      }
      return s + "]";
    }
    case Kind::kRef:
      return AsRef() ? "&" + AsRef()->GoString() : "<nil>";
    case Kind::kObject:
    case Kind::kMap: {
      // A null map and an empty one read the same here, unlike in GoSyntax.
      if (!AsMap()) return "map[]";
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, v] : Sorted(*AsMap())) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + v->GoString();
      }
      return s + "]";
    }
    case Kind::kList: {
      std::string s = "[";
      for (size_t i = 0; i < AsList().size(); ++i) {
        if (i) s += ' ';
        s += AsList()[i].GoString();
      }
      return s + "]";
    }
    case Kind::kError:
      return AsError().Message();
    default:
      return GoSyntax();
  }
}

namespace {
// Setting this bit folds ASCII letters but also alters other characters (a carriage return becomes
// '-'), so the result is fit only for comparing with letters, as IsHexDig does.
char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsHexDig(char c) { return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f'); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversions.

namespace {

// Stops at a null reference and returns that reference itself, which the conversions then refuse
// as a kind they do not know. The result lives inside v or its targets.
const Value& Deref(const Value& v) {
  const Value* p = &v;
  while (p->kind() == Kind::kRef && p->AsRef()) p = p->AsRef().get();
  return *p;
}

// Only digits after an optional minus: empty text, a lone "-", a leading "+", a point or an
// exponent all say no. Leading zeros are accepted.
bool IsIntegerText(std::string_view t) {
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// A decoded JSON number as the value it stands for: an integer literal that fits 64 bits
// keeps every digit (a double would round above 2^53), anything else is a float64. Text
// that reads as no finite number overflows.
core::Result<Value> FromNumber(const Value& v) {
  const std::string& t = v.AsText();
  if (IsIntegerText(t)) {
    // Signed is tried first, so 5 becomes an int64, and 18446744073709551615 is left for the
    // unsigned try. One more than that fits neither and goes on to the double below, where digits
    // may be lost.
    if (auto i = ParseInt(t, 10, 64); i.ok()) return Value(static_cast<int64_t>(*i));
    if (t[0] != '-')
      if (auto u = ParseUint(t, 10, 64); u.ok()) return Value(static_cast<uint64_t>(*u));
  }
  double f;
  // ParseFloat's result tests true on failure, so f is read only after a successful parse.
  if (ParseFloat(t, 64, f) || !std::isfinite(f)) return ErrOverflow;
  return Value(f);
}

// v with references followed and a number decoded; holder keeps a decoded number alive.
core::Result<const Value*> Resolve(const Value& in, Value& holder) {
  // The pointer returned leads either into the input or to holder, so both must outlive its use.
  // That is why callers declare holder as a local of their own.
  const Value& v = Deref(in);
  if (v.kind() != Kind::kNumber) return &v;
  auto n = FromNumber(v);
  if (!n.ok()) return n.error();
  holder = std::move(*n);
  return &holder;
}

// Callers mostly pass the resolved value, so a JSON number 5 asked for as a time is reported as 5
// of type int64, not as json.Number.
core::Error Refuse(const Value& v, std::string_view target) {
  return core::errors::New("unable to cast " + v.GoSyntax() + " of type " + v.TypeName() + " to " +
                           std::string(target));
}

bool IsSigned(Kind k) { return k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64; }
bool IsUnsigned(Kind k) { return k == Kind::kUint8 || k == Kind::kUint16 || k == Kind::kUint32 || k == Kind::kUint64; }
bool IsFloat(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

// One body for all integer targets. Every range check comes before its cast, since an integer cast
// would wrap silently and a floating point value out of range makes the cast undefined. Nil, bool,
// bytes, times and containers match no branch and are refused.
template <class T>
core::Result<T> ToInteger(const Value& in, const char* name) {
  constexpr bool kUnsigned = std::is_unsigned_v<T>;
  constexpr int kBits = sizeof(T) * 8;
  Value holder;
  const Value& v = *TC_TRY(Resolve(in, holder));
  Kind k = v.kind();
  if (IsSigned(k)) {
    int64_t x = v.AsInt();
    if constexpr (kUnsigned) {
      // The sign is tested first: as a uint64, -1 would be the largest value and pass the
      // comparison for a 64 bit target.
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max()) return ErrOverflow;
    } else {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return ErrOverflow;
    }
    return static_cast<T>(x);
  }
  if (IsUnsigned(k)) {
    uint64_t x = v.AsUint();
    // The maximum is widened to uint64_t so that both sides are unsigned. An unsigned 200 for int8
    // is above 127 and overflows.
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return ErrOverflow;
    return static_cast<T>(x);
  }
  if (IsFloat(k)) {
    double f = v.AsDouble();
    bool ok;
    if constexpr (kUnsigned) {
      // Compared exactly: 2^64 (and 2^32) are already above the maxima.
      ok = f >= 0 &&
           (kBits == 64 ? f < 18446744073709551616.0 : f <= static_cast<double>(std::numeric_limits<T>::max()));
    } else {
      // The largest int64 has no exact double and rounds up to 2^63, so <= would let 2^63 through;
      // hence the strict comparison for 64 bits. Narrower limits are exact. The range is tested
      // before the fraction is dropped, so 127.5 overflows int8 although it would truncate to 127.
      ok = f >= static_cast<double>(std::numeric_limits<T>::min()) &&
           (kBits == 64 ? f < 9223372036854775808.0 : f <= static_cast<double>(std::numeric_limits<T>::max()));
    }
    // Comparisons with NaN are false, which leaves ok false.
    if (!ok) return ErrOverflow;  // NaN included
    // Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3.
    return static_cast<T>(f);
  }
  if (k == Kind::kString) {
    // kBits goes to the parser, so the casts below rely on its result fitting T. The unsigned
    // branch adds the parser's own message to the error; the signed one gives the type through
    // Refuse.
    if constexpr (kUnsigned) {
      auto r = ParseUint(v.AsText(), 0, kBits);
      if (!r.ok())
        return core::errors::New("unable to cast " + v.GoSyntax() + " to " + name + ": " + r.error().Message());
      return static_cast<T>(*r);
    } else {
      auto r = ParseInt(v.AsText(), 0, kBits);
      if (!r.ok()) return Refuse(v, name);
      return static_cast<T>(*r);
    }
  }
  return Refuse(v, name);
}

}  // namespace

core::Result<int8_t> TryInt8(const Value& v) { return ToInteger<int8_t>(v, "int8"); }
core::Result<int16_t> TryInt16(const Value& v) { return ToInteger<int16_t>(v, "int16"); }
core::Result<int32_t> TryInt32(const Value& v) { return ToInteger<int32_t>(v, "int32"); }
core::Result<int64_t> TryInt64(const Value& v) { return ToInteger<int64_t>(v, "int64"); }
core::Result<uint8_t> TryUInt8(const Value& v) { return ToInteger<uint8_t>(v, "uint8"); }
core::Result<uint16_t> TryUInt16(const Value& v) { return ToInteger<uint16_t>(v, "uint16"); }
core::Result<uint32_t> TryUInt32(const Value& v) { return ToInteger<uint32_t>(v, "uint32"); }
core::Result<uint64_t> TryUInt64(const Value& v) { return ToInteger<uint64_t>(v, "uint64"); }

// Integers are accepted even when a double cannot hold them exactly: 9007199254740993 becomes
// 9007199254740992. A float64 that is NaN or infinite passes through, but text that reads as
// infinite overflows.
core::Result<double> TryFloat64(const Value& in) {
  Value holder;
  const Value& v = *TC_TRY(Resolve(in, holder));
  Kind k = v.kind();
  if (IsSigned(k)) return static_cast<double>(v.AsInt());
  if (IsUnsigned(k)) return static_cast<double>(v.AsUint());
  if (IsFloat(k)) return v.AsDouble();
  if (k == Kind::kString) {
    double f;
    if (ParseFloat(v.AsText(), 64, f)) return Refuse(v, "float64");
    if (std::isinf(f)) return ErrOverflow;
    return f;
  }
  return Refuse(v, "float64");
}

core::Result<float> TryFloat32(const Value& in) {
  Value holder;
  const Value& v = *TC_TRY(Resolve(in, holder));
  Kind k = v.kind();
  if (IsSigned(k)) return static_cast<float>(v.AsInt());
  if (IsUnsigned(k)) return static_cast<float>(v.AsUint());
  // No range check is needed for a value of this width, so an infinite float32 stays infinite.
  if (k == Kind::kFloat32) return static_cast<float>(v.AsDouble());
  if (k == Kind::kFloat64) {
    double f = v.AsDouble();
    // The bound is the largest finite float. 1e39 and infinities are refused; NaN compares false
    // and passes, and tiny values may round to zero.
    if (std::fabs(f) > 3.4028234663852886e38) return ErrOverflow;
    return static_cast<float>(f);
  }
  if (k == Kind::kString) {
    double f;
    if (ParseFloat(v.AsText(), 32, f)) return Refuse(v, "float32");
    if (std::isinf(f)) return ErrOverflow;
    return static_cast<float>(f);
  }
  return Refuse(v, "float32");
}

core::Result<std::string> TryString(const Value& in) {
  // References are followed, except to a value with a text form of its own (a time or an
  // error), which is refused as the reference.
  const Value* p = &in;
  while (p->kind() == Kind::kRef && p->AsRef()) {
    Kind t = p->AsRef()->kind();
    // Refuses *p, the reference, so the message names a type such as *time.Time. A time given
    // directly is formatted further down.
    if (t == Kind::kTime || t == Kind::kError) return Refuse(*p, "string");
    p = p->AsRef().get();
  }
  Value holder;
  // The loop has already followed the references, so this only decodes a number. The text of a
  // JSON number is thus rebuilt from its value: 1e3 comes out as 1000.
  const Value& v = *TC_TRY(Resolve(*p, holder));
  Kind k = v.kind();
  if (k == Kind::kString || k == Kind::kBytes) return v.AsText();
  if (IsSigned(k)) return std::to_string(v.AsInt());
  if (IsUnsigned(k)) return std::to_string(v.AsUint());
  if (IsFloat(k)) {
    double f = v.AsDouble();
    if (std::isnan(f)) return std::string("NaN");
    if (std::isinf(f)) return std::string(f > 0 ? "+Inf" : "-Inf");
    std::string s;
    // Uses the form without exponent whatever the size, unlike FloatV. Passing 32 for a float32
    // keeps 0.1 from showing the extra digits it has as a double.
    json::AppendFloatFormat(s, f, k == Kind::kFloat32 ? 32 : 64, 'f');
    return s;
  }
  if (k == Kind::kTime) return v.AsTime().FormatRFC3339();
  return Refuse(v, "string");
}

core::Result<core::Time> TryDateTime(const Value& in) {
  Value holder;
  const Value& v = *TC_TRY(Resolve(in, holder));
  if (v.kind() == Kind::kTime) return v.AsTime();
  // Text must match this one layout, and a parse error goes to the caller unchanged.
  if (v.kind() == Kind::kString) return ParseTime(kDateTimeLayout, v.AsText());
  return Refuse(v, "Time");
}

// Checks the form only and returns the text as it was given, so upper case, a urn prefix or
// enclosing characters remain. Callers that compare results must allow for that.
core::Result<std::string> TryUUID(const Value& v) {
  auto s = TryString(v);
  if (!s.ok()) return s.error();
  // t looks into s, so s has to stay in place until the checks are done.
  std::string_view t = *s;
  // Reads 36 characters without checking the length; the switch below calls it only with views
  // that long.
  auto canonical = [](std::string_view u) {
    for (size_t i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (u[i] != '-') return false;
      } else if (!IsHexDig(u[i])) {
        return false;
      }
    }
    return true;
  };
  bool ok;
  // The length picks the form: 36 is the hyphenated one, 45 has the 9 characters of "urn:uuid:"
  // before it, 38 has one more character at each end, and 32 is hex digits without hyphens.
  switch (t.size()) {
    case 36:
      ok = canonical(t);
      break;
    case 45:
      // Case is ignored, so "URN:UUID:" is accepted as well.
      if (!core::strings::EqualFold(t.substr(0, 9), "urn:uuid:"))
        return core::Errorf("invalid urn prefix: %q", t.substr(0, 9));
      ok = canonical(t.substr(9));
      break;
    case 38:
      ok = canonical(t.substr(1, 36));
      break;
    case 32:
      ok = std::all_of(t.begin(), t.end(), IsHexDig);
      break;
    default:
      return core::Errorf("invalid UUID length: %d", t.size());
  }
  if (!ok) return core::errors::New("invalid UUID format");
  return *s;
}

}  // namespace sharedutil::cast
