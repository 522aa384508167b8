// The synchronizer's REST API served on a loopback port over PostgreSQL, with a loopback back
// end answering the token checks and a loopback tunnel server: statuses, bodies and headers as
// callers see them.
#include <gtest/gtest.h>

#include <thread>

#include "local-tarvocloud/configsync/handlers/handlers.h"
#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "local-tarvocloud/configsync/rest/restapi/server.h"
#include "local-tarvocloud/configsync/service/clients/backend.h"
#include "local-tarvocloud/configsync/service/clients/store.h"
#include "local-tarvocloud/configsync/service/service.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/net/net.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/faketvr/faketvr.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::configsync::handlers {
namespace {

namespace api = ::local_tarvocloud::configsync::rest::restapi;
namespace cm = ::local_tarvocloud::model;
using tctest::fakehttp::Reply;

// Publishes nothing; the queue has its own tests.
class QuietQueue final : public service::QueueService {
 public:
  // A null core::Error means success. The callbacks passed in are dropped, so no queue event
  // reaches the service during these tests.
  core::Error OnDeleteNodeEvent(NodeHandler) override { return nullptr; }
  core::Error OnDomainWentOnline(DomainHandler) override { return nullptr; }
  core::Error PublishDomainCameraConfigChanged(const ctx::Context&, int64_t) override { return nullptr; }
  core::Error PublishDomainGroupConfigChanged(const ctx::Context&, int64_t) override { return nullptr; }
};

// The response copied out, so tests can look at it after the response object is gone. Status 0
// marks a request that got no response.
struct Got {
  int status = 0;
  http::Header header;
  std::string body;
};

// Serves one API object on a loopback port until destroyed.
class Running {
 public:
  // The order matters: the API is configured first, the port is opened next, and only then does
  // the thread start. The address is known when the constructor returns, so a test can send at
  // once.
  Running(std::shared_ptr<api::ConfigurationSynchronizerAPI> a, std::vector<net::IPNet> nets) : server(std::move(a)) {
    server.Host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so two servers can run side by side, as the last
    // test needs. The real port comes back from HTTPListener.
    server.Port = 0;
    server.ConfigureAPI({std::move(nets)});
    auto addr = server.HTTPListener();
    EXPECT_TRUE(addr.ok());
    if (addr.ok()) this->addr = *addr;
    // Serve runs until Shutdown and is expected to end without an error. The thread keeps this, so
    // the object must stay where it is; the fixture holds it by unique_ptr.
    thread = std::thread([this] { EXPECT_FALSE(server.Serve()); });
  }
  ~Running() {
    (void)server.Shutdown();
    // Joining after Shutdown lets Serve return first; the other way round this would wait forever.
    // Without the join, destroying a running std::thread would end the whole process.
    thread.join();
  }
  api::Server server;
  std::string addr;
  std::thread thread;
};

// Gives each test a running API with a real store behind it, while the back end and the tunnel
// server are fakes. A request goes from client_ through bound_ to svc_, which reads store_ or asks
// one of the fakes.
class Rest : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto store = service::clients::NewStore(DB().URL(), logging::Logger(), 1);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
    // The token decides the answer: dom is domain 7, user is user 1, off is inactive, and anything
    // else, such as boom, makes the check itself fail with 500. The quotes in the search make the
    // whole token match, not a part of it.
    backend_.AnswerWith([](const tctest::fakehttp::Seen& s) {
      if (s.body.find("\"dom\"") != std::string::npos)
        return Reply{.body = R"({"resultObject":{"active":true,"DomainID":7}})"};
      if (s.body.find("\"user\"") != std::string::npos)
        return Reply{.body = R"({"resultObject":{"active":true,"UserID":1}})"};
      if (s.body.find("\"off\"") != std::string::npos) return Reply{.body = R"({"resultObject":{"active":false}})"};
      return Reply{.status = 500, .body = "{}"};
    });
    config::Config cfg;
    // Mixed case on purpose for the heartbeat test, which sends hosta.
    cfg.Hostname = "HostA";
    svc_ = std::make_shared<service::Service>(
        cfg, logging::Logger(), std::make_shared<QuietQueue>(),
        std::make_shared<service::clients::HTTPBackendClient>(
            backend_.Addr(), ::local_tarvocloud::util::memoize::NewMemoizer(core::Second, core::Millisecond)),
        service::NewTVRClient(tvr_.Addr(), logging::Logger()), store_);
    // Running configures the API in its constructor, so bindApi has to fill the slots before it is
    // built.
    auto bound = std::make_shared<api::ConfigurationSynchronizerAPI>(std::string(api::SwaggerJSON()));
    bindApi(*bound, svc_);
    bound_ = std::make_unique<Running>(bound, *config::ParseNetworks(config::kDefaultInternalNetworks));
  }

  // Sends one request to the given server and reads the whole reply. An absent body and an empty
  // one take different paths here, which the "empty body" case relies on.
  Got Do(const Running& on, const std::string& method, const std::string& target,
         std::vector<std::pair<std::string, std::string>> headers = {}, std::optional<std::string> body = {}) {
    auto req = body ? http::Request::New(method, "http://" + on.addr + target, *body)
                    : http::Request::New(method, "http://" + on.addr + target);
    EXPECT_TRUE(req.ok());
    for (auto& [k, v] : headers) req->header.Set(k, v);
    auto resp = client_.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    // EXPECT does not leave the function, so this return keeps the failed response from being
    // dereferenced. The caller then sees status 0 and fails its own check too.
    if (!resp.ok()) return {};
    Got g{(*resp)->status_code, (*resp)->header, ""};
    auto all = io::ReadAll(*(*resp)->body);
    if (all.ok()) g.body = *all;
    return g;
  }
  // Sends to the fixture's fully bound server; tests that start a server of their own use the
  // other overload.
  Got Do(const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> h = {},
         std::optional<std::string> body = {}) {
    return Do(*bound_, method, target, std::move(h), std::move(body));
  }

  // Stores one camera through the same call a synchronization uses, with a fresh ID each time. The
  // node is N1 and the display id 5 whatever uid is passed, so counts per node gather under N1
  // even for a uid that says N2.
  void AddCamera(int64_t domain, const std::string& ap, const std::string& uid, bool removed = false) {
    model::CFCamera c{.ID = core::NewUUID(),
                      .VmsUid = uid,
                      .NodeName = "N1",
                      .DomainID = domain,
                      .AccessPoint = ap,
                      .DisplayID = "5",
                      .Model = "M",
                      .Vendor = "V"};
    if (removed) c.HistoryTime = core::Now();
    // A null error is success, hence ASSERT_FALSE. A failing ASSERT leaves only this helper, not
    // the calling test, which goes on and fails at its own checks.
    ASSERT_FALSE(store_->ApplyCameraChanges(
        {.ID = core::NewUUID(), .DomainID = domain, .Started = core::Now(), .Finished = core::Now()}, {c}, {}, {}));
    if (removed) {
      ASSERT_FALSE(store_->ApplyCameraChanges(
          {.ID = core::NewUUID(), .DomainID = domain, .Started = core::Now(), .Finished = core::Now()}, {}, {}, {c}));
    }
  }

  const std::string kBase = "/api/v1/configsync";
  // Carries the "Bearer " prefix, while other requests send the bare token; both forms reach the
  // back end as dom.
  const std::vector<std::pair<std::string, std::string>> kDomainToken = {{"Authorization", "Bearer dom"}};
  // Redirects are not followed, so the tests see the server's own status. The timeout turns a
  // hanging server into a failed request.
  http::Client client_{http::ClientOptions{.timeout = 10 * core::Second, .follow_redirects = false}};
  tctest::fakehttp::Server backend_;
  tctest::faketvr::Server tvr_;
  std::shared_ptr<service::clients::PGStore> store_;
  std::shared_ptr<service::Service> svc_;
  // Declared last so that it is destroyed first: its serving thread stops before the service, the
  // store and the two fake servers that its handlers use go away.
  std::unique_ptr<Running> bound_;
};

