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

bool ParseEvent(Scanner& s, std::vector<Pair>& pairs) {
  if (!s.Eat('{')) return false;
  if (s.Eat('}')) return true;
  do {
    std::string_view key;
    if (!s.PlainString(key) || !s.Eat(':')) return false;
    if (!s.Value(pairs.emplace_back(key, cast::Value()).second)) return false;
  } while (s.Eat(','));
  return s.Eat('}');
}

bool Parse(std::string_view payload, PlainMessage& out) {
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

// What the events of one message mostly share: their keys in the same order, and so their
// sorted columns and the columns' types. The last event's shape is kept, and an event of the
// same keys and table takes it as it is.
struct Shape {
  static constexpr uint32_t kDomain = UINT32_MAX, kTeam = UINT32_MAX - 1;
  bool valid = false;
  // The event's own keys, in the order of its text.
  std::vector<std::string_view> keys;
  // Positions into keys (or the message's domain and team) in byte order of the key.
  std::vector<uint32_t> order;
  int typeAt = -1;
  std::string table;
  // The column type of each entry of order for table; null when it is no column.
  std::vector<const datatype::ColumnType*> types;
  std::string_view Key(uint32_t at) const {
    return at == kDomain ? std::string_view("domain__id") : at == kTeam ? std::string_view("team__id") : keys[at];
  }

  // False for duplicate keys.
  bool Build(const std::vector<Pair>& pairs, const std::vector<uint32_t>& own) {
    keys.clear();
    order.clear();
    typeAt = -1;
    table.clear();
    for (uint32_t i = 0; i < own.size(); i++) {
      keys.push_back(pairs[own[i]].first);
      order.push_back(i);
      if (keys.back() == "type") typeAt = static_cast<int>(i);
    }
    order.push_back(kDomain);
    order.push_back(kTeam);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return Key(a) < Key(b); });
    for (size_t i = 1; i < order.size(); i++)
      if (Key(order[i]) == Key(order[i - 1])) return false;
    valid = true;
    return true;
  }
  bool Same(const std::vector<Pair>& pairs, const std::vector<uint32_t>& own) const {
    if (!valid || own.size() != keys.size()) return false;
    for (size_t i = 0; i < own.size(); i++)
      if (pairs[own[i]].first != keys[i]) return false;
    return true;
  }
  void Type(const std::string& t, const datatype::StorageColumnsTypes& columns) {
    table = t;
    types.clear();
    std::string key = table + ".";
    const size_t base = key.size();
    for (uint32_t at : order) {
      key.resize(base);
      key.append(Key(at));
      auto it = columns.find(key);
      types.push_back(it == columns.end() ? nullptr : &it->second);
    }
  }
};

// The message's team or domain encoded for a column type, made once for each type it meets.
class Encoded {
 public:
  explicit Encoded(cast::Value v) : v_(std::move(v)) {}
  const cast::Value* For(const datatype::ColumnType* type) {
    for (auto& [t, e] : done_)
      if (t == type) return &e;
    auto e = datatype::EncodeValue(*type, v_);
    if (!e.ok()) return nullptr;
    return &done_.emplace_back(type, std::move(*e)).second;
  }

 private:
  cast::Value v_;
  std::vector<std::pair<const datatype::ColumnType*, cast::Value>> done_;
};

}  // namespace

bool ReadPlainMessage(std::string_view payload, PlainMessage& out) {
  // A key and its value take some twenty bytes of text; the guess only saves regrowing.
  out.pairs.reserve(std::min<size_t>(payload.size() / 16, 1 << 16));
  return Parse(payload, out);
}

std::optional<std::vector<pkg::storage::bulk::Item>> RowsFromPayload(std::string_view payload,
                                                                     const datatype::StorageColumnsTypes& columns) {
  PlainMessage m;
  if (!ReadPlainMessage(payload, m)) return std::nullopt;
  return PlainRows(m, columns);
}

std::optional<std::vector<pkg::storage::bulk::Item>> PlainRows(PlainMessage& in,
                                                               const datatype::StorageColumnsTypes& columns) {
  Encoded domain{cast::Value(in.domain)}, team{cast::Value(in.team)};
  std::vector<pkg::storage::bulk::Item> rows;
  rows.reserve(in.ends.size());
  Shape shape;
  std::vector<uint32_t> own;
  uint32_t first = 0;
  for (size_t end : in.ends) {
    own.clear();
    // The message's team and domain replace the event's own.
    for (auto i = first; i < end; i++) {
      std::string_view k = in.pairs[i].first;
      if (k != "domain__id" && k != "team__id") own.push_back(i);
    }
    first = static_cast<uint32_t>(end);
    // The last of duplicate keys would win: left to the general decoder.
    if (!shape.Same(in.pairs, own) && !shape.Build(in.pairs, own)) return std::nullopt;
    std::string table = TableOfType(shape.typeAt < 0 ? cast::Value() : in.pairs[own[shape.typeAt]].second);
    if (table != shape.table || shape.types.empty()) shape.Type(table, columns);
    pkg::storage::bulk::Item row;
    row.TableName = std::move(table);
    row.Columns.reserve(shape.order.size());
    row.Values.reserve(shape.order.size());
    for (size_t j = 0; j < shape.order.size(); j++) {
      const uint32_t at = shape.order[j];
      const datatype::ColumnType* type = shape.types[j];
      if (at == Shape::kDomain || at == Shape::kTeam) {
        if (!type) return std::nullopt;
        const cast::Value* e = (at == Shape::kDomain ? domain : team).For(type);
        if (!e) return std::nullopt;
        row.Values.push_back(*e);
      } else {
        cast::Value& v = in.pairs[own[at]].second;
        // Left out as null, whether a column or not.
        if (v.IsNil()) continue;
        if (!type) return std::nullopt;
        // A text for a text column is its own encoding: it moves into the row.
        if (*type == datatype::kString && v.kind() == cast::Kind::kString) {
          row.Values.push_back(std::move(v));
        } else {
          auto e = datatype::EncodeValue(*type, v);
          if (!e.ok()) return std::nullopt;
          row.Values.push_back(std::move(*e));
        }
      }
      row.Columns.emplace_back(shape.Key(at));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarvodata::internal::app::writer::event
