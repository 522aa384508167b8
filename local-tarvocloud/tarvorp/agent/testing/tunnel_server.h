#pragma once
// Test support for the agent's tests: the tunnel server they connect to, its back end
// faked. Included by tests only.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/tarvorp/agent/agent.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/server/public_front.h"
#include "local-tarvocloud/tarvorp/server/server.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/core/fmt.h"
#include "platform/crypto/hash.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::tarvorp::agent::testsupport {

// A device token of the domain, signed with the device secret of the server below.
inline std::string DeviceToken(int64_t domain) {
  auto input = local_tarvocloud::util::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
               local_tarvocloud::util::Base64URLEncode(core::Sprintf(R"({"DomainID":%d,"Type":"device"})", domain));
  return input + "." + local_tarvocloud::util::Base64URLEncode(*crypto::HMAC(crypto::Hash::kSHA256, "device", input));
}

// The look-up answer that sends an agent to the port at addr.
inline std::string TVRConnReply(const std::string& addr) {
  return core::Sprintf(R"({"connAddr":"%s","connSecured":false,"runProxy":true})", addr);
}

// A tunnel server whose cloud answers the agent's connection look-up with reply() and
// passes every token check for installation 42.
inline std::unique_ptr<server::Server> NewTunnelServer(tctest::fakehttp::Server& cloud,
                                                       std::function<std::string()> reply) {
  cloud.AnswerWith([reply = std::move(reply)](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
    if (s.path == "/api/v3/tvc-backend/tvrConn") return {.body = reply()};
    return {.body = R"({"resultObject":{"key":"42_0","auth_error":""}})"};
  });
  server::Config cfg;
  cfg.TVRPublicHost = "tunnel.example";
  cfg.TVRInstanceName = "tvr1";
  cfg.TarvoCloudAddr = cloud.Addr();
  cfg.JWTSecret = "access";
  cfg.DeviceTokenSecret = "device";
  return std::move(*server::NewTVRServer(cfg));
}

// The tunnel server with its event-loop front (listening on front_listen) and a real agent
// of installation 42 connected to it, relaying to the site at site_addr.
struct AgentTunnel {
  tctest::fakehttp::Server cloud;
  std::shared_ptr<lib::mux::Listener> agents = std::move(*lib::mux::ListenTCP("127.0.0.1:0"));
  std::unique_ptr<server::Server> server;
  std::jthread accept;
  std::unique_ptr<server::PublicFront> front;
  std::string front_addr;
  std::jthread serve;
  std::shared_ptr<Agent> agent;
  ctx::CancelFunc cancel;
  std::future<core::Error> attempt;

  explicit AgentTunnel(const std::string& site_addr, server::PublicFrontOptions o = {},
                       const std::string& front_listen = "127.0.0.1:0") {
    server = NewTunnelServer(cloud, [reply = TVRConnReply(agents->Addr())] { return reply; });
    accept = std::jthread([this] { server->RunAgentConnectionHandlerWithListener(agents); });
    front = std::make_unique<server::PublicFront>(
        server->conns(), logging::Logger(), *server::InitMetrics(),
        server::NewAuthChecker(*server::NewBackendClient(cloud.Addr(), "access", "device", false), logging::Logger()),
        std::make_shared<server::AuditSender>(false, std::make_shared<server::LoggingQueue>(logging::Logger())),
        std::move(o));
    auto l = std::move(*lib::mux::ListenTCP(front_listen));
    front_addr = l->Addr();
    serve = std::jthread([f = front.get(), l = std::move(l)]() mutable { (void)f->Serve(std::move(l)); });

    Config c;
    c.DomainID = "42";
    c.AuthToken = "domain-token";
    c.DefaultPrivateURL = "http://" + site_addr + "/app";
    c.CloudURL = *url::Parse("http://" + cloud.Addr());
    c.Version = {"plan", "branch", "7", "rev"};
    agent = std::move(*Agent::New(c, logging::Logger()));
    std::promise<void> connected;
    agent->OnConnect = [&] { connected.set_value(); };
    auto [cc, cf] = ctx::Context::Background().WithCancel();
    cancel = cf;
    attempt = std::async(std::launch::async, [a = agent, cc = cc] { return a->RunConnectionToServerOnce(cc); });
    EXPECT_EQ(connected.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    agent->OnConnect = nullptr;
  }
  ~AgentTunnel() {
    agent->Disconnect("bye");
    cancel();
    (void)attempt.wait_for(std::chrono::seconds(10));
    front->Close();
    serve = {};
    server->StopAgentHandler();
    accept = {};
  }
};

}  // namespace local_tarvocloud::tarvorp::agent::testsupport
