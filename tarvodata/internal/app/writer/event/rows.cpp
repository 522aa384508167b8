// Rows straight from a message's text. The object tree of the general decoder costs most of
// a message's preparation; here each event becomes its key views and values and then its
// row. Whatever is not plain (a key spelt with escapes, a duplicate key, a field of the wrong
// type, an event the catalogue refuses, text that is no JSON) is declined, and the general
// decoder, which writes the logs and texts of a refusal, takes the message instead.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/json/json.h"
#include "tarvodata/internal/app/writer/event/event.h"

namespace tarvodata::internal::app::writer::event {

namespace cast = sharedutil::cast;
namespace datatype = pkg::storage::datatype;

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Eat(char c) {
    Space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  char Next() {
    Space();
    return p_ < end_ ? *p_ : '\0';
  }

  // A string token whose text is its bytes: no escape, no byte outside ASCII.
  bool PlainString(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* s = p_;
    while (p_ < end_ && *p_ != '"') {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '\\' || c >= 0x80) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(s, static_cast<size_t>(p_ - s));
    ++p_;
    return true;
  }

  // Any string token, its text as the general decoder reads it (escapes undone, invalid
  // UTF-8 and lone surrogates as U+FFFD).
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    const char* s = p_ - 1;
    bool plain = true;
    while (p_ < end_ && *p_ != '"') {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return false;
      if (c >= 0x80) plain = false;
      if (c == '\\') {
        plain = false;
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u':
            for (int i = 0; i < 4; i++)
              if (++p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
            break;
          default:
            return false;
        }
      }
      ++p_;
    }
    if (p_ == end_) return false;
    ++p_;
    if (plain) {
      out.assign(s + 1, static_cast<size_t>(p_ - s - 2));
      return true;
    }
    ::json::Reader r(std::string_view(s, static_cast<size_t>(p_ - s)));
    r.ReadString(out);
    return true;
  }

  // A number token, as JSON spells one.
  bool Number(std::string_view& out) {
    Space();
    const char* s = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      Digits();
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!Digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    out = std::string_view(s, static_cast<size_t>(p_ - s));
    return true;
  }

  // An integer a 64-bit field takes as it is.
  bool Int64(int64_t& out) {
    std::string_view n;
    if (!Number(n) || n.find_first_of(".eE") != std::string_view::npos) return false;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), out);
    return ec == std::errc() && end == n.data() + n.size();
  }

  bool Literal(std::string_view word) {
    Space();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A nested object or array, decoded as the general decoder decodes one.
  bool Nested(cast::Value& out) {
    Space();
    const char* s = p_;
    int depth = 0;
    while (p_ < end_) {
      char c = *p_;
      if (c == '"') {
        for (++p_; p_ < end_ && *p_ != '"'; ++p_)
          if (*p_ == '\\' && ++p_ == end_) return false;
        if (p_ == end_) return false;
      } else if (c == '{' || c == '[') {
        // Deeper nesting, rare in an event, is measured against the document's limit there.
        if (++depth > 64) return false;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++p_;
          break;
        }
      }
      ++p_;
    }
    if (depth != 0) return false;
    auto r = ::json::Reader::Open(std::string_view(s, static_cast<size_t>(p_ - s)));
    if (!r.ok()) return false;
    r->use_number = true;
    ::json::Codec<cast::Value>::Decode(*r, out);
    return !r->error();
  }

  // One value of an event.
  bool Value(cast::Value& out) {
    switch (Next()) {
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = cast::Value(std::move(s));
        return true;
      }
      case 't':
        out = cast::Value(true);
        return Literal("true");
      case 'f':
        out = cast::Value(false);
        return Literal("false");
      case 'n':
        out = cast::Value();
        return Literal("null");
      case '{':
      case '[':
        return Nested(out);
      default: {
        std::string_view n;
        if (!Number(n)) return false;
        out = cast::Value::Number(std::string(n));
        return true;
      }
    }
  }

 private:
  bool Digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != s;
  }

  const char* p_;
  const char* end_;
};

using Pair = std::pair<std::string_view, cast::Value>;

// The top level: the team, the domain and every event's pairs, each event a range of pairs.
struct Parsed {
  std::string team;
  int64_t domain = 0;
  std::vector<Pair> pairs;
  std::vector<size_t> ends;
};