// Sends requests that break a rule of the router, the token check or the parameter binding, and
// fixes the exact reply for each. Callers may parse these bodies, so both the codes and the texts
// count.
TEST_F(Rest, RefusalsBeforeAnyHandler) {
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    int status;
    // Empty means that the body is not compared, only the status.
    std::string reply;
  };
  // Takes the headers by value, so kDomainToken stays unchanged. A JSON body needs this header:
  // the "no media type" case leaves it out and gets 415.
  auto ct = [](std::vector<std::pair<std::string, std::string>> h) {
    h.emplace_back("Content-Type", "application/json");
    return h;
  };
  // Ends in the question mark, so each row adds just its own query. These rows send no token and
  // still reach the parameter checks.
  const std::string amount = kBase + "/objectsamount?";
  // Some rows break two rules at once to fix the order of checks. "token comes first" sends
  // cut-off JSON without a token and gets 401, not 400; "ids before kinds" has a repeated id and
  // an unknown kind, and the id is reported. Items count from 0, so in 1,x the bad one is
  // domainIds.1. Blank items are dropped before the required check, so %20,%20 counts as missing.
  // An empty body is a missing parameter, 422, while a body that breaks off is a parse failure,
  // 400.
  const std::vector<Case> cases = {
      {"no token",
       "POST",
       kBase + "/sync",
       {},
       {},
       401,
       R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"inactive token",
       "POST",
       kBase + "/sync",
       {{"Authorization", "off"}},
       {},
       401,
       "{\"description\":\"can not validate domain\",\"key\":\"not.unauthorised\",\"inner\":null}\n"},
      {"user token on a domain route",
       "GET",
       kBase + "/groups",
       {{"Authorization", "user"}},
       {},
       401,
       "{\"description\":\"can not validate domain\",\"key\":\"not.unauthorised\",\"inner\":null}\n"},
      {"check fails", "POST", kBase + "/sync", {{"Authorization", "boom"}}, {}, 500, ""},
      {"token comes first", "POST", kBase + "/unitsync", {}, std::string("{"), 401, ""},
      {"bad id item",
       "GET",
       amount + "domainIds=1,x&include=cameras",
       {},
       {},
       422,
       R"({"code":601,"message":"domainIds.1 in query must be of type int64"})"},
      {"ids before kinds",
       "GET",
       amount + "domainIds=1,1&include=bad",
       {},
       {},
       422,
       R"({"code":610,"message":"domainIds in query shouldn't contain duplicates"})"},
      {"no ids left",
       "GET",
       amount + "domainIds=%20,%20&include=cameras",
       {},
       {},
       422,
       R"({"code":602,"message":"domainIds in query is required"})"},
      {"unknown kind",
       "GET",
       amount + "domainIds=1&include=Cameras",
       {},
       {},
       422,
       R"({"code":606,"message":"include.0 in query should be one of [cameras detectors archives]"})"},
      {"kind twice",
       "GET",
       amount + "domainIds=1&include=cameras,cameras",
       {},
       {},
       422,
       R"({"code":610,"message":"include in query shouldn't contain duplicates"})"},
      {"letters as domain",
       "GET",
       kBase + "/objects?domainId=ab&include=cameras",
       {{"Authorization", "user"}},
       {},
       422,
       R"({"code":601,"message":"domainId in query must be of type int64: \"ab\""})"},
      {"device id too long",
       "GET",
       kBase + "/cameras/uid?deviceId=123456789",
       {},
       {},
       422,
       R"({"code":605,"message":"deviceId in query should match '^[0-9]{1,8}$'"})"},
      {"removed missing", "POST", kBase + "/unitsync", ct(kDomainToken),
       std::string(R"({"added":[],"changed":[],"nodeName":""})"), 422,
       R"({"code":602,"message":"removed in body is required"})"},
      {"unit without type", "POST", kBase + "/unitsync", ct(kDomainToken),
       std::string(R"({"added":[{"uid":"u"}],"changed":[],"nodeName":"","removed":[]})"), 422,
       R"({"code":602,"message":"type in body is required"})"},
      {"empty body", "POST", kBase + "/unitsync", ct(kDomainToken), std::string(""), 422,
       R"({"code":602,"message":"body in body is required"})"},
      {"body cut off", "POST", kBase + "/unitsync", ct(kDomainToken), std::string(R"({"added":[)"), 400, ""},
      {"no media type", "POST", kBase + "/unitsync", kDomainToken, std::string("{}"), 415, ""},
      {"wrong method", "PUT", kBase + "/sync", {}, {}, 405, ""},
      {"unknown path",
       "GET",
       kBase + "/nothing",
       {},
       {},
       404,
       R"({"code":404,"message":"path /api/v1/configsync/nothing was not found"})"},
      {"html only", "GET", kBase + "/heartbeat", {{"Accept", "text/html"}}, {}, 406, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same check lines.
    SCOPED_TRACE(c.name);
    Got g = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(g.status, c.status) << g.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(g.body, c.reply);
    }
    // A 405 has to tell the caller what is allowed; the route in that row, /sync, takes only POST.
    if (c.status == 405) {
      EXPECT_EQ(g.header.Get("Allow"), "POST");
    }
  }
}

