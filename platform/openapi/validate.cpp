/*
 * Checks parameter values against length, pattern and format rules, returning null for a value
 * that passes and a validation error otherwise. Patterns given as text go through a process-wide
 * cache behind a mutex, while a CompiledPattern owns its expression and needs no lock; both report
 * failures through Refused. Nested and NestedItem put a name on errors that were raised without
 * one.
 */
#include "platform/openapi/validate.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/core/mutex.h"

namespace openapi {

// Counts UTF-8 characters, with each byte that starts no valid sequence counting as one. C3 A9 is
// one character, while the cut-off E2 82 counts as two.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    // Lead bytes C0 and C1 could only begin overlong forms, so they fall through with length 1.
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      bool ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);  // overlong, surrogates
      len = ok ? 3 : 1;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by less than 90 is overlong, and F4 followed by more than 8F lies past
      // U+10FFFF. With length 1 the remaining bytes are then counted one by one.
      bool ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      len = ok ? 4 : 1;
    }
    i += len;
    ++n;
  }
  return n;
}

core::Error MinLength(std::string_view name, std::string_view in, std::string_view v, int64_t min) {
  // The count is made signed so that a negative min compares as a number and refuses nothing.
  return static_cast<int64_t>(RuneCount(v)) < min ? TooShort(name, in, min, v) : nullptr;
}

core::Error MaxLength(std::string_view name, std::string_view in, std::string_view v, int64_t max) {
  return static_cast<int64_t>(RuneCount(v)) > max ? TooLong(name, in, max, v) : nullptr;
}

namespace {
// Patterns come from the descriptions, so the cache holds a small fixed set.
class PatternCache {
 public:
  // Compiles a pattern on first use and returns null for one that does not compile. Callers use
  // the pointer after the lock is released, which works because entries are never erased and the
  // cache itself is never destroyed.
  const RE2* Get(std::string_view pattern) {
    core::MutexLock lock(mu_);
    auto it = cache_.find(pattern);
    if (it != cache_.end()) return it->second.get();
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    // Taken before the move below, which leaves re empty.
    const RE2* p = re->ok() ? re.get() : nullptr;
    // A bad pattern is stored as null, so later calls find it without compiling again.
    cache_.emplace(std::string(pattern), re->ok() ? std::move(re) : nullptr);
    return p;
  }

 private:
  core::Mutex mu_;
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache_ TC_GUARDED_BY(mu_);
};

PatternCache& Patterns() {
  static PatternCache* cache = new PatternCache;
  return *cache;
}
}  // namespace

// The match is unanchored: "[0-9]+" accepts "a1b", and a pattern for the whole value needs its own
// ^ and $.
bool MatchPattern(std::string_view v, std::string_view pattern) {
  const RE2* re = Patterns().Get(pattern);
  // A pattern that does not compile matches nothing, so the value is refused.
  return re != nullptr && RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), *re);
}

namespace {
// Why a pattern does not compile, or "" when it does.
std::string Problem(std::string_view pattern) {
  // The cache keeps no error text, so a failing pattern is compiled again here to obtain it.
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  return re.ok() ? "" : re.error();
}

core::Error Refused(std::string_view name, std::string_view in, std::string_view v, std::string_view pattern,
                    const std::string& problem) {
  if (problem.empty()) return FailedPattern(name, in, pattern, v);
  return FailedPattern(name, in, core::Sprintf("%s, but pattern is invalid: %s", pattern, problem), v);
}
}  // namespace

core::Error Pattern(std::string_view name, std::string_view in, std::string_view v, std::string_view pattern) {
  if (MatchPattern(v, pattern)) return nullptr;
  // MatchPattern has already cached the pattern, so this lookup only tells a mismatch from a
  // pattern that does not compile.
  return Refused(name, in, v, pattern, Patterns().Get(pattern) ? std::string() : Problem(pattern));
}

// Leaves either re_ set or the reason in problem_; Match refuses every value in the second case.
CompiledPattern::CompiledPattern(std::string_view pattern) : text_(pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto* re = new RE2(re2::StringPiece(text_.data(), text_.size()), opts);
  if (re->ok()) {
    re_ = re;
  } else {
    // Copied before the delete, since the text belongs to re.
    problem_ = re->error();
    delete re;
  }
}

CompiledPattern::~CompiledPattern() { delete re_; }

bool CompiledPattern::Match(std::string_view v) const {
  return re_ != nullptr && RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), *re_);
}

core::Error Pattern(std::string_view name, std::string_view in, std::string_view v, const CompiledPattern& pattern) {
  return pattern.Match(v) ? nullptr : Refused(name, in, v, pattern.Text(), pattern.Problem());
}

core::Error FormatOf(std::string_view name, std::string_view in, std::string_view format, std::string_view v,
                     const Registry& formats) {
  // A format the registry does not know passes every value.
  if (!formats.Contains(format) || formats.Validates(format, v)) return nullptr;
  return InvalidFormat(name, in, format, v);
}

// Names only validation errors that have no name yet; others come back unchanged, so the first
// name given stays. The name is also put in front of the message, with no separator added.
static core::Error Rename(std::string name, const core::Error& err) {
  if (!err) return nullptr;
  auto* v = dynamic_cast<const ValidationError*>(err.get());
  if (v == nullptr || !v->Name().empty()) return err;
  return NewValidationError(v->Code(), name, v->In(), v->Value(), name + v->Message());
}

core::Error Nested(std::string_view name, const core::Error& err) { return Rename(std::string(name), err); }

core::Error NestedItem(std::string_view name, size_t index, const core::Error& err) {
  // Index 2 of "tags" becomes "tags.2", or just "2" when the list has no name.
  std::string n = name.empty() ? std::to_string(index) : std::string(name) + "." + std::to_string(index);
  return Rename(std::move(n), err);
}

}  // namespace openapi
