/*
 * Writes values as ClickHouse literals and puts them in place of the "?" marks of a statement.
 * Bind scans the statement once and calls Literal for each mark; Literal passes the value to
 * AppendLiteral, which chooses the form by the value's kind and leaves text to AppendQuoted.
 * Errors travel back up the same path, and Bind then returns no statement at all.
 */
#include "tarvodata/internal/pkg/storage/clickhouse/literal.h"

#include <charconv>
#include <cmath>

#include "platform/core/fmt.h"
#include "sharedutil/json/convert.h"
#include "tarvodata/internal/pkg/storage/textenc.h"

namespace tarvodata::internal::pkg::storage::clickhouse {

namespace cast = sharedutil::cast;
using cast::Kind;

// Plain stretches are copied in one piece, with `run` marking where the pending stretch begins.
// For a'b the quote at index 1 flushes "a", writes \' and sets run to 2; the last append adds "b".
void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  out += '\'';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    // Unsigned, because bytes from 0x80 up would be negative in a signed char, fail the test below
    // and be escaped; this way UTF-8 text passes unchanged.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '\\' && c != '\'' && c != 0x7f) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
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
        out += "\\x";
        // Two digits are written even for small values, so byte 0x01 becomes \x01.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.substr(run));
  out += '\'';
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

bool IsDateColumn(std::string_view t) { return t == "Date" || t == "Nullable(Date)"; }

}  // namespace

// Each check comes before the first append, so a call that returns an error leaves `out` as it
// was.
core::Error AppendLiteral(std::string& out, const cast::Value& v, bool date_column) {
  switch (v.kind()) {
    case Kind::kNil:
      out += "NULL";
      return nullptr;
    case Kind::kBool:
      out += v.AsBool() ? '1' : '0';
      return nullptr;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      AppendInt(out, v.AsInt());
      return nullptr;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      AppendUint(out, v.AsUint());
      return nullptr;
    case Kind::kFloat32:
    case Kind::kFloat64:
      if (!std::isfinite(v.AsDouble())) return core::Errorf("ClickHouse literal: %v is no finite number", v.AsDouble());
      AppendFloat(out, v.AsDouble(), v.kind() == Kind::kFloat32);
      return nullptr;
    case Kind::kString:
    case Kind::kBytes:
      AppendQuoted(out, v.AsText());
      return nullptr;
    case Kind::kNumber:
      // Decimal text as decoded from JSON; only digits, signs, points and exponents pass.
      for (char c : v.AsText())
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
          return core::Errorf("ClickHouse literal: %q is no number", v.AsText());
      // Empty text passes the loop above untested and would leave a gap where the value belongs.
      if (v.AsText().empty()) return core::errors::New("ClickHouse literal: empty number");
      out += v.AsText();
      return nullptr;
    case Kind::kTime:
      out += '\'';
      AppendUTC(out, v.AsTime(), date_column, false);
      out += '\'';
      return nullptr;
    case Kind::kRef:
      if (!v.AsRef()) {
        out += "NULL";
        return nullptr;
      }
      return AppendLiteral(out, *v.AsRef(), date_column);
    case Kind::kError:
      return v.AsError();
    default: {
      // The JSON text is quoted as a string, so a single quote inside it is escaped too:
      // {"k":"v'"} becomes '{"k":"v\'"}'.
      std::string text = TC_TRY(cast::TryJSON(v));
      AppendQuoted(out, text);
      return nullptr;
    }
  }
}

core::Result<std::string> Literal(const cast::Value& v, std::string_view column_type) {
  std::string out;
  TC_CHECK(AppendLiteral(out, v, IsDateColumn(column_type)));
  return out;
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
          // May step past the end when the backslash is the last character; the check after the
          // loop then reports an unterminated quote.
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
      // A line comment without a newline runs to the end, so the copy takes in the last character
      // and the scan stops.
      if (j == std::string_view::npos) j = sql.size() - 1;
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      if (j == std::string_view::npos) return core::errors::New("unterminated comment in statement");
      out.append(sql.substr(i, j + 2 - i));
      i = j + 1;
    } else if (c == '?') {
      // Counted even when the arguments have run out, so that the error can give the full number
      // of marks.
      marks++;
      // The literal goes straight to the output and is not scanned again, so a "?" inside an
      // argument is no mark. No column type is known here, so times keep their time of day.
      if (next < args.size()) out += TC_TRY(Literal(args[next++]));
    } else {
      out += c;
    }
  }
  if (marks != args.size()) return core::Errorf("statement has %d placeholders but %d arguments", marks, args.size());
  return out;
}

}  // namespace tarvodata::internal::pkg::storage::clickhouse