// Fixes how each route shows that it has nothing, because the routes differ: no body at all, an
// empty list, or null. Changing a converter to return another kind of empty value breaks one of
// these rows.
TEST_F(Rest, EmptyMirrorReplies) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, content_type;
  };
  // The first three send no body yet still name JSON as the content type. The encoded brackets in
  // the third spell filter[displayId]. The null for groups comes from convertGroupList, the [] for
  // camerasDomain from convertCameraGroupFirstLevelList.
  const std::vector<Case> cases = {
      {kBase + "/cameras", kDomainToken, "", "application/json"},
      {kBase + "/camerasInternal?domainId=7", {}, "", "application/json"},
      {kBase + "/cameras/common?filter%5BdisplayId%5D=5", {}, "", "application/json"},
      {kBase + "/camerasDomain", kDomainToken, "{\"cameras\":[]}\n", "application/json"},
      {kBase + "/groups", kDomainToken, "{\"groups\":null}\n", "application/json"},
      {kBase + "/objectsamount?domainIds=7&include=cameras", {}, "[]\n", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Got g = Do("GET", c.target, c.headers);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, c.body);
    EXPECT_EQ(g.header.Get("Content-Type"), c.content_type);
  }
}

// Stores four cameras in three domains, with device numbers picked so that a loose match or a
// missing domain filter would show up in the replies.
TEST_F(Rest, MirrorReadBack) {
  AddCamera(7, "hosts/N1/DeviceIpint.7/SourceEndpoint.video:0:0", "hosts/N1/DeviceIpint.7");
  // 17 ends in 7, so a search for device 7 that compared only the end of the uid would find two
  // cameras instead of one.
  AddCamera(8, "hosts/N1/DeviceIpint.17/SourceEndpoint.video:0:0", "hosts/N1/DeviceIpint.17");
  AddCamera(8, "hosts/N1/DeviceIpint.9/SourceEndpoint.video:0:0", "hosts/N1/DeviceIpint.9");
  // The second device 9, in another domain. The uid route takes no domain, so a search for 9 finds
  // two cameras and cannot choose.
  AddCamera(9, "hosts/N2/DeviceIpint.9/SourceEndpoint.video:0:0", "hosts/N2/DeviceIpint.9");
  Got g = Do("GET", kBase + "/cameras/uid?deviceId=7");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "{\"uid\":\"hosts/N1/DeviceIpint.7\"}\n");
  g = Do("GET", kBase + "/cameras/uid?deviceId=00000007");
  // Eight digits pass the parameter's pattern, but the id is compared as text and not as a number:
  // 00000007 is not 7, so no row is found.
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, "{\"description\":\"\",\"key\":\"sql: no rows in result set\",\"inner\":null}\n");
  g = Do("GET", kBase + "/cameras/uid?deviceId=9");
  // Two matches are reported as an error instead of returning either camera. The error is no
  // HTTPError and not the no-rows one, so it becomes 500.
  EXPECT_EQ(g.status, 500);
  EXPECT_EQ(g.body, "{\"description\":\"\",\"key\":\"not unique value found\",\"inner\":null}\n");
  g = Do("GET", kBase + "/cameras", kDomainToken);
  EXPECT_EQ(g.status, 200);
  EXPECT_NE(g.body.find(R"("accessPoint":"hosts/N1/DeviceIpint.7/SourceEndpoint.video:0:0")"), std::string::npos)
      << g.body;
  // Device 17 belongs to domain 8; its absence shows that the list is limited to the token's
  // domain, 7.
  EXPECT_EQ(g.body.find("DeviceIpint.17"), std::string::npos);
  g = Do("GET", kBase + "/objectsamount?domainIds=8,%207&include=cameras");
  EXPECT_EQ(g.status, 200);
  // The ids were sent as 8 and then 7, with a blank before the 7. The blank is trimmed, and the
  // reply is ordered by domain id. Domain 8 counts two cameras under N1, and domain 9 is left out
  // because it was not asked for.
  EXPECT_EQ(g.body, R"([{"domainId":7,"nodes":[{"amount":{"cameras":1},"name":"N1"}]},)"
                    R"({"domainId":8,"nodes":[{"amount":{"cameras":2},"name":"N1"}]}])"
                    "\n");
  g = Do("GET", kBase + "/camerasDomain", kDomainToken);
  // AddCamera sets no creation time and no group. The zero time is written as year 1, and the
  // camera still carries one group entry with empty fields.
  EXPECT_EQ(g.body, R"({"cameras":[{"accessPoint":"hosts/N1/DeviceIpint.7/SourceEndpoint.video:0:0",)"
                    R"("createdTime":"0001-01-01T00:00:00.000Z","displayId":"5","displayName":"",)"
                    R"("groups":[{"groupId":"","groupName":""}]}]})"
                    "\n");
}

