#pragma once
// The tests' locator for the domain service: a cloud database of its own, recording doubles
// of the identity services and of the tunnel client (or the real tunnel client in front of
// the loopback tunnel stand-in), and the service over a fixed test key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "local-tarvocloud/util/params.h"
#include "local-tarvocloud/util/tvr/tvr.h"
#include "platform/db/find.h"
#include "testing/clock/fake_clock.h"
#include "testing/faketvr/faketvr.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::service::domain::testsupport {

// The group the on-site servers hold.
inline constexpr std::string_view kP =
    "10892047006062559555393690033708627139756590395764323074985826229129117255804315237130512115048610637408718287174"
    "940460111436427634259224424063697096479011";
inline constexpr std::string_view kPHex =
    "CFF7377D3E919842ACBD1A7F05F63881C6247CC120FA4BC4A5BFEAC325425A7AD5E963ADC88A2FD48DB07AC9A0D7F31C80704B0CFC8CF00D7C"
    "AA1"
    "D34F0F31123";

// A 1024/160 key made with the openssl tool for these tests; kDsaPubPEM is its public half.
inline model::DsaParams TestDsa() {
  return {
      "DSA",
      "9471025108546290944398421257904971960646985172600106998399969580603950787914490517272384992514666882434434769"
      "8765682849481709821867406449202809476441306934953770267277834910402576612783711153376485371769404850199133484"
      "984323093092740203762192847695350708922339181379184122491282370825300426291637237365809339",
      "758341325460343545948828852940830537017208191599",
      "3006346895716220265744440700603257329373800029261779147537311597359116080901465582009039391923083480393499155"
      "5309912972633499548896975613011221329318041394704701325658381539227087465226345326419007293437247913897783609"
      "2869216152654265549760508809621340088955579236592963520364302083012894445822958529774203",
      "5127014469477443680178152965826155758742883824748620750567416976705829885137589512277915065423953729380737078"
      "3494850595060214513746286493476132284788836419755010681212401684844742770334137336989894810855817902630161212"
      "87720122102709583206172201222936811196777637885507998498778377950614074576176421512050190",
      "121945044510432871101223399121300422468169072805"};
}
inline constexpr std::string_view kDsaPubPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBtDCCASkGByqGSM44BAEwggEcAoGBAIbfMynqpt6fpd+B+nm06o0XdtUgtBIl\n"
    "5fN028u0MhuszxAGuNgn+mpCZPscRDSUBemrFy9d9AlNVHncx1kkUVo6Z8e3CX+2\n"
    "zTpXiqewKaI+NoYV/1hgSnN+qfAQcvgyj4j6JXHSrz/YPHCYpwTzRc8s9/hd/kcI\n"
    "zKhZ3QbJXyC7AhUAhNUzfC8uN4ufZl1BUCAcr/cxum8Cf22ZJE6PMN6cXOCMf0ZZ\n"
    "seSHtaF6uj5Mr0NfJT6hsMNcBqEe6Eh1a5H7HmTjYmQkyWTpI5kMzFhRE3Z/26q6\n"
    "50G+xLUsYBBYEdc+Lw4g/Ti263fH6k5SoIJAdq68ch/lL+WXHx2nxn40DFnP3h1P\n"
    "GFV4xKrjCn4Z36Ftv0WZgnsDgYQAAoGAB00Vm4sJgGJPTFMPLnNwlt6Pu3qqVTvf\n"
    "GhQ9dH4jyD9OY3goeYhBaxNnY9XCqBbPKBEYHL5m9aHHZzY5ASD8D8qkn1sFUCLT\n"
    "hw7PvBWL9gFgJEUV62n5qCaK5RIaemyizjoWasS5cRYPBfO2KrUTB9YogWz6C+eL\n"
    "bjTIqQjWdg4=\n"
    "-----END PUBLIC KEY-----\n";

