#include "platform/http/header.h"

#include <algorithm>
#include <array>

#include "platform/core/fmt.h"
#include "platform/core/lines.h"
#include "platform/core/strings.h"
#include "platform/core/thread_owned.h"
#include "platform/http/header_check.h"

namespace http {
namespace {

// A field name's bytes in canonical form, by byte: [0] at a word's start, [1] within it; 0
// for a byte no name has. The lookup runs for every key looked up.
constexpr std::array<std::array<char, 256>, 2> kCanonical = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = '!'; c < 0x7f; ++c) t[0][c] = t[1][c] = static_cast<char>(c);
  for (char c : std::string_view("()<>@,;:\\\"/[]?={}"))
    t[0][static_cast<unsigned char>(c)] = t[1][static_cast<unsigned char>(c)] = 0;
  for (int c = 'a'; c <= 'z'; ++c) t[0][c] = static_cast<char>(c - 'a' + 'A');
  for (int c = 'A'; c <= 'Z'; ++c) t[1][c] = static_cast<char>(c - 'A' + 'a');
  return t;
}();

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  size_t within = 0;
  for (auto& c : out) {
    char m = kCanonical[within][static_cast<unsigned char>(c)];
    if (m == 0) return std::string(key);  // not a valid name: left as is, like Go
    c = m;
    within = m != '-';
  }
  return out;
}

void AppendCanonicalHeaderKey(std::string& out, std::string_view key) {
  const size_t at = out.size();
  out.append(key);
  size_t within = 0;
  for (size_t i = at; i < out.size(); i++) {
    char m = kCanonical[within][static_cast<unsigned char>(out[i])];
    if (m == 0) {
      out.replace(at, std::string::npos, key);
      return;
    }
    out[i] = m;
    within = m != '-';
  }
}

