#include "local-tarvocloud/util/tvr/tvr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/json/json.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::util::tvr {
namespace {

using tctest::fakehttp::Reply;
using tctest::fakehttp::Seen;

// A tunnel instance: its internal API lists the connections of domain 7, and its relay
// answers cloud-client calls per connection key.
struct Tunnel {
  tctest::fakehttp::Server srv;
  std::mutex mu;
  std::vector<model::ConnectionInfo> conns;
  std::map<std::string, int> fail;                         // connection key -> status of its replies
  std::vector<std::pair<std::string, std::string>> calls;  // key, "METHOD path?query body"
  std::string listing_body;
  std::atomic<int> inflight{0}, max_inflight{0};
  core::Duration delay{};

  Tunnel() {
    srv.AnswerWith([this](const Seen& s) -> Reply {
      if (s.path == "/tvr/api/v1/tvrDomainConnections") {
        std::lock_guard l(mu);
        listing_body = s.body;
        model::TVRDomainConnectionResponse r;
        r.DomainConnections.emplace();
        if (!conns.empty()) r.DomainConnections->push_back({"7", conns});
        return {.body = json::Marshal(r)};
      }
      int now = ++inflight;
      for (int m = max_inflight; now > m && !max_inflight.compare_exchange_weak(m, now);) {
      }
      if (delay > core::Duration{}) std::this_thread::sleep_for(std::chrono::nanoseconds(delay.Nanoseconds()));
      inflight--;
      std::string key = s.header.Get("X-CloudClient-ConnKey");
      std::lock_guard l(mu);
      calls.push_back({key, s.method + " " + s.path + (s.raw_query.empty() ? "" : "?" + s.raw_query) +
                                (s.body.empty() ? "" : " " + s.body)});
      if (auto it = fail.find(key); it != fail.end())
        return {.status = it->second, .body = R"({"key":"k","description":"d"})"};
      if (s.path == "/api/v1/cc/domain/tunnelDevice" && s.method == "POST") return {.body = R"({"deviceUID":"dev-9"})"};
      if (s.path == "/api/v1/cc/domain/tunnelDevice/embeddedStorage" && s.method == "GET")
        return {.body = R"({"state":true})"};
      if (s.path == "/api/v1/cc/domain/cameras")
        return {.body = R"({"nodeName":"N","cameras":[{"accessPoint":"hosts/N/1","displayId":"1","displayName":"Cam",)"
                        R"("comment":"c","geoLatitude":1.5,"geoLongitude":2.5,"geoAzimuth":90,"groupIds":["g1"],)"
                        R"("model":"M","vendor":"V","version":"1"}]})"};
      if (s.path == "/api/v1/cc/domain/groups")
        return {.body = R"({"nodeName":"N","groups":[{"groupId":"g1","name":"G","description":"d","parent":"",)"
                        R"("groups":["g2"]}]})"};
      if (s.path == "/api/v1/cc/lpr/lists")
        return {.body = key == "k1" ? R"([{"id":"L1","name":"first","items":["A1"]},{"id":"L2","name":"two"}])"
                                    : R"([{"id":"L1","name":"later","items":["B2"],"score":0.5}])"};
      if (s.path == "/api/v1/cc/domains/data-loader") return {.status = 204, .content_type = ""};
      return {.body = "{}"};
    });
  }
  void Conns(std::vector<std::pair<std::string, std::vector<std::string>>> keys_caps) {
    std::lock_guard l(mu);
    conns.clear();
    for (auto& [key, caps] : keys_caps) {
      model::ConnectionInfo c;
      c.ID = "7";
      c.ConnKey = key;
      c.TVRInstanceS2SAddress = srv.Addr();
      model::DomainInfoMsg m;
      m.DomainID = "7";
      if (!caps.empty() || key == "empty-caps") m.Capabilities = model::AgentCapabilities{.VMSCapabilities = caps};
      c.DomainInfoMsg = m;
      conns.push_back(c);
    }
  }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  void Clear() {
    std::lock_guard l(mu);
    calls.clear();
  }
};

model::Domain D7() {
  model::Domain d;
  d.ID = 7;
  return d;
}

TEST(TVRClient, EveryOperationReachesItsRouteWithTheKey) {
  Tunnel t;
  t.Conns({{"k1", {"agent.cap.list.cameras", "agent.cap.list.groups"}}});
  Client c(t.srv.Addr(), logging::Logger());
  model::Sync sync;
  sync.Diffs.Users =
      std::vector<model::UserDiff>{{.ID = 5, .Name = "n", .Login = "l", .Password = "p", .IsActive = true}};
  sync.Diffs.UserRoles = std::vector<model::UserRoleDiff>{{.UserID = 5, .IsActive = true}};
  struct Case {
    const char* name;
    std::function<core::Error()> call;
    std::string want;
  } cases[] = {
      {"data loader", [&] { return c.ChangeDomainDataLoaderState(D7(), true); },
       "POST /api/v1/cc/domains/data-loader?enabled=true"},
      {"create device",
       [&] {
         auto r = c.CreateTunnelDevice(D7(), {.DeviceURL = "rtsp://x", .DisplayName = "X"});
         if (r.ok()) {
           EXPECT_EQ(*r, "dev-9");
         }
         return r.ok() ? nullptr : r.error();
       },
       R"(POST /api/v1/cc/domain/tunnelDevice {"deviceUrl":"rtsp://x","displayName":"X","firmware":"","model":"","vendor":""})"},
      {"embedded storage",
       [&] {
         auto r = c.GetCameraEmbeddedStorage(D7(), "d1");
         if (r.ok()) {
           EXPECT_TRUE(*r);
         }
         return r.ok() ? nullptr : r.error();
       },
       R"(GET /api/v1/cc/domain/tunnelDevice/embeddedStorage {"deviceUID":"d1"})"},
      {"cameras",
       [&] {
         auto r = c.GetCamerasByDomain(D7());
         if (!r.ok()) return r.error();
         EXPECT_EQ(r->Cameras.size(), 1u);
         EXPECT_EQ(r->Cameras[0].AccessPoint, "hosts/N/1");
         EXPECT_EQ(r->Cameras[0].GeoAzimuth, 90);
         EXPECT_EQ(r->Cameras[0].IpAddress, "");
         EXPECT_EQ(r->Cameras[0].VMSUid, "");
         EXPECT_EQ(r->Cameras[0].GroupsIDs, std::vector<std::string>{"g1"});
         return core::Error();
       },
       "GET /api/v1/cc/domain/cameras"},
      {"groups",
       [&] {
         auto r = c.GetGroupsByDomain(D7());
         if (!r.ok()) return r.error();
         EXPECT_EQ(r->Groups.size(), 1u);
         EXPECT_EQ(r->Groups[0].Groups, std::vector<std::string>{"g2"});
         return core::Error();
       },
       "GET /api/v1/cc/domain/groups"},
      {"plate lists",
       [&] {
         auto r = c.GetLPRLists(D7());
         return r.ok() ? nullptr : r.error();
       },
       "GET /api/v1/cc/lpr/lists"},
      {"remove device", [&] { return c.RemoveTunnelDevice(D7(), "d1"); },
       R"(DELETE /api/v1/cc/domain/tunnelDevice {"deviceUID":"d1"})"},
      {"faces", [&] { return c.SyncFaces(D7()); }, "POST /api/v1/cc/faces/sync"},
      {"plates", [&] { return c.SyncLPR(D7()); }, "POST /api/v1/cc/lpr/sync"},
      {"unbind", [&] { return c.UnbindVMS(D7()); }, "DELETE /api/v1/cc/domain/unbind"},
      {"storage switch", [&] { return c.UpdateCameraEmbeddedStorage(D7(), "d1", false); },
       R"(POST /api/v1/cc/domain/tunnelDevice/embeddedStorage {"deviceUID":"d1","state":false})"},
      {"security", [&] { return c.UpdateDomainSecurity(D7(), sync); },
       R"(POST /api/v1/cc/domain/security {"Roles":null,"UserRoles":[{"UserID":5,"isActive":true}],"Users":[{"id":5,"isActive":true,"login":"l","name":"n","password":"p"}]})"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    t.Clear();
    auto e = cs.call();
    EXPECT_FALSE(e) << e.Message();
    auto calls = t.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "k1");
    EXPECT_EQ(calls[0].second, cs.want);
  }
  // The listing: the ids in order, no sort unless asked; an empty list still asks.
  auto listed = c.ListTvrDomainConnections(model::DomainList{D7()}, true);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(t.listing_body, R"({"domain_ids":[7],"needSort":true})");
  EXPECT_EQ(listed->at("7").size(), 1u);
  ASSERT_TRUE(c.ListTvrDomainConnections(model::DomainList{}).ok());
  EXPECT_EQ(t.listing_body, R"({"domain_ids":[],"needSort":false})");
}

TEST(TVRClient, CapabilitiesChooseTheConnection) {
  Tunnel t;
  Client c(t.srv.Addr(), logging::Logger());
  t.Conns({{"nocaps", {}}, {"empty-caps", {}}, {"groups-only", {"agent.cap.list.groups"}}});
  auto cams = c.GetCamerasByDomain(D7());
  ASSERT_FALSE(cams.ok());
  EXPECT_EQ(cams.error().Message(), "domain with id 7 isn't connected to tvrserver");
  EXPECT_TRUE(t.Calls().empty());
  ASSERT_TRUE(c.GetGroupsByDomain(D7()).ok());
  EXPECT_EQ(t.Calls().back().first, "groups-only");
  // No capability needed: the first connection.
  ASSERT_FALSE(c.UnbindVMS(D7()));
  EXPECT_EQ(t.Calls().back().first, "nocaps");
  t.Conns({});
  EXPECT_EQ(c.SyncFaces(D7()).Message(), "domain with id 7 isn't connected to tvrserver");
  EXPECT_EQ(c.GetAnyTvrDomainConnection(D7()).error(), ErrNotConnected);
}

TEST(TVRClient, RunnersInTurnAndInParallel) {
  Tunnel t;
  Client c(t.srv.Addr(), logging::Logger());
  t.Conns({{"k1", {}}, {"k2", {}}, {"k3", {}}});
  t.fail["k2"] = 500;
  EXPECT_TRUE(c.ChangeDomainDataLoaderState(D7(), false));
  auto calls = t.Calls();
  ASSERT_EQ(calls.size(), 2u);  // the third is never called
  EXPECT_EQ(calls[1].first, "k2");

  // Plate lists: a list id reported twice is the later connection's.
  t.fail.clear();
  t.Conns({{"k1", {}}, {"k2", {}}});
  auto lists = c.GetLPRLists(D7());
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->size(), 2u);
  for (auto& l : *lists)
    if (l.ID == "L1") {
      EXPECT_EQ(l.Name, "later");
    }

  // Seven connections, two failing: all seven run, five at a time at most.
  t.Clear();
  std::vector<std::pair<std::string, std::vector<std::string>>> seven;
  for (int i = 1; i <= 7; i++) seven.push_back({"p" + std::to_string(i), {}});
  t.Conns(seven);
  t.fail = {{"p2", 500}, {"p5", 500}};
  t.delay = 100 * core::Millisecond;
  auto e = c.SyncFaces(D7());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("500"), std::string::npos) << e.Message();
  EXPECT_EQ(t.Calls().size(), 7u);
  EXPECT_EQ(t.max_inflight.load(), 5);
}

TEST(TVRClient, FailuresOfTheListingAndOfAVanishedConnection) {
  Tunnel t;
  Client c(t.srv.Addr(), logging::Logger());
  t.Conns({{"gone", {}}});
  t.fail["gone"] = 502;  // the relay no longer knows the key
  auto e = c.UnbindVMS(D7());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("unknown error"), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find("502"), std::string::npos) << e.Message();

  tctest::fakehttp::Server down;
  down.Answer({.status = 500, .body = "boom"});
  Client broken(down.Addr(), logging::Logger());
  auto l = broken.ListTvrDomainConnections(model::DomainList{D7()});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "failed list tvr connections: error: '', status: 500. errorBody: 'boom'");
  // A null list reads as nothing connected.
  down.Answer({.body = R"({"domain_connections":null})"});
  EXPECT_EQ(broken.SyncLPR(D7()).Message(), "domain with id 7 isn't connected to tvrserver");
}

}  // namespace
}  // namespace local_tarvocloud::util::tvr
