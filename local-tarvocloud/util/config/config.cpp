/*
 * Builds the back end's settings object from the variables of a lookup and refuses to return one
 * that fails a check. ReadConfig fills the sections of one configEnv, validates them, then derives
 * further values such as the SAML keys, the connection host and the clear database URL, so the
 * later steps rely on the fill. The first failure ends the read, and no half-built object gets
 * out. The other functions work apart from that object: they load an environment file, read single
 * variables or return key files by name.
 */
#include "local-tarvocloud/util/config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "local-tarvocloud/lib/xmldsig/dsig.h"
#include "local-tarvocloud/util/config/assets.h"
#include "local-tarvocloud/util/keys.h"
#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "platform/net/ip.h"

#ifndef TC_VERSION_PLAN_KEY
#define TC_VERSION_PLAN_KEY ""
#endif
#ifndef TC_VERSION_BRANCH
#define TC_VERSION_BRANCH ""
#endif
#ifndef TC_VERSION_BUILD
#define TC_VERSION_BUILD ""
#endif
#ifndef TC_VERSION_REVISION
#define TC_VERSION_REVISION ""
#endif

namespace local_tarvocloud::util::config {

namespace {
// Implements Config by owning the sections as public fields, which lets ReadConfig fill them
// directly. The references it hands out live only as long as the object, so a caller must keep its
// shared_ptr.
class configEnv : public Config {
 public:
  EmailEnv email;
  AuthEnv auth;
  DbEnv db;
  LogEnv logs;
  VersionEnv version;
  SettingsEnv settings;
  AppEnv app;
  NotificationsEnv notifications;
  RateLimitEnv rate_limit;
  QueueEnv queue;

  AppEnv& App() override { return app; }
  AuthEnv& Auth() override { return auth; }
  DbEnv& Db() override { return db; }
  EmailEnv& Email() override { return email; }
  LogEnv& Logs() override { return logs; }
  NotificationsEnv& Notifications() override { return notifications; }
  QueueEnv& Queue() override { return queue; }
  RateLimitEnv& RateLimit() override { return rate_limit; }
  SettingsEnv& Settings() override { return settings; }
  VersionEnv& Version() override { return version; }
};

core::Error ReadFailed(core::Error err) { return core::Errorf("reading configuration failed: %w", err); }

// Reads the whole file as bytes. The setting's name goes into the error so that the operator knows
// which variable to correct.
core::Result<std::string> ReadSettingFile(std::string_view setting, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Errorf("%s: cannot read %s: %s", setting, path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::Error ReadSAMLKeys(AuthEnv& auth) {
  constexpr std::string_view kKey = "TARVOCLOUD_AUTH_SAML_SP_KEY_FILE";
  constexpr std::string_view kCert = "TARVOCLOUD_AUTH_SAML_SP_CERTIFICATE_FILE";
  // Reset first, so the early return for two empty paths leaves no key pair behind.
  auth.SAMLKeys = nullptr;
  if (auth.SAMLKeyFile.empty() && auth.SAMLCertificateFile.empty()) return nullptr;
  // At least one path is set by now, so an empty one here means that exactly one was given.
  if (auth.SAMLKeyFile.empty() || auth.SAMLCertificateFile.empty())
    return core::Errorf("%s and %s are set together or not at all", kKey, kCert);
  std::string key = TC_TRY(ReadSettingFile(kKey, auth.SAMLKeyFile));
  std::string cert = TC_TRY(ReadSettingFile(kCert, auth.SAMLCertificateFile));
  auto store = lib::xmldsig::LoadKeyStorePEM(key, cert);
  if (!store) return core::Errorf("%s, %s: %v", kKey, kCert, store.error());
  auth.SAMLKeys = std::move(*store);
  return nullptr;
}

// Digits, plus, minus and dot count only after the first character, so "h2" can be a scheme and
// "2h" cannot.
bool SchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
}  // namespace

core::Result<std::string> URLHost(std::string_view url) {
  auto fail = [&](std::string_view why) { return core::Errorf("parse %q: %s", url, why); };
  // The cast matters where char is signed: a byte from 0x80 up would be negative and count as a
  // control character.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  std::string_view rest = url;
  // Cut first, so a colon, slash or "@" inside the fragment cannot mislead the searches below.
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  // A scheme is letters up to the first colon; a colon first is a missing scheme.
  size_t colon = rest.find(':');
  if (colon == 0) return fail("missing protocol scheme");
  if (colon != std::string_view::npos) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) scheme = scheme && SchemeChar(rest[i], i == 0);
    // "h:80" without slashes therefore reads as scheme "h" with the rest "80", and ends as an
    // empty host, not an error.
    if (scheme) {
      rest = rest.substr(colon + 1);
    } else {
      // "a/b:c" is a relative path; a colon in the first segment of one is an error.
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos || colon < slash)
        return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) != "//") return std::string();
  rest = rest.substr(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the user info, so "a@b@h" leaves "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A port after the host must be digits.
  std::string_view hostpart = authority;
  // The colons inside brackets belong to an IPv6 address, so the port is sought after the "]":
  // "[::1]:80" leaves ":80".
  if (!hostpart.empty() && hostpart[0] == '[') {
    size_t close = hostpart.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = hostpart.substr(close + 1);
    if (!after.empty() && after[0] != ':') return fail("invalid port after host");
    hostpart = after;
  } else if (size_t c = hostpart.rfind(':'); c != std::string_view::npos) {
    hostpart = hostpart.substr(c);
  } else {
    hostpart = {};
  }
  // The leading colon is skipped, so a colon with no digits after it passes.
  if (!hostpart.empty()) {
    for (char c : hostpart.substr(1))
      if (c < '0' || c > '9') return fail(core::Sprintf("invalid port %q after host", hostpart));
  }
  // Escapes are checked but not decoded; "%41" passes and is returned as written, "%4" is an
  // error.
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '%') {
      auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
      if (i + 2 >= authority.size() + 0 || !hex(authority[i + 1]) || !hex(authority[i + 2]))
        return fail(core::Sprintf("invalid URL escape %q", authority.substr(i, 3)));
    }
  }
  return std::string(authority);
}