// Makes the role "admin" and assigns it, as the role service does; records each call.
class RecordingRoles : public model::testsupport::RoleServiceStub {
 public:
  std::vector<std::pair<int64_t, int64_t>> assigned;  // (domain, user)
  core::Error fail;
  core::Result<model::UserRole> CreateAndAssignDefaultRole(model::DBContext& c, core::Time t, const model::User& u,
                                                           const model::Domain& d) override {
    assigned.emplace_back(d.ID, u.ID);
    if (fail) return fail;
    int64_t role = 0;
    TC_CHECK(c.GetTx()
                 .QueryRow("INSERT INTO role (create_time, create_user_id, name, domain_id) VALUES ($1, $2, 'admin', "
                           "$3) RETURNING id",
                           t, u.ID, d.ID)
                 .Scan(role));
    TC_TRY(c.GetTx().Exec("INSERT INTO user_role (user_id, role_id, from_time) VALUES ($1, $2, $3)", u.ID, role, t));
    return model::UserRole{};
  }
  core::Result<bool> IsUserHasAdminRoleInDomain(model::DBContext& c, const model::Domain& d,
                                                const model::User& u) override {
    int64_t n = 0;
    TC_CHECK(c.GetTx()
                 .QueryRow("SELECT count(*) FROM role r JOIN user_role ur ON ur.role_id = r.id WHERE r.domain_id = $1 "
                           "AND ur.user_id = $2 AND ur.to_time IS NULL AND r.name = 'admin'",
                           d.ID, u.ID)
                 .Scan(n));
    return n > 0;
  }
  core::Result<std::optional<model::Role>> LoadRole(model::DBContext& c, const model::Role& r) override {
    return db::Find<model::Role>(c.GetTx(), "SELECT id, name, domain_id FROM role WHERE id = $1", r.ID);
  }
  core::Result<bool> IsUserHasRoleInDomain(model::DBContext& c, const model::Domain& d, const model::User& u) override {
    int64_t n = 0;
    TC_CHECK(c.GetTx()
                 .QueryRow("SELECT count(*) FROM role r JOIN user_role ur ON ur.role_id = r.id WHERE r.domain_id = $1 "
                           "AND ur.user_id = $2 AND ur.to_time IS NULL",
                           d.ID, u.ID)
                 .Scan(n));
    return n > 0;
  }
};

// Records the analytics announcements and the calls for security runs.
class RecordingQueue : public model::testsupport::QueueServiceStub {
 public:
  std::mutex m;
  std::vector<model::ShareDomainsEvent> shared;
  std::vector<int64_t> need_security_sync;
  std::vector<std::pair<int64_t, std::string>> tunnel_devices;  // (device domain, brand)
  core::Error PublishTunnelDeviceCreated(model::TVCContext&, int64_t domain_id,
                                         const model::TunnelDeviceDescription& desc) override {
    std::lock_guard l(m);
    tunnel_devices.emplace_back(domain_id, desc.Brand);
    return nullptr;
  }
  core::Error PublishDomainNeedSecuritySynchronization(const ctx::Context&, const model::Domain& d) override {
    std::lock_guard l(m);
    need_security_sync.push_back(d.ID);
    return nullptr;
  }
  core::Error PublishSharedDomains(const ctx::Context&, const model::ShareDomainsEvent& e) override {
    std::lock_guard l(m);
    shared.push_back(e);
    return nullptr;
  }
};

// Redeems codes of "domain_add_token" conditionally, as the user service does.
class CodeUsers : public model::testsupport::UserServiceStub {
 public:
  core::Result<std::optional<model::DomainAddToken>> GetDomainAddTokenByTokenAndMarkAsUsed(
      model::DBContext& c, const std::string& code) override {
    auto rows = TC_TRY(c.GetTx().Query(
        "UPDATE domain_add_token SET use_time = now() WHERE token = $1 AND use_time IS NULL RETURNING user_id", code));
    if (rows.Next()) {
      model::DomainAddToken t;
      TC_CHECK(rows.Scan(t.UserID));
      t.Token = code;
      return std::optional<model::DomainAddToken>(t);
    }
    int64_t n = 0;
    TC_CHECK(c.GetTx().QueryRow("SELECT count(*) FROM domain_add_token WHERE token = $1", code).Scan(n));
    if (n > 0) return util::AsError(std::make_shared<util::Error>("token.already.used", "token already used", 400));
    return std::optional<model::DomainAddToken>();
  }
  std::vector<core::Time> diffs_since;
  core::Result<model::Sync> GenerateDiff(model::DBContext&, const model::Domain&, core::Time since) override {
    diffs_since.push_back(since);
    model::Sync s;
    s.Diffs.Roles = std::vector<model::RoleDiff>(2);
    s.Diffs.UserRoles = std::vector<model::UserRoleDiff>(3);
    s.Diffs.Users = std::vector<model::UserDiff>(1);
    return s;
  }
  std::vector<int64_t> read;
  core::Result<std::optional<model::User>> GetUserByID(model::DBContext& c, int64_t id) override {
    read.push_back(id);
    auto rows = TC_TRY(c.GetTx().Query("SELECT email, phone_number FROM users WHERE id = $1", id));
    if (!rows.Next()) return std::optional<model::User>();
    model::User u;
    u.ID = id;
    std::optional<std::string> phone;
    TC_CHECK(rows.Scan(u.Email, phone));
    if (phone) u.PhoneNumber = {*phone, true};
    return std::optional<model::User>(u);
  }
};