// Gives the user a role in one of two domains and checks that the role, not the data, decides who
// may read.
TEST_F(Rest, ObjectsNeedARoleInTheDomain) {
  // User 1 is the id the fake back end returns for the token user. Both domains exist, but the
  // role belongs to domain 7 only. The rows go in so that each one refers to ids that are already
  // there.
  for (const char* sql :
       {"INSERT INTO users (id, create_time, title, password, email, salt, tvn_password, tvn_change_time, locale, "
        "user_specified_password, reports, is_admin, is_blocked, old_passwords) VALUES (1, now(), 'u', 'x', 'u@x', "
        "'s', '', now(), 'en', false, true, false, false, '{}')",
        "INSERT INTO domain (id, name, type, create_time, mm_size) VALUES (7, 'a', 'vms/on-site', now(), 0), "
        "(8, 'b', 'vms/on-site', now(), 0)",
        "INSERT INTO role (id, create_time, create_user_id, name, domain_id) VALUES (1, now(), 1, 'admin', 7)",
        "INSERT INTO user_role (user_id, role_id, from_user_id) VALUES (1, 1, 1)"}) {
    auto made = Pool().Exec(sql);
    // A failed insert stops the test here, with the statement in the message; otherwise it would
    // show up later as a puzzling 403.
    ASSERT_TRUE(made.ok()) << sql << ": " << made.error().Message();
  }
  AddCamera(7, "hosts/N1/A/0", "hosts/N1/A");
  // Domain 8 has a camera too, so the refusal below cannot come from an empty domain.
  AddCamera(8, "hosts/N1/B/0", "hosts/N1/B");
  Got g = Do("GET", kBase + "/objects?domainId=8&include=cameras", {{"Authorization", "Bearer user"}});
  EXPECT_EQ(g.status, 403);
  EXPECT_EQ(g.body, R"({"description":"user.has.no.role.in.domain","key":"user.has.no.role.in.domain","inner":null})"
                    "\n");
  // The last "include" counts.
  g = Do("GET", kBase + "/objects?domainId=7&include=archives&include=cameras", {{"Authorization", "Bearer user"}});
  EXPECT_EQ(g.status, 200);
  // The camera is found although archives was named first, so the later value replaced the earlier
  // one and was not added to it.
  EXPECT_NE(g.body.find("hosts/N1/A/0"), std::string::npos) << g.body;
  // A kind without entries is present as null, not missing and not [], because the handler leaves
  // its list unset.
  EXPECT_NE(g.body.find(R"("archives":null)"), std::string::npos) << g.body;
  EXPECT_NE(g.body.find(R"("detectors":null)"), std::string::npos) << g.body;
}

