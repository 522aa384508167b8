#include "tarvodata/internal/config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarvodata::internal::config {

const Version& BuildVersion() {
  static const Version v{TARVODATA_BUILD_PLAN_KEY, TARVODATA_BUILD_BRANCH, TARVODATA_BUILD_NUMBER,
                         TARVODATA_BUILD_REVISION};
  return v;
}

namespace {
constexpr std::string_view kEnvFileOption = "env-file";
constexpr std::string_view kEnvFileHelp = "Path to file with env values";

std::string Usage(std::string_view program) {
  return core::Sprintf("Usage of %s:\n  -%s string\n    \t%s\n", program, kEnvFileOption, kEnvFileHelp);
}
}  // namespace

CommandLine ParseCommandLine(std::span<const std::string> args) {
  CommandLine out;
  auto fail = [&](std::string msg) {
    out.usage = std::move(msg) + Usage("tarvodata");
    out.exit_code = 2;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string_view opt = a.substr(a[1] == '-' ? 2 : 1);
    if (opt.empty() || opt[0] == '-' || opt[0] == '=') return fail(core::Sprintf("bad flag syntax: %s\n", a));
    std::optional<std::string_view> value;
    if (size_t eq = opt.find('='); eq != std::string_view::npos) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
    }
    if (opt == "h" || opt == "help") {
      out.usage = Usage("tarvodata");
      out.exit_code = 0;
      return out;
    }
    if (opt != kEnvFileOption) return fail(core::Sprintf("flag provided but not defined: -%s\n", opt));
    if (!value) {
      if (i + 1 >= args.size()) return fail(core::Sprintf("flag needs an argument: -%s\n", opt));
      value = args[++i];
    }
    out.env_file = std::string(*value);
  }
  return out;
}

core::Error ApplyEnvFile(std::string_view content, const ::config::Setter& set) {
  constexpr size_t kMaxLine = 64 * 1024;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(start, end - start);
    start = nl == std::string_view::npos ? content.size() : nl + 1;
    if (line.size() >= kMaxLine) return core::errors::New("bufio.Scanner: token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(line.substr(0, eq));
    if (!set(name, std::string(line.substr(eq + 1)))) return core::Errorf("setenv %q: invalid argument", name);
  }
  return nullptr;
}

core::Error LoadEnvFile(const std::string& path, const ::config::Setter& set) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream buf;
  buf << f.rdbuf();
  if (f.bad()) return core::Errorf("read %s: %s", path, std::strerror(errno));
  return ApplyEnvFile(buf.str(), set);
}

core::Error SetEnvFromFile(std::span<const std::string> args) {
  CommandLine cl = ParseCommandLine(args);
  if (cl.exit_code) {
    std::fputs(cl.usage.c_str(), stderr);
    std::exit(*cl.exit_code);
  }
  if (!cl.env_file || cl.env_file->empty()) return nullptr;
  return LoadEnvFile(*cl.env_file);
}

core::Result<Config> LoadConfig(const ::config::Lookup& lookup) {
  ::config::Env env("TARVODATA", lookup);
  Config c;
  TC_CHECK(env.Fill(c));
  // Present as soon as the variable exists; there is no default to fall back on.
  std::string name;
  if (auto text = env.Find("TARVODATA_UPLOADER_FILE_EXPIRATION", "UploaderFileExpiration", &name)) {
    core::Duration d;
    if (core::Error err = ::config::Convert(*text, d)) {
      return core::MakeError<::config::ConvertError>(env.Prefixed("TARVODATA_UPLOADER_FILE_EXPIRATION", ""), name,
                                                     "UploaderFileExpiration", *text, "optional duration", err);
    }
    c.UploaderFileExpiration = d;
  }
  TC_CHECK(env.Fill(c.Build));
  return c;
}

}  // namespace tarvodata::internal::config
