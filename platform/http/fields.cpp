#include "platform/http/fields.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/http/header.h"
#include "platform/http/header_check.h"
#include "platform/http/reverse_proxy.h"

namespace http {

namespace {

bool ListHasToken(std::string_view v, std::string_view token) {
  for (bool more = true; more;) {
    auto [part, rest, found] = core::strings::Cut(v, ",");
    if (core::strings::EqualFold(core::strings::TrimSpace(part), token)) return true;
    v = rest;
    more = found;
  }
  return false;
}

}  // namespace

void FieldList::Clear() {
  keys_.clear();
  f_.clear();
}

void FieldList::Assign(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  Clear();
  size_t n = 0;
  for (const auto& kv : fields) n += kv.first.size();
  keys_.reserve(n + 64);  // room for a few fields the caller adds
  f_.reserve(fields.size() + 4);
  for (const auto& [k, v] : fields) Add(k, v);
}

void FieldList::Add(std::string_view name, std::string_view value) {
  size_t at = keys_.size();
  AppendCanonicalHeaderKey(keys_, name);
  f_.push_back({at, keys_.size() - at, value, true});
}

const FieldList::Field* FieldList::First(std::string_view canonical) const {
  for (const auto& f : f_)
    if (f.live && Key(f) == canonical) return &f;
  return nullptr;
}

size_t FieldList::Count(std::string_view canonical) const {
  size_t n = 0;
  for (const auto& f : f_)
    if (f.live && Key(f) == canonical) n++;
  return n;
}

bool FieldList::FirstHasToken(std::string_view canonical, std::string_view token) const {
  const Field* f = First(canonical);
  return f && ListHasToken(f->value, token);
}

bool FieldList::AnyHasToken(std::string_view canonical, std::string_view token) const {
  for (const auto& f : f_)
    if (f.live && Key(f) == canonical && ListHasToken(f.value, token)) return true;
  return false;
}

bool FieldList::AppendJoined(std::string_view canonical, std::string& out) const {
  bool any = false;
  for (const auto& f : f_) {
    if (!f.live || Key(f) != canonical) continue;
    if (any) out += ", ";
    out += f.value;
    any = true;
  }
  return any;
}

void FieldList::Drop(std::string_view canonical) {
  for (auto& f : f_)
    if (f.live && Key(f) == canonical) f.live = false;
}

void FieldList::DropHop() {
  // The names a Connection field lists, each in canonical form. "Connection" itself is a
  // hop field and goes below: skipping it here keeps every Connection field read.
  std::string named;
  for (size_t i = 0; i < f_.size(); i++) {
    const Field& c = f_[i];
    if (!c.live || Key(c) != "Connection") continue;
    std::string_view v = c.value;
    for (bool more = true; more;) {
      auto [part, rest, found] = core::strings::Cut(v, ",");
      v = rest;
      more = found;
      auto n = core::strings::TrimSpace(part);
      if (n.empty()) continue;
      named.clear();
      AppendCanonicalHeaderKey(named, n);
      if (named == "Connection") continue;
      for (auto& f : f_)
        if (f.live && Key(f) == named) f.live = false;
    }
  }
  for (auto& f : f_)
    if (f.live && IsHopHeader(Key(f))) f.live = false;
}

core::Error FieldList::Check() const {
  for (const auto& f : f_)
    if (f.live)
      if (core::Error e = CheckHeaderField(Key(f), f.value)) return e;
  return nullptr;
}

void FieldList::AppendLines(std::string& out) {
  // Stable, in place: a head's few fields, where a stable sort would take a buffer for them.
  for (size_t i = 1; i < f_.size(); i++) {
    Field f = f_[i];
    size_t j = i;
    for (; j > 0 && Key(f) < Key(f_[j - 1]); j--) f_[j] = f_[j - 1];
    f_[j] = f;
  }
  size_t size = out.size() + 64;
  for (const auto& f : f_)
    if (f.live) size += f.len + f.value.size() + 4;
  out.reserve(size);
  for (const auto& f : f_) {
    if (!f.live) continue;
    out += Key(f);
    out += ": ";
    size_t at = out.size();
    out += f.value;
    if (f.value.find('\r') != std::string_view::npos || f.value.find('\n') != std::string_view::npos)
      std::replace_if(
          out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  }
}

}  // namespace http