// Covers the routes that need neither a token nor stored data, and the request id header that
// comes with the replies.
TEST_F(Rest, DescriptionHeartbeatAndRequestIds) {
  Got g = Do("POST", "/swagger.json");
  EXPECT_EQ(g.status, 200);
  // This route sits outside the base path and returns the text byte for byte. The API's own
  // operation below returns it compacted, with a newline at the end.
  EXPECT_EQ(g.body, api::SwaggerJSON());
  g = Do("GET", kBase + "/swagger");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, *json::Compact(api::SwaggerJSON()) + "\n");
  g = Do("GET", kBase + "/docs");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(g.body.find("Configuration synchronizer"), std::string::npos);
  // An empty value counts as no value: compared with HostA it would not match and would give 400.
  // The hosta row shows that case is ignored, and the last row that another name is refused.
  const std::pair<std::string, int> beats[] = {
      {"", 200}, {"?hostname=", 200}, {"?hostname=hosta", 200}, {"?hostname=other", 400}};
  for (const auto& [q, status] : beats) {
    SCOPED_TRACE(q);
    g = Do("GET", kBase + "/heartbeat" + q, {{"X-Request-Id", "rid-1"}});
    EXPECT_EQ(g.status, status);
    EXPECT_EQ(g.body, "");
    // The caller's id comes back unchanged, on the 400 as well as on the 200 replies.
    EXPECT_EQ(g.header.Get("X-Request-Id"), "rid-1");
  }
  g = Do("GET", kBase + "/heartbeat");
  // Without an id from the caller the server makes one of 20 characters. Only the length is
  // checked, since the value is not known beforehand.
  EXPECT_EQ(g.header.Get("X-Request-Id").size(), 20u);
}

