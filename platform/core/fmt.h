/*
 * Turns a call such as Sprintf("%d", n) into an array of type-erased FmtArg values and hands it to
 * the non-template VSprintf, so the templates here only classify arguments. MakeFmtArg picks a
 * kind at compile time; whatever has no built-in kind becomes kCustom, with a pointer to the
 * Custom function for its type. Custom and MakeFmtArg call each other, which is how nested
 * vectors, maps and optionals are written out. Nothing is copied to the heap for an argument, so
 * each FmtArg must be used while the value it was made from is alive.
 */
#pragma once
// Sprintf and Errorf with Go's verbs (%s %d %v %+v %q %t %x %X %f %g %e %c %T %w %p %%),
// flags (+ - # space 0), width and precision, so texts written for Go paste unchanged.
//
// A type takes part by defining one of:
//   void GoFormat(std::string& out, const core::FmtSpec& spec) const;   // full control
//   std::string String() const;                                         // Go's Stringer
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/core/error.h"

namespace core {

struct FmtSpec {
  char verb = 'v';
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // -1 means not given, which keeps an explicit 0, as in %.0f, distinct.
  int width = -1, prec = -1;
};

// A borrowed view of one argument: kind tells which of the fields below holds the value, and s,
// err and obj point into the caller's object.
class FmtArg {
 public:
  enum Kind { kNil, kBool, kInt, kUint, kFloat, kStr, kErr, kCustom };
  using CustomFn = void (*)(std::string&, const void*, const FmtSpec&);

  Kind kind = kNil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
  const Error* err = nullptr;
  const void* obj = nullptr;
  CustomFn fn = nullptr;
  const std::type_info* type = nullptr;
};

std::string TypeName(const std::type_info& t);

// Writes one value as Go's %v (or FmtSpec's verb) would.
void FormatArg(std::string& out, const FmtArg& a, const FmtSpec& spec);
std::string VSprintf(std::string_view format, std::span<const FmtArg> args);
// Go's strconv.Quote.
std::string Quote(std::string_view s);

// Declared ahead of its body because Custom calls it for elements.
template <class T>
FmtArg MakeFmtArg(const T& v);

namespace fmt_detail {
template <class T>
concept HasGoFormat = requires(const T& t, std::string& out, const FmtSpec& s) {
  t.GoFormat(out, s);
};
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void Custom(std::string& out, const void* p, const FmtSpec& spec) {
  const T& v = *static_cast<const T*>(p);
  // The order decides for a type that fits several branches: GoFormat wins over String, and either
  // wins over the container forms.
  if constexpr (HasGoFormat<T>) {
    v.GoFormat(out, spec);
  } else if constexpr (HasString<T>) {
    FmtArg a;
    // Named so that the text outlives the view in a.s until FormatArg returns.
    std::string s = v.String();
    a.kind = FmtArg::kStr;
    a.s = s;
    FormatArg(out, a, spec);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      // The spec goes to each element, not to the brackets: {1, 2} under %03d formats 1 and 2
      // separately, each with width 3.
      FormatArg(out, MakeFmtArg(e), spec);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += "map[";
    bool first = true;
    // std::map iterates in key order, so equal maps give equal text.
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      FormatArg(out, MakeFmtArg(k), spec);
      out += ':';
      FormatArg(out, MakeFmtArg(e), spec);
    }
    out += ']';
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      FormatArg(out, MakeFmtArg(*v), spec);
    else
      out += "<nil>";
  } else {
    // Depends on T, so it fires only when Custom is instantiated for an unsupported type.
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it GoFormat or String");
  }
}
}  // namespace fmt_detail

template <class T>
FmtArg MakeFmtArg(const T& v) {
  FmtArg a;
  a.type = &typeid(T);
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = FmtArg::kBool;
    a.b = v;
  } else if constexpr (std::is_enum_v<T> && !fmt_detail::HasString<T>) {
    a.kind = FmtArg::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = FmtArg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = FmtArg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = FmtArg::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Tested before pointers and kCustom, so a const char* is text rather than a pointer to
    // follow, and a class that converts to string_view is text even if it has String.
    a.kind = FmtArg::kStr;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    // An Error that tests false becomes kNil, like a nil error in Go.
    a.kind = v ? FmtArg::kErr : FmtArg::kNil;
    a.err = &v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = FmtArg::kNil;
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) {
      a.kind = FmtArg::kNil;
    } else {
      // Follows the pointer, so an int* to 7 gives kInt 7 with the type of int.
      return MakeFmtArg(*v);
    }
  } else {
    a.kind = FmtArg::kCustom;
    a.obj = &v;
    a.fn = &fmt_detail::Custom<T>;
  }
  return a;
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return VSprintf(format, {});
  } else {
    // C++ has no zero-length arrays, hence the separate branch for no arguments.
    const FmtArg args[] = {MakeFmtArg(a)...};
    return VSprintf(format, args);
  }
}

namespace fmt_detail {
Error MakeErrorf(std::string msg, std::string_view format, std::span<const FmtArg> args);
}

// fmt.Errorf: %w formats like %v and makes the result wrap that error.
template <class... A>
Error Errorf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return fmt_detail::MakeErrorf(VSprintf(format, {}), format, {});
  } else {
    const FmtArg args[] = {MakeFmtArg(a)...};
    // The same array serves twice: once for the text, once with the format to match %w to its
    // argument.
    return fmt_detail::MakeErrorf(VSprintf(format, args), format, args);
  }
}

}  // namespace core
