#include "local-tarvocloud/tarvorp/server/grpc.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "local-tarvocloud/tarvorp/server/testing/tunnel_fixture.h"
#include "platform/http2/http2.h"
#include "platform/net/net.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

using testsupport::Access;
using testsupport::Device;
using testsupport::Relay;

TEST(GRPCPort, ChecksThenForwardsWithTheOnSiteCredentials) {
  Relay r;
  httptest::Server port(
      NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry, NewAuthChecker(r.backend, logging::Logger())));
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::string site_uri, site_auth;
    std::string method = "POST";
  } cases[] = {
      {"no authority", "/pkg.Svc/Call", {}, 502, "Incorrect authority ", "", ""},
      {"another server's name",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr2"}},
       502,
       "Incorrect authority tvr2",
       "",
       ""},
      {"unknown key",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "nokey"}},
       502,
       "Proxy with key nokey not found",
       "",
       ""},
      {"no token",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"device token",
       "/pkg.Svc/Call?x=1",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       200,
       "site /pkg.Svc/Call",
       "/pkg.Svc/Call?x=1",
       ""},
      {"access token",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"Authorization", "Bearer " + Access(7)}},
       200,
       "site /pkg.Svc/Call",
       "/pkg.Svc/Call",
       "Bearer domtok"},
      {"the agent's own routes",
       "/_tarvocloud/domainInfo",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the agent's own routes, dot segments",
       "/pkg/../_tarvocloud/agentMessage",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the agent's own routes, escaped",
       "/%5Ftarvocloud%2FdomainInfo",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the cloud-client API, escaped dot segments",
       "/pkg/%2e%2e/api/v1/%63c/x",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"the cloud-client API",
       "/api/v1/cc/x",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17)}},
       403,
       "Forbidden",
       "",
       ""},
      {"static resource without a token",
       "/x/y/app.js",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Request-Id", "rid-1"}},
       200,
       "site /x/y/app.js",
       "/x/y/app.js",
       "",
       "GET"},
      {"a call to a static path needs a token",
       "/x/y/app.js",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"a blocked user's access token, its domain list kept",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"Authorization", "Bearer " + Access(9)}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
      {"a blocked user's device token",
       "/pkg.Svc/Call",
       {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}, {"X-Cloud-Auth", Device(17, 9)}},
       401,
       "User not authorized to have access to this url ",
       "",
       ""},
  };
  // User 9 is let in once, so its domain list is kept; then its account is blocked.
  ASSERT_EQ(r.Do("POST", "/pkg.Svc/Call", {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"},
                                          {"Authorization", "Bearer " + Access(9)}}, "", &port)
                .status,
            200);
  r.blocked_user = 9;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = r.Seen();
    auto got = r.Do(c.method, c.path, c.headers, "", &port);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    if (c.site_uri.empty()) {
      EXPECT_EQ(r.Seen(), before);
      continue;
    }
    auto s = r.Last();
    EXPECT_EQ(s.uri, c.site_uri);
    EXPECT_EQ(s.header.Get("Authorization"), c.site_auth);
    for (const char* h : {"X-Cloud-Authority", "X-Cloud-Connkey", "X-Cloud-Auth"}) EXPECT_FALSE(s.header.Has(h)) << h;
    if (c.headers.count("X-Request-Id"))
      EXPECT_EQ(s.header.Get("X-Request-Id"), "rid-1");
    else
      EXPECT_EQ(s.header.Get("X-Request-Id").size(), 20u);  // a new id
  }
}

// An agent that goes away mid-reply: the caller's stream is reset, not ended.
TEST(GRPCPort, AReplyCutOffByTheAgentResetsTheStream) {
  Relay r;
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  std::string addr = port.Addr();
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto req = *http::Request::New("POST", "http://" + addr + "/cut/agent", "");
  req.header.Set("X-Cloud-Authority", "tvr1");
  req.header.Set("X-Cloud-Connkey", "17_0");
  req.header.Set("X-Cloud-Auth", Device(17));
  auto resp = h2.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 200);
  auto body = io::ReadAll(*(*resp)->body);
  EXPECT_FALSE(body.ok()) << "the reply ended as if whole: " << *body;
}

// The call as it went to the agent is logged, its on-site authorization masked.
TEST(GRPCPort, AFailedCallLogsTheOutgoingRequestMasked) {
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs.push_back({sink, logging::NewJSONFormatter()});
  Relay r(false, 5 * core::Minute, logging::Logger(o));
  httptest::Server port(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                                 NewAuthChecker(r.backend, logging::Logger()))));
  auto got = r.Do("POST", "/drop/head?authToken=" + testsupport::Access(7),
                  {{"X-Cloud-Authority", "tvr1"}, {"X-Cloud-Connkey", "17_0"}}, "", &port);
  EXPECT_EQ(got.status, 502);
  std::string line;
  for (auto& l : sink->Lines())
    if (l.find("failed proxying") != std::string::npos) line = l;
  ASSERT_FALSE(line.empty()) << sink->Text();
  EXPECT_NE(line.find("POST /drop/head"), std::string::npos) << line;
  EXPECT_NE(line.find("Authorization: ***"), std::string::npos)
      << "the on-site authorization the director set: " << line;
  EXPECT_EQ(line.find("domtok"), std::string::npos) << line;
  EXPECT_EQ(line.find(testsupport::Access(7)), std::string::npos) << line;
  EXPECT_EQ(line.find("X-Cloud-Authority"), std::string::npos) << "the request as it went out: " << line;
  // At error level, with the dump as its only field beside the connection's.
  EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos) << line;
  EXPECT_EQ(line.find("\"error\":"), std::string::npos) << line;
}

// What the kernel says of the server's end of connections to port: its timers among them.
std::string ServerSockets(const std::string& port) {
  std::string out;
  std::string cmd = "ss -tnoH state established '( sport = :" + port + " )' 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A caller that vanished without a word (a dropped network, a machine switched off) is found
// by TCP keep-alive, however quiet its call was.
TEST(GRPCPort, ItsConnectionsKeepTCPAlive) {
  Relay r;
  auto l = ListenGRPC("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::string addr = (*l)->Addr();
  http::Server srv(http2::NewH2CHandler(NewGRPCProxyHandler(*r.svc, "tvr1", logging::Logger(), r.registry,
                                                            NewAuthChecker(r.backend, logging::Logger()))));
  std::jthread serve([&] { (void)srv.Serve(std::move(*l)); });
  http2::Transport h2([addr]() { return net::Dial(addr, 5 * core::Second); });
  auto req = *http::Request::New("POST", "http://" + addr + "/pkg.Svc/Call", "");
  auto resp = h2.RoundTrip(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 502);  // no authority: the call still kept its connection open
  // The kernel shows one timer a socket: the keep-alive one once what was sent is acknowledged.
  std::string sockets;
  for (int i = 0; i < 100; i++) {
    sockets = ServerSockets(addr.substr(addr.rfind(':') + 1));
    if (sockets.find("timer:(keepalive") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(sockets.find("timer:(keepalive"), std::string::npos) << sockets;
  (void)srv.Close();
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
