/*
 * Backs the domain tests with doubles and a fixture that wires them into the service. The role and
 * user doubles read and write real rows through the caller's transaction, so their effects roll
 * back with it, while the queue and tunnel doubles keep calls in memory for the test to inspect.
 * SetUpDatabase must fill the pool, config, slots and metrics in s_ before Service::New takes
 * them, and the finished service then goes into its own slot. The insert and query helpers go
 * straight to s_.db, outside the transaction scope that Tx opens.
 */
#include "local-tarvocloud/service/domain/testing/testsupport.h"

#include <unistd.h>

#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "local-tarvocloud/util/tvr/tvr.h"
#include "platform/db/find.h"
#include "testing/faketvr/faketvr.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::service::domain::testsupport {

// The call is recorded before anything can fail, so a refused or rolled back assignment still
// shows in assigned even though no row remains. The returned UserRole is empty; the role id is to
// be found in the tables only.
core::Result<model::UserRole> RecordingRoles::CreateAndAssignDefaultRole(model::DBContext& c, core::Time t,
                                                                         const model::User& u,
                                                                         const model::Domain& d) {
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

// Only an open assignment counts, meaning to_time is NULL. After Grant(5, 7, true) the row has
// to_time set, so n is 0 and the answer is false.
core::Result<bool> RecordingRoles::IsUserHasAdminRoleInDomain(model::DBContext& c, const model::Domain& d,
                                                              const model::User& u) {
  int64_t n = 0;
  TC_CHECK(c.GetTx()
               .QueryRow("SELECT count(*) FROM role r JOIN user_role ur ON ur.role_id = r.id WHERE r.domain_id = $1 "
                         "AND ur.user_id = $2 AND ur.to_time IS NULL AND r.name = 'admin'",
                         d.ID, u.ID)
               .Scan(n));
  return n > 0;
}

// Only r.ID takes part in the look-up; whatever else the caller has filled in r is ignored.
core::Result<std::optional<model::Role>> RecordingRoles::LoadRole(model::DBContext& c, const model::Role& r) {
  return db::Find<model::Role>(c.GetTx(), "SELECT id, name, domain_id FROM role WHERE id = $1", r.ID);
}

// Same test as for the admin role but without the name condition, so an open assignment to a role
// of another name is enough.
core::Result<bool> RecordingRoles::IsUserHasRoleInDomain(model::DBContext& c, const model::Domain& d,
                                                         const model::User& u) {
  int64_t n = 0;
  TC_CHECK(c.GetTx()
               .QueryRow("SELECT count(*) FROM role r JOIN user_role ur ON ur.role_id = r.id WHERE r.domain_id = $1 "
                         "AND ur.user_id = $2 AND ur.to_time IS NULL",
                         d.ID, u.ID)
               .Scan(n));
  return n > 0;
}

core::Error RecordingQueue::PublishTunnelDeviceCreated(model::TVCContext&, int64_t domain_id,
                                                       const model::TunnelDeviceDescription& desc) {
  // The lock covers the writers only. A test that reads these vectors while publishing threads
  // still run has to take m itself.
  std::lock_guard l(m);
  tunnel_devices.emplace_back(domain_id, desc.Brand);
  return nullptr;
}

core::Error RecordingQueue::PublishDomainNeedSecuritySynchronization(const ctx::Context&, const model::Domain& d) {
  std::lock_guard l(m);
  need_security_sync.push_back(d.ID);
  return nullptr;
}

core::Error RecordingQueue::PublishSharedDomains(const ctx::Context&, const model::ShareDomainsEvent& e) {
  std::lock_guard l(m);
  shared.push_back(e);
  return nullptr;
}

// Checking and marking happen in one UPDATE, so when two transactions redeem the same code, at
// PostgreSQL's default isolation the second waits for the first and then matches no row. A
// rollback of the caller's transaction makes the code usable again. The token that comes back
// carries just the user id and the code.
core::Result<std::optional<model::DomainAddToken>> CodeUsers::GetDomainAddTokenByTokenAndMarkAsUsed(
    model::DBContext& c, const std::string& code) {
  auto rows = TC_TRY(c.GetTx().Query(
      "UPDATE domain_add_token SET use_time = now() WHERE token = $1 AND use_time IS NULL RETURNING user_id", code));
  if (rows.Next()) {
    model::DomainAddToken t;
    TC_CHECK(rows.Scan(t.UserID));
    t.Token = code;
    return std::optional<model::DomainAddToken>(t);
  }
  // No row was updated, which means either a spent code or an unknown one. A count of 1 gives the
  // "token.already.used" error with 400; a count of 0 gives an empty optional and no error.
  int64_t n = 0;
  TC_CHECK(c.GetTx().QueryRow("SELECT count(*) FROM domain_add_token WHERE token = $1", code).Scan(n));
  if (n > 0) return util::AsError(std::make_shared<util::Error>("token.already.used", "token already used", 400));
  return std::optional<model::DomainAddToken>();
}

core::Result<model::Sync> CodeUsers::GenerateDiff(model::DBContext&, const model::Domain&, core::Time since) {
  diffs_since.push_back(since);
  model::Sync s;
  // The three lists have different lengths, 2, 3 and 1, so a test that sees a count can tell which
  // list it came from. The elements are default ones without content.
  s.Diffs.Roles = std::vector<model::RoleDiff>(2);
  s.Diffs.UserRoles = std::vector<model::UserRoleDiff>(3);
  s.Diffs.Users = std::vector<model::UserDiff>(1);
  return s;
}

core::Result<std::optional<model::User>> CodeUsers::GetUserByID(model::DBContext& c, int64_t id) {
  // Noted before the query, so ids that have no user are in the list too.
  read.push_back(id);
  auto rows = TC_TRY(c.GetTx().Query("SELECT email, phone_number FROM users WHERE id = $1", id));
  if (!rows.Next()) return std::optional<model::User>();
  model::User u;
  u.ID = id;
  // The column may be NULL, which a plain string could not hold; PhoneNumber then keeps its
  // default value.
  std::optional<std::string> phone;
  TC_CHECK(rows.Scan(u.Email, phone));
  if (phone) u.PhoneNumber = {*phone, true};
  return std::optional<model::User>(u);
}

// The ids are noted in asked before down is looked at, so failed attempts are counted as well. A
// domain without an entry in connections is left out of the answer, not given an empty list: asked
// for 3 and 4 with only "3" configured, the map holds just "3".
core::Result<std::map<std::string, std::vector<model::ConnectionInfo>>> RecordingTVR::ListTvrDomainConnections(
    const model::DomainList& domains, std::optional<bool>) {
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

core::Error RecordingTVR::UpdateDomainSecurity(const model::Domain& d, const model::Sync& s) {
  // Runs before the lock is taken, so the hook may itself call methods of this double; m is not
  // recursive and would deadlock otherwise.
  if (during_security) during_security();
  std::lock_guard l(m);
  security.emplace_back(d.ID, s);
  if (down) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
  return nullptr;
}

core::Error RecordingTVR::ChangeDomainDataLoaderState(const model::Domain& d, bool enabled) {
  std::lock_guard l(m);
  loader.emplace_back(d.ID, enabled);
  if (down) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
  return nullptr;
}

// Measures how many pokes overlap. Each one raises running, sleeps 20 ms without the lock and
// lowers it again, so three parallel callers can bring most_running to 3, while one caller working
// in sequence leaves it at 1.
core::Error RecordingTVR::Poke(const model::Domain& d, const std::string& what) {
  {
    // This guard must end with its block, before the sleep: held longer, it would block on the
    // second lock of the same mutex below.
    std::lock_guard l(m);
    pokes.push_back(what + std::to_string(d.ID));
    most_running = std::max(most_running, ++running);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard l(m);
  running--;
  // A failing poke has already been recorded and has taken its 20 ms. down fails the pokes of all
  // domains, offline those of the listed ones.
  if (down || offline.count(d.ID)) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
  return nullptr;
}

core::Result<std::string> RecordingTVR::CreateTunnelDevice(const model::Domain& d, const model::TunnelDevice& dev) {
  std::lock_guard l(m);
  // Checked before recording, unlike in the security and loader calls, so created lists successful
  // creations only. The uid is next_uid as it stands; a test that needs different uids has to
  // change it between calls.
  if (down) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
  created.push_back(std::to_string(d.ID) + ":" + dev.DisplayName + ":" + dev.DeviceID);
  return next_uid;
}

// Succeeds whatever down says, so a removal can be observed while creation is set to fail.
core::Error RecordingTVR::RemoveTunnelDevice(const model::Domain& d, const std::string& uid) {
  std::lock_guard l(m);
  removed.push_back(std::to_string(d.ID) + ":" + uid);
  return nullptr;
}

core::Result<bool> RecordingTVR::GetCameraEmbeddedStorage(const model::Domain& d, const std::string&) {
  if (down) return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
  return storage;
}

core::Error RecordingTVR::UpdateCameraEmbeddedStorage(const model::Domain&, const std::string&, bool enabled) {
  // One flag serves every domain and camera, so the next GetCameraEmbeddedStorage returns this
  // value for whichever uid is asked.
  storage = enabled;
  return nullptr;
}

// Both kinds go through Poke and share its running counter; for domain 7 they leave "faces7" and
// "lpr7".
core::Error RecordingTVR::SyncFaces(const model::Domain& d) { return Poke(d, "faces"); }
core::Error RecordingTVR::SyncLPR(const model::Domain& d) { return Poke(d, "lpr"); }

core::Error RecordingTVR::UnbindVMS(const model::Domain& d) {
  std::lock_guard l(m);
  unbound.push_back(d.ID);
  return nullptr;
}

DomainTest::DomainTest()
    : roles_(std::make_shared<RecordingRoles>()),
      users_(std::make_shared<CodeUsers>()),
      auth_(std::make_shared<TokenAuth>()),
      tvr_(std::make_shared<RecordingTVR>()),
      queue_(std::make_shared<RecordingQueue>()) {}

// Defined here and not in the header because faketvr::Server is only declared there, and
// destroying the unique_ptr needs the complete type.
DomainTest::~DomainTest() = default;

// A failed ASSERT returns from this method at once, leaving svc_ null and the later slots
// unfilled.
void DomainTest::SetUpDatabase() {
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
  // s_ gets a plain pointer; metrics_ keeps the registry alive and must not be reset while the
  // service is in use.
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

void DomainTest::UseTunnelStandIn() {
  faketvr_ = std::make_unique<tctest::faketvr::Server>();
  s_.slots.TVRServerClient = std::make_shared<util::tvr::Client>(faketvr_->Addr(), logging::Logger());
}

int64_t DomainTest::AddUser(const std::string& email) {
  int64_t id = 0;
  // EXPECT is used since ASSERT works only in functions returning void; after a failure the id
  // stays 0.
  EXPECT_FALSE(s_.db
                   ->QueryRow("INSERT INTO users (title, password, email, tvn_password, locale) VALUES ('T', 'x', $1, "
                              "'', 'en') RETURNING id",
                              email)
                   .Scan(id));
  return id;
}

// An empty secret is stored as NULL, and deleted sets history_time to the current time. The owner
// must exist already, and gets the admin role for a deleted domain too.
void DomainTest::InsertDomain(int64_t id, const std::string& name, int64_t owner, const std::string& type,
                              bool deleted, const std::string& secret) {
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

void DomainTest::Grant(int64_t domain, int64_t user, bool ended) {
  core::Error err =
      s_.db->Exec("INSERT INTO role (name, domain_id) VALUES ('admin', $1) ON CONFLICT DO NOTHING", domain).error();
  ASSERT_FALSE(err) << err.Message();
  // The role is found by domain and name, as the insert above may have added nothing. Starting one
  // day back keeps from_time before to_time when the grant is already ended.
  err = s_.db
            ->Exec("INSERT INTO user_role (user_id, role_id, from_time, to_time) SELECT $2, r.id, now() - interval "
                   "'1 day', CASE WHEN $3 THEN now() END FROM role r WHERE r.domain_id = $1 AND r.name = 'admin'",
                   domain, user, ended)
            .error();
  ASSERT_FALSE(err) << err.Message();
}

std::string DomainTest::AddCode(int64_t user, const std::string& code) {
  EXPECT_FALSE(s_.db->Exec("INSERT INTO domain_add_token (user_id, token) VALUES ($1, $2)", user, code).error());
  return code;
}

bool DomainTest::CodeUsed(const std::string& code) {
  bool used = false;
  EXPECT_FALSE(s_.db->QueryRow("SELECT use_time IS NOT NULL FROM domain_add_token WHERE token = $1", code).Scan(used));
  return used;
}

int64_t DomainTest::Count(const std::string& sql) {
  // A count cannot be -1, so a failed query is not mistaken for an empty result.
  int64_t n = -1;
  EXPECT_FALSE(s_.db->QueryRow(sql).Scan(n)) << sql;
  return n;
}

core::Error DomainTest::Tx(const std::function<core::Error(model::TVCContext&)>& fn) {
  return s_.DoInNewContext(fn);
}

// The most specific kind is tried first. An HTTPError with code 404, key "a.b" and description
// "gone" reads "404 a.b gone"; an application error has status and text only, and no error reads
// "ok".
std::string DomainTest::Text(const core::Error& err) {
  if (!err) return "ok";
  if (const auto* h = core::errors::As<util::HTTPError>(err))
    return std::to_string(h->Code) + " " + h->Key + " " + h->Description;
  if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
  return err.Message();
}

double DomainTest::ActiveDomainsGauge() {
  return metrics_->Backend().domainsTotal->WithLabelValues({"active"}).Value();
}

std::string Tool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Input is closed first so that a tool reading it sees its end and does not wait. Reading and
// waiting may take 30 seconds each; a tool with no exit status by then is reported like one that
// failed, and a start failure has the prefix "start: ".
std::string RunTool(const std::vector<std::string>& argv) {
  auto child = tctest::subprocess::Child::Start(argv);
  if (!child.ok()) return "start: " + child.error().Message();
  (*child)->CloseStdin();
  auto line = (*child)->ReadLine(30 * core::Second);
  auto status = (*child)->Wait(30 * core::Second);
  if (!status || *status != 0) return "exit: " + (*child)->Stderr();
  return line.value_or("");
}

}  // namespace local_tarvocloud::service::domain::testsupport