// Domain tokens are "domain:<id>".
class TokenAuth : public service::helper::testsupport::FakeAuthService {
 public:
  std::string GenerateDomainToken(const model::Domain& d) override { return "domain:" + std::to_string(d.ID); }
};

// Answers the connection list it is given, or fails as an unreachable tunnel server would.
class RecordingTVR : public model::testsupport::TVRServerClientStub {
 public:
  std::mutex m;
  bool down = false;
  std::map<std::string, std::vector<model::ConnectionInfo>> connections;
  std::vector<std::vector<int64_t>> asked;
  std::vector<int64_t> unbound;
  core::Result<std::map<std::string, std::vector<model::ConnectionInfo>>> ListTvrDomainConnections(
      const model::DomainList& domains, std::optional<bool>) override {
    std::lock_guard l(m);
    std::vector<int64_t> ids;
    for (const auto& d : domains) ids.push_back(d.ID);
    asked.push_back(ids);
    if (down) return core::errors::New("dial tcp 127.0.0.1:1: connection refused");
    std::map<std::string, std::vector<model::ConnectionInfo>> out;
    for (int64_t id : ids)
      if (auto it = connections.find(std::to_string(id)); it != connections.end()) out[it->first] = it->second;
    return out;
  }
  std::vector<std::pair<int64_t, bool>> loader;
  std::vector<std::pair<int64_t, model::Sync>> security;
  std::function<void()> during_security;  // runs inside each security call
  core::Error UpdateDomainSecurity(const model::Domain& d, const model::Sync& s) override {
    if (during_security) during_security();
    std::lock_guard l(m);
    security.emplace_back(d.ID, s);
    if (down) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
    return nullptr;
  }
  core::Error ChangeDomainDataLoaderState(const model::Domain& d, bool enabled) override {
    std::lock_guard l(m);
    loader.emplace_back(d.ID, enabled);
    if (down) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
    return nullptr;
  }
  std::set<int64_t> offline;  // domains whose pokes fail
  std::vector<std::string> pokes;
  int running = 0, most_running = 0;
  core::Error Poke(const model::Domain& d, const std::string& what) {
    {
      std::lock_guard l(m);
      pokes.push_back(what + std::to_string(d.ID));
      most_running = std::max(most_running, ++running);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard l(m);
    running--;
    if (down || offline.count(d.ID)) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
    return nullptr;
  }
  std::string next_uid = "cam-uid-1";
  std::vector<std::string> created;  // "<installation>:<display name>:<device id>"
  std::vector<std::string> removed;  // "<installation>:<uid>"
  bool storage = true;
  core::Result<std::string> CreateTunnelDevice(const model::Domain& d, const model::TunnelDevice& dev) override {
    std::lock_guard l(m);
    if (down) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
    created.push_back(std::to_string(d.ID) + ":" + dev.DisplayName + ":" + dev.DeviceID);
    return next_uid;
  }
  core::Error RemoveTunnelDevice(const model::Domain& d, const std::string& uid) override {
    std::lock_guard l(m);
    removed.push_back(std::to_string(d.ID) + ":" + uid);
    return nullptr;
  }
  core::Result<bool> GetCameraEmbeddedStorage(const model::Domain& d, const std::string&) override {
    if (down) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
    return storage;
  }
  core::Error UpdateCameraEmbeddedStorage(const model::Domain&, const std::string&, bool enabled) override {
    storage = enabled;
    return nullptr;
  }
  core::Error SyncFaces(const model::Domain& d) override { return Poke(d, "faces"); }
  core::Error SyncLPR(const model::Domain& d) override { return Poke(d, "lpr"); }
  core::Error UnbindVMS(const model::Domain& d) override {
    std::lock_guard l(m);
    unbound.push_back(d.ID);
    return nullptr;
  }
};

class DomainTest : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    s_.db = *p;
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                          {"TARVOCLOUD_BASE_PATH", "https://cloud.example"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    s_.slots.RoleService = roles_;
    s_.slots.UserService = users_;
    s_.slots.AuthService = auth_;
    s_.slots.TVRServerClient = tvr_;
    s_.slots.QueueService = queue_;
    metrics_ = *util::metrics::InitBackendMetrics();
    s_.metrics = metrics_.get();
    auto svc = Service::New(s_, {std::string(kP), "5"}, TestDsa(), s_.links, clock_);
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    svc_ = *svc;
    s_.slots.DomainService = svc_;
    logging::Options lo;
    lo.level = logging::Level::kDebug;
    lo.outputs.push_back({s_.sink, logging::NewJSONFormatter()});
    s_.logs.Set("commonLogs", logging::Logger(lo));
    user_ = AddUser("owner@example.com");
  }

