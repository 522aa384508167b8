/*
 * Builds the served web API for the tests and gives them credentials and log access. WebAPI
 * returns a function that the engine calls later with its own services, config and registry.
 * Tokens and SetDomainSecret write through that running engine, so they need E() to be set; the
 * secret returned by SetDomainSecret is what Signed takes as its key.
 */
#include "local-tarvocloud/handler/cloud/testing/engine.h"

#include "local-tarvocloud/handler/cloud/cloud.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/util/logs.h"

namespace local_tarvocloud::handler::cloud::testing {

v3::testing::ServeFn WebAPI(ExtraRoutes extra) {
  return [extra = std::move(extra)](v3::testing::Engine& e, const util::LogMap& logs) {
    Mounted m = MountAPI(e.Services(), e.Config(), logs, e.Registry());
    // An empty function would throw when called, and the default argument is empty.
    if (extra) extra(*m.engine, e);
    return m.handler;
  };
}

model::OAuthTokens WebTest::Tokens(const model::User& u, const std::string& client_id) {
  model::OAuthTokens t;
  auto& s = E().Services();
  // A blocked account gets no new pair: its tokens are those it held when it was blocked.
  model::User before = u;
  before.IsBlocked = false;
  core::Error err = s.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    auto issued = TC_TRY(s.AuthService()->GenerateTokens(
        c, before, client_id.empty() ? "client-" + core::NewUUID() : client_id, "127.0.0.1"));
    t = issued.Tokens;
    // Returned as the callback's error, so a suspicious sign-in fails the expectation below,
    // though t is already filled.
    return issued.Warning;
  });
  EXPECT_FALSE(err) << err.Message();
  return t;
}

Headers WebTest::Signed(const model::Domain& d, const std::string& secret, const std::string& body,
                        const std::string& target) {
  // No separator joins the two: with an empty body, the signed text is just the target, such as
  // "/tvn/api/v2/roles".
  return {{std::string(service::helper::kDomainIDHeader), std::to_string(d.ID)},
          {std::string(service::helper::kSignHeader), service::helper::CalculateSignV2(secret, body + target)}};
}

std::string WebTest::SetDomainSecret(const model::Domain& d, std::string secret) {
  if (secret.empty()) secret = "secret-" + core::NewUUID();
  core::Error err =
      E().DB().Exec("UPDATE domain SET secret = convert_to($2, 'UTF8') WHERE id = $1", d.ID, secret).error();
  EXPECT_FALSE(err) << err.Message();
  return secret;
}

std::vector<json::Value> WebTest::LogEntries(const std::string& msg) {
  std::vector<json::Value> out;
  for (const auto& line : E().Logs().Lines()) {
    json::Value v;
    // Lines that are not JSON objects are skipped, not failed.
    if (json::Unmarshal(line, v) || !v.IsObject()) continue;
    const json::Value* m = v.Find("msg");
    if (m && m->IsString() && m->AsString() == msg) out.push_back(v);
  }
  return out;
}

}  // namespace local_tarvocloud::handler::cloud::testing
