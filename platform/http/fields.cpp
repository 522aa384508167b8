#include "platform/http/fields.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/http/header.h"
#include "platform/http/header_check.h"
#include "platform/http/reverse_proxy.h"

namespace http {

namespace {

constexpr size_t kSortInPlace = 32;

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
  // The names the Connection fields list, in canonical form, side by side in one buffer and
  // then sorted: each field is looked up among them once, however many a hostile head lists.
  // "Connection" itself is a hop field and goes below.
  std::string buf;
  std::vector<std::pair<size_t, size_t>> at;
  for (const auto& c : f_) {
    if (!c.live || Key(c) != "Connection") continue;
    std::string_view v = c.value;
    for (bool more = true; more;) {
      auto [part, rest, found] = core::strings::Cut(v, ",");
      v = rest;
      more = found;
      auto n = core::strings::TrimSpace(part);
      if (n.empty()) continue;
      size_t from = buf.size();
      AppendCanonicalHeaderKey(buf, n);
      at.emplace_back(from, buf.size() - from);
    }
  }
  if (!at.empty()) {
    std::vector<std::string_view> named;
    named.reserve(at.size());
    for (auto [from, len] : at) named.push_back(std::string_view(buf).substr(from, len));
    std::sort(named.begin(), named.end());
    for (auto& f : f_)
      if (f.live && Key(f) != "Connection" && std::binary_search(named.begin(), named.end(), Key(f))) f.live = false;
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
  // Stable. A head's few fields are sorted in place, where a stable sort would take a buffer
  // for them; a head of many (a hostile one may hold thousands) costs no more than n log n.
  auto less = [this](const Field& a, const Field& b) { return Key(a) < Key(b); };
  if (f_.size() > kSortInPlace) {
    std::stable_sort(f_.begin(), f_.end(), less);
  } else {
    for (size_t i = 1; i < f_.size(); i++) {
      Field f = f_[i];
      size_t j = i;
      for (; j > 0 && less(f, f_[j - 1]); j--) f_[j] = f_[j - 1];
      f_[j] = f;
    }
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