bool ParseEvent(Scanner& s, std::vector<Pair>& pairs) {
  if (!s.Eat('{')) return false;
  if (s.Eat('}')) return true;
  do {
    std::string_view key;
    if (!s.PlainString(key) || !s.Eat(':')) return false;
    cast::Value v;
    if (!s.Value(v)) return false;
    pairs.emplace_back(key, std::move(v));
  } while (s.Eat(','));
  return s.Eat('}');
}

bool Parse(std::string_view payload, Parsed& out) {
  Scanner s(payload);
  if (!s.Eat('{')) return false;
  unsigned seen = 0;
  auto once = [&](unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  if (!s.Eat('}')) {
    do {
      std::string_view key;
      if (!s.PlainString(key) || !s.Eat(':')) return false;
      if (key == "team") {
        if (!once(1) || s.Next() != '"' || !s.String(out.team)) return false;
      } else if (key == "team_cloud_id") {
        int64_t ignored;
        if (!once(2) || !s.Int64(ignored)) return false;
      } else if (key == "domain_id") {
        if (!once(4) || !s.Int64(out.domain)) return false;
      } else if (key == "account_number") {
        std::string ignored;
        if (!once(8) || s.Next() != '"' || !s.String(ignored)) return false;
      } else if (key == "events") {
        if (!once(16) || !s.Eat('[')) return false;
        if (!s.Eat(']')) {
          do {
            if (!ParseEvent(s, out.pairs)) return false;
            out.ends.push_back(out.pairs.size());
          } while (s.Eat(','));
          if (!s.Eat(']')) return false;
        }
      } else {
        // Other keys match fields without regard to case or are ignored: the general
        // decoder knows which.
        return false;
      }
    } while (s.Eat(','));
    if (!s.Eat('}')) return false;
  }
  return s.AtEnd();
}

}  // namespace

std::optional<std::vector<pkg::storage::bulk::Item>> RowsFromPayload(std::string_view payload,
                                                                     const datatype::StorageColumnsTypes& columns,
                                                                     std::string* teamOut, int64_t* domainOut) {
  Parsed in;
  // About ten keys an event; the guess only saves regrowing.
  in.pairs.reserve(payload.size() / 24);
  if (!Parse(payload, in)) return std::nullopt;
  cast::Value domain(in.domain), team(in.team);
  std::vector<pkg::storage::bulk::Item> rows;
  rows.reserve(in.ends.size());
  std::vector<std::pair<std::string_view, cast::Value*>> items;
  std::string key;
  size_t first = 0;
  for (size_t end : in.ends) {
    items.clear();
    // The message's team and domain replace the event's own.
    for (size_t i = first; i < end; i++) {
      auto& [k, v] = in.pairs[i];
      if (k == "domain__id" || k == "team__id") continue;
      items.emplace_back(k, &v);
    }
    first = end;
    items.emplace_back("domain__id", &domain);
    items.emplace_back("team__id", &team);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    pkg::storage::bulk::Item row;
    for (size_t i = 0; i < items.size(); i++) {
      // The last of duplicate keys would win: left to the general decoder.
      if (i && items[i].first == items[i - 1].first) return std::nullopt;
      if (items[i].first == "type") row.TableName = TableOfType(*items[i].second);
    }
    if (row.TableName.empty()) row.TableName = TableOfType(cast::Value());
    key.assign(row.TableName).push_back('.');
    const size_t base = key.size();
    row.Columns.reserve(items.size());
    row.Values.reserve(items.size());
    for (auto& [k, v] : items) {
      if (v->IsNil()) continue;
      key.resize(base);
      key.append(k);
      auto type = columns.find(key);
      if (type == columns.end()) return std::nullopt;
      bool shared = v == &domain || v == &team;
      // A text for a text column is its own encoding: it moves into the row.
      if (!shared && type->second == datatype::kString && v->kind() == cast::Kind::kString) {
        row.Values.push_back(std::move(*v));
      } else {
        auto e = datatype::EncodeValue(type->second, *v);
        if (!e.ok()) return std::nullopt;
        row.Values.push_back(std::move(*e));
      }
      row.Columns.emplace_back(k);
    }
    rows.push_back(std::move(row));
  }
  if (teamOut) *teamOut = std::move(in.team);
  if (domainOut) *domainOut = in.domain;
  return rows;
}

}  // namespace tarvodata::internal::app::writer::event
