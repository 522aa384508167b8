#pragma once
// The checks that generated Validate methods and parameter binders run. Each returns nil or
// one ValidationError with the runtime's code and text; names and locations are the caller's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/fmt.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/formats.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace openapi {

// Unicode code points; a byte that is not part of valid UTF-8 counts as one.
size_t RuneCount(std::string_view s);

// Required for a value that may be absent (nullable field, list, nested record).
inline core::Error RequiredPresent(std::string_view name, std::string_view in, bool present) {
  return present ? nullptr : Required(name, in);
}
// Required for a plain value: its zero value (empty text, 0, false) fails.
template <class T>
core::Error RequiredValue(std::string_view name, std::string_view in, const T& v) {
  return v == T{} ? Required(name, in) : nullptr;
}

core::Error MinLength(std::string_view name, std::string_view in, std::string_view v, int64_t min);
core::Error MaxLength(std::string_view name, std::string_view in, std::string_view v, int64_t max);
// Searches the RE2 pattern anywhere in v; each distinct pattern is compiled once. A pattern
// that does not compile fails every value, the failure's pattern text being
// "<pattern>, but pattern is invalid: <reason>".
core::Error Pattern(std::string_view name, std::string_view in, std::string_view v, std::string_view pattern);
bool MatchPattern(std::string_view v, std::string_view pattern);

// A pattern compiled when it is made. Generated code holds one per pattern of its
// description (kPattern below), made before main runs, so no request compiles or locks.
class CompiledPattern {
 public:
  explicit CompiledPattern(std::string_view pattern);
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  const std::string& Text() const { return text_; }
  // Empty when the pattern compiled; else why it did not.
  const std::string& Problem() const { return problem_; }
  bool Match(std::string_view v) const;

 private:
  std::string text_, problem_;
  const re2::RE2* re_ = nullptr;  // owned; null when the pattern did not compile
};
core::Error Pattern(std::string_view name, std::string_view in, std::string_view v, const CompiledPattern& pattern);

// A pattern's text as a template argument: kPattern<"^[0-9]+$"> is the one compiled
// pattern of that text in the program.
template <size_t N>
struct PatternText {
  constexpr PatternText(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    for (size_t i = 0; i < N; i++) text[i] = s[i];
  }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
  char text[N];
};
template <PatternText P>
inline const CompiledPattern kPattern{P.view()};

// The allowed values as the failure text shows them: [view add edit].
template <class T>
std::string EnumText(const std::vector<T>& allowed) {
  return core::Sprintf("%v", allowed);
}

template <class T>
core::Error Enum(std::string_view name, std::string_view in, const T& v, const std::vector<T>& allowed) {
  for (const auto& a : allowed)
    if (a == v) return nullptr;
  return EnumFail(name, in, core::Sprintf("%v", v), EnumText(allowed));
}

template <class T, class L>
core::Error Minimum(std::string_view name, std::string_view in, T v, L min) {
  if (v >= static_cast<T>(min)) return nullptr;
  return ExceedsMinimum(name, in, core::Sprintf("%v", min), core::Sprintf("%v", v));
}

template <class T, class L>
core::Error Maximum(std::string_view name, std::string_view in, T v, L max) {
  if (v <= static_cast<T>(max)) return nullptr;
  return ExceedsMaximum(name, in, core::Sprintf("%v", max), core::Sprintf("%v", v));
}

inline core::Error MinItems(std::string_view name, std::string_view in, size_t n, int64_t min) {
  return static_cast<int64_t>(n) < min ? TooFewItems(name, in, min) : nullptr;
}
inline core::Error MaxItems(std::string_view name, std::string_view in, size_t n, int64_t max) {
  return static_cast<int64_t>(n) > max ? TooManyItems(name, in, max) : nullptr;
}

template <class T>
core::Error UniqueItems(std::string_view name, std::string_view in, const std::vector<T>& items) {
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t j = i + 1; j < items.size(); ++j)
      if (items[i] == items[j]) return DuplicateItems(name, in);
  return nullptr;
}

// The named format's check of a text; an unknown format passes.
core::Error FormatOf(std::string_view name, std::string_view in, std::string_view format, std::string_view v,
                     const Registry& formats);

// The failure of a nested record held by the field `name`: a composite passes unchanged; a
// single failure without a name takes the field's name, which is put in front of its text.
core::Error Nested(std::string_view name, const core::Error& err);
// Likewise for the item at index of the list `name` ("name.index"; the index alone when the
// list has no name of its own).
core::Error NestedItem(std::string_view name, size_t index, const core::Error& err);

}  // namespace openapi
