#pragma once
// A locator for tests: real database and Redis pools, a domain service over SQL, a token
// check by a fixed rule, and a log map whose backend logger writes into memory.
#include <memory>
#include <string>

#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/testsupport_domain.h"

namespace local_tarvocloud::service::helper::testsupport {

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
  core::Result<model::DomainNode> FindNodeByID(model::DBContext& c, int64_t id) override {
    auto r = db::Select<model::DomainNode>(
        c.GetTx(),
        fail ? "SELECT * FROM no_such_table" : "SELECT * FROM domain_node WHERE id = $1 AND history_time IS NULL", id);
    if (!r.ok()) return r.error();
    if (r->empty()) return db::ErrNoRows;
    return r->front();
  }
};

// Accepts tokens "domain:<id>" and refuses everything else; issues fixed tokens. The other
// operations are not used by these tests and fail.
class FakeAuthService : public model::AuthService {
 public:
  static core::Error Unused() { return core::errors::New("not used in tests"); }

  std::string GenerateDomainToken(const model::Domain&) override { return ""; }
  core::Result<std::vector<model::TvrDomainWithToken>> GenerateDomainTokensByUserForDomain(
      const model::User&, const std::vector<model::Domain>&, core::Duration) override {
    return Unused();
  }
  core::Result<std::vector<std::string>> GenerateDomainsTokenByDomainUser(TVCContext&, const model::Domain&) override {
    return Unused();
  }
  core::Error token_error;  // what GenerateTokens reports beside the tokens
  core::Error GenerateTokens(model::DBContext&, const model::User&, const std::string&, const std::string&,
                             model::OAuthTokens& out) override {
    out = {"access", "refresh"};
    return token_error;
  }
  core::Duration GetAccessTokenTTL() override { return core::Duration(0); }
  core::Result<model::User> GetUserByAccessToken(model::DBContext&, const std::string&) override { return Unused(); }
  core::Result<model::User> GetUserByRefreshToken(model::DBContext&, const std::string&) override { return Unused(); }
  core::Result<model::AuthUserInfo> GetUserInfoByCustomerID(const std::string&) override { return Unused(); }
  core::Result<model::AuthUserInfo> GetUserInfoByGoogleToken(model::DBContext&, const model::OAuth2Token&) override {
    return Unused();
  }
  core::Result<model::AuthUserInfo> GetUserInfoBySAML(const model::SAMLLoginParams&) override { return Unused(); }
  core::Result<model::AuthAzureUserInfo> GetUserInfoFromAzureByCode(model::DBContext&, const std::string&) override {
    return Unused();
  }
  core::Result<model::AuthUserInfo> GetUserInfoFromFacebookByCode(model::DBContext&, const std::string&) override {
    return Unused();
  }
  core::Result<model::AuthUserInfo> GetUserInfoFromVkByCode(model::DBContext&, const std::string&) override {
    return Unused();
  }
  core::Result<model::CommonClaims> IntrospectJWT(model::DBContext&, const std::string&) override { return Unused(); }
  core::Result<model::TarvoCloudClaims> ParseAccessToken(const std::string&) override { return Unused(); }
  core::Result<model::TarvoCloudClaims> ParseDomainToken(const std::string& token) override {
    if (token.rfind("domain:", 0) != 0) return core::errors::New("token is invalid");
    model::TarvoCloudClaims c;
    c.Type = "domainToken";
    c.DomainID = std::stoll(token.substr(7));
    return c;
  }
  core::Result<model::TarvoCloudClaims> ParseRefreshToken(const std::string&) override { return Unused(); }
  core::Result<model::UserDomainClaims> ParseTokenizedUserData(const std::string&) override { return Unused(); }
  core::Result<model::OAuthTokens> RenewTokenByRefreshToken(
      model::DBContext&, const std::string&, const model::api::ops::auth::RefreshAccessTokenParams&) override {
    return Unused();
  }
  core::Result<model::OAuthTokens> RenewTokensByRefreshToken(model::DBContext&, const std::string&, const model::User&,
                                                             const std::string&) override {
    return Unused();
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
  core::Result<std::string> TokenizeUserData(int64_t, int64_t) override { return Unused(); }
  core::Result<model::AuthUserInfo> VerifyAppleAccessToken(const model::AppleMobileLoginIOSParams&) override {
    return Unused();
  }
  core::Result<model::AuthUserInfo> VerifyFbAccessToken(const model::FbMobileLoginParams&) override { return Unused(); }
  core::Result<model::GoogleTokenInfo> VerifyGoogleIDToken(const model::GoogleMobileLoginParams&) override {
    return Unused();
  }
  core::Result<model::AuthUserInfo> VerifyVkAccessToken(const model::VkMobileLoginParams&) override { return Unused(); }
};

class FakeServices : public model::Services {
 public:
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<redis::Pool> redis;
  std::shared_ptr<SQLDomainService> domains = std::make_shared<SQLDomainService>();
  std::shared_ptr<FakeAuthService> auth = std::make_shared<FakeAuthService>();
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  util::LogMap logs;
  model::DhParams dh;
  util::URLMap links{"https://web.example"};

