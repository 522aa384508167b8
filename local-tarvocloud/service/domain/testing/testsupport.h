#pragma once
// The tests' locator for the domain service: a cloud database of its own, recording doubles
// of the identity services and of the tunnel client (or the real tunnel client in front of
// the loopback tunnel stand-in), and the service over a fixed test key.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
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
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"

namespace tctest::faketvr {
class Server;
}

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
                                                           const model::Domain& d) override;
  core::Result<bool> IsUserHasAdminRoleInDomain(model::DBContext& c, const model::Domain& d,
                                                const model::User& u) override;
  core::Result<std::optional<model::Role>> LoadRole(model::DBContext& c, const model::Role& r) override;
  core::Result<bool> IsUserHasRoleInDomain(model::DBContext& c, const model::Domain& d, const model::User& u) override;
};

// Records the analytics announcements and the calls for security runs.
class RecordingQueue : public model::testsupport::QueueServiceStub {
 public:
  std::mutex m;
  std::vector<model::ShareDomainsEvent> shared;
  std::vector<int64_t> need_security_sync;
  std::vector<std::pair<int64_t, std::string>> tunnel_devices;  // (device domain, brand)
  core::Error PublishTunnelDeviceCreated(model::TVCContext&, int64_t domain_id,
                                         const model::TunnelDeviceDescription& desc) override;
  core::Error PublishDomainNeedSecuritySynchronization(const ctx::Context&, const model::Domain& d) override;
  core::Error PublishSharedDomains(const ctx::Context&, const model::ShareDomainsEvent& e) override;
};

// Redeems codes of "domain_add_token" conditionally, as the user service does.
class CodeUsers : public model::testsupport::UserServiceStub {
 public:
  core::Result<std::optional<model::DomainAddToken>> GetDomainAddTokenByTokenAndMarkAsUsed(
      model::DBContext& c, const std::string& code) override;
  std::vector<core::Time> diffs_since;
  core::Result<model::Sync> GenerateDiff(model::DBContext&, const model::Domain&, core::Time since) override;
  std::vector<int64_t> read;
  core::Result<std::optional<model::User>> GetUserByID(model::DBContext& c, int64_t id) override;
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
      const model::DomainList& domains, std::optional<bool>) override;
  std::vector<std::pair<int64_t, bool>> loader;
  std::vector<std::pair<int64_t, model::Sync>> security;
  std::function<void()> during_security;  // runs inside each security call
  core::Error UpdateDomainSecurity(const model::Domain& d, const model::Sync& s) override;
  core::Error ChangeDomainDataLoaderState(const model::Domain& d, bool enabled) override;
  std::set<int64_t> offline;  // domains whose pokes fail
  std::vector<std::string> pokes;
  int running = 0, most_running = 0;
  core::Error Poke(const model::Domain& d, const std::string& what);
  std::string next_uid = "cam-uid-1";
  std::vector<std::string> created;  // "<installation>:<display name>:<device id>"
  std::vector<std::string> removed;  // "<installation>:<uid>"
  bool storage = true;
  core::Result<std::string> CreateTunnelDevice(const model::Domain& d, const model::TunnelDevice& dev) override;
  core::Error RemoveTunnelDevice(const model::Domain& d, const std::string& uid) override;
  core::Result<bool> GetCameraEmbeddedStorage(const model::Domain& d, const std::string&) override;
  core::Error UpdateCameraEmbeddedStorage(const model::Domain&, const std::string&, bool enabled) override;
  core::Error SyncFaces(const model::Domain& d) override;
  core::Error SyncLPR(const model::Domain& d) override;
  core::Error UnbindVMS(const model::Domain& d) override;
};

class DomainTest : public tctest::pg::DatabaseTest {
 protected:
  DomainTest();
  ~DomainTest() override;
  void SetUpDatabase() override;

  // The real tunnel client over HTTP to the loopback tunnel stand-in, in place of the double:
  // what reaches the installations is read from faketvr_.
  void UseTunnelStandIn();

  int64_t AddUser(const std::string& email);
  model::User User(int64_t id) {
    model::User u;
    u.ID = id;
    return u;
  }
  // A domain row as it is, with the given id; the owner holds the role "admin" unless told.
  void InsertDomain(int64_t id, const std::string& name, int64_t owner, const std::string& type = "vms/on-site",
                    bool deleted = false, const std::string& secret = "");
  void Grant(int64_t domain, int64_t user, bool ended = false);
  std::string AddCode(int64_t user, const std::string& code);
  bool CodeUsed(const std::string& code);
  int64_t Count(const std::string& sql);
  // Runs fn in a fresh context's transaction scope.
  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn);
  static std::string Text(const core::Error& err);
  double ActiveDomainsGauge();

  tctest::clock::FakeClock clock_{core::Time::Date(2026, 3, 1, 10, 0, 0)};
  service::helper::testsupport::FakeServices s_;
  std::shared_ptr<RecordingRoles> roles_;
  std::shared_ptr<CodeUsers> users_;
  std::shared_ptr<TokenAuth> auth_;
  std::shared_ptr<RecordingTVR> tvr_;
  std::unique_ptr<tctest::faketvr::Server> faketvr_;
  std::shared_ptr<RecordingQueue> queue_;
  std::shared_ptr<util::metrics::BackendRegistry> metrics_;
  std::shared_ptr<Service> svc_;
  int64_t user_ = 0;
};

// The path of an outside tool, empty when it is not installed.
std::string Tool(const char* name);

// The tool's first line of output, or "exit: <stderr>" when it fails.
std::string RunTool(const std::vector<std::string>& argv);

}  // namespace local_tarvocloud::service::domain::testsupport
