#pragma once
// Test support for the agent's tests: the tunnel server they connect to, its back end
// faked. Included by tests only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

}  // namespace local_tarvocloud::tarvorp::agent::testsupport
