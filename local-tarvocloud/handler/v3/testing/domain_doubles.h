#pragma once
// The engine of the domain and camera operations' tests: roles kept in the database as the
// role service keeps them, the tunnel on a loopback stand-in (testing/faketvr) reached by
// the real tunnel client, the device registry on a fake HTTP server, the real tunnel-device
// service, and recording doubles of the services outside this area (hosted sites, the
// configuration mirror and synchronizer, the upload service's quotas).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_params.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/deviceregistry/deviceregistry.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/tunneldevice/tunneldevice.h"
#include "local-tarvocloud/util/tvr/tvr.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/faketvr/faketvr.h"

namespace local_tarvocloud::handler::v3::testing {

// Hosted sites: what was asked, answered as scripted.
class RecordingCustomers : public model::testsupport::CustomerServiceStub {
 public:
  std::mutex mu;
  std::vector<model::CreateSiteParams> created;
  std::vector<int64_t> deleted;
  std::vector<std::pair<int64_t, std::string>> switched;
  core::Error fail;  // what every call answers besides recording
  core::Result<model::Site> CreateSite(model::DBContext&, const model::CreateSiteParams& p) override {
    std::lock_guard l(mu);
    created.push_back(p);
    if (fail) return fail;
    model::Site s;
    s.ID = 700 + static_cast<int64_t>(created.size());
    s.DomainID = p.DomainID.value_or(0);
    s.Name = p.Name.value_or("");
    return s;
  }
  core::Error DeleteDomainSites(model::DBContext&, int64_t domain_id) override {
    std::lock_guard l(mu);
    deleted.push_back(domain_id);
    return fail;
  }
  core::Error SwitchDomainSites(model::DBContext&, int64_t domain_id, const std::string& status) override {
    std::lock_guard l(mu);
    switched.emplace_back(domain_id, status);
    return fail;
  }
};

// The configuration mirror's cameras per domain.
class MirroredCameras : public model::testsupport::SynchronizationServiceStub {
 public:
  std::map<int64_t, std::vector<model::RemoteCamera>> cameras;
  core::Error fail;
  core::Result<std::vector<model::RemoteCamera>> GetDomainCameras(model::DBContext&, int64_t domain_id) override {
    if (fail) return fail;
    return cameras[domain_id];
  }
};

// The configuration synchronizer: scripted answers, recorded questions.
class RecordingConfigSync : public model::testsupport::ConfigSyncServiceStub {
 public:
  std::mutex mu;
  std::vector<std::string> devices;
  std::vector<std::vector<int64_t>> asked;
  std::vector<std::vector<std::string>> kinds;
  std::map<std::string, std::string> uids;
  std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>> amounts;
  core::Error fail;
  core::Result<std::string> GetCameraUIDByDeviceID(model::TVCContext&, const std::string& device_id) override {
    std::lock_guard l(mu);
    devices.push_back(device_id);
    if (fail) return fail;
    return uids[device_id];
  }
  core::Result<std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>>> GetVMSObjectsAmount(
      const ctx::Context&, const std::vector<int64_t>& ids, const std::vector<std::string>& include) override {
    std::lock_guard l(mu);
    asked.push_back(ids);
    kinds.push_back(include);
    if (fail) return fail;
    std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>> out;
    for (int64_t id : ids)
      if (auto it = amounts.find(id); it != amounts.end()) out.insert(*it);
    return out;
  }
};

// The upload service's quota records.
class RecordingQuotas : public model::testsupport::UploaderStub {
 public:
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> updated;  // (domain id or 0, size)
  core::Result<std::optional<model::StorageQuota>> UpdateQuotaForDomainAndUser(model::TVCContext&,
                                                                               const std::optional<model::Domain>& d,
                                                                               const std::optional<model::User>&,
                                                                               int64_t size) override {
    std::lock_guard l(mu);
    updated.emplace_back(d ? d->ID : 0, size);
    return std::optional<model::StorageQuota>(model::StorageQuota{});
  }
};

// The engine with the doubles above in place.
class DomainsTest : public EngineTest {
 protected:
  void SetUpDatabase() override {
    EngineTest::SetUpDatabase();
    if (!engine_) return;
    auto& slots = E().Services().slots;
    slots.RoleService = roles_;
    slots.TVRServerClient = std::make_shared<util::tvr::Client>(tvr_.Addr(), logging::Logger());
    slots.TunnelDeviceService = std::make_shared<service::tunneldevice::Service>();
    slots.DeviceRegistryService = service::deviceregistry::NewDeviceRegistryService(registry_.Addr());
    slots.CustomerService = customers_;
    slots.SynchronizationService = mirror_;
    slots.ConfigSyncService = configsync_;
    slots.UploaderService = quotas_;
    // Every domain has one device "reg-<domain id>", an Acme C1.
    registry_.AnswerWith([](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      if (s.path == "/api/v1/deviceregistry/devices") {
        std::string id = s.raw_query.substr(s.raw_query.find('=') + 1);
        id = id.substr(0, id.find('&'));
        return {.body = R"({"domainDevices":[{"domainId":)" + id + R"(,"devices":[{"deviceId":"reg-)" + id +
                        R"(","deviceUrl":"rtsp://cam"}]}]})"};
      }
      return {.body = R"({"brand":"Acme","model":"C1","firmware":"2.1"})"};
    });
  }

  // A domain of the kind, owned by (and administered by) owner.
  model::Domain Domain(const model::User& owner, const std::string& kind, std::string name = "") {
    model::Domain d = E().CreateDomain(owner, std::move(name));
    EXPECT_FALSE(E().DB().Exec("UPDATE domain SET type = $2 WHERE id = $1", d.ID, kind).error());
    d.Type = kind;
    return d;
  }
  // A role of that name in the domain, held by the user from now on.
  void Grant(const model::User& u, const model::Domain& d, const std::string& role) {
    EXPECT_FALSE(
        E().DB()
            .Exec("INSERT INTO role (name, domain_id) SELECT $2::text, $1::bigint WHERE NOT EXISTS (SELECT 1 FROM role "
                  "WHERE domain_id = $1::bigint AND name = $2::text)",
                  d.ID, role)
            .error());
    EXPECT_FALSE(E().DB()
                     .Exec("INSERT INTO user_role (user_id, role_id, from_time) SELECT $3, r.id, now() - interval '1 "
                           "day' FROM role r WHERE r.domain_id = $1 AND r.name = $2",
                           d.ID, role, u.ID)
                     .error());
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    core::Error err = E().DB().QueryRow(sql).Scan(n);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return n;
  }
  std::map<std::string, std::string> Auth(const std::string& token) { return {{"Authorization", token}}; }

  std::shared_ptr<service::domain::testsupport::RecordingRoles> roles_ =
      std::make_shared<service::domain::testsupport::RecordingRoles>();
  tctest::faketvr::Server tvr_;
  tctest::fakehttp::Server registry_;
  std::shared_ptr<RecordingCustomers> customers_ = std::make_shared<RecordingCustomers>();
  std::shared_ptr<MirroredCameras> mirror_ = std::make_shared<MirroredCameras>();
  std::shared_ptr<RecordingConfigSync> configsync_ = std::make_shared<RecordingConfigSync>();
  std::shared_ptr<RecordingQuotas> quotas_ = std::make_shared<RecordingQuotas>();
};

}  // namespace local_tarvocloud::handler::v3::testing
