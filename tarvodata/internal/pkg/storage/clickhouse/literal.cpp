#include "tarvodata/internal/pkg/storage/clickhouse/literal.h"

#include <charconv>
#include <cmath>

#include "platform/core/fmt.h"
#include "sharedutil/json/convert.h"

namespace tarvodata::internal::pkg::storage::clickhouse {

namespace cast = sharedutil::cast;
using cast::Kind;

std::string QuoteString(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '\'';
  return out;
}

namespace {

bool IsDateColumn(std::string_view t) { return t == "Date" || t == "Nullable(Date)"; }

std::string Two(int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

std::string FormatTime(const core::Time& in, bool date_only) {
  core::Time t = in.UTC();
  std::string s = std::to_string(t.Year());
  while (s.size() < 4) s.insert(s.begin(), '0');
  s += "-" + Two(t.Month()) + "-" + Two(t.Day());
  if (!date_only) s += " " + Two(t.Hour()) + ":" + Two(t.Minute()) + ":" + Two(t.Second());
  return s;
}

}  // namespace

core::Result<std::string> Literal(const cast::Value& v, std::string_view column_type) {
  switch (v.kind()) {
    case Kind::kNil:
      return std::string("NULL");
    case Kind::kBool:
      return std::string(v.AsBool() ? "1" : "0");
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return std::to_string(v.AsInt());
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return std::to_string(v.AsUint());
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double d = v.AsDouble();
      if (!std::isfinite(d)) return core::Errorf("ClickHouse literal: %v is no finite number", d);
      char buf[64];
      std::to_chars_result r = v.kind() == Kind::kFloat32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                                          : std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    case Kind::kString:
    case Kind::kBytes:
      return QuoteString(v.AsText());
    case Kind::kNumber:
      // Decimal text as decoded from JSON; only digits, signs, points and exponents pass.
      for (char c : v.AsText())
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
          return core::Errorf("ClickHouse literal: %q is no number", v.AsText());
      if (v.AsText().empty()) return core::errors::New("ClickHouse literal: empty number");
      return v.AsText();
    case Kind::kTime:
      return "'" + FormatTime(v.AsTime(), IsDateColumn(column_type)) + "'";
    case Kind::kRef:
      if (!v.AsRef()) return std::string("NULL");
      return Literal(*v.AsRef(), column_type);
    case Kind::kError:
      return v.AsError();
    default: {
      std::string text = TC_TRY(cast::TryJSON(v));
      return QuoteString(text);
    }
  }
}

core::Result<std::string> Bind(std::string_view sql, std::span<const cast::Value> args) {
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  size_t next = 0, marks = 0;
  for (size_t i = 0; i < sql.size(); i++) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted text or name: backslash escapes and a doubled quote stay inside.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == '\\') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      if (j >= sql.size()) return core::Errorf("unterminated %c quote in statement", c);
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = sql.size() - 1;
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      if (j == std::string_view::npos) return core::errors::New("unterminated comment in statement");
      out.append(sql.substr(i, j + 2 - i));
      i = j + 1;
    } else if (c == '?') {
      marks++;
      if (next < args.size()) out += TC_TRY(Literal(args[next++]));
    } else {
      out += c;
    }
  }
  if (marks != args.size()) return core::Errorf("statement has %d placeholders but %d arguments", marks, args.size());
  return out;
}

}  // namespace tarvodata::internal::pkg::storage::clickhouse
