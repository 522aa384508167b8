#pragma once
// The context of one request or one unit of background work: the engine's request
// context, the service locator, a logger carrying the request's ids, and the database
// transaction of the running scope.
//
//   TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
//     TC_TRY(c.GetTx().Exec("UPDATE ..."));   // BEGIN goes out here, not before
//     c.AfterCommit("notify", [] { ... });     // runs once, after COMMIT
//     return nullptr;
//   }));
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/helper/response.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/http/engine.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::helper {

// Keys of the engine context's key map.
inline constexpr std::string_view kXRequestIDKey = "XRequestIDKey";
inline constexpr std::string_view kAuthenticatedUserKey = "AuthenticatedUserKey";
inline constexpr std::string_view kAuthenticatedUserIDKey = "AuthenticatedUserIDKey";
inline constexpr std::string_view kAuthenticatedDomainKey = "AuthenticatedDomainKey";
inline constexpr std::string_view kAuthenticatedDomainIDKey = "AuthenticatedDomainIDKey";
inline constexpr std::string_view kLoadedNodeKey = "LoadedNodeKey";
inline constexpr std::string_view kAuthenticatedFaceListKey = "AuthenticatedFaceListKey";
inline constexpr std::string_view kAuthenticatedLPRListKey = "AuthenticatedLPRListKey";

// Issued with a suspicious sign-in: the tokens still go out, with this as their warning.
extern const core::Error ErrSuspiciousActivityDetected;  // "suspicious.activity.detected"

// The reply to a sign-in: the common head and the tokens.
struct AuthTokensResponseBody {
  CommonResponseFields Common;
  std::optional<model::AuthTokensResult> ResultObject;
  int HTTPStatus() const { return Common.HTTPStatus(); }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &AuthTokensResponseBody::Common, dyn::kInline),
                           dyn::F("resultObject", &AuthTokensResponseBody::ResultObject));
  }
};
struct AuthTokensResponse {
  AuthTokensResponseBody Body;
  const AuthTokensResponseBody& ResponseBody() const { return Body; }
};
// "warning" is the error's text when there is one.
AuthTokensResponse NewAuthTokensResponse(const model::OAuthTokens& t, const model::User& u, const core::Error& err);

class TVCContext : public model::DBContext {
 public:
  // The context of one HTTP request.
  static std::unique_ptr<TVCContext> NewContext(http::Context& ec, model::Services& services);
  // The context of background work; carries the request id the given context holds.
  static std::unique_ptr<TVCContext> NewServiceContext(const ctx::Context& c, model::Services& services);

  ~TVCContext() override;
  TVCContext(const TVCContext&) = delete;
  TVCContext& operator=(const TVCContext&) = delete;

  // ---- transactions ----
  core::Error DoInCurrentContext(const std::function<core::Error()>& fn) override;
  ::db::Tx& GetTx() override;
  void AfterCommit(const std::string& name, std::function<void()> fn) override;
  // Commits the scope's transaction and runs its hooks; a failed COMMIT is an error.
  core::Error CommitTx();
  core::Error CommitTxIfNotErr(const core::Error& err) { return err ? err : CommitTx(); }
  // After a request: a transaction still open is rolled back, and a successful rollback
  // is reported as a broken invariant (someone forgot to commit).
  void CheckTransactionFinished();
  const ctx::Context& GetContext() const override { return ctx_; }
  const logging::Logger& Log() const override { return log_; }
  void SetLog(logging::Logger l) override { log_ = std::move(l); }

  // ---- request data ----
  // nullptr for background work.
  http::Context* Engine() { return ec_; }
  std::string GetAuthToken() const;
  std::string GetPathStringParam(std::string_view name) const;
  // The domain of the path parameter "domainId": nullopt when it does not exist or is
  // deleted; a database failure is an error. Runs inside a scope.
  core::Result<std::optional<model::Domain>> GetDomainFromPath();
  core::Result<std::optional<model::DomainNode>> GetNodeFromPath();
  // "page[offset]" and "page[limit]" of the request, clamped.
  core::Result<util::ListPageParamsImpl> ParsePageParamsFromContextOrDefault();
  // The query parameter "type" split at every comma; empty when absent.
  std::vector<std::string> ParseDomainTypesFromContextOrDefault() const;

