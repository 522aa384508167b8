/*
 * Generates random text, reshapes and checks strings, and resolves client addresses for the rest
 * of the program. The random helpers differ only in the alphabet they hand to FromAlphabet.
 * Snake-casing and plate folding walk their input one code point at a time through NextRune and
 * use the small case tables below, not a locale. The one piece of mutable state is the list of
 * proxy networks, which is reached under trusted_mu and consulted on each client address lookup.
 */
#include "local-tarvocloud/util/general.h"

#include <algorithm>
#include <fstream>

#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/reader_error.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/core/utf8.h"
#include "platform/http/clientaddr.h"
#include "platform/net/net.h"
#include "platform/sortid/sortid.h"
#include "platform/template/template.h"

namespace local_tarvocloud::util {

namespace {

// The alphabet must hold 1 to 256 characters: an empty one divides by zero, and a longer one makes
// the limit 0, so no byte is ever accepted. A count of zero or less gives an empty string.
std::string FromAlphabet(int n, std::string_view alphabet) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  // With 62 characters the limit is 248: bytes 248 to 255 are dropped, as they would favour the
  // first eight characters. Drawing 2n bytes usually suffices in one pass; the loop draws again
  // when too many were rejected.
  while (out.size() < static_cast<size_t>(n)) {
    std::string bytes = core::RandomBytes(static_cast<size_t>(n) * 2);
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

// The rune at s[i], U+FFFD for a byte that does not begin valid UTF-8; i moves past it.
char32_t NextRune(std::string_view s, size_t& i) {
  size_t n = 1;
  int32_t r = core::utf8::DecodeRune(s, i, &n);
  i += n;
  // The negative result has to be caught before the cast, which would turn it into a huge code
  // point.
  return r < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(r);
}

void AppendRune(std::string& out, char32_t cp) { core::utf8::AppendRune(out, cp); }

// Upper case for the scripts plate numbers and names use (Latin, Latin-1, Greek, Cyrillic).
char32_t ToUpper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  // U+00F7 is the division sign; shifting it would give the multiplication sign U+00D7.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  // U+03C2, the final sigma, has no capital 32 below it, so it stays as it is.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  // This Cyrillic block lies 80 from its capitals, not 32: U+0451 becomes U+0401.
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// Covers the same ranges as ToLower, so what Underscore takes for a capital also has a lower form
// there; change the two together.
bool IsUpper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9) ||
         (c >= 0x400 && c <= 0x42F);
}

char32_t ToLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x391 && c <= 0x3A9) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string RandString(int n) { return FromAlphabet(n, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"); }

std::string randString(int n) {
  return FromAlphabet(n, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890");
}

core::Result<std::string> RandomNumbers(int n) { return FromAlphabet(n, "0123456789"); }

std::string RandomID() { return sortid::New(); }
void RandomID(std::string& out) { sortid::NewInto(out); }

NullString NullStringPtr(const std::string* s) {
  if (!s) return {};
  if (core::strings::TrimSpace(*s).empty()) return {};
  return {*s, true};
}

std::string CleanUTF8(std::string_view s) { return core::utf8::Clean(s); }

std::string Underscore(std::string_view name) {
  std::string out;
  // A capital is held back until the next character shows whether it continues a run of capitals
  // or starts a word. In "HTTPServer" the S is still pending when "e" arrives, so the underscore
  // goes before it: "http_server".
  std::optional<char32_t> pending;
  bool run = false;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = NextRune(name, i);
    if (IsUpper(cp)) {
      if (pending) {
        if (!run && !out.empty()) out.push_back('_');
        AppendRune(out, *pending);
        run = true;
      }
      pending = ToLower(cp);
    } else {
      if (pending) {
        if (!out.empty()) out.push_back('_');
        AppendRune(out, *pending);
        run = false;
        pending.reset();
      }
      AppendRune(out, cp);
    }
  }
  if (pending) {
    if (!run && !out.empty()) out.push_back('_');
    AppendRune(out, *pending);
  }
  return out;
}

core::Result<std::string> ExecuteTemplate(std::string_view text, const std::map<std::string, std::string>& data) {
  tmpl::Data d(data.begin(), data.end());
  return tmpl::Execute("strTemplate", text, d);
}

std::vector<int64_t> SortAndDelDuplicateInt64(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  // std::unique drops only neighbouring equals, so the sort has to come first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::vector<std::string> SortAndDelDuplicateString(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

core::Error ValidateEmail(std::string_view email) {
  if (email.empty()) return NewReaderError("email", "must.not.be.empty", "email can not not be empty", 400);
  auto invalid = [] { return NewReaderError("email", "invalid.email", "invalid email", 400); };
  auto in = [](char c, std::string_view extra) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  };
  // ^[a-zA-Z0-9_\.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$
  auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return invalid();
  for (char c : email.substr(0, at))
    if (!in(c, "_.+-")) return invalid();
  // The split is at the first "@"; a second one lands in the domain, where neither character set
  // admits it.
  std::string_view domain = email.substr(at + 1);
  auto dot = domain.find('.');
  // Refuses a domain with no dot, a leading dot, or nothing after its first dot, such as "a@b.".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return invalid();
  for (char c : domain.substr(0, dot))
    if (!in(c, "-")) return invalid();
  for (char c : domain.substr(dot + 1))
    if (!in(c, "-.")) return invalid();
  return nullptr;
}

core::Result<std::string> ReplaceCyrillicLetters(std::string_view plate) {
  static const std::map<char32_t, char> kLookAlike = {{0x410, 'A'}, {0x412, 'B'}, {0x415, 'E'}, {0x41A, 'K'},
                                                      {0x41C, 'M'}, {0x41D, 'H'}, {0x41E, 'O'}, {0x420, 'P'},
                                                      {0x421, 'C'}, {0x422, 'T'}, {0x423, 'Y'}, {0x425, 'X'}};
  static const std::u32string kRefused =
      U"\u0411\u0413\u0414\u0401\u0416\u0417\u0418\u0419\u041B\u041F\u0424"
      U"\u0426\u0427\u0428\u0429\u042A\u042B\u042C\u042D\u042E";
  std::string out;
  for (size_t i = 0; i < plate.size();) {
    char32_t cp = NextRune(plate, i);
    // Upper-casing first lets both tables list capitals only: U+0430 becomes U+0410, then Latin
    // "A". Latin letters and digits match neither table and are kept, the letters as capitals.
    cp = ToUpper(cp);
    if (auto it = kLookAlike.find(cp); it != kLookAlike.end()) {
      out.push_back(it->second);
    } else if (kRefused.find(cp) != std::u32string::npos) {
      return core::errors::New("incorrect.symbol.in.plate.number");
    } else {
      AppendRune(out, cp);
    }
  }
  return out;
}

std::string NormalEmail(std::string_view email) { return core::strings::ToLower(core::strings::TrimSpace(email)); }

namespace {
core::Mutex trusted_mu;
// Starts as the loopback networks on first use. The vector is never freed, so it stays usable
// during process exit. The reference is valid to use only while the lock is held.
std::vector<net::IPNet>& TrustedSlot() TC_REQUIRES(trusted_mu) {
  static auto* nets = new std::vector<net::IPNet>(http::LoopbackNetworks());
  return *nets;
}
}  // namespace

void SetTrustedProxies(std::vector<net::IPNet> nets) {
  core::MutexLock lock(trusted_mu);
  TrustedSlot() = std::move(nets);
}

std::vector<net::IPNet> TrustedProxies() {
  core::MutexLock lock(trusted_mu);
  // The copy is made before the lock is released, so callers can read it while another thread
  // replaces the list.
  return TrustedSlot();
}

std::string GetClientIP(http::Context& c) { return http::ClientAddress(c.Request(), TrustedProxies()); }

void ValidateSpec(std::string_view full, std::string_view flattened) {
  auto flat = openapi::LoadDocument(flattened);
  if (!flat.ok()) StdoutLogger().WithError(flat.error()).Fatal("failed to load flattened API description");
  auto doc = openapi::LoadDocument(full);
  if (!doc.ok()) StdoutLogger().WithError(doc.error()).Fatal("failed to load API description");
}

}  // namespace local_tarvocloud::util