  FakeServices() {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink, logging::NewJSONFormatter()});
    logs.Set("backendLogs", logging::Logger(o));
  }

  template <class T>
  static Ptr<T> None() {
    return nullptr;
  }

  Ptr<model::TVRServerClient> TVRServerClient() override { return None<model::TVRServerClient>(); }
  Ptr<model::AuditService> AuditService() override { return None<model::AuditService>(); }
  Ptr<model::AuthService> AuthService() override { return auth; }
  Ptr<model::BackupService> BackupService() override { return None<model::BackupService>(); }
  Ptr<model::CacheService> CacheService() override { return None<model::CacheService>(); }
  Ptr<model::CalculatorService> CalculatorService() override { return None<model::CalculatorService>(); }
  Ptr<model::ClassifierService> ClassifierService() override { return None<model::ClassifierService>(); }
  util::config::Config& Config() override { core::Panic("no configuration in tests"); }
  Ptr<model::ConfigSyncService> ConfigSyncService() override { return None<model::ConfigSyncService>(); }
  std::unique_ptr<TVCContext> CreateContext(std::optional<ctx::Context> c = std::nullopt) override {
    return TVCContext::NewServiceContext(c ? *c : ctx::Context::Background(), *this);
  }
  Ptr<model::CustomerService> CustomerService() override { return None<model::CustomerService>(); }
  db::Pool& DB() override { return *db; }
  Ptr<model::DeviceRegistryService> DeviceRegistryService() override { return None<model::DeviceRegistryService>(); }
  const model::DhParams& DhParams() override { return dh; }
  core::Error DoInNewContext(const std::function<core::Error(TVCContext&)>& fn) override {
    auto c = CreateContext();
    return c->DoInCurrentContext([&] { return fn(*c); });
  }
  Ptr<model::DomainService> DomainService() override { return domains; }
  Ptr<model::EmailService> EmailService() override { return None<model::EmailService>(); }
  Ptr<model::FaceService> FaceService() override { return None<model::FaceService>(); }
  Ptr<model::FileInfoService> FileInfoService() override { return None<model::FileInfoService>(); }
  Ptr<model::FileService> FileService() override { return None<model::FileService>(); }
  Ptr<model::LPRService> LPRService() override { return None<model::LPRService>(); }
  const util::LogMap& LogMap() override { return logs; }
  util::metrics::BackendRegistry* Metrics() override { return nullptr; }
  Ptr<model::NotificationService> NotificationService() override { return None<model::NotificationService>(); }
  Ptr<model::QueueService> QueueService() override { return None<model::QueueService>(); }
  std::shared_ptr<redis::Pool> RedisPool() override { return redis; }
  std::function<void()> ReplaceTVRServerClient(Ptr<model::TVRServerClient>) override {
    return [] {};
  }
  std::function<void()> ReplaceConfigSyncService(Ptr<model::ConfigSyncService>) override {
    return [] {};
  }
  std::function<void()> ReplaceEmailService(Ptr<model::EmailService>) override {
    return [] {};
  }
  std::function<void()> ReplaceQueueService(Ptr<model::QueueService>) override {
    return [] {};
  }
  Ptr<model::RoleService> RoleService() override { return None<model::RoleService>(); }
  Ptr<model::SessionService> SessionService() override { return None<model::SessionService>(); }
  void SetCalculatorService(Ptr<model::CalculatorService>) override {}
  void SetConfigSyncService(Ptr<model::ConfigSyncService>) override {}
  void SetDeviceRegistryService(Ptr<model::DeviceRegistryService>) override {}
  void SetQueueService(Ptr<model::QueueService>) override {}
  void SetTunnelDeviceService(Ptr<model::TunnelDeviceService>) override {}
  void SetVSSASManagerService(Ptr<model::VSAASManagerService>) override {}
  Ptr<model::SynchronizationService> SynchronizationService() override { return None<model::SynchronizationService>(); }
  Ptr<model::ConfirmTokenService> TokenConfirm() override { return None<model::ConfirmTokenService>(); }
  Ptr<model::TunnelDeviceService> TunnelDeviceService() override { return None<model::TunnelDeviceService>(); }
  const util::URLMap& URLMap() override { return links; }
  Ptr<model::Uploader> UploaderService() override { return None<model::Uploader>(); }
  Ptr<model::UserService> UserService() override { return None<model::UserService>(); }
  Ptr<model::VSAASManagerService> VSAASManagerService() override { return None<model::VSAASManagerService>(); }
};

}  // namespace local_tarvocloud::service::helper::testsupport