core::Result<std::shared_ptr<Config>> ReadConfig(const ::config::Lookup& lookup) {
  auto cfg = std::make_shared<configEnv>();
  ::config::Env env(std::string(kPrefix), lookup);
  core::Error err;
  // Once an error is held the remaining calls do nothing, so the first failing section is the one
  // reported.
  auto fill = [&](auto& section) {
    if (!err) err = env.Fill(section);
  };
  fill(cfg->email);
  // The locale sections need calls of their own because EmailEnv::env() does not list them.
  fill(cfg->email.En);
  fill(cfg->email.Ru);
  fill(cfg->auth);
  fill(cfg->db);
  fill(cfg->logs);
  fill(cfg->version);
  fill(cfg->settings);
  fill(cfg->app);
  fill(cfg->notifications);
  fill(cfg->rate_limit);
  fill(cfg->queue);
  if (err) return ReadFailed(err);

  // An empty HMAC key would let anyone forge tokens.
  const std::pair<std::string_view, const std::string*> secrets[] = {
      {"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", &cfg->auth.AccessTokenSecret},
      {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", &cfg->auth.RefreshTokenSecret},
      {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", &cfg->auth.DeviceTokenSecret},
      {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", &cfg->auth.DomainTokenSecret},
  };
  for (const auto& [tag, value] : secrets) {
    if (value->empty())
      return ReadFailed(core::Errorf("%s must not be empty: it is the key that signs tokens", env.Prefixed(tag, "")));
  }
  // A lifetime that does not parse would otherwise become zero without a word.
  const std::pair<std::string_view, const std::string*> ttls[] = {
      {"TARVOCLOUD_AUTH_ACCESS_TOKEN_TTL", &cfg->auth.AccessTokenTTL},
      {"TARVOCLOUD_AUTH_REFRESH_TOKEN_TTL", &cfg->auth.RefreshTokenTTL},
      {"TARVOCLOUD_AUTH_PASSWORD_RECOVERY_TTL", &cfg->auth.PasswordRecoveryTTL},
  };
  for (const auto& [tag, value] : ttls) {
    if (value->empty()) continue;
    // The parsed duration is dropped: this is only a check, and the section keeps the text.
    auto d = ::config::ParseISO8601DurationStrict(*value);
    if (!d) return ReadFailed(core::Errorf("%s: %v", env.Prefixed(tag, ""), d.error()));
  }

  // Must follow the fill, because it opens the paths found there.
  if (core::Error e = ReadSAMLKeys(cfg->auth)) return ReadFailed(e);

  AppEnv& app = cfg->app;
  if (app.TvrConnectionHost.empty()) {
    auto host = URLHost(app.BasePath);
    if (!host) return core::Errorf("invalid base path url %s: %w", app.BasePath, host.error());
    app.TvrConnectionHost = *host;
  }
  if (app.TvrConnectionHost.find(':') == std::string::npos) app.TvrConnectionHost += ":443";
  // Parsed only to reject a bad list at start; InternalNetworks itself stays text.
  if (auto nets = ::net::ParseCIDRList(app.InternalNetworks); !nets)
    return ReadFailed(core::Errorf("TARVOCLOUD_INTERNAL_NETWORKS: %v", nets.error()));
  if (app.MaxUploadBodySize <= 0)
    return ReadFailed(core::Errorf("TARVOCLOUD_MAX_UPLOAD_BODY_SIZE must be positive, not %d", app.MaxUploadBodySize));
  if (app.MaxBodyMemory <= 0)
    return ReadFailed(core::Errorf("TARVOCLOUD_MAX_BODY_MEMORY must be positive, not %d", app.MaxBodyMemory));
  // Zero is a legal setting for these limits, unlike for the sizes above, so only negative values
  // are refused.
  for (auto [name, v] : {std::pair{"TARVOCLOUD_MAX_BODY_MEMORY_PER_CLIENT", app.MaxBodyMemoryPerClient},
                         std::pair{"TARVOCLOUD_MAX_CONNS_PER_CLIENT", app.MaxConnsPerClient},
                         std::pair{"TARVOCLOUD_MAX_REQUESTS_PER_CLIENT", app.MaxRequestsPerClient},
                         std::pair{"TARVOCLOUD_MAX_HANDLERS_PER_CLIENT", app.MaxHandlersPerClient}})
    if (v < 0) return ReadFailed(core::Errorf("%s must not be negative, not %d", name, v));
  if (app.HandlerThreads <= 0)
    return ReadFailed(core::Errorf("TARVOCLOUD_HANDLER_THREADS must be positive, not %d", app.HandlerThreads));

  if (!app.EnvEncryptKeyHex.empty()) {
    auto url = AESCFBDecryptHEXText(app.EnvEncryptKeyHex, cfg->db.URL);
    if (!url) return core::Errorf("failed decrypt DB URL: %w", url.error());
    cfg->db.URL = *url;
  }

  // Replaces whatever the fill put into the version section. The braces below go by position, so
  // the member order of VersionEnv matters.
  const VersionInfo& v = GetVersionInfo();
  cfg->version = VersionEnv{v.PlanKey, v.BranchName, v.BuildNumber, v.RevisionNumber};
  return std::shared_ptr<Config>(std::move(cfg));
}

core::Result<AdminEnv> ReadAdminPasswords(const ::config::Lookup& lookup) {
  AdminEnv a;
  if (core::Error err = ::config::Env(std::string(kPrefix), lookup).Fill(a)) return ReadFailed(err);
  return a;
}

const VersionInfo& GetVersionInfo() {
  // A local static is initialised once even when several threads arrive together, and the
  // reference stays valid for later callers.
  static const VersionInfo v{TC_VERSION_PLAN_KEY, TC_VERSION_BRANCH, TC_VERSION_BUILD, TC_VERSION_REVISION};
  return v;
}

core::Error InitEnvironmentIfNeeded(std::span<const std::string> args) {
  std::string diag;
  auto path = ::config::FindOption(args, "pathToEnv", "Path to file with env values", &diag);
  if (!diag.empty()) std::fputs(diag.c_str(), stderr);
  if (!path || path->empty()) return nullptr;
  return ::config::LoadEnvFile(*path);
}

core::Error InitEnvironmentIfNeeded(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return InitEnvironmentIfNeeded(args);
}

core::Result<std::string> ReadEnvAndCheck(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  std::string_view t = core::strings::TrimSpace(v ? v : "");
  if (t.empty()) return core::errors::New(name + " can`t be empty");
  return std::string(t);
}

std::string ReadEnvOrDefault(const std::string& name, std::string_view def) {
  const char* v = std::getenv(name.c_str());
  std::string_view t = core::strings::TrimSpace(v ? v : "");
  return std::string(t.empty() ? def : t);
}

core::Result<int64_t> ReadEnvOrDefaultEnsureInt(const std::string& name, int64_t def) {
  const char* v = std::getenv(name.c_str());
  std::string_view t = core::strings::TrimSpace(v ? v : "");
  if (t.empty()) return def;
  auto n = ::config::ParseDecimal(t);
  if (!n) return core::Errorf("bad format for param: %s error: %s", name, n.error());
  return *n;
}

core::Result<std::string> Asset(std::string_view name_in) {
  std::string name(name_in);
  for (char& c : name)
    if (c == '\\') c = '/';
  // Messages carry the caller's spelling of the name, not the copy with its backslashes changed.
  auto read_failed = [&](const core::Error& e) { return core::Errorf("Asset %s can't read by error: %v", name_in, e); };
  if (name == "dh.pem") {
    auto data = assets::Files().Find("dh.pem");
    if (!data) return read_failed(core::Errorf("Read %q: %s", "dh.pem", "not embedded"));
    return std::string(*data);
  }
  if (name == "dsap.pem") {
    const char* path = std::getenv("TARVOCLOUD_DSA_KEY_FILE");
    if (!path || !*path) return read_failed(core::errors::New("TARVOCLOUD_DSA_KEY_FILE is not set"));
    std::ifstream f(path, std::ios::binary);
    if (!f) return read_failed(core::Errorf("open %s: %s", path, std::strerror(errno)));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Places of the push-service certificates; nothing reads them.
  if (name == "dev_apns.pem" || name == "prod_apns.pem") return std::string();
  return core::Errorf("Asset %s not found", name_in);
}

}  // namespace local_tarvocloud::util::config