  // ---- authenticated objects ----
  void SetUser(const model::User& u);
  const model::User& GetUserFromContext() const;
  void SetDomain(const model::Domain& d);
  const model::Domain& GetDomainFromContext() const;
  void SetNode(const model::DomainNode& n);
  const model::DomainNode& GetNodeFromContext() const;
  void SetFaceList(const model::FaceListDescription& l);
  const model::FaceListDescription& GetFaceListFromContext() const;
  const model::FaceListDescription* GetFaceList() const;
  void SetLPRList(const model::LPRList& l);
  const model::LPRList* GetLPRList() const;
  void SetKey(const std::string& key, std::any value);
  const std::any* GetKey(std::string_view key) const;
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* a = GetKey(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // ---- replies (request contexts only) ----
  void ResponseJSONError(const core::Error& err, bool no_log = false);
  template <class T>
  void ResponseJSONStatus(int status, const T& obj, const core::Error& err) {
    if (err) return ResponseJSONError(err);
    ResponseJSONSuccessStatus(status, obj);
  }
  template <class T>
  void ResponseJSONSuccessStatus(int status, const T& obj) {
    util::ResultHolder h;
    h.Result = std::string(util::kActionOk);
    h.SetResultObject(obj);
    h.StatusCode = status;
    WriteJSON(status, json::Marshal(h));
  }
  template <class T>
  void ResponseJSONSuccess(const T& obj) {
    ResponseJSONSuccessStatus(200, obj);
  }
  // The body the response hands over, as JSON without an envelope, with its own status.
  template <class R>
  void JSONResponseOk(const R& r) {
    auto body = r.ResponseBody();
    WriteJSON(body.HTTPStatus(), json::Marshal(body));
  }
  void String(int status, std::string_view text);
  // Tokens for a user who signed in; a suspicious sign-in still gets them, with a warning.
  void ResponseLoggedIn(const model::User& u, const std::string& client_id);
  void RedirectToOldDomainAddPage();
  void RedirectToOldDomainDropPage();
  void LogHTTPError(const core::Error& err);

  // ---- the locator's operations ----
  model::Services& Locator() { return *services_; }
  Ptr<model::TVRServerClient> TVRServerClient() override { return services_->TVRServerClient(); }
  Ptr<model::AuditService> AuditService() override { return services_->AuditService(); }
  Ptr<model::AuthService> AuthService() override { return services_->AuthService(); }
  Ptr<model::BackupService> BackupService() override { return services_->BackupService(); }
  Ptr<model::CacheService> CacheService() override { return services_->CacheService(); }
  Ptr<model::CalculatorService> CalculatorService() override { return services_->CalculatorService(); }
  Ptr<model::ClassifierService> ClassifierService() override { return services_->ClassifierService(); }
  util::config::Config& Config() override { return services_->Config(); }
  Ptr<model::ConfigSyncService> ConfigSyncService() override { return services_->ConfigSyncService(); }
  std::unique_ptr<TVCContext> CreateContext(std::optional<ctx::Context> c = std::nullopt) override {
    return services_->CreateContext(std::move(c));
  }
  Ptr<model::CustomerService> CustomerService() override { return services_->CustomerService(); }
  ::db::Pool& DB() override { return services_->DB(); }
  Ptr<model::DeviceRegistryService> DeviceRegistryService() override { return services_->DeviceRegistryService(); }
  const model::DhParams& DhParams() override { return services_->DhParams(); }
  core::Error DoInNewContext(const std::function<core::Error(TVCContext&)>& fn) override {
    return services_->DoInNewContext(fn);
  }
  Ptr<model::DomainService> DomainService() override { return services_->DomainService(); }
  Ptr<model::EmailService> EmailService() override { return services_->EmailService(); }
  Ptr<model::FaceService> FaceService() override { return services_->FaceService(); }
  Ptr<model::FileInfoService> FileInfoService() override { return services_->FileInfoService(); }
  Ptr<model::FileService> FileService() override { return services_->FileService(); }
  Ptr<model::LPRService> LPRService() override { return services_->LPRService(); }
  const util::LogMap& LogMap() override { return services_->LogMap(); }
  util::metrics::BackendRegistry* Metrics() override { return services_->Metrics(); }
  Ptr<model::NotificationService> NotificationService() override { return services_->NotificationService(); }
  Ptr<model::QueueService> QueueService() override { return services_->QueueService(); }
  std::shared_ptr<redis::Pool> RedisPool() override { return services_->RedisPool(); }
  std::function<void()> ReplaceTVRServerClient(Ptr<model::TVRServerClient> c) override {
    return services_->ReplaceTVRServerClient(std::move(c));
  }
  std::function<void()> ReplaceConfigSyncService(Ptr<model::ConfigSyncService> s) override {
    return services_->ReplaceConfigSyncService(std::move(s));
  }
  std::function<void()> ReplaceEmailService(Ptr<model::EmailService> s) override {
    return services_->ReplaceEmailService(std::move(s));
  }
  std::function<void()> ReplaceQueueService(Ptr<model::QueueService> s) override {
    return services_->ReplaceQueueService(std::move(s));
  }
  Ptr<model::RoleService> RoleService() override { return services_->RoleService(); }
  Ptr<model::SessionService> SessionService() override { return services_->SessionService(); }
  void SetCalculatorService(Ptr<model::CalculatorService> s) override { services_->SetCalculatorService(std::move(s)); }
  void SetConfigSyncService(Ptr<model::ConfigSyncService> s) override { services_->SetConfigSyncService(std::move(s)); }
  void SetDeviceRegistryService(Ptr<model::DeviceRegistryService> s) override {
    services_->SetDeviceRegistryService(std::move(s));
  }
  void SetQueueService(Ptr<model::QueueService> s) override { services_->SetQueueService(std::move(s)); }
  void SetTunnelDeviceService(Ptr<model::TunnelDeviceService> s) override {
    services_->SetTunnelDeviceService(std::move(s));
  }
  void SetVSSASManagerService(Ptr<model::VSAASManagerService> s) override {
    services_->SetVSSASManagerService(std::move(s));
  }
  Ptr<model::SynchronizationService> SynchronizationService() override { return services_->SynchronizationService(); }
  Ptr<model::ConfirmTokenService> TokenConfirm() override { return services_->TokenConfirm(); }
  Ptr<model::TunnelDeviceService> TunnelDeviceService() override { return services_->TunnelDeviceService(); }
  const util::URLMap& URLMap() override { return services_->URLMap(); }
  Ptr<model::Uploader> UploaderService() override { return services_->UploaderService(); }
  Ptr<model::UserService> UserService() override { return services_->UserService(); }
  Ptr<model::VSAASManagerService> VSAASManagerService() override { return services_->VSAASManagerService(); }

 private:
  friend struct TVCContextTestPeer;
  TVCContext(http::Context* ec, model::Services& s, logging::Logger log, ctx::Context c);
  void EndScope();
  void WriteJSON(int status, const std::string& body);
  std::string RequestID() const;

  http::Context* ec_;                                  // null for background work
  std::map<std::string, std::any, std::less<>> keys_;  // the key map of background work
  model::Services* services_;
  logging::Logger log_;
  std::unique_ptr<::db::Tx> tx_;
  core::Error beginErr_;  // the scope's failed BEGIN
  bool autoRollbackIsDeffered_ = false;
  std::optional<std::map<std::string, std::function<void()>>> afterCommitFuncs_;
  ctx::Context ctx_;
};

}  // namespace local_tarvocloud::service::helper
