/*
 * Fills the settings section by section from a variable lookup, then derives what depends on
 * several of them. The sections come first because the connection host and the database URL are
 * completed from the filled values. ReadConfig runs this on the process environment and ends the
 * process on failure.
 */
#include "local-tarvocloud/main/jobrunner/config/config.h"

#include <cstdio>
#include <cstdlib>

#include "local-tarvocloud/util/keys.h"
#include "platform/core/core.h"

namespace local_tarvocloud::main::jobrunner::config {

core::Result<Config> ReadConfigFrom(const ::config::Lookup& env) {
  Config c;
  auto section = [&](const char* name) { return ::config::Env(std::string(uc::kPrefix) + "_" + name, env); };
  core::Error err;
  auto fill = [&](const char* name, auto& s) {
    // The first error sticks and turns later fills into no-ops, so it is the one reported.
    if (!err) err = section(name).Fill(s);
  };
  fill("EMAIL", c.Email);
  // EmailEnv::env() does not list the locale structs, so they need their own fills.
  fill("EMAIL", c.Email.En);
  fill("EMAIL", c.Email.Ru);
  fill("SMS", c.SMS);
  fill("EVENT", c.Event);
  fill("DB", c.DB);
  fill("LOG", c.Log);
  fill("VERSION", c.Version);
  fill("APP", c.App);
  fill("NOTIFICATIONS", c.Notifications);
  fill("QUEUE", c.Queue);
  if (err) return core::Errorf("failed to read environment: %w", err);

  AppEnv& app = c.App;
  if (app.TvrConnectionHost.empty()) {
    auto host = uc::URLHost(app.BasePath);
    if (!host.ok()) return core::Errorf("invalid base path url %s: %w", app.BasePath, host.error());
    app.TvrConnectionHost = *host;
  }
  // Applies to a configured host too: "tvr.example" becomes "tvr.example:443".
  if (app.TvrConnectionHost.find(':') == std::string::npos) app.TvrConnectionHost += ":443";
  if (!app.EnvEncryptKeyHex.empty()) {
    auto url = util::AESCFBDecryptHEXText(app.EnvEncryptKeyHex, c.DB.URL);
    if (!url.ok()) return core::Errorf("failed decrypt DB URL: %w", url.error());
    c.DB.URL = *url;
  }
  const auto& v = uc::GetVersionInfo();
  // Replaces whatever the VERSION section supplied.
  c.Version = {v.PlanKey, v.BranchName, v.BuildNumber, v.RevisionNumber};
  return c;
}

Config ReadConfig() {
  auto c = ReadConfigFrom(::config::ProcessEnv());
  if (!c.ok()) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return *c;
}

}  // namespace local_tarvocloud::main::jobrunner::config
