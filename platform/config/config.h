#pragma once
// Configuration from environment variables: the environment file named on the command
// line, the look-up rule (prefixed name, then the bare tag), and typed parsing with Go's
// literal rules so operators' existing files keep their meaning.
//
// A section declares its variables once:
//   struct DbEnv {
//     std::string URL;
//     int64_t MaxIdleConns = 0;
//     static constexpr auto env() {
//       return std::make_tuple(config::V("TARVOCLOUD_DB_URL", &DbEnv::URL, "URL"),
//                              config::V("TARVOCLOUD_DB_MAX_IDLE_CONNS", &DbEnv::MaxIdleConns, "MaxIdleConns", "4"));
//     }
//   };
//   TC_CHECK(config::Env("TARVOCLOUD").Fill(db));
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace config {

// ---------------------------------------------------------------------------------------------
// Typed parsing

// An integer literal as Go's strconv.ParseInt(s, 0, 64) reads it: optional sign; decimal,
// "0x" hex, "0o" or leading "0" octal, "0b" binary; "_" between digits.
core::Result<int64_t> ParseInt(std::string_view s);
// A decimal integer with an optional sign (Go's strconv.Atoi).
core::Result<int64_t> ParseDecimal(std::string_view s);
// A 64-bit floating-point literal (decimal or exponent notation).
core::Result<double> ParseFloat(std::string_view s);
// "1" "t" "T" "TRUE" "true" "True" / "0" "f" "F" "FALSE" "false" "False".
core::Result<bool> ParseBool(std::string_view s);
// Split at every comma without trimming; a value of blanks only gives an empty list.
std::vector<std::string> ParseList(std::string_view s);

// ISO 8601 durations as the tokens' lifetimes are written ("P1D", "PT1H", "P1Y2M3DT4H5M6S").
// Years count 365 days and months 30. Lenient, as token code has always read them: the first
// match anywhere in the text counts, unknown parts stop it early ("P1W" is 0); a text without
// "P" is an error, and so is a total beyond the 64-bit nanosecond range.
core::Result<core::Duration> ParseISO8601Duration(std::string_view s);
// For start-up checks: the whole text must be one duration with at least one part.
core::Result<core::Duration> ParseISO8601DurationStrict(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Environment file and command line

// Sets one variable; returns false when the platform refuses (an empty name, say).
using Setter = std::function<bool(const std::string& name, const std::string& value)>;
Setter ProcessSetter();

// Applies "name=value" lines: split at the first "=", nothing trimmed, a carriage return
// before the line feed dropped, lines without "=" skipped, later lines win. A line longer
// than 64 KiB is an error; a variable the platform refuses is skipped.
core::Error ApplyEnvLines(std::string_view content, const Setter& set, std::string_view source = "");
// Reads the file and applies its lines.
core::Error LoadEnvFile(const std::string& path, const Setter& set = ProcessSetter());

// Finds the one option `name` ("-name path", "--name=path", ...) among the arguments (the
// program name excluded). Parsing stops at the first argument that is not an option, at "--",
// or at an error; an error (unknown option, missing value) is appended to *diag together with
// the option's help, and the option is then taken as not given.
std::optional<std::string> FindOption(std::span<const std::string> args, std::string_view name, std::string_view help,
                                      std::string* diag);

// ---------------------------------------------------------------------------------------------
// Look-up rule

using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment (present with an empty value counts as present).
Lookup ProcessEnv();
// A fixed map, for tests.
Lookup MapEnv(std::map<std::string, std::string> vars);

// One variable of a section: its tag (empty: looked up only under PREFIX_FIELDNAME), the
// member, the field's name for messages and the default text, converted like a value.
template <class C, class M>
struct Var {
  std::string_view tag;
  M C::*ptr;
  std::string_view field;
  const char* def;
};
template <class C, class M>
constexpr Var<C, M> V(std::string_view tag, M C::*ptr, std::string_view field, const char* def = nullptr) {
  return Var<C, M>{tag, ptr, field, def};
}

// A value that does not convert: names the prefixed variable, the field, the value and the
// type expected.
class ConvertError : public core::ErrorBase {
 public:
  ConvertError(std::string variable, std::string found, std::string field, std::string value, std::string type,
               core::Error cause)
      : variable(std::move(variable)),
        found(std::move(found)),
        field(std::move(field)),
        value(std::move(value)),
        type(std::move(type)),
        cause(std::move(cause)) {}
  std::string Message() const override;
  core::Error Unwrap() const override { return cause; }
  // variable: the prefixed name; found: the one that held the value (empty for a default).
  std::string variable, found, field, value, type;
  core::Error cause;
};

// Conversions from the variable's text, by member type.
core::Error Convert(std::string_view text, std::string& out);
core::Error Convert(std::string_view text, int64_t& out);
core::Error Convert(std::string_view text, int& out);
core::Error Convert(std::string_view text, double& out);
core::Error Convert(std::string_view text, bool& out);
core::Error Convert(std::string_view text, std::vector<std::string>& out);
core::Error Convert(std::string_view text, core::Duration& out);  // Go duration text ("1h30m")
std::string_view TypeName(const std::string*);
std::string_view TypeName(const int64_t*);
std::string_view TypeName(const int*);
std::string_view TypeName(const double*);
std::string_view TypeName(const bool*);
std::string_view TypeName(const std::vector<std::string>*);
std::string_view TypeName(const core::Duration*);

class Env {
 public:
  // prefix without the joining underscore: "TARVOCLOUD", "UPLOADER".
  explicit Env(std::string prefix, Lookup lookup = ProcessEnv());

  // The value under PREFIX_TAG, else TAG; a field without tag only under PREFIX_FIELD (upper
  // case). *name is the variable found, or the prefixed one when none is.
  std::optional<std::string> Find(std::string_view tag, std::string_view field, std::string* name) const;
  // The prefixed name of a tag (or of an untagged field).
  std::string Prefixed(std::string_view tag, std::string_view field) const;

  // Fills every variable of the section; stops at the first value that does not convert.
  template <class S>
  core::Error Fill(S& s) const {
    core::Error err;
    std::apply([&](const auto&... v) { ((err = err ? err : FillOne(s, v)), ...); }, S::env());
    return err;
  }

 private:
  template <class S, class M>
  core::Error FillOne(S& s, const Var<S, M>& v) const {
    std::string name;
    std::optional<std::string> text = Find(v.tag, v.field, &name);
    if (!text) {
      if (!v.def) return nullptr;
      text = v.def;
      name.clear();
    }
    M& out = s.*(v.ptr);
    if (core::Error err = Convert(*text, out)) {
      return Fail(Prefixed(v.tag, v.field), name, v.field, *text, TypeName(&out), err);
    }
    return nullptr;
  }
  static core::Error Fail(std::string variable, std::string found, std::string_view field, std::string_view value,
                          std::string_view type, core::Error cause);

  std::string prefix_;
  Lookup lookup_;
};

}  // namespace config
