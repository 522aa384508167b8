/*
 * Reads settings as text and turns them into typed values. Env files pass line by line to a
 * Setter, which may write to the process environment; Env finds a variable through a Lookup, over
 * that environment or a fixed map. The Convert overloads parse text into the supported types, and
 * Env::Fail wraps a parse error with the names involved. ProcessEnv reads at the time of the call,
 * so a file has to be loaded before the lookups that need it.
 */
#include "platform/config/config.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/core/fmt.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"

namespace config {

// Base 0 lets the prefix choose the base, so 0x10 gives 16.
core::Result<int64_t> ParseInt(std::string_view s) { return core::strconv::ParseInt(s, 0, 64); }

core::Result<int64_t> ParseDecimal(std::string_view s) { return core::strconv::Atoi(s); }

core::Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  TC_CHECK(core::strconv::ParseFloat(s, 64, v));
  return v;
}

core::Result<bool> ParseBool(std::string_view s) { return core::strconv::ParseBool(s); }

// Blank text gives an empty list, not a list of one empty item. Otherwise items are neither
// trimmed nor dropped: "a, b," gives "a", " b" and "".
std::vector<std::string> ParseList(std::string_view s) {
  std::vector<std::string> out;
  if (core::strings::TrimSpace(s).empty()) return out;
  for (std::string_view item : core::strings::Split(s, ",")) out.emplace_back(item);
  return out;
}

// ---------------------------------------------------------------------------------------------

Setter ProcessSetter() {
  return [](const std::string& name, const std::string& value) {
    // setenv takes a C string, so a name with a null byte in it would be cut short and set a
    // different variable.
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    // The 1 replaces an existing value, so the last line for a name wins.
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
  };
}

// Lines without "=" are skipped, and a name that set refuses doesn't stop the rest. An overlong
// line does, but the lines before it have already been applied.
core::Error ApplyEnvLines(std::string_view content, const Setter& set, std::string_view source) {
  constexpr size_t kMaxLine = 64 * 1024;
  size_t start = 0;
  int lineno = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(start, end - start);
    // For "A=1\nB=2" the lines start at 0 and 4; the second has no newline, so start moves to the
    // size, 7, and the loop ends.
    start = nl == std::string_view::npos ? content.size() : nl + 1;
    ++lineno;
    if (line.size() >= kMaxLine) {
      return core::Errorf("reading %s: line %d is longer than %d bytes", source.empty() ? "environment" : source,
                          lineno, kMaxLine);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cuts at the first "=", so "K=a=b" gives K the value "a=b". Spaces and quotes stay in the
    // value.
    auto [name, value, found] = core::strings::Cut(line, "=");
    if (!found) continue;
    (void)set(std::string(name), std::string(value));
  }
  return nullptr;
}

core::Error LoadEnvFile(const std::string& path, const Setter& set) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream buf;
  buf << f.rdbuf();
  // An empty file sets the fail bit on buf, not on f, so it counts as a file with no lines.
  if (f.bad()) return core::Errorf("read %s: %s", path, std::strerror(errno));
  return ApplyEnvLines(buf.str(), set, path);
}

// Accepts -name value and -name=value, with one dash or two; the last of several wins. Scanning
// ends at the first argument that isn't an option. A missing option and a malformed one both
// return nothing, and just the text in diag tells them apart.
std::optional<std::string> FindOption(std::span<const std::string> args, std::string_view name, std::string_view help,
                                      std::string* diag) {
  std::optional<std::string> found;
  auto fail = [&](std::string msg) {
    if (diag) {
      *diag += msg;
      *diag += core::Sprintf("\nUsage:\n  -%s <path>\n        %s\n", name, help);
    }
    return std::optional<std::string>();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string_view opt = a.substr(a[1] == '-' ? 2 : 1);
    // Refuses forms such as "---x", "-=x" and "--=x".
    if (opt.empty() || opt[0] == '-' || opt[0] == '=') return fail(core::Sprintf("bad option syntax: %s", a));
    std::optional<std::string_view> value;
    if (size_t eq = opt.find('='); eq != std::string_view::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
    }
    if (opt != name) return fail(core::Sprintf("unknown option: -%s", opt));
    if (!value) {
      if (i + 1 >= args.size()) return fail(core::Sprintf("option needs an argument: -%s", opt));
      // Takes the next argument as it is, even with a leading dash, and steps past it so it isn't
      // read as an option.
      value = args[++i];
    }
    found = std::string(*value);
  }
  return found;
}