  // The real tunnel client over HTTP to the loopback tunnel stand-in, in place of the double:
  // what reaches the installations is read from faketvr_.
  void UseTunnelStandIn() {
    faketvr_ = std::make_unique<tctest::faketvr::Server>();
    s_.slots.TVRServerClient = std::make_shared<util::tvr::Client>(faketvr_->Addr(), logging::Logger());
  }

  int64_t AddUser(const std::string& email) {
    int64_t id = 0;
    EXPECT_FALSE(
        s_.db
            ->QueryRow("INSERT INTO users (title, password, email, tvn_password, locale) VALUES ('T', 'x', $1, "
                       "'', 'en') RETURNING id",
                       email)
            .Scan(id));
    return id;
  }
  model::User User(int64_t id) {
    model::User u;
    u.ID = id;
    return u;
  }
  // A domain row as it is, with the given id; the owner holds the role "admin" unless told.
  void InsertDomain(int64_t id, const std::string& name, int64_t owner, const std::string& type = "vms/on-site",
                    bool deleted = false, const std::string& secret = "") {
    ASSERT_FALSE(s_.db
                     ->Exec("INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type, secret, "
                            "history_time) VALUES ($1, $2, now(), $3, 0, $4, NULLIF($5::bytea, ''), CASE WHEN $6 THEN "
                            "now() END)",
                            id, owner, name, type, std::vector<uint8_t>(secret.begin(), secret.end()), deleted)
                     .error());
    // Later domains made through the sequence must not meet this id.
    ASSERT_FALSE(
        s_.db->Exec("SELECT setval(pg_get_serial_sequence('domain', 'id'), (SELECT max(id) FROM domain))").error());
    Grant(id, owner);
  }
  void Grant(int64_t domain, int64_t user, bool ended = false) {
    core::Error err =
        s_.db->Exec("INSERT INTO role (name, domain_id) VALUES ('admin', $1) ON CONFLICT DO NOTHING", domain).error();
    ASSERT_FALSE(err) << err.Message();
    err = s_.db
              ->Exec(
                  "INSERT INTO user_role (user_id, role_id, from_time, to_time) SELECT $2, r.id, now() - interval "
                  "'1 day', CASE WHEN $3 THEN now() END FROM role r WHERE r.domain_id = $1 AND r.name = 'admin'",
                  domain, user, ended)
              .error();
    ASSERT_FALSE(err) << err.Message();
  }
  std::string AddCode(int64_t user, const std::string& code) {
    EXPECT_FALSE(s_.db->Exec("INSERT INTO domain_add_token (user_id, token) VALUES ($1, $2)", user, code).error());
    return code;
  }
  bool CodeUsed(const std::string& code) {
    bool used = false;
    EXPECT_FALSE(
        s_.db->QueryRow("SELECT use_time IS NOT NULL FROM domain_add_token WHERE token = $1", code).Scan(used));
    return used;
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow(sql).Scan(n)) << sql;
    return n;
  }
  // Runs fn in a fresh context's transaction scope.
  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) { return s_.DoInNewContext(fn); }
  static std::string Text(const core::Error& err) {
    if (!err) return "ok";
    if (const auto* h = core::errors::As<util::HTTPError>(err))
      return std::to_string(h->Code) + " " + h->Key + " " + h->Description;
    if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
    return err.Message();
  }
  double ActiveDomainsGauge() { return metrics_->Backend().domainsTotal->WithLabelValues({"active"}).Value(); }

  tctest::clock::FakeClock clock_{core::Time::Date(2026, 3, 1, 10, 0, 0)};
  service::helper::testsupport::FakeServices s_;
  std::shared_ptr<RecordingRoles> roles_ = std::make_shared<RecordingRoles>();
  std::shared_ptr<CodeUsers> users_ = std::make_shared<CodeUsers>();
  std::shared_ptr<TokenAuth> auth_ = std::make_shared<TokenAuth>();
  std::shared_ptr<RecordingTVR> tvr_ = std::make_shared<RecordingTVR>();
  std::unique_ptr<tctest::faketvr::Server> faketvr_;
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<util::metrics::BackendRegistry> metrics_;
  std::shared_ptr<Service> svc_;
  int64_t user_ = 0;
};

// The path of an outside tool, empty when it is not installed.
inline std::string Tool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The tool's first line of output, or "exit: <stderr>" when it fails.
inline std::string RunTool(const std::vector<std::string>& argv) {
  auto child = tctest::subprocess::Child::Start(argv);
  if (!child.ok()) return "start: " + child.error().Message();
  (*child)->CloseStdin();
  auto line = (*child)->ReadLine(30 * core::Second);
  auto status = (*child)->Wait(30 * core::Second);
  if (!status || *status != 0) return "exit: " + (*child)->Stderr();
  return line.value_or("");
}

}  // namespace local_tarvocloud::service::domain::testsupport
