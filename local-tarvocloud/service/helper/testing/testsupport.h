#pragma once
// A locator for tests: real database and Redis pools, a domain service over SQL, a token
// check by a fixed rule, a log map whose backend logger writes into memory, and for every
// other service of the list its stub, which fails unless the test puts a double in its slot.
#include <memory>
#include <string>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/container/container.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::helper::testsupport {

using model::testsupport::DomainServiceStub;

class SQLDomainService : public DomainServiceStub {
 public:
  bool fail = false;  // every lookup fails as a broken database would
  core::Result<std::optional<model::Domain>> FindByID(model::DBContext& c, int64_t id) override;
  core::Result<std::optional<model::DomainNode>> FindNodeByID(model::DBContext& c, int64_t id) override;
};

// Accepts tokens "domain:<id>" and refuses everything else; issues fixed tokens. The other
// operations are not used by these tests and fail.
class FakeAuthService : public model::testsupport::AuthServiceStub {
 public:
  std::string GenerateDomainToken(const model::Domain&) override;
  // What GenerateTokens reports: the suspicious-activity error comes beside the tokens.
  core::Error token_error;
  core::Result<model::IssuedTokens> GenerateTokens(model::DBContext&, const model::User&, const std::string&,
                                                   const std::string&) override;
  core::Duration GetAccessTokenTTL() override;
  core::Result<model::TarvoCloudClaims> ParseDomainToken(const std::string& token) override;
  std::function<void()> ReplaceAccessTokenTTLWith(core::Duration) override;
  std::function<void()> ReplaceRefreshTokenTTLWith(core::Duration) override;
  std::function<void()> ReplaceTokenVerifier(std::shared_ptr<model::TokenIDVerifier>) override;
  void SetUserInfoReader(std::shared_ptr<model::UserInfoReader>) override;
};

class FakeServices : public container::ServicesContainer {
 public:
  std::shared_ptr<SQLDomainService> domains = std::make_shared<SQLDomainService>();
  std::shared_ptr<FakeAuthService> auth = std::make_shared<FakeAuthService>();
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();

  FakeServices();
};

}  // namespace local_tarvocloud::service::helper::testsupport