// ---------------------------------------------------------------------------------------------

Lookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Null means not set; a variable set to empty text is returned as an empty string.
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Lookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An empty found marks a default, and one that differs from variable marks a value read under
// another name, such as the bare tag in Env::Find.
std::string ConvertError::Message() const {
  std::string from;
  if (found.empty())
    from = ", the default";
  else if (found != variable)
    from = ", read from " + found;
  return core::Sprintf("variable %s (field %s%s): cannot convert %q to %s: %v", variable, field, from, value, type,
                       cause);
}

core::Error Convert(std::string_view text, std::string& out) {
  out = std::string(text);
  return nullptr;
}
// Like the other parsing overloads, writes out only on success, so a failed conversion keeps the
// old value.
core::Error Convert(std::string_view text, int64_t& out) {
  auto r = ParseInt(text);
  if (!r) return r.error();
  out = *r;
  return nullptr;
}
core::Error Convert(std::string_view text, int& out) {
  // The 32-bit limit makes the cast below lossless: 3000000000 is an error here but fits int64_t.
  auto r = core::strconv::ParseInt(text, 0, 32);
  if (!r) return r.error();
  out = static_cast<int>(*r);
  return nullptr;
}
core::Error Convert(std::string_view text, double& out) {
  auto r = ParseFloat(text);
  if (!r) return r.error();
  out = *r;
  return nullptr;
}
core::Error Convert(std::string_view text, bool& out) {
  auto r = ParseBool(text);
  if (!r) return r.error();
  out = *r;
  return nullptr;
}
core::Error Convert(std::string_view text, std::vector<std::string>& out) {
  out = ParseList(text);
  return nullptr;
}
core::Error Convert(std::string_view text, core::Duration& out) {
  auto r = core::Duration::Parse(text);
  if (!r) return r.error();
  out = *r;
  return nullptr;
}
// The pointer just selects the overload and is never read, so null will do.
std::string_view TypeName(const std::string*) { return "text"; }
std::string_view TypeName(const int64_t*) { return "64-bit integer"; }
std::string_view TypeName(const int*) { return "integer"; }
std::string_view TypeName(const double*) { return "number"; }
std::string_view TypeName(const bool*) { return "boolean"; }
std::string_view TypeName(const std::vector<std::string>*) { return "list of texts"; }
std::string_view TypeName(const core::Duration*) { return "duration"; }

Env::Env(std::string prefix, Lookup lookup) : prefix_(std::move(prefix)), lookup_(std::move(lookup)) {}

// Upper-cases a to z in the tag, or in the field when there is no tag, but leaves the prefix
// alone: "app" and "db_host" give app_DB_HOST.
std::string Env::Prefixed(std::string_view tag, std::string_view field) const {
  std::string key = prefix_.empty() ? "" : prefix_ + "_";
  std::string_view base = tag.empty() ? field : tag;
  for (char c : base) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return key;
}

// Tries the prefixed key, then the tag exactly as written; a field without a tag has no second
// try. *name ends as the name that had the value, or the prefixed key when neither did.
std::optional<std::string> Env::Find(std::string_view tag, std::string_view field, std::string* name) const {
  std::string key = Prefixed(tag, field);
  if (name) *name = key;
  if (auto v = lookup_(key)) return v;
  if (tag.empty()) return std::nullopt;
  std::string bare(tag);
  auto v = lookup_(bare);
  if (v && name) *name = bare;
  return v;
}

// Copies the views into strings, because the error can outlive the text they point to.
core::Error Env::Fail(std::string variable, std::string found, std::string_view field, std::string_view value,
                      std::string_view type, core::Error cause) {
  return core::MakeError<ConvertError>(std::move(variable), std::move(found), std::string(field), std::string(value),
                                       std::string(type), std::move(cause));
}

}  // namespace config
