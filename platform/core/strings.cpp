/*
 * Searches, trims, splits, replaces and changes case on byte strings, decoding UTF-8 only where a
 * rune's width or class matters. RuneAt and LastRune do the decoding, and the loops advance by the
 * length they report. Trimming, cutting and splitting return views into the text passed in, which
 * must outlive them; case changes and Replace build new strings.
 */
#include "platform/core/strings.h"

#include "platform/core/utf8.h"

namespace core::strings {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The rune at i and its length; an invalid byte reads as U+FFFD of length 1, as in Go.
char32_t RuneAt(std::string_view s, size_t i, size_t* len) {
  int32_t r = utf8::DecodeRune(s, i, len);
  return r < 0 ? kRuneError : static_cast<char32_t>(r);
}

// The rune that ends s and its length, as Go's DecodeLastRuneInString.
char32_t LastRune(std::string_view s, size_t* len) {
  // s must not be empty, since end - 1 would wrap. The search steps back over at most three
  // continuation bytes to a possible lead byte.
  size_t end = s.size();
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t n;
  char32_t r = RuneAt(s, start, &n);
  // The rune found must end exactly at end. In "a\x80" the step back reaches 'a', which ends one
  // byte early, so the stray last byte counts as an invalid byte by itself.
  if (start + n != end) {
    *len = 1;
    return kRuneError;
  }
  *len = n;
  return r;
}

bool AllAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool CutsetHas(std::string_view cutset, char32_t r) {
  for (size_t i = 0; i < cutset.size();) {
    size_t n;
    if (RuneAt(cutset, i, &n) == r) return true;
    i += n;
  }
  return false;
}

// Bytes from 0x80 up stay as they are, so UTF-8 sequences survive and lengths don't change.
char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
char UpperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// Go's Count: non-overlapping instances; an empty sep counts the runes plus one.
size_t Count(std::string_view s, std::string_view sep) {
  if (sep.empty()) {
    // Counts the places where an empty text can be found: before each rune and at the end, 3 for
    // "ab".
    size_t n = 1;
    for (size_t i = 0; i < s.size(); ++n) {
      size_t len;
      RuneAt(s, i, &len);
      i += len;
    }
    return n;
  }
  size_t n = 0;
  for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, i + sep.size())) ++n;
  return n;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r <= 0xFF) return AsciiSpace(static_cast<unsigned char>(r)) || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view substr) { return s.find(substr) != std::string_view::npos; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!AsciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    size_t n;
    if (!IsSpace(RuneAt(s, 0, &n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!AsciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    size_t n;
    // A byte of 0x80 or more may be the tail of a longer space such as U+3000, so the whole rune
    // is decoded.
    if (!IsSpace(LastRune(s, &n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (HasPrefix(s, prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  // An ASCII byte never occurs inside a multi-byte UTF-8 sequence, so with an ASCII cutset a
  // search by bytes cuts no rune apart.
  if (AllAscii(cutset)) {
    size_t i = s.find_first_not_of(cutset);
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  }
  while (!s.empty()) {
    size_t n;
    if (!CutsetHas(cutset, RuneAt(s, 0, &n))) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  if (AllAscii(cutset)) {
    size_t i = s.find_last_not_of(cutset);
    return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
  }
  while (!s.empty()) {
    size_t n;
    if (!CutsetHas(cutset, LastRune(s, &n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

CutResult Cut(std::string_view s, std::string_view sep) {
  // The first match wins: "a=b=c" with "=" gives "a" and "b=c". An empty sep matches at 0, so the
  // first part is empty and the second is all of s.
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

// A negative n sets no limit, 0 gives no pieces, and a positive n gives at most n, the last
// holding the rest uncut: "a,b,c" with n = 2 gives "a" and "b,c". An empty s gives one empty
// piece, or none when sep is empty too.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One piece per UTF-8 sequence (an invalid byte is a piece of its own).
    while (!s.empty() && (n < 0 || out.size() + 1 < static_cast<size_t>(n))) {
      size_t len;
      RuneAt(s, 0, &len);
      out.push_back(s.substr(0, len));
      s.remove_prefix(len);
    }
    if (!s.empty()) out.push_back(s);
    return out;
  }
  while (n < 0 || out.size() + 1 < static_cast<size_t>(n)) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos marks being between fields, so runs of spaces yield no empty pieces.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool space = c < 0x80 ? AsciiSpace(c) : IsSpace(RuneAt(s, i, &n));
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperByte(c);
  return out;
}

bool EqualFold(std::string_view s, std::string_view t) {
  // Folding is by ASCII byte and keeps the length, so texts of different sizes can't match.
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (LowerByte(s[i]) != LowerByte(t[i])) return false;
  return true;
}

std::string Replace(std::string_view s, std::string_view old_s, std::string_view new_s, int n) {
  if (old_s == new_s || n == 0) return std::string(s);
  size_t m = Count(s, old_s);
  if (m == 0) return std::string(s);
  // n is held to the number of matches, so find in the loop can't come back with npos.
  if (n < 0 || m < static_cast<size_t>(n)) n = static_cast<int>(m);
  std::string out;
  out.reserve(s.size() + static_cast<size_t>(n) * new_s.size());
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    size_t j = start;
    // Without a limit, an empty old_s puts new_s before the first rune and after each one: "ab"
    // with "-" gives "-a-b-". The first round copies nothing from s, the later ones a rune each.
    if (old_s.empty()) {
      if (i > 0) {
        size_t len;
        RuneAt(s, start, &len);
        j += len;
      }
    } else {
      j = s.find(old_s, start);
    }
    out.append(s.substr(start, j - start));
    out.append(new_s);
    start = j + old_s.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s) {
  return Replace(s, old_s, new_s, -1);
}

}  // namespace core::strings