// Runs a full synchronization, then one that fails, then a unit report, and reads the results back
// through the public routes instead of the store.
TEST_F(Rest, SyncAndUnitsThroughTheirRoutes) {
  cm::ConnectionInfo conn;
  conn.DomainInfoMsg = cm::DomainInfoMsg{};
  // The agent announces both lists, so the first synchronization is able to fetch cameras and
  // groups alike.
  conn.DomainInfoMsg->Capabilities =
      cm::AgentCapabilities{std::vector<std::string>{"agent.cap.list.cameras", "agent.cap.list.groups"}};
  // Domain 7 is the one the token dom stands for; a connection under another id would not be found
  // for these requests.
  tvr_.Connect(7, conn);
  tvr_.Answer("/api/v1/cc/domain/cameras",
              Reply{.body = R"({"cameras":[{"accessPoint":"a/1","displayId":"1","model":"M","vendor":"V"}]})"});
  tvr_.Answer("/api/v1/cc/domain/groups", Reply{.body = R"({"groups":[{"groupId":"g","name":"G"}]})"});
  Got g = Do("POST", kBase + "/sync", kDomainToken);
  // Success is 201 with no body, so a caller learns the result of the synchronization only by
  // reading it back.
  EXPECT_EQ(g.status, 201) << g.body;
  EXPECT_EQ(g.body, "");
  // The agent sent only groupId and name. The fields it left out come back as empty strings and an
  // empty list, not as null.
  EXPECT_EQ(Do("GET", kBase + "/groups", kDomainToken).body,
            R"({"groups":[{"description":"","groupId":"g","groups":[],"name":"G","parent":""}]})"
            "\n");
  // A camera list that cannot be fetched: the reply is its failure and the groups stay.
  tvr_.Clear();
  tvr_.Answer("/api/v1/cc/domain/cameras", Reply{.status = 500, .body = "{}"});
  g = Do("POST", kBase + "/sync", kDomainToken);
  EXPECT_EQ(g.status, 500);
  // The first synchronization did ask for the groups, so this holds only because Clear dropped its
  // calls. A failed camera fetch ends the run before the groups are requested, which leaves the
  // stored ones alone.
  for (const auto& c : tvr_.Calls()) EXPECT_NE(c.path, "/api/v1/cc/domain/groups");

  // Five added entries, of which two are kept: d1 as a detector, and a1 as an archive although its
  // type says AVDetector. The null entry, z with neither part, and bad, a storage type with a
  // detector part, are skipped without failing the request. The media type is accepted with a
  // charset after it.
  g = Do("POST", kBase + "/unitsync", {{"Authorization", "dom"}, {"Content-Type", "application/json; charset=utf-8"}},
         std::string(R"({"nodeName":"N1","added":[{"type":"AVDetector","uid":"d1","detector":{"detectorType":"m"}},)"
                     R"({"type":"AVDetector","uid":"a1","archive":{"size":5}},null,{"type":"X","uid":"z"},)"
                     R"({"type":"MultimediaStorage","uid":"bad","detector":{}}],"changed":[],"removed":[]})"));
  EXPECT_EQ(g.status, 201) << g.body;
  // The 5 under archives is the size of a1, not a count, as only one archive was kept. The
  // detector total of 1 shows that bad was not counted.
  EXPECT_EQ(Do("GET", kBase + "/objectsamount?domainIds=7&include=archives,detectors").body,
            R"([{"domainId":7,"nodes":[{"amount":{"archives":5,"detectors":{"total":1,"types":[{"amount":1,)"
            R"("detectorType":"m"}]}},"name":"N1"}]}])"
            "\n");
}

