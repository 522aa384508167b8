#include "local-tarvocloud/service/init/init.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/service/audit/audit.h"
#include "local-tarvocloud/service/configsync/configsync.h"
#include "local-tarvocloud/service/email/email.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/identity/identity.h"
#include "local-tarvocloud/service/notification/notification.h"
#include "local-tarvocloud/service/queue/queue.h"
#include "local-tarvocloud/service/role/role.h"
#include "local-tarvocloud/service/setup/setup.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/crypto/der.h"
#include "platform/url/url.h"

namespace local_tarvocloud::service::init {

namespace {

core::Result<std::vector<std::string>> Integers(std::string_view pem, size_t want) {
  auto der = crypto::DecodeFirstPEMBlock(pem);
  if (!der.ok()) return core::Errorf("Unable to unmarshal asn.1, err: %v", der.error());
  auto ints = crypto::DERIntegerSequence(*der);
  if (!ints.ok()) return core::Errorf("Unable to unmarshal asn.1, err: %v", ints.error());
  if (ints->size() < want)
    return core::Errorf("Unable to unmarshal asn.1, err: asn1: structure error: %d integers, want %d",
                        static_cast<int>(ints->size()), static_cast<int>(want));
  return ints;
}

std::string Redacted(const std::string& raw) {
  auto u = url::Parse(raw);
  if (!u.ok()) return "<unparsable url>";
  url::URL c = *u;
  size_t colon = c.user.find(':');
  if (colon != std::string::npos) c.user = c.user.substr(0, colon) + ":xxxxx";
  return c.String();
}

}  // namespace

core::Result<model::DhParams> ReadDhParams() {
  auto pem = util::config::Asset("dh.pem");
  if (!pem.ok()) return core::Errorf("Unable to read dh.pem, err: %v", pem.error());
  auto ints = Integers(*pem, 2);
  if (!ints.ok()) return ints.error();
  return model::DhParams{(*ints)[0], (*ints)[1]};
}

core::Result<model::DsaParams> ReadDsaParams(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (path.empty() || !f) return core::Errorf("Unable to read %s, err: open %s: no such file or directory", path, path);
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return core::Errorf("Unable to read %s, err: read %s: input/output error", path, path);
  auto ints = Integers(ss.str(), 6);
  if (!ints.ok()) return ints.error();
  const auto& v = *ints;
  return model::DsaParams{v[0], v[1], v[2], v[3], v[4], v[5]};
}

std::optional<Built> InitServices(std::shared_ptr<util::config::Config> cfg, const util::LogMap& logs,
                                  StartupError* failed) {
  auto fail = [&](std::string label, core::Error err) -> std::optional<Built> {
    *failed = {std::move(label), std::move(err)};
    return std::nullopt;
  };
  const logging::Logger* cl = logs.CommonLogs();
  logging::Logger common = cl ? *cl : logging::Logger();
  common.With("dbUrl", Redacted(cfg->Db().URL)).Debug("Initializing db");
  auto db = setup::InitDb(cfg->Db(), common);
  if (!db.ok()) return fail("", db.error());
  auto redis = setup::InitRedisPool(cfg->RateLimit());
  if (!redis.ok()) return fail("", redis.error());

  Built b;
  b.services = std::make_shared<container::ServicesContainer>();
  auto& s = *b.services;
  s.config = cfg;
  s.db = *db;
  s.redis = *redis;
  s.logs = logs;
  s.links.BasePath = cfg->App().BasePath;

  auto dh = ReadDhParams();
  if (!dh.ok()) return fail("Unable to read dhParams", dh.error());
  s.dh = *dh;
  const char* dsa_file = std::getenv("TARVOCLOUD_DSA_KEY_FILE");
  auto dsa = ReadDsaParams(dsa_file ? dsa_file : "");
  if (!dsa.ok()) return fail("Unable to read dsaParams", dsa.error());
  b.dsa = *dsa;

  auto metrics = util::metrics::InitBackendMetrics();
  if (!metrics.ok()) return fail("", metrics.error());
  b.metrics = *metrics;
  s.metrics = b.metrics.get();
  // The synchronizer's REST API at its configured address; nothing is asked of it yet.
  s.slots.ConfigSyncService = configsync::NewService(cfg->App().ConfigSyncAddr);

  const logging::Logger* pl = logs.PushLogs();
  s.slots.NotificationService = notification::NewService(s, pl ? *pl : common);
  const logging::Logger* el = logs.EmailLogs();
  auto email = email::NewEmailService(s, *cfg, s.links, s.redis, el ? *el : common);
  if (!email.ok()) return fail("", email.error());
  s.slots.EmailService = *email;
  if (core::Error err = identity::InitIdentityServices(s, nullptr)) return fail("", err);
  s.slots.QueueService = queue::NewService(*cfg, logs, s.metrics);
  s.slots.AuditService = audit::NewService();
  s.slots.RoleService = std::make_shared<role::Service>();
  // The other services join the container here as their areas land; until then their
  // slots stay empty.

  // The subscriptions come last, when every service they reach is in place.
  if (cfg->Notifications().SendVMSEvents) {
    container::ServicesContainer* sc = b.services.get();
    core::Error err = s.slots.QueueService->OnTarvoDataEvents(
        static_cast<int>(cfg->App().SecuritySyncSubsCount), [sc, common](const model::EventsVMS& e) {
          auto start = std::chrono::steady_clock::now();
          auto c = sc->CreateContext();
          c->SetLog(common.With("domainId", e.DomainID));
          core::Error r = sc->NotificationService()->HandleVMSEvent(*c, e);
          common.With("duration", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
              .Debug("OnTarvoDataEvents handler finished");
          return r;
        });
    if (err) return fail("", err);
  }
  return b;
}

core::Error CreateStartupUsers(model::Services& s, const std::vector<StartupAccount>& accounts) {
  return s.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    auto users = s.UserService();
    for (const auto& a : accounts) {
      auto found = users->GetUserByEmail(c, a.login);
      if (!found.ok()) return found.error();
      if (!*found) {
        auto made = users->CreateAdminUserByEmail(c, a.login, a.login, a.password, "");
        if (!made.ok()) return made.error();
      } else if (!(*found)->IsAdmin) {
        model::User u = **found;
        u.IsAdmin = true;
        TC_CHECK(users->UpdateAdminStatus(c, u));
      }
    }
    return nullptr;
  });
}

}  // namespace local_tarvocloud::service::init
