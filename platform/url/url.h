#pragma once
// URLs, escaping and query values with the rules of Go's net/url.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"

namespace url {

// Query or form values: each key keeps its values in order; Encode sorts keys.
class Values {
 public:
  // First value, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return m_.find(std::string(key)) != m_.end(); }
  const std::vector<std::string>* Find(std::string_view key) const;
  void Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
  void Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
  void Del(std::string_view key) { m_.erase(std::string(key)); }
  bool empty() const { return m_.empty(); }
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  // "a=1&b=2", keys sorted, values query-escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Parses "a=1&b=2"; pairs that fail to unescape are skipped and the first such
// failure is returned beside the values (as Go's ParseQuery does).
std::pair<Values, core::Error> ParseQuery(std::string_view query);

std::string QueryEscape(std::string_view s);
core::Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
core::Result<std::string> PathUnescape(std::string_view s);

struct URL {
  std::string scheme;
  std::string opaque;
  std::string user;  // "user" or "user:password", unescaped
  bool has_user = false;
  std::string host;      // host or host:port
  std::string path;      // decoded
  std::string raw_path;  // encoded form when it differs from the default encoding of path
  bool force_query = false;
  std::string raw_query;  // without '?'
  std::string fragment;

  // The encoded path ("/" when empty and a host is set is left to callers).
  std::string EscapedPath() const;
  // The same text with no copy where it is raw_path or path as they are; else scratch holds
  // it. Valid while the URL (and scratch) stay unchanged.
  std::string_view EscapedPathView(std::string& scratch) const;
  // The path and query as they go on a request line ("/" when the path is empty).
  std::string RequestURI() const;
  Values Query() const { return ParseQuery(raw_query).first; }
  std::string Hostname() const;
  std::string Port() const;
  std::string String() const;
};

// A URL or URL reference (relative forms allowed), as url.Parse.
core::Result<URL> Parse(std::string_view raw);
// A request target: an absolute path or absolute URL (url.ParseRequestURI).
core::Result<URL> ParseRequestURI(std::string_view raw);
// The same into a URL as made (empty), for a caller that keeps it in place: a server parses
// one per request. On failure into holds what was parsed before it.
core::Error ParseRequestURI(std::string_view raw, URL& into);

}  // namespace url
