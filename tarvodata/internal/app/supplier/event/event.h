#pragma once
// The supplier: pushes of on-site data loaders and the cloud's audit messages become
// messages on "tarvodata.events", one per push and one per audit message.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "sharedutil/json/object.h"
#include "tarvodata/internal/app/supplier/event/configsync.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/client/tarvonet/tarvonet.h"
#include "tarvodata/internal/pkg/event/event.h"
#include "tarvodata/internal/pkg/queue/queue.h"

namespace tarvodata::internal::app::supplier::rest::restapi {
class TarvoDataSupplierAPI;
}

namespace tarvodata::internal::app::supplier::event {

class QueuePublisher {
 public:
  virtual ~QueuePublisher() = default;
  virtual core::Error Publish(std::string_view payload) = 0;
};

// What the back office's refusal of a cloud user (it knows none) is wrapped in. Any other
// failure of the look-up leaves the audit message for another delivery.
extern const core::Error ErrUnknownUser;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual core::Result<pkg::auth::claims::TarvoDataClaims> AuthByTarvoNetUserID(int64_t user_id) = 0;
};

// The cloud's custom fields of a domain; only the account number is read of them.
class TarvoNetClient {
 public:
  virtual ~TarvoNetClient() = default;
  virtual core::Result<std::vector<pkg::client::tarvonet::DomainField>> GetDomainFields(int64_t domain_id) = 0;
};

class MetricsRegisterer {
 public:
  virtual ~MetricsRegisterer() = default;
  virtual void RegisterError() = 0;
  virtual void RegisterEvents(int64_t n) = 0;
  virtual void RegisterEventsDTO() = 0;
  virtual void RegisterMessageAckError() = 0;
};

// The audit conversion's refusals.
extern const core::Error ErrUserIDAbsent;          // "user id absent"
extern const core::Error ErrUserNameAbsent;        // "user name absent"
extern const core::Error ErrEventTypeAbsent;       // "event type absent"
extern const core::Error ErrEventTimestampAbsent;  // "event timestamp absent"

struct AuditEvent {
  sharedutil::json::Object event;
  int64_t userID = 0, domainID = 0;
};

// The stored audit event of one cloud audit message.
core::Result<AuditEvent> ValidateAndConvertTarvoNetAuditEvent(const sharedutil::json::Object& msg);

// "YYYY-MM-DDThh:mm:ss" and the milliseconds, truncated, without trailing zeros (none when 0).
std::string FormatEventTime(const core::Time& t);

class Service {
 public:
  Service(std::shared_ptr<QueuePublisher> eventsPub, std::shared_ptr<pkg::queue::QueueSubscriber> auditSub,
          std::shared_ptr<Authenticator> authenticator, std::shared_ptr<MetricsRegisterer> metrics,
          std::shared_ptr<ConfigSyncClient> configSyncClient = nullptr,
          std::shared_ptr<TarvoNetClient> tarvoNetClient = nullptr, bool requestDomainFields = false);

  // Subscribes to the audit messages (10 in flight).
  core::Error Start();
  core::Error Stop();
  // One push: published as one message. Fails only when it cannot be encoded or published.
  core::Error ProcessDataloaderEvents(const std::string& token, const std::string& team_id, int64_t domain_id,
                                      int64_t team_cloud_id, std::vector<sharedutil::json::Object> events);
  // The same for a push as the route decoded it (every item an object). The message is
  // written straight from the decoded values when no event needs the older layout's
  // conversion; otherwise the events go the way of ProcessDataloaderEvents. The text is the
  // same either way.
  core::Error ProcessDataloaderPush(const std::string& token, const std::string& team_id, int64_t domain_id,
                                    int64_t team_cloud_id, const std::vector<::json::Value>& events);
  void ProcessTarvoNetAuditEvent(pkg::queue::MessageReader& m);

  // Events of the older nested layout become new flat objects; all others are passed on as
  // the same objects. Same length and order.
  std::vector<sharedutil::json::Object> convertEventsForV2SchemaIfNeeded(
      const std::vector<sharedutil::json::Object>& events) const;
  sharedutil::json::Object convertDetectorEventForV2SchemaIfNeeded(const sharedutil::json::Object& event) const;
  sharedutil::json::Object convertAlertEventForV2SchemaIfNeeded(const sharedutil::json::Object& event) const;
  sharedutil::json::Object convertAlertStateEventForV2SchemaIfNeeded(const sharedutil::json::Object& event) const;
  // Writes the camera's display id and first group into every event whose "camera_id" the
  // pusher's domain knows; on a failure of the synchronizer the events stay as they are.
  void enrichEventsCameraInfoWithTVNProperties(std::vector<sharedutil::json::Object>& events, int64_t domain_id,
                                               const std::string& token);
  // The text of the domain's first custom field named "account_number"; empty when there is
  // none, when that field holds no text, or when the cloud cannot be asked (counted).
  std::string fetchDomainAccountNumber(int64_t domain_id);

 private:
  void ack(pkg::queue::MessageReader& m);
  // The domain's cameras; nothing, logged and counted, when the synchronizer fails.
  std::optional<std::map<std::string, Camera>> domainCameras(int64_t domain_id, const std::string& token);
  core::Error publishPush(core::Result<std::string> body);

  std::shared_ptr<QueuePublisher> eventsPub_;
  std::shared_ptr<pkg::queue::QueueSubscriber> auditSub_;
  std::shared_ptr<Authenticator> authenticator_;
  std::shared_ptr<MetricsRegisterer> metrics_;
  std::shared_ptr<ConfigSyncClient> configSyncClient_;
  std::shared_ptr<TarvoNetClient> tarvoNetClient_;
  // Pushes carry their domain's account number only when this is on and a client is set.
  bool requestDomainFields_ = false;
};

// Binds the push route of the API to the service.
void bindApi(rest::restapi::TarvoDataSupplierAPI& api, std::shared_ptr<Service> service);

}  // namespace tarvodata::internal::app::supplier::event
