#include "local-tarvocloud/service/init/init.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/audit/audit.h"
#include "local-tarvocloud/service/backup/backup.h"
#include "local-tarvocloud/service/calculator/calculator.h"
#include "local-tarvocloud/service/configsync/configsync.h"
#include "local-tarvocloud/service/customer/customer.h"
#include "local-tarvocloud/service/deviceregistry/deviceregistry.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/email/email.h"
#include "local-tarvocloud/service/faces/faces.h"
#include "local-tarvocloud/service/files/files.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/identity/identity.h"
#include "local-tarvocloud/service/init/events.h"
#include "local-tarvocloud/service/lpr/lpr.h"
#include "local-tarvocloud/service/notification/notification.h"
#include "local-tarvocloud/service/queue/queue.h"
#include "local-tarvocloud/service/role/role.h"
#include "local-tarvocloud/service/setup/setup.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "local-tarvocloud/service/tunneldevice/tunneldevice.h"
#include "local-tarvocloud/service/uploader/uploader.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/tvr/tvr.h"
#include "local-tarvocloud/vsaasmanager/vsaasmanager.h"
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

// Holds the manager's client for the life of the process; nothing calls through it yet.
class VSAASManagerHolder final : public model::VSAASManagerService {
 public:
  explicit VSAASManagerHolder(vsaasmanager::APIDescriptionOfVsaasManagerByTarvoSoft c) : client_(std::move(c)) {}

 private:
  vsaasmanager::APIDescriptionOfVsaasManagerByTarvoSoft client_;
};

// Domains without and with a delete time, into "domains_total".
core::Error FillInitialMetricsValues(container::ServicesContainer& s) {
  return s.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    auto n = TC_TRY(s.DomainService()->CountDomains(c));
    if (s.Metrics()) s.Metrics()->SetInitialDomainCount(n.Live, n.Deleted);
    return nullptr;
  });
}

core::Error HandleServiceDomain(container::ServicesContainer& s) {
  if (!s.Config().App().ServiceDomainEnable) return nullptr;
  // Its users get their role through the role service; without one the start stops here.
  if (!s.RoleService()) return core::errors::New("the service domain needs the role service, which is not built");
  return s.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    return s.DomainService()->GetServiceDomainOrCreateIfNeeded(c).error();
  });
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
                                  StartupError* failed, const core::Clock& clock, bool subscribe) {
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

  model::SetDomainDefaults(cfg->App().MmSize, cfg->App().EventLimit);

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

  auto file_info = files::NewFileInfoService();
  s.slots.FileInfoService = file_info;
  s.slots.FileService = files::NewFileService();
  s.slots.FaceService = faces::NewFaceService(file_info);
  s.slots.LPRService = lpr::NewLPRService();
  s.slots.BackupService = std::make_shared<backup::Service>(s, file_info);
  s.slots.CustomerService = customer::NewCustomerService();
  auto domains = domain::Service::New(s, s.dh, b.dsa, s.links);
  if (!domains.ok()) return fail("", domains.error());
  s.slots.DomainService = *domains;
  s.slots.TVRServerClient = std::make_shared<util::tvr::Client>(cfg->App().TVRServerAddr, common);

  auto metrics = util::metrics::InitBackendMetrics();
  if (!metrics.ok()) return fail("", metrics.error());
  b.metrics = *metrics;
  s.metrics = b.metrics.get();

  const logging::Logger* pl = logs.PushLogs();
  s.slots.NotificationService = notification::NewService(s, pl ? *pl : common);
  const logging::Logger* el = logs.EmailLogs();
  auto email = email::NewEmailService(s, *cfg, s.links, s.redis, el ? *el : common);
  if (!email.ok()) return fail("", email.error());
  s.slots.EmailService = *email;
  if (core::Error err = identity::InitIdentityServices(s, nullptr)) return fail("", err);
  s.slots.QueueService = queue::NewService(*cfg, logs, s.metrics);
  s.slots.SynchronizationService = std::make_shared<synchronization::Service>(s);
  auto uploader = uploader::NewDefaultUploader(*cfg);
  if (!uploader.ok()) return fail("", uploader.error());
  s.slots.UploaderService = *uploader;
  s.slots.VSAASManagerService =
      std::make_shared<VSAASManagerHolder>(vsaasmanager::NewClient(cfg->App().VSAASManagerAddr, 180 * core::Second));
  // The synchronizer's REST API at its configured address.
  s.slots.ConfigSyncService = configsync::NewService(cfg->App().ConfigSyncAddr);
  s.slots.DeviceRegistryService = deviceregistry::NewDeviceRegistryService(cfg->App().DeviceRegistryAddr);
  s.slots.TunnelDeviceService = std::make_shared<tunneldevice::Service>();
  s.slots.AuditService = audit::NewService();
  s.slots.RoleService = std::make_shared<role::Service>();
  s.slots.CalculatorService = calculator::NewCalculatorService(cfg->App());

  if (core::Error err = FillInitialMetricsValues(s)) return fail("", err);
  // The subscriptions come when every service they reach is in place.
  if (subscribe && !SubscribeToEvents(s, *cfg, clock, failed)) return std::nullopt;
  if (core::Error err = HandleServiceDomain(s)) return fail("", err);
  if (subscribe) b.tracker = StartSecurityPolicesTracker(s, clock);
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
