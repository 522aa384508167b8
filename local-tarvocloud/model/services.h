#pragma once
// The service locator and the context services receive. Services never hold each other;
// each reaches the others and the shared resources through Services.
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/site_services.h"

namespace local_tarvocloud::model {

// The Diffie-Hellman group of the domain-add flow, big integers as decimal text.
struct DhParams {
  std::string P, G;
};

// The service locator. Accessors only read; setters and replacers run while nothing is served.
class Services {
 public:
  virtual ~Services() = default;
  template <class T>
  using Ptr = std::shared_ptr<T>;

  virtual Ptr<model::TVRServerClient> TVRServerClient() = 0;
  virtual Ptr<model::AuditService> AuditService() = 0;
  virtual Ptr<model::AuthService> AuthService() = 0;
  virtual Ptr<model::BackupService> BackupService() = 0;
  virtual Ptr<model::CacheService> CacheService() = 0;
  virtual Ptr<model::CalculatorService> CalculatorService() = 0;
  virtual Ptr<model::ClassifierService> ClassifierService() = 0;
  virtual util::config::Config& Config() = 0;
  virtual Ptr<model::ConfigSyncService> ConfigSyncService() = 0;
  // A fresh context for background work over the first given context (background when none).
  virtual std::unique_ptr<TVCContext> CreateContext(std::optional<ctx::Context> c = std::nullopt) = 0;
  virtual Ptr<model::CustomerService> CustomerService() = 0;
  virtual ::db::Pool& DB() = 0;
  virtual Ptr<model::DeviceRegistryService> DeviceRegistryService() = 0;
  virtual const model::DhParams& DhParams() = 0;
  // Runs fn in a fresh context inside one transaction scope.
  virtual core::Error DoInNewContext(const std::function<core::Error(TVCContext&)>& fn) = 0;
  virtual Ptr<model::DomainService> DomainService() = 0;
  virtual Ptr<model::EmailService> EmailService() = 0;
  virtual Ptr<model::FaceService> FaceService() = 0;
  virtual Ptr<model::FileInfoService> FileInfoService() = 0;
  virtual Ptr<model::FileService> FileService() = 0;
  virtual Ptr<model::LPRService> LPRService() = 0;
  virtual const util::LogMap& LogMap() = 0;
  virtual util::metrics::BackendRegistry* Metrics() = 0;
  virtual Ptr<model::NotificationService> NotificationService() = 0;
  virtual Ptr<model::QueueService> QueueService() = 0;
  // Null when no Redis address is configured.
  virtual std::shared_ptr<redis::Pool> RedisPool() = 0;
  virtual std::function<void()> ReplaceTVRServerClient(Ptr<model::TVRServerClient> c) = 0;
  virtual std::function<void()> ReplaceConfigSyncService(Ptr<model::ConfigSyncService> s) = 0;
  virtual std::function<void()> ReplaceEmailService(Ptr<model::EmailService> s) = 0;
  virtual std::function<void()> ReplaceQueueService(Ptr<model::QueueService> s) = 0;
  virtual Ptr<model::RoleService> RoleService() = 0;
  virtual Ptr<model::SessionService> SessionService() = 0;
  virtual void SetCalculatorService(Ptr<model::CalculatorService> s) = 0;
  virtual void SetConfigSyncService(Ptr<model::ConfigSyncService> s) = 0;
  virtual void SetDeviceRegistryService(Ptr<model::DeviceRegistryService> s) = 0;
  virtual void SetQueueService(Ptr<model::QueueService> s) = 0;
  virtual void SetTunnelDeviceService(Ptr<model::TunnelDeviceService> s) = 0;
  virtual void SetVSSASManagerService(Ptr<model::VSAASManagerService> s) = 0;
  virtual Ptr<model::SynchronizationService> SynchronizationService() = 0;
  virtual Ptr<model::ConfirmTokenService> TokenConfirm() = 0;
  virtual Ptr<model::TunnelDeviceService> TunnelDeviceService() = 0;
  virtual const util::URLMap& URLMap() = 0;
  virtual Ptr<model::Uploader> UploaderService() = 0;
  virtual Ptr<model::UserService> UserService() = 0;
  virtual Ptr<model::VSAASManagerService> VSAASManagerService() = 0;
};

// The request context as services see it: the locator plus the transaction scope.
class DBContext : public Services {
 public:
  // Registers a hook of the running scope; a later hook of the same name replaces it.
  virtual void AfterCommit(const std::string& name, std::function<void()> fn) = 0;
  // Runs fn as one transaction scope: begun at the first GetTx, committed when fn
  // succeeds (then its hooks run), rolled back otherwise.
  virtual core::Error DoInCurrentContext(const std::function<core::Error()>& fn) = 0;
  virtual const ctx::Context& GetContext() const = 0;
  // The scope's transaction, begun on first use; a broken invariant outside a scope.
  virtual ::db::Tx& GetTx() = 0;
  virtual const logging::Logger& Log() const = 0;
  virtual void SetLog(logging::Logger l) = 0;
};

}  // namespace local_tarvocloud::model