std::string JoinedValues(const Header& h, std::string_view key) {
  std::string out;
  const auto* vs = h.Values(key);
  if (!vs) return out;
  size_t n = 0;
  for (const auto& v : *vs) n += v.size() + 2;
  out.reserve(n + 48);
  for (size_t i = 0; i < vs->size(); i++) {
    if (i > 0) out += ", ";
    out += (*vs)[i];
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  auto v = Values(key);
  return v && !v->empty() ? (*v)[0] : std::string();
}

namespace {

// A looked-up key in canonical form, in the thread's own buffer: lookups and deletions run
// many times for every relayed request, and a long name would otherwise cost an allocation
// each time. Valid until the thread's next lookup.
void CanonicalInto(std::string& k, std::string_view key) {
  k.assign(key);
  size_t within = 0;
  for (auto& c : k) {
    char m = kCanonical[within][static_cast<unsigned char>(c)];
    if (m == 0) {
      k.assign(key);
      return;
    }
    c = m;
    within = m != '-';
  }
}

// The thread's recent keys by their spelling as asked: a relayed request looks up some
// twenty keys, nearly all a few constant names, and a compare finds one's canonical form
// again where a pass over its bytes would make it anew. Each slot is one key at most, so
// names a peer makes up only take turns in it. Two keys share each place, the one asked
// less recently giving way: two names a request asks in turn ("Connection" and
// "Content-Length" land in one place) would otherwise push each other out at every turn.
const std::string& LookupKey(std::string_view key) {
  constexpr size_t kPlaces = 64, kMaxKept = 48;
  struct Slot {
    std::string asked, canonical;
  };
  struct Place {
    std::array<Slot, 2> ways;
    unsigned char last = 0;  // the way asked most recently
  };
  struct Recent {
    std::array<Place, kPlaces> places;
    std::string k;
  };
  constinit thread_local core::ThreadOwned<Recent> t_recent;
  auto& [recent, k] = t_recent.Get();
  if (key.empty() || key.size() > kMaxKept) {
    CanonicalInto(k, key);
    return k;
  }
  size_t h = key.size() * 31 + static_cast<unsigned char>(key.front()) * 7 + static_cast<unsigned char>(key.back()) +
             static_cast<unsigned char>(key[key.size() / 2]);
  Place& p = recent[h % kPlaces];
  for (unsigned char w = 0; w < 2; w++) {
    if (p.ways[w].asked == key) {
      p.last = w;
      return p.ways[w].canonical;
    }
  }
  p.last ^= 1;
  Slot& s = p.ways[p.last];
  s.asked.assign(key);
  CanonicalInto(s.canonical, key);
  return s.canonical;
}

}  // namespace

namespace {

// The thread's kept fields. A field is kept only while its room is small, so the store stays
// a few tens of kilobytes however large the heads it saw.
class fieldStore {
 public:
  using Node = Header::Map::node_type;
  static bool Take(Node* out) {
    if (dead_) return false;
    auto& s = store_.Get();
    if (s.n == 0) return false;
    *out = std::move(s.nodes[--s.n]);
    return true;
  }
  static void Put(Node&& n) {
    if (dead_) return;
    auto& s = store_.Get();
    auto& vs = n.mapped();
    if (s.n == kKept || n.key().capacity() > kRoom || vs.capacity() > 4) return;
    if (vs.size() > 1) vs.resize(1);
    if (!vs.empty() && vs[0].capacity() > kRoom) return;
    s.nodes[s.n++] = std::move(n);
  }

 private:
  static constexpr size_t kKept = 128, kRoom = 256;
  struct Store {
    size_t n = 0;
    std::array<Node, kKept> nodes;
    ~Store() { dead_ = true; }
  };
  static thread_local core::ThreadOwned<Store> store_;
  // Trivially destroyed, so it is still there for headers dropped after the store.
  static thread_local bool dead_;
};
constinit thread_local core::ThreadOwned<fieldStore::Store> fieldStore::store_;
thread_local bool fieldStore::dead_ = false;

}  // namespace

void Header::Recycle() noexcept {
  while (!m_.empty()) fieldStore::Put(m_.extract(m_.begin()));
}

void Header::AddCopy(std::string_view key, std::string_view value) {
  const std::string& k = LookupKey(key);
  auto it = m_.lower_bound(k);
  if (it != m_.end() && it->first == k) {
    it->second.emplace_back(value);
    return;
  }
  fieldStore::Node n;
  if (!fieldStore::Take(&n)) {
    std::vector<std::string> vs;
    vs.emplace_back(value);
    m_.emplace_hint(it, k, std::move(vs));
    return;
  }
  n.key().assign(k);
  auto& vs = n.mapped();
  if (vs.empty())
    vs.emplace_back(value);
  else
    vs[0].assign(value);
  m_.insert(it, std::move(n));
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = m_.find(LookupKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  const std::string& k = LookupKey(key);
  auto it = m_.lower_bound(k);
  if (it != m_.end() && it->first == k) {
    // The vector's room is kept.
    it->second.resize(1);
    it->second[0] = std::move(value);
    return;
  }
  Insert(it, k, std::move(value));
}
void Header::Add(std::string_view key, std::string value) {
  const std::string& k = LookupKey(key);
  auto it = m_.lower_bound(k);
  if (it != m_.end() && it->first == k) {
    it->second.push_back(std::move(value));
    return;
  }
  Insert(it, k, std::move(value));
}
void Header::Insert(Map::iterator at, const std::string& canonical, std::string value) {
  fieldStore::Node n;
  if (!fieldStore::Take(&n)) {
    // Moved in, not copied as a braced list's element would be.
    std::vector<std::string> vs;
    vs.push_back(std::move(value));
    m_.emplace_hint(at, canonical, std::move(vs));
    return;
  }
  n.key().assign(canonical);
  auto& vs = n.mapped();
  vs.resize(1);
  vs[0] = std::move(value);
  m_.insert(at, std::move(n));
}
void Header::Del(std::string_view key) {
  auto it = m_.find(LookupKey(key));
  if (it != m_.end()) fieldStore::Put(m_.extract(it));
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
  }
  return "";
}

std::string DetectContentType(std::string_view data) { return std::string(DetectContentTypeView(data)); }

std::string_view DetectContentTypeView(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view ws = core::strings::TrimLeft(data, "\t\n\f\r ");
  auto starts_ci = [&](std::string_view p) {
    // an HTML tag must end with a space or '>'
    return ws.size() > p.size() && core::strings::EqualFold(ws.substr(0, p.size()), p) &&
           (ws[p.size()] == ' ' || ws[p.size()] == '>');
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"})
    if (starts_ci(tag)) return "text/html; charset=utf-8";
  if (ws.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  if (data.substr(0, 8) == "\x89PNG\x0D\x0A\x1A\x0A") return "image/png";
  if (data.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";
  if (data.substr(0, 4) == "PK\x03\x04") return "application/zip";
  if (data.substr(0, 3) == "\x1F\x8B\x08") return "application/x-gzip";
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

namespace {

// A token's bytes, by byte: every name of every outgoing head is checked against it.
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (int c = 'a'; c <= 'z'; c++) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name)
    if (!kTokenByte[static_cast<unsigned char>(ch)]) return false;
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) { return !core::HasLineBreak(value); }

core::Error CheckHeaderField(std::string_view name, std::string_view value) {
  if (!ValidHeaderFieldName(name)) return core::Errorf("net/http: invalid header field name %q", std::string(name));
  if (!ValidHeaderFieldValue(value))
    return core::Errorf("net/http: invalid header field value for %q", std::string(name));
  return nullptr;
}

core::Error CheckHeader(const Header& h) {
  for (const auto& [k, vs] : h.map())
    for (const auto& v : vs)
      if (core::Error e = CheckHeaderField(k, v)) return e;
  return nullptr;
}

}  // namespace http
