#include "local-tarvocloud/service/helper/testing/testsupport.h"

#include "local-tarvocloud/model/records_fields.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::helper::testsupport {

core::Result<std::optional<model::Domain>> SQLDomainService::FindByID(model::DBContext& c, int64_t id) {
  auto r = db::Select<model::Domain>(c.GetTx(),
                                     fail ? "SELECT * FROM no_such_table"
                                          : "SELECT * FROM domain WHERE id = $1 "
                                            "AND history_time IS NULL",
                                     id);
  if (!r.ok()) return r.error();
  if (r->empty()) return std::optional<model::Domain>();
  return std::optional<model::Domain>(r->front());
}

core::Result<std::optional<model::DomainNode>> SQLDomainService::FindNodeByID(model::DBContext& c, int64_t id) {
  auto r = db::Select<model::DomainNode>(
      c.GetTx(), fail ? "SELECT * FROM no_such_table" : "SELECT * FROM domain_node WHERE id = $1 AND history_time IS NULL",
      id);
  if (!r.ok()) return r.error();
  if (r->empty()) return std::optional<model::DomainNode>();
  return std::optional<model::DomainNode>(r->front());
}

std::string FakeAuthService::GenerateDomainToken(const model::Domain&) { return ""; }

core::Result<model::IssuedTokens> FakeAuthService::GenerateTokens(model::DBContext&, const model::User&,
                                                                  const std::string&, const std::string&) {
  if (token_error && token_error != ErrSuspiciousActivityDetected) return token_error;
  return model::IssuedTokens{{"access", "refresh"}, token_error};
}

core::Duration FakeAuthService::GetAccessTokenTTL() { return core::Duration(0); }

core::Result<model::TarvoCloudClaims> FakeAuthService::ParseDomainToken(const std::string& token) {
  if (token.rfind("domain:", 0) != 0) return core::errors::New("token is invalid");
  model::TarvoCloudClaims c;
  c.Type = "domainToken";
  c.DomainID = std::stoll(token.substr(7));
  return c;
}

std::function<void()> FakeAuthService::ReplaceAccessTokenTTLWith(core::Duration) {
  return [] {};
}

std::function<void()> FakeAuthService::ReplaceRefreshTokenTTLWith(core::Duration) {
  return [] {};
}

std::function<void()> FakeAuthService::ReplaceTokenVerifier(std::shared_ptr<model::TokenIDVerifier>) {
  return [] {};
}

void FakeAuthService::SetUserInfoReader(std::shared_ptr<model::UserInfoReader>) {}

FakeServices::FakeServices() {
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

}  // namespace local_tarvocloud::service::helper::testsupport
