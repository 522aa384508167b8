#pragma once
// Go's strings package, the part the programs use. Functions that return pieces of their
// argument return views into it; given a temporary std::string they return owned strings
// instead (Cut refuses one), so no view outlives its text.
//
// Case: ToLower, ToUpper and EqualFold map ASCII letters only and leave every other byte as
// it is (Go maps every Unicode letter). Space: TrimSpace and Fields take Go's Unicode white
// space (ASCII blanks, U+0085, U+00A0 and the Unicode space separators), as Go does.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core::strings {

namespace detail {
// An rvalue std::string: a view into it would outlive it.
template <class S>
concept Temporary = std::is_same_v<S, std::string>;
}  // namespace detail

// Go's unicode.IsSpace.
bool IsSpace(char32_t r);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view substr);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Cutset is a set of runes (UTF-8), not a prefix or suffix.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// On a temporary string the trims give an owned string: a view into it would dangle.
template <detail::Temporary S>
std::string TrimSpace(S&& s) {
  return std::string(TrimSpace(std::string_view(s)));
}
template <detail::Temporary S>
std::string TrimPrefix(S&& s, std::string_view prefix) {
  return std::string(TrimPrefix(std::string_view(s), prefix));
}
template <detail::Temporary S>
std::string TrimSuffix(S&& s, std::string_view suffix) {
  return std::string(TrimSuffix(std::string_view(s), suffix));
}
template <detail::Temporary S>
std::string Trim(S&& s, std::string_view cutset) {
  return std::string(Trim(std::string_view(s), cutset));
}
template <detail::Temporary S>
std::string TrimLeft(S&& s, std::string_view cutset) {
  return std::string(TrimLeft(std::string_view(s), cutset));
}
template <detail::Temporary S>
std::string TrimRight(S&& s, std::string_view cutset) {
  return std::string(TrimRight(std::string_view(s), cutset));
}

// Go's Cut: the text before and after the first sep, and whether sep was there (when it was
// not, before is s and after is empty).
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);
template <detail::Temporary S>
CutResult Cut(S&&, std::string_view) = delete;

// Go's Split and SplitN: an empty sep splits after each UTF-8 sequence; n > 0 gives at most
// n pieces (the last one unsplit), n == 0 none, n < 0 all.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
// The runs of s between white space (Go's unicode.IsSpace).
std::vector<std::string_view> Fields(std::string_view s);
// On a temporary string the pieces are owned strings.
template <detail::Temporary S>
std::vector<std::string> Split(S&& s, std::string_view sep) {
  auto v = Split(std::string_view(s), sep);
  return {v.begin(), v.end()};
}
template <detail::Temporary S>
std::vector<std::string> SplitN(S&& s, std::string_view sep, int n) {
  auto v = SplitN(std::string_view(s), sep, n);
  return {v.begin(), v.end()};
}
template <detail::Temporary S>
std::vector<std::string> Fields(S&& s) {
  auto v = Fields(std::string_view(s));
  return {v.begin(), v.end()};
}

// Joins any range of strings or views.
template <class Range>
std::string Join(const Range& elems, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& e : elems) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(e));
  }
  return out;
}

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view s, std::string_view t);

// Go's Replace: the first n non-overlapping old replaced (n < 0: all); an empty old matches
// at the start and after each UTF-8 sequence.
std::string Replace(std::string_view s, std::string_view old_s, std::string_view new_s, int n);
std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s);

}  // namespace core::strings
