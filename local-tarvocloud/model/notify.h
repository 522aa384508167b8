#pragma once
// Records of the cloud's traffic: e-mail and SMS, events of on-site servers, queue
// messages and the audit message.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/tunnel.h"
#include "sharedutil/json/object.h"

namespace local_tarvocloud::model {

// A push notification for one device ("cloud.notification.push"); keys are the field names.
struct Notification {
  std::string NotificationType;
  int64_t UserDeviceID = 0;
  std::string Payload;
  long long Priority = 0;
  std::string PushType;
  core::Time CreateTime;
  long long RetryCount = 0;
  std::string SentStatus;
  std::string LastMessage;
  std::string UserDeviceToken;
  std::string DomainEventType;
  std::string BundleID;
  int64_t Sandbox = 0;
  using FieldsApart = void;
};

// The body with which a mobile application registers a device for a domain's notifications.
struct DomainDeviceParams {
  struct BodyT {
    std::string OS;        // required
    std::string DeviceID;  // required
    std::string ServerName, UserParam, Locale, Usp;
    int64_t ServerID = 0;
    std::string BundleID;
    int64_t Sandbox = 0;
    std::string CloudID;
    static constexpr auto fields() {
      return std::make_tuple(F("os", &BodyT::OS), F("deviceId", &BodyT::DeviceID), F("servername", &BodyT::ServerName),
                             F("userparam", &BodyT::UserParam), F("locale", &BodyT::Locale), F("usp", &BodyT::Usp),
                             F("serverId", &BodyT::ServerID), F("bundleId", &BodyT::BundleID),
                             F("sandbox", &BodyT::Sandbox), F("cloudId", &BodyT::CloudID));
    }
  };
  BodyT Body;
  using FieldsApart = void;
};

// A test push to one device; keys are the field names.
struct TestNotificationParams {
  std::string DeviceToken;
  bool Sandbox = false;
  int64_t ServerID = 0;
  std::string Title, Subtitle, Body;
  int64_t V = 0;
  using FieldsApart = void;
};

// An event notification as a push payload carries it.
struct EventNotificationParams {
  std::string Body, Title, Subtitle, Category;
  int64_t ContentAvailable = 0, MutableContent = 0;
  std::optional<std::vector<std::string>> Recipients;
  sharedutil::json::Object EventData;
  std::optional<std::string> ThreadId;
  using FieldsApart = void;
};

// An e-mail ("cloud.notification.email"); keys are the field names.
struct Email {
  int64_t ID = 0;
  std::string Subject;
  std::optional<std::string> Body;
  std::string Recipient;
  std::optional<std::string> TemplateID;
  std::optional<std::string> VarsPayload;
  std::optional<std::string> ExternalID;
  core::Time CreateTime;
  std::string SentStatus = "not_sent";
  std::optional<core::Time> LastTryTime;
  core::Time NextTryTime;
  std::string LastMessage;
  long long RetryCount = 0;
  bool Blocked = false;
  // The template variables as texts; nullopt without any. What decodes before a failure
  // is kept, and the failure is not reported.
  std::optional<std::map<std::string, std::string>> ParseVarsPayload() const;
  using FieldsApart = void;
};

struct Attachment {
  std::string Name, DownloadURL;
  using FieldsApart = void;
};

// One domain of a role message.
struct AnalizedDomain {
  std::string DomainLink;  // HTML: a link to the domain
  std::optional<model::Domain> Domain;
  std::string RoleName;
  bool IsRoleNew = false;
  using FieldsApart = void;
};

// The variables of an e-mail template.
struct TemplateVars {
  std::string OTP, ConfirmLink, Domain;
  std::optional<std::vector<AnalizedDomain>> DomainsWithDetails;
  bool IsAnyNewRole = false;
  std::string Assigner, Unassigner, Role, Email, Password;
  using FieldsApart = void;
};

// An address no mail goes to, table "blocked_email".
struct BlockedEmail {
  int64_t ID = 0;
  std::string Email;
  core::Time TimeCreated;
  std::string Reason;
  using FieldsApart = void;
};

// A text message ("cloud.notification.sms").
struct SMS {
  std::string Body;
  std::optional<std::vector<std::string>> To;
  std::string ShortDescription() const;
  using FieldsApart = void;
};

// An event an on-site server reported for its domain, table "domain_event".
struct DomainEvent {
  int64_t ID = 0;
  int64_t DomainID = 0;
  core::Time Timestamp;
  std::string Type;
  std::optional<std::string> ObjectID, VideoSourceID, VideoSourceName, DetectorType, DeviceState;
  core::Time CreateTime;
  std::optional<std::string> AlertID, DetectorEventID, DetectorEventType, ListName;

