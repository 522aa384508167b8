/*
 * Drives the fake over real HTTP the way a client would: it asks for the connection list, follows
 * an address and key from it to an agent route, then checks what was recorded. One test carries
 * the state through, so its later steps depend on the earlier ones.
 */
#include "testing/faketvr/faketvr.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"

namespace tctest::faketvr {
namespace {

namespace model = local_tarvocloud::model;

struct Got {
  int status = 0;
  std::string body;
};

// Sends one request, with the connection key header only when key is given. A failed exchange
// marks the test failed and returns status 0, so the caller's own status check fails too.
Got Send(const std::string& method, const std::string& url, const std::string& body, const std::string& key = "") {
  http::Client client;
  auto req = http::Request::New(method, url, body);
  EXPECT_TRUE(req.ok());
  if (!key.empty()) req->header.Set(std::string(kConnKeyHeader), key);
  auto resp = client.Do(*req);
  EXPECT_TRUE(resp.ok()) << resp.error().Message();
  if (!resp.ok()) return {};
  return {(*resp)->status_code, io::ReadAll(*(*resp)->body).value_or("")};
}

TEST(FakeTVR, ListsTheAskedDomainsAndRecordsAgentCalls) {
  Server tvr;
  model::ConnectionInfo late, early;
  late.HTTPErrTimestamp = 200;
  late.PublicAddr = "late.example";
  early.HTTPErrTimestamp = 100;
  early.PublicAddr = "early.example";
  // The later failure is added first and the connection without one last, so the expected order
  // can come only from sorting.
  tvr.Connect(17, late);
  tvr.Connect(17, early);
  tvr.Connect(17, {});
  tvr.Connect(18, {});
  std::string url = "http://" + tvr.Addr() + std::string(kConnectionsPath);
  auto got = Send("GET", url, R"({"domain_ids":[17,19],"needSort":true})");
  ASSERT_EQ(got.status, 200);
  model::TVRDomainConnectionResponse r;
  ASSERT_FALSE(json::Unmarshal(got.body, r));
  // Domain 19 has no connections and is left out, though Listed below still shows it was asked
  // for.
  ASSERT_EQ(r.DomainConnections->size(), 1u);
  // This refers into r, so it must not be used once r is decoded into again at the end.
  const auto& conns = *(*r.DomainConnections)[0].Connections;
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[0].ConnKey, "17_2");  // no failure first, then by the failure's time
  EXPECT_EQ(conns[1].PublicAddr, "early.example");
  EXPECT_EQ(conns[2].PublicAddr, "late.example");
  EXPECT_EQ(conns[0].TVRInstanceS2SAddress, tvr.Addr());
  EXPECT_EQ(tvr.Listed(), (std::vector<std::vector<int64_t>>{{17, 19}}));

  tvr.Answer("/api/v1/cc/domain/tunnelDevice", {.status = 201, .body = R"({"deviceUID":"u1"})"});
  auto made = Send("POST", "http://" + conns[0].TVRInstanceS2SAddress + "/api/v1/cc/domain/tunnelDevice",
                   R"({"model":"C1"})", conns[0].ConnKey);
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.body, R"({"deviceUID":"u1"})");
  // No reply is scripted for this path, so the default 200 applies.
  EXPECT_EQ(Send("POST", "http://" + tvr.Addr() + "/api/v1/cc/faces/sync", "", "18_0").status, 200);
  auto calls = tvr.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/v1/cc/domain/tunnelDevice");
  EXPECT_EQ(calls[0].conn_key, "17_2");
  EXPECT_EQ(calls[0].body, R"({"model":"C1"})");
  EXPECT_EQ(calls[1].conn_key, "18_0");

  tvr.SetDown(true);
  EXPECT_EQ(Send("GET", url, R"({"domain_ids":[17]})").status, 503);
  tvr.SetDown(false);
  // Going down and up again keeps the connections; it is this call that empties the answer for 17.
  tvr.Disconnect(17);
  ASSERT_FALSE(json::Unmarshal(Send("GET", url, R"({"domain_ids":[17]})").body, r));
  EXPECT_TRUE(r.DomainConnections->empty());
}

}  // namespace
}  // namespace tctest::faketvr