// Checks what the server does by itself: its answers for slots nobody filled, the network limit on
// internal routes, and the closing of each connection after one reply.
TEST_F(Rest, PlaceholdersInternalRoutesAndOneRequestPerConnection) {
  // No bindApi here, so every handler and both token checks are still the API's placeholders.
  auto bare = std::make_shared<api::ConfigurationSynchronizerAPI>(std::string(api::SwaggerJSON()));
  Running unbound(bare, *config::ParseNetworks("10.0.0.0/8"));
  Got g = Do(unbound, "GET", kBase + "/heartbeat");
  EXPECT_EQ(g.status, 501);
  EXPECT_EQ(g.body, "\"operation description.Heartbeat has not yet been implemented\"\n");
  // The token check is a placeholder too and runs before the handler, so the 501 names the missing
  // check and not the missing operation.
  g = Do(unbound, "POST", kBase + "/sync", {{"Authorization", "any"}});
  EXPECT_EQ(g.status, 501);
  EXPECT_EQ(g.body, R"({"code":501,"message":"api key auth (DomainToken) Authorization from header param )"
                    R"([Authorization] has not yet been implemented"})");
  // One query string serves all internal routes by carrying the parameters of each. The reply is
  // 403 and not the 501 of an unbound handler, so the network limit is applied before the handler
  // is reached.
  for (auto route : api::kInternalRoutes) {
    SCOPED_TRACE(route);
    g = Do(unbound, "GET",
           kBase + std::string(route) +
               "?domainId=1&deviceId=1&domainIds=1&include=cameras&"
               "filter%5BdisplayId%5D=1");
    EXPECT_EQ(g.status, 403);
    EXPECT_EQ(g.body, R"({"code":403,"message":"route is internal"})");
    // Every spelling the router cleans is the same route, refused the same way.
    const std::string rest = std::string(route).substr(1);
    // The leading slash was cut from the route so that each row can place its own. The rows add a
    // trailing slash, double slashes, dot segments both plain and percent-encoded, and a method in
    // small letters. A limit that compared the raw path would miss them.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", kBase + "/" + rest + "/"},
             {"GET", kBase + "//" + rest},
             {"GET", kBase + "/./" + rest},
             {"GET", kBase + "/x/../" + rest},
             {"GET", kBase + "/x/%2e%2e/" + rest},
             {"GET", "/api/v1//configsync/" + rest},
             {"get", kBase + "/" + rest},
         }) {
      // Written to a plain connection so that path and method reach the server exactly as spelled,
      // with no client in between to tidy them.
      auto conn = net::Dial(unbound.addr, 5 * core::Second);
      ASSERT_TRUE(conn.ok());
      ASSERT_FALSE(
          (*conn)->Write(method + " " + target + "?domainId=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      // The request asked for the connection to be closed, so reading to the end finishes once the
      // reply is complete.
      auto all = io::ReadAll(**conn);
      ASSERT_TRUE(all.ok());
      // Only the status line is compared; the message was already checked above for the plain
      // spelling.
      EXPECT_TRUE(all->starts_with("HTTP/1.1 403 ")) << method << " " << target << ": " << *all;
    }
  }

  // Two requests sent together: one reply, then the connection ends.
  auto conn = net::Dial(bound_->addr, 5 * core::Second);
  ASSERT_TRUE(conn.ok());
  std::string two =
      "GET " + kBase + "/heartbeat HTTP/1.1\r\nHost: x\r\n\r\nGET " + kBase + "/heartbeat HTTP/1.1\r\nHost: x\r\n\r\n";
  // Both requests go out in one write, and neither asks for the connection to be closed, so
  // closing it is the server's own decision.
  ASSERT_FALSE((*conn)->Write(two));
  // This read ends only when the server closes. A server that kept the connection open would leave
  // the test waiting here.
  auto all = io::ReadAll(**conn);
  ASSERT_TRUE(all.ok());
  size_t replies = 0;
  // Counts status lines. A heartbeat reply has no body, so the searched text cannot turn up as
  // content and be counted twice.
  for (size_t at = all->find("HTTP/1.1 "); at != std::string::npos; at = all->find("HTTP/1.1 ", at + 1)) replies++;
  EXPECT_EQ(replies, 1u) << *all;
  // The header tells the client that the second request was not taken and has to be sent again on
  // a new connection.
  EXPECT_NE(all->find("Connection: close"), std::string::npos) << *all;
}

}  // namespace
}  // namespace local_tarvocloud::configsync::handlers