  std::string GetCameraID() const { return VideoSourceID.value_or(""); }
  std::string GetVideoSourceID() const { return VideoSourceID.value_or(""); }
  std::string GetCameraName() const { return VideoSourceName.value_or(""); }
  std::string GetEventType() const { return DetectorEventType.value_or(""); }
  std::string GetDetectorEventID() const { return DetectorEventID.value_or(""); }
  bool MustBeSentAsNotification() const { return Type == "alert"; }
  using FieldsApart = void;
};

// ---- queue messages ----

struct DomainWentOnline {
  int64_t DomainID = 0;
  model::VMSVersionInfo VMSVersionInfo;
  core::Time Started;
  std::optional<std::string> ServerName;
  using FieldsApart = void;
};
struct DomainWentOffline {
  int64_t DomainID = 0;
  core::Time Closed;
  std::optional<std::string> ServerName;
  using FieldsApart = void;
};
struct DomainNeedSecuritySync {
  std::optional<model::Domain> Domain;
  using FieldsApart = void;
};
struct UsersEvent {
  std::optional<std::vector<int64_t>> UserIDs;
  using FieldsApart = void;
};
struct CamerasConfigChangedEvent {
  int64_t DomainID = 0;
  using FieldsApart = void;
};
struct GroupsConfigChangedEvent {
  int64_t DomainID = 0;
  using FieldsApart = void;
};
struct TunnelDeviceCreatedEvent {
  int64_t DomainID = 0;
  std::optional<TunnelDeviceDescription> Desc;
  using FieldsApart = void;
};
struct ShareDomainsEvent {
  int64_t UserID = 0;
  int64_t SharedUserID = 0;
  std::optional<std::vector<int64_t>> DomainIDs;
  std::string Type;  // "tvdEventShareDomain", "tvdEventDeleteShareDomain", "tvdEventDeleteDomain"
  using FieldsApart = void;
};
using ClassifierEventType = std::string;
inline constexpr std::string_view kClassifierCreateUser = "clCreateUser";
inline constexpr std::string_view kClassifierUpdateUser = "clUpdateUser";
inline constexpr std::string_view kClassifierDeleteUser = "clDeleteUser";
struct ClassifierUserEvent {
  ClassifierEventType Type;
  int64_t UserID = 0;
  std::string UserName;
  int64_t IndicesLimit = 0;
  bool IsAdmin = false;
  bool Locked = false;
  using FieldsApart = void;
};

// ---- audit ----

// What an audited action concerned; every key is left out when empty.
struct AuditMessageParams {
  int64_t UserID = 0;
  std::string Email, IPAddress, Domain;
  int64_t DomainID = 0;
  std::string Site;
  int64_t SiteID = 0;
  std::string Role, Assignee, DeviceName, NewName;
  int64_t MmSize = 0, ListID = 0;
  std::string Number;
  int64_t NumberID = 0;
  std::string UserList, Parameters;
  using FieldsApart = void;
};

// A user action for the analytics audit ("tarvodata.cloud.audit", plain).
struct AuditMessage {
  core::Time Timestamp;
  std::string Key;
  std::string Error;
  AuditMessageParams Params;
  AuditMessage& WithParams(AuditMessageParams p) {
    Params = std::move(p);
    return *this;
  }
  using FieldsApart = void;
};
// key + ".success", or key + ".failed" with the error's text.
AuditMessage NewAuditMessage(const std::string& key, const core::Error& err);

// An event as an on-site server posts it; every value is text.
struct EventData {
  std::string TimestampStr;  // required: the event's time
  std::string DetectorType;
  std::string ObjectID;
  std::string VideoSourceID;
  std::string VideoSourceName;
  std::string DeviceState;
  std::string AlertID;
  std::string DetectorEventID;
  std::string DetectorEventType;
  std::string ListName;
  using FieldsApart = void;
};

struct EventParam {
  struct BodyT {
    std::string Type;
    EventData Data;
    static constexpr auto fields() { return std::make_tuple(F("type", &BodyT::Type), F("data", &BodyT::Data)); }
  };
  BodyT Body;
  using FieldsApart = void;
};

// Analytics events of one domain, read plain from "tarvodata.events".
struct EventsVMS {
  int64_t DomainID = 0;
  std::optional<std::vector<sharedutil::json::Object>> Events;
  using FieldsApart = void;
};

// Analytics events of one account.
struct Events {
  std::optional<std::vector<sharedutil::json::Object>> Events;
  std::string AccountNumber;
  using FieldsApart = void;
};

}  // namespace local_tarvocloud::model
