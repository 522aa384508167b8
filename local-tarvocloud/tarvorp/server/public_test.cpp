#include "local-tarvocloud/tarvorp/server/public.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/testing/bodies.h"
#include "local-tarvocloud/tarvorp/server/testing/paced_site.h"
#include "local-tarvocloud/tarvorp/server/testing/tunnel_fixture.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/core/scope_exit.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/server.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/net/net.h"
#include "testing/edge/h2.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

using testsupport::Access;
using testsupport::AskToContinue;
using testsupport::BodyCase;
using testsupport::Device;
using testsupport::EchoOf;
using testsupport::ExpectEchoReply;
using testsupport::ExpectHeldEcho;
using testsupport::Framed;
using testsupport::kContinue;
using testsupport::ParkedFor;
using testsupport::PatternBody;
using testsupport::Relay;
using testsupport::ReplyBody;
namespace mux = lib::mux;

// Each case runs through the HTTP server and through the event-loop front.
class PublicRelay : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Fronts, PublicRelay, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Loop" : "Blocking"; });

TEST_P(PublicRelay, RoutesAndRefusals) {
  Relay r;
  if (GetParam()) r.UseLoopFront();
  struct Case {
    const char* name;
    std::string method, target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;       // exact reply body
    std::string site_uri;   // what the installation saw; "" when nothing reached it
    std::string site_auth;  // its Authorization header
  } cases[] = {
      {"liveness", "GET", "/api/v1/about", {}, 200, "OK!!!", "", ""},
      {"liveness is GET only", "POST", "/api/v1/about", {}, 502, "Proxy with key v1 not found", "", ""},
      {"unknown key", "GET", "/tvr1/nokey/x", {}, 502, "Proxy with key nokey not found", "", ""},
      {"no key at all", "GET", "/x", {}, 502, "Proxy with key  not found", "", ""},
      {"no token", "GET", "/tvr1/17_0/api/x", {}, 401, "User not authorized to have access to this url ", "", ""},
      {"static resource without a token",
       "GET",
       "/tvr1/17_0/app/main.js",
       {{"Authorization", "Bearer cloud"}},
       200,
       "site /app/main.js",
       "/app/main.js",
       ""},
      {"query token with the Bearer prefix",
       "GET",
       "/tvr1/17_0/api/x?authToken=Bearer%20" + Access(7),
       {},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"device token of another domain",
       "GET",
       "/tvr1/17_0/api/x",
       {{"X-Cloud-Auth", Device(18)}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"device token of the domain",
       "GET",
       "/tvr1/17_0/api/x",
       {{"Authorization", "Bearer " + Device(17)}},
       200,
       "site /api/x",
       "/api/x",
       ""},
      {"access token, on-site token added, query rewritten",
       "GET",
       "/tvr1/17_0/api/x?b=2&authToken=" + Access(7) + "&a=1",
       {},
       200,
       "site /api/x",
       "/api/x?a=1&b=2",
       "Bearer domtok"},
      {"any first segment",
       "GET",
       "/elsewhere/17_0/api/y",
       {{"X-Cloud-Auth", Access(7)}},
       200,
       "site /api/y",
       "/api/y",
       "Bearer domtok"},
      {"the path is cleaned before the key and the director read it",
       "GET",
       "/tvr1//17_0/./api/../api/x",
       {{"X-Cloud-Auth", Device(17)}},
       200,
       "site /api/x",
       "/api/x",
       ""},
      {"no static pass for a cleaned-away suffix",
       "GET",
       "/tvr1/17_0/api/x/main.js/..",
       {},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"xml needs a token",
       "GET",
       "/tvr1/17_0/api/feed.xml",
       {},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"swf needs a token",
       "GET",
       "/tvr1/17_0/app/player.swf",
       {},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"the agent's own routes",
       "GET",
       "/tvr1/17_0/_tarvocloud/domainInfo",
       {{"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the agent's own routes, doubled slash",
       "GET",
       "/tvr1/17_0//_tarvocloud/domainInfo",
       {{"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the agent's own routes, dot segments",
       "POST",
       "/tvr1/17_0/a/./../_tarvocloud/disconnect",
       {{"X-Cloud-Auth", Access(7)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the agent's own routes, escaped",
       "GET",
       "/tvr1/17_0/%5Ftarvocloud%2FdomainInfo",
       {{"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the cloud-client API",
       "GET",
       "/tvr1/17_0/api/v1/cc/anything",
       {{"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the cloud-client API root",
       "GET",
       "/tvr1/17_0/api/v1/cc",
       {{"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"a neighbour of the cloud-client API",
       "GET",
       "/tvr1/17_0/api/v1/ccx",
       {{"X-Cloud-Auth", Device(17)}},
       200,
       "site /api/v1/ccx",
       "/api/v1/ccx",
       ""},
      {"escapes reach the installation as sent",
       "GET",
       "/tvr1/17_0/a%2Fb/%41%20c",
       {{"X-Cloud-Auth", Device(17)}},
       200,
       "site /a/b/A c",
       "/a%2Fb/%41%20c",
       ""},
      {"escaped dot segments are cleaned, other escapes kept",
       "GET",
       "/tvr1/17_0/a%2Fb/c/%2e%2E/d",
       {{"X-Cloud-Auth", Device(17)}},
       200,
       "site /a/b/d",
       "/a%2Fb/d",
       ""},
      {"an escaped slash in the key is no separator",
       "GET",
       "/tvr1/17_0%2F_tarvocloud/domainInfo",
       {{"X-Cloud-Auth", Device(17)}},
       502,
       "Proxy with key 17_0/_tarvocloud not found",
       "",
       ""},
      {"an escaped key", "GET", "/tvr1/17%5F0/api/x", {{"X-Cloud-Auth", Device(17)}}, 200, "site /api/x", "/api/x", ""},
      {"the key header wins",
       "GET",
       "/tvr1/nokey/api/z",
       {{"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       200,
       "site /api/z",
       "/api/z",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = r.Seen();
    auto got = r.Do(c.method, c.target, c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    if (c.site_uri.empty()) {
      EXPECT_EQ(r.Seen(), before);
      continue;
    }
    auto s = r.Last();
    EXPECT_EQ(s.uri, c.site_uri);
    EXPECT_EQ(s.header.Get("Authorization"), c.site_auth);
    EXPECT_FALSE(s.header.Has("X-Cloud-Auth"));
    EXPECT_FALSE(s.header.Get("X-Request-Id").empty());
    EXPECT_EQ(s.header.Get("X-Forwarded-For"), "127.0.0.1");
    // The installation's CORS headers are the cloud's business.
    EXPECT_FALSE(got.header.Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(got.header.Has("Access-Control-Allow-Credentials"));
  }
  // One domain-list call for user 7 in the whole table.
  EXPECT_EQ(r.domain_lists.load(), 1);
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/api/x", {{"X-Cloud-Auth", Access(8)}}).status, 200);
  EXPECT_EQ(r.domain_lists.load(), 2);
}

// What a client reads of a reply over a connection of its own, to the connection's end.
std::string ReadToClose(const std::string& addr, const std::string& request) {
  auto c = net::Dial(addr, 5 * core::Second);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return "";
  EXPECT_FALSE((*c)->SetReadTimeout(10 * core::Second));
  EXPECT_FALSE((*c)->Write(request));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_FALSE(core::errors::Is(n.error(), net::ErrTimeout)) << "the reply never ended";
      break;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// A static suffix lets a plain read pass without a token, never a request with a body.
TEST_P(PublicRelay, AStaticPathWithABodyNeedsAToken) {
  Relay r;
  if (GetParam()) r.UseLoopFront();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"GET with a length", "GET /tvr1/17_0/app/main.js HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n", "401"},
      {"HEAD with a length", "HEAD /tvr1/17_0/app/main.css HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n", "401"},
      {"GET chunked", "GET /tvr1/17_0/app/main.js HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n", "401"},
      {"HEAD chunked", "HEAD /tvr1/17_0/app/main.css HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n", "401"},
      {"GET with a length of 0", "GET /tvr1/17_0/app/main.js HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n", "200"},
      {"GET without a body", "GET /tvr1/17_0/app/main.js HTTP/1.1\r\nHost: t\r\n", "200"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = r.Seen();
    std::string body;
    if (c.request.find("chunked") != std::string::npos)
      body = "5\r\nhello\r\n0\r\n\r\n";
    else if (c.request.find("Length: 5") != std::string::npos)
      body = "hello";
    std::string got = ReadToClose(r.FrontAddr(), c.request + "Connection: close\r\n\r\n" + body);
    EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << got;
    EXPECT_EQ(r.Seen(), before + (std::string(c.status) == "200" ? 1 : 0)) << "what reached the installation";
  }
}

// A client asking to continue is told to only once the relay took its request: one it refuses
// gets its answer before it sent a byte of its body, one it takes the 100 and then its reply.
TEST_P(PublicRelay, AClientAskingToContinueIsToldOnlyOnceTheRelayTookItsRequest) {
  Relay r;
  if (GetParam()) r.UseLoopFront();
  const std::string head =
      "POST /tvr1/17_0/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
      "Connection: close\r\n";
  char buf[4096];
  {
    auto c = net::Dial(r.FrontAddr(), 5 * core::Second);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
    ASSERT_FALSE((*c)->Write(head + "\r\n"));
    std::string refused;
    while (refused.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok() && *n > 0) << refused;
      refused.append(buf, *n);
    }
    EXPECT_EQ(refused.rfind("HTTP/1.1 401 ", 0), 0u) << refused;
  }

  auto c = net::Dial(r.FrontAddr(), 5 * core::Second);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->SetReadTimeout(10 * core::Second));
  ASSERT_FALSE((*c)->Write(head + "X-Cloud-Auth: " + Device(17) + "\r\n\r\n"));
  std::string got;
  while (got.size() < kContinue.size()) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << got;
    got.append(buf, *n);
  }
  ASSERT_EQ(got.substr(0, kContinue.size()), kContinue);
  ASSERT_FALSE((*c)->Write("hello"));
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  got.erase(0, kContinue.size());
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("echo 5 hello")) << got;
}

// A reply the site stops sending ends after the relay's idle limit, well before the
// client's own, and ends cut off.
TEST_P(PublicRelay, ASiteThatFallsSilentEndsTheExchange) {
  Relay r(false, 300 * core::Millisecond);
  if (GetParam()) r.UseLoopFront();
  std::string got = ReadToClose(r.FrontAddr(),
                                "GET /tvr1/17_0/stall HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + Device(17) + "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n4\r\npart\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
  r.ReleaseStalls();
  // The connection still serves.
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/api/x", {{"X-Cloud-Auth", Device(17)}}).body, "site /api/x");
}

// A reply the installation or the agent cuts off never reaches the client looking whole.
TEST_P(PublicRelay, ACutOffReplyAbortsTheClientConnection) {
  struct Case {
    const char* path;
    std::string must_have;
  } cases[] = {
      {"/cut/length", "Content-Length: 100\r\n"},
      {"/cut/chunk", "Transfer-Encoding: chunked\r\n"},
      {"/cut/agent", "Transfer-Encoding: chunked\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    Relay r;
    if (GetParam()) r.UseLoopFront();
    std::string got =
        ReadToClose(r.FrontAddr(), "GET /tvr1/17_0" + std::string(c.path) +
                                       " HTTP/1.1\r\nHost: t\r\nX-Cloud-Auth: " + Device(17) + "\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find(c.must_have), std::string::npos) << got;
    auto body = got.substr(got.find("\r\n\r\n") + 4);
    if (std::string(c.path) == "/cut/length") {
      EXPECT_EQ(body, "0123456789");  // 10 of the 100 announced, then the close
    } else {
      EXPECT_NE(body.find("part"), std::string::npos) << body;
      EXPECT_EQ(body.find("0\r\n\r\n"), std::string::npos) << "a chunked reply was finished: " << body;
    }
  }
}

TEST_P(PublicRelay, ChallengesOfTheInstallation) {
  Relay r;
  if (GetParam()) r.UseLoopFront();
  struct Case {
    const char* path;
    const char* challenge;  // null: removed
  } cases[] = {{"/basic", nullptr}, {"/digest", "Digest realm=\"site\""}, {"/empty", nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = r.Do("GET", std::string("/tvr1/17_0") + c.path, {{"X-Cloud-Auth", Device(17)}});
    EXPECT_EQ(got.status, 401);
    if (c.challenge)
      EXPECT_EQ(got.header.Get("WWW-Authenticate"), c.challenge);
    else
      EXPECT_FALSE(got.header.Has("WWW-Authenticate"));
  }
}

TEST_P(PublicRelay, OneAuditRecordForThePlainWebClient) {
  Relay r;
  if (GetParam()) r.UseLoopFront();
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/WebClient/", {{"X-Cloud-Auth", Access(7)}}).status, 200);
  auto audits = r.queue->Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Key, "audit.webclient.start.success");
  EXPECT_EQ(audits[0].Params.UserID, 7);
  EXPECT_EQ(audits[0].Params.Email, "u7@x");
  EXPECT_EQ(audits[0].Params.DomainID, 17);
  // Not for other paths, nor for a refused request.
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/webclientx", {{"X-Cloud-Auth", Access(7)}}).status, 200);
  EXPECT_EQ(r.Do("GET", "/tvr1/17_0/WebClient/").status, 401);
  EXPECT_EQ(r.queue->Audits().size(), 1u);
}

TEST_P(PublicRelay, Websockets) {
  Relay r;
  if (GetParam()) r.UseLoopFront();
  struct Case {
    const char* name;
    std::string auth;
    const char* site_auth;
  } cases[] = {{"device token", Device(17), ""}, {"access token", Access(7), "Bearer domtok"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    h.Set("X-Cloud-Auth", c.auth);
    h.Add("Sec-WebSocket-Protocol", "a");
    h.Add("Sec-WebSocket-Protocol", "b");
    auto conn = ws::Dial("ws://" + r.FrontAddr() + "/tvr1/17_0/live?x=1", h);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ((*conn)->Subprotocol(), "chosen");
    ASSERT_FALSE((*conn)->WriteMessage(ws::MessageType::kText, "ping"));
    auto m = (*conn)->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->second, "echo ping");
    auto seen = r.Last();
    EXPECT_EQ(seen.uri, "/live");  // no query
    EXPECT_EQ(seen.header.Get("Authorization"), c.site_auth);
    EXPECT_EQ(seen.header.Get("Sec-Websocket-Protocol"), "a, b");
  }
  // Nothing past the key: refused, nothing forwarded.
  size_t before = r.Seen();
  http::Header h;
  h.Set("X-Cloud-Auth", Device(17));
  ws::HandshakeReply reply;
  EXPECT_FALSE(ws::Dial("ws://" + r.FrontAddr() + "/tvr1/17_0", h, &reply).ok());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(r.Seen(), before);
  // The web client through the websocket proxy is no audited start.
  auto wc = ws::Dial("ws://" + r.FrontAddr() + "/tvr1/17_0/WebClient/", h);
  ASSERT_TRUE(wc.ok());
  (void)(*wc)->Close();
  EXPECT_TRUE(r.queue->Audits().empty());
}

// Blocking an account takes effect at the next request, although its domain list is kept:
// over the relay and its websockets, with its access token and with its devices' tokens.
TEST_P(PublicRelay, ABlockedUserIsRefusedAtOnce) {
  Relay r;
  if (GetParam()) r.UseLoopFront();
  const std::string refused = "User not authorized to have access to this url ";
  struct Row {
    const char* name;
    std::string token;
  } rows[] = {{"access token", Access(9)}, {"device token of the user", Device(17, 9)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r.blocked_user = 0;
    ASSERT_EQ(r.Do("GET", "/tvr1/17_0/api/x", {{"X-Cloud-Auth", row.token}}).status, 200);
    r.blocked_user = 9;
    int lists = r.domain_lists;
    size_t before = r.Seen();
    auto got = r.Do("GET", "/tvr1/17_0/api/x", {{"X-Cloud-Auth", row.token}});
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.body, refused);
    http::Header h;
    h.Set("X-Cloud-Auth", row.token);
    ws::HandshakeReply reply;
    EXPECT_FALSE(ws::Dial("ws://" + r.FrontAddr() + "/tvr1/17_0/live", h, &reply).ok());
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(r.Seen(), before) << "a blocked user's request reached the installation";
    EXPECT_EQ(r.domain_lists.load(), lists);
    // Another user is not affected.
    EXPECT_EQ(r.Do("GET", "/tvr1/17_0/api/x", {{"X-Cloud-Auth", Access(7)}}).status, 200);
    // Unblocked, the account is let in again; its dropped list is fetched anew.
    r.blocked_user = 0;
    EXPECT_EQ(r.Do("GET", "/tvr1/17_0/api/x", {{"X-Cloud-Auth", row.token}}).status, 200);
  }
  EXPECT_GT(r.domain_lists.load(), 2) << "the blocked user's list was kept";
}

TEST_P(PublicRelay, ConnectionCheck) {
  Relay r(true);
  if (GetParam()) r.UseLoopFront();
  r.svc->RunConnProxyErrHandler();
  auto marked = [&] {
    auto t = r.registry->Expose();
    auto count = [&](const std::string& name) {
      std::string series = name + "{conn_key=\"17_0\"} ";
      auto at = t.find(series);
      if (at == std::string::npos) return std::string("0");
      return t.substr(at + series.size(), t.find('\n', at) - at - series.size());
    };
    return count("conn_proxy_http_error_count") + "/" + count("conn_proxy_http_error_reply_count");
  };
  struct Step {
    int status;
    const char* want;
  } steps[] = {{503, "1/0"}, {503, "1/1"}, {500, "1/2"}, {511, "1/3"}, {512, "1/3"}, {599, "1/3"}, {200, "1/3"}};
  for (auto& s : steps) {
    SCOPED_TRACE(s.status);
    EXPECT_EQ(r.Do("GET", "/tvr1/17_0/status/" + std::to_string(s.status), {{"X-Cloud-Auth", Device(17)}}).status,
              s.status);
    std::string got;
    for (int i = 0; i < 200 && (got = marked()) != s.want; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(got, s.want) << r.registry->Expose();
  }
}

// Plain requests (method, then the head's last fields and what follows them: framing and body)
// to an installation that takes them and never answers, more than the handler pool and than
// each client's share of it, hold none of its threads: each waits counted as served with no
// handler running, a request with a body from another client to a live installation is
// answered meanwhile, and the process's threads stay as they were.
void ExpectPlainRequestsToASilentInstallationLeaveThePoolFree(const std::string& method, const std::string& rest) {
  testsupport::SilentRelay relay;
  if (testing::Test::HasFatalFailure()) return;
  Relay& r = relay.r;
  const size_t threads_before = testsupport::ProcessThreads();
  const std::string token = Device(17);
  testsupport::SilentFlood flood;
  flood.Track(r.svc->GetConn("17_5"));
  const bool under_way = flood.Send(
      r.front->Addr(),
      [&](int c, int) {
        return method + " /tvr1/17_5/api/wait HTTP/1.1\r\nHost: tunnel\r\nX-Cloud-Auth: " + token +
               "\r\nX-Real-Ip: " + testsupport::SilentFlood::IP(c) + "\r\n" + rest;
      },
      [&](size_t each) {
        return r.registry->Expose().find("public_requests_inflight " +
                                         std::to_string(testsupport::SilentFlood::kClients * each) + "\n") !=
               std::string::npos;
      });
  EXPECT_TRUE(under_way) << "requests whose handlers still run or that ended: every one is to wait for its answer; "
                         << flood.why;
  EXPECT_EQ(flood.Open(), size_t{testsupport::SilentFlood::kClients * testsupport::SilentFlood::kCalls});

  auto probe = r.Do("POST", "/tvr1/17_0/echo", {{"X-Cloud-Auth", token}, {"X-Real-Ip", "198.51.100.200"}}, "hello");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "echo 5 hello");

  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  EXPECT_TRUE(flood.EndAll());
  relay.End();
  EXPECT_TRUE(flood.Drained());
}

// Served by the public port's blocking handler, where the front hands what it does not carry
// itself.
TEST(PublicHandler, PlainRequestsToASilentInstallationLeaveThePoolFree) {
  ExpectPlainRequestsToASilentInstallationLeaveThePoolFree("GET", "\r\n");
}

// Replies that come slowly (a piece every 200 ms, held open until the test lets them end) to
// callers of the blocking handler that read none of them meanwhile, more than the handler pool:
// none holds a thread of the pool while it streams, and each arrives byte for byte, one with no
// type of its own with the one its first bytes tell (typed: the installation gives one).
class SlowPlainReplies : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(PublicHandler, SlowPlainReplies, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Typed" : "UntypedByLength"; });

TEST_P(SlowPlainReplies, HoldNoThreadWhileTheyStream) {
  const bool typed = GetParam();
  testsupport::PacedRelay pr(typed
                                 ? testsupport::PacedOptions{.type = "application/octet-stream", .grpc = false}
                                 : testsupport::PacedOptions{.type = "", .grpc = false, .first = 600, .length = 4000});
  auto& site = pr.site;
  auto& r = pr.r;
  if (HasFatalFailure()) return;
  const std::string token = Device(17);
  testsupport::ExpectSlowRepliesHoldNoThread(
      site, r.front->Addr(),
      [&] {
        auto got = r.Do("POST", "/tvr1/17_0/echo", {{"X-Cloud-Auth", token}, {"X-Real-Ip", "198.51.100.200"}}, "hello");
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "echo 5 hello");
      },
      [&](int c, int i) {
        const std::string tail = "stream/" + std::to_string(c) + "/" + std::to_string(i);
        return std::pair{"/" + tail, "GET /tvr1/17_5/" + tail +
                                         " HTTP/1.1\r\nHost: tunnel\r\nConnection: close\r\nX-Cloud-Auth: " + token +
                                         "\r\nX-Real-Ip: " + testsupport::SilentFlood::IP(c) + "\r\n\r\n"};
      },
      [&](const std::string&, const std::string& head, const std::string& sent) {
        if (typed) return head.find("\r\nContent-Type: application/octet-stream\r\n") != std::string::npos;
        return head.find("\r\nContent-Type: " + http::DetectContentType(sent) + "\r\n") != std::string::npos &&
               head.find("\r\nContent-Length: 4000\r\n") != std::string::npos;
      });
}

// What a client gone mid-body left at the installation, got being all its stream brought: the
// head, then at most the sent bytes of the body in the request's own framing (by length as it
// came; chunked in the relay's own chunks, never ended), and once the exchange is over no
// request of the client's left (outlives says otherwise).
void ExpectACutBodyAtTheSite(const std::string& got, const BodyCase& c, const std::string& body, size_t sent,
                             const std::string& client, const char* outlives) {
  auto at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos) << got.substr(0, 200);
  std::string_view rest = std::string_view(got).substr(at + 4);
  if (!c.chunked) {
    EXPECT_NE(got.find("Content-Length: " + std::to_string(c.size) + "\r\n"), std::string::npos) << got.substr(0, at);
    EXPECT_TRUE(rest == std::string_view(body).substr(0, rest.size())) << "the body's bytes differ from the ones sent";
    EXPECT_LE(rest.size(), sent);
  } else {
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got.substr(0, at);
    EXPECT_FALSE(rest.ends_with("0\r\n\r\n")) << "the cut body reached the installation as a whole one";
  }
  auto& shares = http::ClientShares::Process();
  for (int i = 0; i < 500 && shares.RequestsOf(client) != 0; i++) core::SleepFor(20 * core::Millisecond);
  EXPECT_EQ(shares.RequestsOf(client), 0u) << outlives;
}

class PlainBodies : public testing::TestWithParam<BodyCase> {};
INSTANTIATE_TEST_SUITE_P(Kinds, PlainBodies,
                         testing::Values(BodyCase{"InMemory", 1000, false},
                                         BodyCase{"PastTheReadAhead", (size_t{1} << 20) + 1, false},
                                         BodyCase{"Chunked", 40000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The head of a POST of client's to path with a device token of the domain, to its last field's
// line end.
std::string PostHead(const std::string& path, const std::string& client) {
  return "POST " + path + " HTTP/1.1\r\nHost: tunnel\r\nX-Cloud-Auth: " + Device(17) + "\r\nX-Real-Ip: " + client +
         "\r\n";
}

// The same with a body, read whole by the server first (in memory or in its file).
TEST_P(PlainBodies, ToASilentInstallationLeaveThePoolFree) {
  ExpectPlainRequestsToASilentInstallationLeaveThePoolFree("POST", Framed(GetParam(), PatternBody(GetParam().size)));
}

// A plain request's body reaches a live installation byte for byte and framed as it came (by its
// length, or chunked), and while the installation holds its answer the exchange waits with no
// handler running.
TEST_P(PlainBodies, ReachALiveSiteWholeWhileTheirExchangeHoldsNoThread) {
  Relay r;
  const BodyCase& c = GetParam();
  const std::string body = PatternBody(c.size);
  const std::string client = "198.51.100.77";
  auto conn = net::Dial(r.front->Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->SetReadTimeout(20 * core::Second));
  ASSERT_FALSE((*conn)->Write(PostHead("/tvr1/17_0/echo/held", client) + "Connection: close\r\n" + Framed(c, body)));
  const std::string want = EchoOf(c, body);
  ASSERT_NO_FATAL_FAILURE(ExpectHeldEcho(r, want));

  auto& shares = http::ClientShares::Process();
  EXPECT_TRUE(ParkedFor(client)) << "requests " << shares.RequestsOf(client) << ", handlers "
                                 << shares.HandlersOf(client) << ": a handler waits for the site's answer";

  r.ReleaseStalls();
  ExpectEchoReply(**conn, want);
}

// Bodies the public handler is given as they come: a client asking to continue, by its length or
// chunked.
class StreamedBodies : public testing::TestWithParam<BodyCase> {};
INSTANTIATE_TEST_SUITE_P(Kinds, StreamedBodies,
                         testing::Values(BodyCase{"ByLength", 300000, false}, BodyCase{"Chunked", 300000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A body that comes as it is sent reaches a live installation byte for byte and framed as it came,
// and while the client is still sending it no handler runs for the exchange.
TEST_P(StreamedBodies, ReachALiveSiteWholeWhileStillComingWithNoThread) {
  Relay r;
  const BodyCase& c = GetParam();
  const std::string body = PatternBody(c.size);
  const std::string framed = Framed(c, body);
  const size_t head_end = framed.find("\r\n\r\n") + 2;
  const std::string client = "198.51.100.78";
  auto conn = net::Dial(r.front->Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok());
  AskToContinue(**conn,
                PostHead("/tvr1/17_0/echo/held", client) + "Connection: close\r\n" + framed.substr(0, head_end));
  if (HasFatalFailure()) return;
  const std::string_view rest = std::string_view(framed).substr(head_end + 2);
  const size_t half = rest.size() / 2;
  ASSERT_FALSE((*conn)->Write(rest.substr(0, half)));
  EXPECT_TRUE(ParkedFor(client)) << "a handler runs while the client still sends its body";
  ASSERT_FALSE((*conn)->Write(rest.substr(half)));

  const std::string want = EchoOf(c, body);
  ASSERT_NO_FATAL_FAILURE(ExpectHeldEcho(r, want));
  r.ReleaseStalls();
  ExpectEchoReply(**conn, want);
}

// A chunked body that does not ask to continue is read to the server's file first; one past the
// spill limit reaches the handler with its first part there and the rest still coming, and goes
// on from both to a live installation byte for byte, no handler running while the client sends
// the rest.
TEST(StreamedBody, AChunkedOnePastTheSpillLimitReachesALiveSiteWithNoThread) {
  Relay r;
  const BodyCase c{"Chunked", static_cast<size_t>(http::ServerOptions{}.spill_limit) + (size_t{1} << 20), true};
  const std::string client = "198.51.100.84";
  auto conn = net::Dial(r.front->Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->SetReadTimeout(60 * core::Second));
  ASSERT_FALSE((*conn)->Write(PostHead("/tvr1/17_0/echo/held", client) +
                              "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Made as it is sent; the last bytes held back until the exchange is seen waiting.
  const size_t held_back = 64 << 10;
  ASSERT_FALSE(testsupport::SendPattern(**conn, true, 0, c.size - held_back));
  EXPECT_TRUE(ParkedFor(client)) << "a handler runs while the client still sends its body";
  ASSERT_FALSE(testsupport::SendPattern(**conn, true, c.size - held_back, c.size));
  ASSERT_FALSE((*conn)->Write("0\r\n\r\n"));

  ASSERT_NO_FATAL_FAILURE(testsupport::ExpectHeldPatternEcho(r, c));
  r.ReleaseStalls();
  testsupport::ExpectPatternEchoReply(**conn, c);
}

// A client that goes in the middle of a body it sends as it comes ends the body's stream at the
// installation, which got what the client had sent of it.
TEST_P(StreamedBodies, AClientThatGoesMidBodyEndsTheStreamAtTheSite) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  const BodyCase& c = GetParam();
  const std::string body = PatternBody(c.size);
  const std::string framed = Framed(c, body);
  const size_t head_end = framed.find("\r\n\r\n") + 2;
  const std::string client = "198.51.100.79";
  auto conn = net::Dial(r.front->Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok());
  AskToContinue(**conn, PostHead("/tvr1/17_5/api/wait", client) + framed.substr(0, head_end));
  if (HasFatalFailure()) return;
  const std::string_view sent = std::string_view(framed).substr(head_end + 2, 100000);
  ASSERT_FALSE((*conn)->Write(sent));
  auto stream = testsupport::HeldParked(relay.silent, client);
  ASSERT_TRUE(stream) << "no stream held, or a handler runs while the client still sends its body";
  conn->reset();
  std::string got;
  EXPECT_TRUE(testsupport::EndsSoon(*stream, &got)) << "the installation still holds the stream of a client gone";
  ExpectACutBodyAtTheSite(got, c, body, sent.size(), client, "the exchange outlives its client");
  stream.reset();
  relay.End();
}

// A client that leaves (closes its connection) while the body it sends as it comes waits on the
// installation's stream, whose window the silent installation never opens, ends the exchange then:
// its place, its share and its count come back with the installation still connected, and the
// stream at the installation ends.
std::unique_ptr<httptest::Server> H2Front(Relay& r);

void ExpectAClientThatLeavesWhileItsBodyWaitsOnTheSitesWindowToEndTheExchange(bool http2_client) {
  namespace h2 = tctest::edge::h2;
  testsupport::SilentRelay relay;
  if (::testing::Test::HasFatalFailure()) return;
  Relay& r = relay.r;
  std::unique_ptr<httptest::Server> h2front = http2_client ? H2Front(r) : nullptr;
  const size_t threads_before = testsupport::ProcessThreads();
  const std::string client = http2_client ? "198.51.100.87" : "198.51.100.86";
  const std::string path = "/tvr1/17_5/api/wait";
  // Over HTTP/2 what the front's stream window lets the client send, past the installation's
  // window and what the relay buffers on its way; over HTTP/1.1 a piece at a time.
  const std::string body(http2_client ? (1 << 20) - 16384 : 16384, 'x');
  const int64_t declared = 64 << 20;
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<h2::Peer> peer;
  if (http2_client) {
    auto p = h2::Peer::Dial(h2front->Addr());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peer = std::move(*p);
    ASSERT_TRUE(peer->Handshake().ok());
    ASSERT_FALSE(peer->SendHeaders(1,
                                   h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") +
                                       h2::Literal(":path", path) + h2::Literal(":authority", "tunnel") +
                                       h2::Literal("x-cloud-auth", Device(17)) + h2::Literal("x-real-ip", client) +
                                       h2::Literal("content-length", std::to_string(declared)) +
                                       h2::Literal("expect", "100-continue"),
                                   false));
    for (size_t off = 0; off < body.size(); off += 16384)
      ASSERT_FALSE(peer->SendFrame(h2::kData, 0, 1, std::string_view(body).substr(off, 16384)));
  } else {
    auto c = net::Dial(r.front->Addr(), 5 * core::Second);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conn = std::move(*c);
    AskToContinue(*conn, PostHead(path, client) + "Content-Length: " + std::to_string(declared) + "\r\n");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_FALSE(conn->Write(body));
  }
  auto stream = testsupport::HeldParked(relay.silent, client);
  ASSERT_TRUE(stream) << "no stream held, or a handler runs while the client still sends its body";
  // The installation holds its stream's first window unread, and the rest of the body waits on
  // it. Over HTTP/1.1 the client sends a piece at a time until then, so that what it sent past
  // the window is within what the front's socket takes and its close reaches the front behind it.
  int64_t sent = static_cast<int64_t>(body.size());
  auto waits = [&] {
    if (stream->BufferBytes() >= lib::mux::kInitialStreamWindow) return true;
    if (auto n = conn ? conn->WriteNow(body) : core::Result<size_t>(size_t{0}); n.ok())
      sent += static_cast<int64_t>(*n);
    return false;
  };
  for (int i = 0; i < 500 && !waits(); i++) core::SleepFor(20 * core::Millisecond);
  ASSERT_TRUE(waits()) << "the body never filled the installation's window: " << sent;
  ASSERT_LT(sent, declared);

  if (peer)
    peer->Close();
  else
    conn.reset();
  EXPECT_TRUE(testsupport::LeftFor(r, client)) << "the exchange outlives its client: " << r.registry->Expose();
  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  EXPECT_TRUE(testsupport::EndsSoon(*stream)) << "the installation still holds the stream of a client gone";
  stream.reset();
  h2front.reset();
  relay.End();
}

TEST(StreamedBody, AClientThatLeavesWhileItsBodyWaitsOnTheSitesWindowEndsTheExchange) {
  ExpectAClientThatLeavesWhileItsBodyWaitsOnTheSitesWindowToEndTheExchange(false);
}

// A client that stops sending a body it sends as it comes is answered as the server's floor says,
// with 408, and the body's stream at the installation ends.
TEST(StreamedBody, OneTheClientStopsSendingIsAnswered408) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  const std::string client = "198.51.100.80";
  auto conn = net::Dial(r.front->Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok());
  AskToContinue(**conn, PostHead("/tvr1/17_5/api/wait", client) + "Content-Length: 100000\r\n");
  if (HasFatalFailure()) return;
  ASSERT_FALSE((*conn)->Write(std::string(1000, 'x')));
  auto stream = testsupport::HeldParked(relay.silent, client);
  ASSERT_TRUE(stream) << "no stream held, or a handler runs while the client still sends its body";
  ASSERT_FALSE((*conn)->SetReadTimeout(60 * core::Second));
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
  EXPECT_TRUE(testsupport::EndsSoon(*stream)) << "the installation still holds the stream of a body given up";
  stream.reset();
  relay.End();
}

// Many clients asking to continue, and one sending a body declared past the spill limit, each
// trickling its body above the server's floor to an installation that never reads past its
// windows nor answers, more than the handler pool and each client's share of it, and then one
// each to a live installation: none holds a thread, a request with a body from another client to
// the live installation is answered meanwhile, and the process's threads stay as they were.
TEST(StreamedBody, TrickledToASilentAndALiveInstallationLeaveThePoolFree) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  const size_t threads_before = testsupport::ProcessThreads();
  const std::string token = Device(17);
  testsupport::Trickler trickle;
  testsupport::SilentFlood flood;
  flood.Track(r.svc->GetConn("17_5"));
  EXPECT_GT(size_t{testsupport::SilentFlood::kClients * testsupport::SilentFlood::kCalls}, http::HandlerThreadsMax());
  const bool under_way = flood.Rounds(
      [&](int sent) {
        for (int c = 0; c < testsupport::SilentFlood::kClients; c++) {
          for (int i = sent; i < sent + testsupport::SilentFlood::kRound; i++) {
            auto conn = net::Dial(r.front->Addr(), 5 * core::Second);
            ASSERT_TRUE(conn.ok()) << conn.error().Message();
            std::string head = "POST /tvr1/17_5/api/wait HTTP/1.1\r\nHost: tunnel\r\nX-Cloud-Auth: " + token +
                               "\r\nX-Real-Ip: " + testsupport::SilentFlood::IP(c) + "\r\n";
            // The first asks nothing: its declared length alone is past what the server spills.
            if (c == 0 && i == 0)
              head += "Content-Length: " + std::to_string(int64_t{100} << 20) + "\r\n\r\n";
            else
              head += "Expect: 100-continue\r\nContent-Length: 50000000\r\n\r\n";
            ASSERT_FALSE((*conn)->Write(head + std::string(700, 'x')));
            trickle.Add(conn->get());
            flood.calls.push_back(std::move(*conn));
          }
        }
      },
      [&](size_t each) {
        return r.registry->Expose().find("public_requests_inflight " +
                                         std::to_string(testsupport::SilentFlood::kClients * each) + "\n") !=
               std::string::npos;
      });
  EXPECT_TRUE(under_way) << "requests whose handlers still run or that ended: every one is to go on sending; "
                         << flood.why;
  EXPECT_EQ(flood.Open(), size_t{testsupport::SilentFlood::kClients * testsupport::SilentFlood::kCalls});

  // One more from each client, to the live installation, which takes the bodies as they come
  // (past what its server reads ahead, into its own file, on its reactor).
  for (int c = 0; c < testsupport::SilentFlood::kClients; c++) {
    auto conn = net::Dial(r.front->Addr(), 5 * core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE((*conn)->Write("POST /tvr1/17_0/echo HTTP/1.1\r\nHost: tunnel\r\nX-Cloud-Auth: " + token +
                                "\r\nX-Real-Ip: " + testsupport::SilentFlood::IP(c) +
                                "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(2 << 20) + "\r\n\r\n" +
                                std::string(700, 'x')));
    trickle.Add(conn->get());
    flood.calls.push_back(std::move(*conn));
  }
  auto& shares = http::ClientShares::Process();
  auto live_parked = [&] {
    for (int c = 0; c < testsupport::SilentFlood::kClients; c++)
      if (shares.HandlersOf(testsupport::SilentFlood::IP(c)) != 0 ||
          shares.RequestsOf(testsupport::SilentFlood::IP(c)) != size_t{testsupport::SilentFlood::kCalls + 1})
        return false;
    return true;
  };
  for (int i = 0; i < 1000 && !live_parked(); i++) core::SleepFor(20 * core::Millisecond);
  EXPECT_TRUE(live_parked()) << "a handler runs for a body still coming to the live installation";

  auto probe = r.Do("POST", "/tvr1/17_0/echo", {{"X-Cloud-Auth", token}, {"X-Real-Ip", "198.51.100.200"}}, "hello");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "echo 5 hello");

  testsupport::ExpectThePoolAndThreadsAsBefore(threads_before);
  EXPECT_TRUE(live_parked()) << "the live installation's exchanges ended while their bodies still came";
  trickle.Stop();
  EXPECT_TRUE(flood.EndAll());
  relay.End();
  EXPECT_TRUE(flood.Drained());
}

// The public handler over cleartext HTTP/2, as the gRPC port serves its own: the port itself
// speaks HTTP/1.1 alone, and an HTTP/2 request reaches the relay this way.
std::unique_ptr<httptest::Server> H2Front(Relay& r) {
  return std::make_unique<httptest::Server>(http2::NewH2CHandler(
      NewPublicHandler(*r.svc, logging::Logger(), r.registry, NewAuthChecker(r.backend, logging::Logger()),
                       std::make_shared<AuditSender>(true, r.queue))));
}

// A request body the test hands over as it likes, pulled by the HTTP/2 client's loop as its
// bytes come (io::Reader::Wakes), so hundreds of them hold no thread of the client's.
struct Fed {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
  bool ended = false;
  std::function<void()> wake;

  void Add(std::string_view bytes, bool end = false) {
    std::function<void()> w;
    {
      std::lock_guard l(mu);
      pending.append(bytes);
      ended = ended || end;
      w = std::move(wake);
      wake = nullptr;
    }
    cv.notify_all();
    if (w) w();
  }
};

class FedBody : public io::Reader {
 public:
  explicit FedBody(std::shared_ptr<Fed> f) : f_(std::move(f)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    std::unique_lock l(f_->mu);
    f_->cv.wait(l, [&] { return !f_->pending.empty() || f_->ended; });
    return TakeLocked(p, n);
  }
  bool Wakes() override { return true; }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    std::lock_guard l(f_->mu);
    if (f_->pending.empty() && !f_->ended) {
      f_->wake = std::move(wake);
      return io::ErrNotReady;
    }
    return TakeLocked(p, n);
  }

 private:
  size_t TakeLocked(char* p, size_t n) {
    size_t k = std::min(n, f_->pending.size());
    std::memcpy(p, f_->pending.data(), k);
    f_->pending.erase(0, k);
    return k;
  }
  std::shared_ptr<Fed> f_;
};

// A request over HTTP/2 from client asking to continue (so that its handler gets the body as it
// comes), its body fed by feed; length -1: none declared.
std::shared_ptr<http::Request> H2Upload(const std::string& addr, const std::string& path, const std::string& client,
                                        std::shared_ptr<Fed> feed, int64_t length) {
  auto req = std::make_shared<http::Request>(*http::Request::New("POST", "http://" + addr + path));
  req->header.Set("X-Cloud-Auth", Device(17));
  req->header.Set("X-Real-Ip", client);
  req->header.Set("Expect", "100-continue");
  req->body = std::make_unique<FedBody>(std::move(feed));
  req->content_length = length;
  return req;
}

// An HTTP/2 body the server reads whole before the handler (in memory, past that in its file,
// and one of no declared length) reaches a live installation byte for byte, and while the
// installation holds its answer the exchange waits with no handler running.
class PlainBodiesOverHTTP2 : public testing::TestWithParam<BodyCase> {};
INSTANTIATE_TEST_SUITE_P(Kinds, PlainBodiesOverHTTP2,
                         testing::Values(BodyCase{"InMemory", 1000, false},
                                         BodyCase{"PastTheReadAhead", (size_t{1} << 20) + 1, false},
                                         BodyCase{"Chunked", 40000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PlainBodiesOverHTTP2, ReachALiveSiteWholeWhileTheirExchangeHoldsNoThread) {
  Relay r;
  auto h2front = H2Front(r);
  const BodyCase& c = GetParam();
  const std::string body = PatternBody(c.size);
  const std::string client = "198.51.100.83";
  const std::string addr = h2front->Addr();
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto feed = std::make_shared<Fed>();
  auto req = H2Upload(addr, "/tvr1/17_0/echo/held", client, feed, c.chunked ? -1 : static_cast<int64_t>(body.size()));
  req->header.Del("Expect");
  feed->Add(body, true);
  auto reply = std::async(std::launch::async, [&]() -> std::pair<int, std::string> {
    auto resp = h2.RoundTrip(*req);
    if (!resp.ok()) return {0, resp.error().Message()};
    auto got = io::ReadAll(*(*resp)->body);
    return {(*resp)->status_code, got.ok() ? *got : "<read failed: " + got.error().Message() + ">"};
  });
  const std::string want = "echo " + (c.chunked ? std::string("chunked") : std::to_string(c.size)) + " " + body;
  auto held = r.HeldEcho();
  ASSERT_TRUE(held.has_value()) << "the site got no body";
  EXPECT_EQ(held->size(), want.size());
  EXPECT_TRUE(*held == want) << "the body the site read differs from the one sent";
  EXPECT_TRUE(ParkedFor(client)) << "a handler waits for the site's answer";
  r.ReleaseStalls();
  auto [status, got] = reply.get();
  EXPECT_EQ(status, 200) << got.substr(0, 200);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the reply's body differs from the echo of the body sent";
}

// Bodies the public handler is given over HTTP/2 as they come: by their declared length, and
// without one (chunked to the installation).
class StreamedBodiesOverHTTP2 : public testing::TestWithParam<BodyCase> {};
INSTANTIATE_TEST_SUITE_P(Kinds, StreamedBodiesOverHTTP2,
                         testing::Values(BodyCase{"ByLength", 300000, false}, BodyCase{"Chunked", 300000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An HTTP/2 body that comes as it is sent reaches a live installation byte for byte, the reply
// is the installation's echo, and while the client is still sending no handler runs for it.
TEST_P(StreamedBodiesOverHTTP2, ReachALiveSiteWholeWhileStillComingWithNoThread) {
  Relay r;
  auto h2front = H2Front(r);
  const BodyCase& c = GetParam();
  const std::string body = PatternBody(c.size);
  const std::string client = "198.51.100.81";
  const std::string addr = h2front->Addr();
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto feed = std::make_shared<Fed>();
  auto req = H2Upload(addr, "/tvr1/17_0/echo/held", client, feed, c.chunked ? -1 : static_cast<int64_t>(body.size()));
  auto reply = std::async(std::launch::async, [&]() -> std::pair<int, std::string> {
    auto resp = h2.RoundTrip(*req);
    if (!resp.ok()) return {0, resp.error().Message()};
    auto got = io::ReadAll(*(*resp)->body);
    return {(*resp)->status_code, got.ok() ? *got : "<read failed: " + got.error().Message() + ">"};
  });
  const size_t half = body.size() / 2;
  feed->Add(std::string_view(body).substr(0, half));
  EXPECT_TRUE(ParkedFor(client)) << "a handler runs while the client still sends its body";
  feed->Add(std::string_view(body).substr(half), true);

  const std::string want = "echo " + (c.chunked ? std::string("chunked") : std::to_string(c.size)) + " " + body;
  auto held = r.HeldEcho();
  ASSERT_TRUE(held.has_value()) << "the site got no body";
  EXPECT_EQ(held->size(), want.size());
  EXPECT_TRUE(*held == want) << "the body the site read differs from the one sent";
  r.ReleaseStalls();
  auto [status, got] = reply.get();
  EXPECT_EQ(status, 200) << got.substr(0, 200);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the reply's body differs from the echo of the body sent";
}

// A client that resets its HTTP/2 stream in the middle of a body it sends as it comes ends the
// body's stream at the installation, which got what the client had sent of it.
TEST_P(StreamedBodiesOverHTTP2, AClientThatResetsMidBodyEndsTheStreamAtTheSite) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  testsupport::Agent& silent = relay.silent;
  auto h2front = H2Front(r);
  const BodyCase& c = GetParam();
  const std::string body = PatternBody(c.size);
  const std::string client = "198.51.100.82";
  const std::string addr = h2front->Addr();
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto feed = std::make_shared<Fed>();
  auto req = H2Upload(addr, "/tvr1/17_5/api/wait", client, feed, c.chunked ? -1 : static_cast<int64_t>(body.size()));
  auto [rc, cancel] = ctx::Context::Background().WithCancel();
  req->SetContext(rc);
  auto answered = std::make_shared<std::promise<void>>();
  h2.RoundTripAsync(*req, [answered](core::Result<std::unique_ptr<http::Response>>) { answered->set_value(); });
  const std::string_view sent = std::string_view(body).substr(0, 100000);
  feed->Add(sent);
  auto stream = HeldParked(silent, client);
  ASSERT_TRUE(stream) << "no stream held, or a handler runs while the client still sends its body";
  // What the client sent has reached the installation before the reset, so what follows shows
  // that the reset ended the stream and not what went before it.
  std::string got;
  char buf[16 << 10];
  stream->SetReadDeadline(core::Now().Add(20 * core::Second));
  while (got.size() < 1000 || got.find("\r\n\r\n") == std::string::npos) {
    auto n = stream->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << "the installation's stream ended before the reset";
    got.append(buf, *n);
  }
  cancel();
  EXPECT_TRUE(testsupport::EndsSoon(*stream, &got)) << "the installation still holds the stream of a reset request";
  ExpectACutBodyAtTheSite(got, c, body, sent.size(), client, "the exchange outlives its client's stream");
  EXPECT_EQ(answered->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stream.reset();
  relay.End();
}

TEST(StreamedBodyOverHTTP2, AClientThatLeavesWhileItsBodyWaitsOnTheSitesWindowEndsTheExchange) {
  ExpectAClientThatLeavesWhileItsBodyWaitsOnTheSitesWindowToEndTheExchange(true);
}

// A client that stops sending an HTTP/2 body it sends as it comes has its stream ended as the
// server's floor says: answered 408, since the exchange parked for the installation's answer
// has sent nothing on it; and the body's stream at the installation ends with it.
TEST(StreamedBodyOverHTTP2, OneTheClientStopsSendingEndsAtTheFloor) {
  testsupport::SilentRelay relay;
  if (HasFatalFailure()) return;
  Relay& r = relay.r;
  testsupport::Agent& silent = relay.silent;
  auto h2front = H2Front(r);
  const std::string client = "198.51.100.84";
  const std::string addr = h2front->Addr();
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto feed = std::make_shared<Fed>();
  auto req = H2Upload(addr, "/tvr1/17_5/api/wait", client, feed, 100000);
  auto answered = std::make_shared<std::promise<std::string>>();
  h2.RoundTripAsync(*req, [answered](core::Result<std::unique_ptr<http::Response>> resp) {
    answered->set_value(resp.ok() ? core::Sprintf("status %d", (*resp)->status_code) : resp.error().Message());
  });
  feed->Add(std::string(1000, 'x'));
  auto stream = HeldParked(silent, client);
  ASSERT_TRUE(stream) << "no stream held, or a handler runs while the client still sends its body";
  auto ended = answered->get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stalled stream goes on";
  EXPECT_EQ(ended.get(), "status 408");
  EXPECT_TRUE(testsupport::EndsSoon(*stream)) << "the installation still holds the stream of a body given up";
  stream.reset();
  relay.End();
}

// Many clients over HTTP/2, each trickling bodies it sends as it comes to an installation that
// never answers, more than the handler pool and each client's share of it: none holds a thread,
// and a request with a body from another client to the live installation is answered meanwhile.
TEST(StreamedBodyOverHTTP2, TrickledByManyClientsLeaveThePoolFree) {
  testsupport::SilentRelay relay;
  if (testing::Test::HasFatalFailure()) return;
  Relay& r = relay.r;
  auto h2front = H2Front(r);
  const std::string addr = h2front->Addr();
  using testsupport::SilentFlood;
  // One connection a client, its calls streams of it.
  std::vector<std::unique_ptr<http2::Transport>> clients;
  for (int c = 0; c < SilentFlood::kClients; c++)
    clients.push_back(std::make_unique<http2::Transport>([addr]() { return net::Dial(addr, 5 * core::Second); }));
  struct Call {
    std::shared_ptr<Fed> feed = std::make_shared<Fed>();
    std::shared_ptr<http::Request> req;
    ctx::CancelFunc cancel;
  };
  std::mutex mu;
  std::vector<std::shared_ptr<Call>> calls;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string bytes(512, 'y');
    while (!stop) {
      std::vector<std::shared_ptr<Call>> now;
      {
        std::lock_guard l(mu);
        now = calls;
      }
      for (auto& call : now) call->feed->Add(bytes);
      core::SleepFor(200 * core::Millisecond);
    }
  });
  SilentFlood flood;
  flood.Track(r.svc->GetConn("17_5"));
  EXPECT_GT(size_t{SilentFlood::kClients * SilentFlood::kCalls}, http::HandlerThreadsMax());
  EXPECT_GT(size_t{SilentFlood::kCalls}, http::ClientShares::Process().Handlers());
  const bool under_way = flood.Rounds([&](int sent) {
    for (int c = 0; c < SilentFlood::kClients; c++) {
      for (int i = sent; i < sent + SilentFlood::kRound; i++) {
        auto call = std::make_shared<Call>();
        call->req = H2Upload(addr, "/tvr1/17_5/api/wait", SilentFlood::IP(c), call->feed, 50000000);
        auto [rc, cancel] = ctx::Context::Background().WithCancel();
        call->req->SetContext(rc);
        call->cancel = cancel;
        call->feed->Add(std::string(700, 'x'));
        clients[c]->RoundTripAsync(*call->req, [](core::Result<std::unique_ptr<http::Response>>) {});
        std::lock_guard l(mu);
        calls.push_back(std::move(call));
      }
    }
  });
  EXPECT_TRUE(under_way) << "requests whose handlers still run or that ended: every one is to go on sending; "
                         << flood.why;

  http2::Transport other([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto probe = *http::Request::New("POST", "http://" + addr + "/tvr1/17_0/echo", "hello");
  probe.header.Set("X-Cloud-Auth", Device(17));
  probe.header.Set("X-Real-Ip", "198.51.100.200");
  auto [pc, pcancel] = ctx::Context::Background().WithTimeout(30 * core::Second);
  probe.SetContext(pc);
  auto resp = other.RoundTrip(probe);
  EXPECT_TRUE(resp.ok()) << resp.error().Message();
  if (resp.ok()) {
    EXPECT_EQ((*resp)->status_code, 200);
    auto got = io::ReadAll(*(*resp)->body);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), "echo 5 hello");
  }
  EXPECT_LT(http::HandlerThreads().Busy(), size_t{16});

  stop = true;
  trickle.join();
  for (auto& call : calls) call->cancel();
  calls.clear();
  clients.clear();
  for (int i = 0; i < 400 && flood.Open() != 0; i++) core::SleepFor(50 * core::Millisecond);
  EXPECT_EQ(flood.Open(), 0u) << "the exchanges outlive their clients' streams";
  relay.End();
  EXPECT_TRUE(flood.Drained());
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
