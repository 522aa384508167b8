#pragma once
// A locator for tests: real database and Redis pools, a domain service over SQL, a token
// check by a fixed rule, a log map whose backend logger writes into memory, and for every
// other service of the list its stub, which fails unless the test puts a double in its slot.
#include <memory>
#include <string>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/container/container.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::helper::testsupport {

using model::testsupport::DomainServiceStub;

class SQLDomainService : public DomainServiceStub {
 public:
  bool fail = false;  // every lookup fails as a broken database would
  core::Result<std::optional<model::Domain>> FindByID(model::DBContext& c, int64_t id) override {
    auto r = db::Select<model::Domain>(c.GetTx(),
                                       fail ? "SELECT * FROM no_such_table"
                                            : "SELECT * FROM domain WHERE id = $1 "
                                              "AND history_time IS NULL",
                                       id);
    if (!r.ok()) return r.error();
    if (r->empty()) return std::optional<model::Domain>();
    return std::optional<model::Domain>(r->front());
  }
  core::Result<std::optional<model::DomainNode>> FindNodeByID(model::DBContext& c, int64_t id) override {
    auto r = db::Select<model::DomainNode>(
        c.GetTx(),
        fail ? "SELECT * FROM no_such_table" : "SELECT * FROM domain_node WHERE id = $1 AND history_time IS NULL", id);
    if (!r.ok()) return r.error();
    if (r->empty()) return std::optional<model::DomainNode>();
    return std::optional<model::DomainNode>(r->front());
  }
};

// Accepts tokens "domain:<id>" and refuses everything else; issues fixed tokens. The other
// operations are not used by these tests and fail.
class FakeAuthService : public model::testsupport::AuthServiceStub {
 public:
  std::string GenerateDomainToken(const model::Domain&) override { return ""; }
  // What GenerateTokens reports: the suspicious-activity error comes beside the tokens.
  core::Error token_error;
  core::Result<model::IssuedTokens> GenerateTokens(model::DBContext&, const model::User&, const std::string&,
                                                   const std::string&) override {
    if (token_error && token_error != ErrSuspiciousActivityDetected) return token_error;
    return model::IssuedTokens{{"access", "refresh"}, token_error};
  }
  core::Duration GetAccessTokenTTL() override { return core::Duration(0); }
  core::Result<model::TarvoCloudClaims> ParseDomainToken(const std::string& token) override {
    if (token.rfind("domain:", 0) != 0) return core::errors::New("token is invalid");
    model::TarvoCloudClaims c;
    c.Type = "domainToken";
    c.DomainID = std::stoll(token.substr(7));
    return c;
  }
  std::function<void()> ReplaceAccessTokenTTLWith(core::Duration) override {
    return [] {};
  }
  std::function<void()> ReplaceRefreshTokenTTLWith(core::Duration) override {
    return [] {};
  }
  std::function<void()> ReplaceTokenVerifier(std::shared_ptr<model::TokenIDVerifier>) override {
    return [] {};
  }
  void SetUserInfoReader(std::shared_ptr<model::UserInfoReader>) override {}
};

class FakeServices : public container::ServicesContainer {
 public:
  std::shared_ptr<SQLDomainService> domains = std::make_shared<SQLDomainService>();
  std::shared_ptr<FakeAuthService> auth = std::make_shared<FakeAuthService>();
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();

  FakeServices() {
#define TC_SERVICE(accessor, interface) slots.accessor = std::make_shared<model::testsupport::interface##Stub>();
#include "local-tarvocloud/model/services.def"
    slots.DomainService = domains;
    slots.AuthService = auth;
    links.BasePath = "https://web.example";
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink, logging::NewJSONFormatter()});
    logs.Set("backendLogs", logging::Logger(o));
  }
};

}  // namespace local_tarvocloud::service::helper::testsupport
