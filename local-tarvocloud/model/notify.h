#pragma once
// Records of the cloud's traffic: e-mail and SMS, events of on-site servers, queue
// messages and the audit message.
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
  static constexpr auto fields() {
    using N = Notification;
    return std::make_tuple(F("NotificationType", &N::NotificationType), F("UserDeviceID", &N::UserDeviceID),
                           F("Payload", &N::Payload), F("Priority", &N::Priority), F("PushType", &N::PushType),
                           F("CreateTime", &N::CreateTime), F("RetryCount", &N::RetryCount),
                           F("SentStatus", &N::SentStatus), F("LastMessage", &N::LastMessage),
                           F("UserDeviceToken", &N::UserDeviceToken), F("DomainEventType", &N::DomainEventType),
                           F("BundleID", &N::BundleID), F("Sandbox", &N::Sandbox));
  }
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
  static constexpr auto fields() { return std::make_tuple(F("Body", &DomainDeviceParams::Body)); }
};

// A test push to one device; keys are the field names.
struct TestNotificationParams {
  std::string DeviceToken;
  bool Sandbox = false;
  int64_t ServerID = 0;
  std::string Title, Subtitle, Body;
  int64_t V = 0;
  static constexpr auto fields() {
    using T = TestNotificationParams;
    return std::make_tuple(F("DeviceToken", &T::DeviceToken), F("Sandbox", &T::Sandbox), F("ServerID", &T::ServerID),
                           F("Title", &T::Title), F("Subtitle", &T::Subtitle), F("Body", &T::Body), F("V", &T::V));
  }
};

// An event notification as a push payload carries it.
struct EventNotificationParams {
  std::string Body, Title, Subtitle, Category;
  int64_t ContentAvailable = 0, MutableContent = 0;
  std::optional<std::vector<std::string>> Recipients;
  sharedutil::json::Object EventData;
  std::optional<std::string> ThreadId;
  static constexpr auto fields() {
    using P = EventNotificationParams;
    return std::make_tuple(F("body", &P::Body, kOmitEmpty), F("title", &P::Title, kOmitEmpty),
                           F("subtitle", &P::Subtitle, kOmitEmpty), F("category", &P::Category, kOmitEmpty),
                           F("content-available", &P::ContentAvailable, kOmitEmpty),
                           F("mutable-content", &P::MutableContent, kOmitEmpty), F("recipients", &P::Recipients),
                           F("eventData", &P::EventData, kOmitEmpty), F("thread_id", &P::ThreadId));
  }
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
  static constexpr auto fields() {
    using E = Email;
    return std::make_tuple(
        F("ID", &E::ID, 0, "id"), F("Subject", &E::Subject, 0, "subject"), F("Body", &E::Body, 0, "body"),
        F("Recipient", &E::Recipient, 0, "recipient"), F("TemplateID", &E::TemplateID, 0, "template_id"),
        F("VarsPayload", &E::VarsPayload, 0, "vars_payload"), F("ExternalID", &E::ExternalID, 0, "external_id"),
        F("CreateTime", &E::CreateTime, 0, "create_time"), F("SentStatus", &E::SentStatus, 0, "sent_status"),
        F("LastTryTime", &E::LastTryTime, 0, "last_try_time"), F("NextTryTime", &E::NextTryTime, 0, "next_try_time"),
        F("LastMessage", &E::LastMessage, 0, "last_message"), F("RetryCount", &E::RetryCount, 0, "retry_count"),
        F("Blocked", &E::Blocked));
  }
};

struct Attachment {
  std::string Name, DownloadURL;
  static constexpr auto fields() {
    return std::make_tuple(F("name", &Attachment::Name), F("download_url", &Attachment::DownloadURL));
  }
};

// One domain of a role message.
struct AnalizedDomain {
  std::string DomainLink;  // HTML: a link to the domain
  std::optional<model::Domain> Domain;
  std::string RoleName;
  bool IsRoleNew = false;
  static constexpr auto fields() {
    return std::make_tuple(F("domain_link", &AnalizedDomain::DomainLink), F("Domain", &AnalizedDomain::Domain),
                           F("RoleName", &AnalizedDomain::RoleName), F("IsRoleNew", &AnalizedDomain::IsRoleNew));
  }
};

// The variables of an e-mail template.
struct TemplateVars {
  std::string OTP, ConfirmLink, Domain;
  std::optional<std::vector<AnalizedDomain>> DomainsWithDetails;
  bool IsAnyNewRole = false;
  std::string Assigner, Unassigner, Role, Email, Password;
  static constexpr auto fields() {
    using T = TemplateVars;
    return std::make_tuple(F("otp", &T::OTP), F("confirm_link", &T::ConfirmLink), F("domain", &T::Domain),
                           F("domains_with_details", &T::DomainsWithDetails), F("is_any_new_role", &T::IsAnyNewRole),
                           F("assigner", &T::Assigner), F("unassigner", &T::Unassigner), F("role", &T::Role),
                           F("email", &T::Email), F("password", &T::Password));
  }
};

// An address no mail goes to, table "blocked_email".
struct BlockedEmail {
  int64_t ID = 0;
  std::string Email;
  core::Time TimeCreated;
  std::string Reason;
  static constexpr auto fields() {
    return std::make_tuple(F("ID", &BlockedEmail::ID, 0, "id"), F("Email", &BlockedEmail::Email, 0, "email"),
                           F("TimeCreated", &BlockedEmail::TimeCreated, 0, "time_created"),
                           F("Reason", &BlockedEmail::Reason, 0, "reason"));
  }
};

// A text message ("cloud.notification.sms").
struct SMS {
  std::string Body;
  std::optional<std::vector<std::string>> To;
  std::string ShortDescription() const;
  static constexpr auto fields() { return std::make_tuple(F("body", &SMS::Body), F("to", &SMS::To)); }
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
  static constexpr auto fields() {
    using D = DomainEvent;
    return std::make_tuple(
        F("id", &D::ID, 0, "id"), F("domainId", &D::DomainID, 0, "domain_id"),
        F("timestamp", &D::Timestamp, 0, "timestamp"), F("type", &D::Type, 0, "type"),
        F("object_id", &D::ObjectID, 0, "object_id"), F("video_source_id", &D::VideoSourceID, 0, "video_source_id"),
        F("videoSourceName", &D::VideoSourceName, 0, "video_source_name"),
        F("detectorType", &D::DetectorType, 0, "detector_type"), F("deviceState", &D::DeviceState, 0, "device_state"),
        F("", &D::CreateTime, kNoJSON, "create_time"), F("alertId", &D::AlertID, 0, "alert_id"),
        F("detectorEventId", &D::DetectorEventID, 0, "detector_event_id"),
        F("detectorEventType", &D::DetectorEventType, 0, "detector_event_type"),
        F("listName", &D::ListName, 0, "list_name"));
  }
};

// ---- queue messages ----

struct DomainWentOnline {
  int64_t DomainID = 0;
  model::VMSVersionInfo VMSVersionInfo;
  core::Time Started;
  std::optional<std::string> ServerName;
  static constexpr auto fields() {
    return std::make_tuple(F("domainId", &DomainWentOnline::DomainID),
                           F("vmsVersionInfo", &DomainWentOnline::VMSVersionInfo),
                           F("started", &DomainWentOnline::Started), F("serverName", &DomainWentOnline::ServerName));
  }
};
struct DomainWentOffline {
  int64_t DomainID = 0;
  core::Time Closed;
  std::optional<std::string> ServerName;
  static constexpr auto fields() {
    return std::make_tuple(F("domainId", &DomainWentOffline::DomainID), F("closed", &DomainWentOffline::Closed),
                           F("serverName", &DomainWentOffline::ServerName));
  }
};
struct DomainNeedSecuritySync {
  std::optional<model::Domain> Domain;
  static constexpr auto fields() { return std::make_tuple(F("domain", &DomainNeedSecuritySync::Domain)); }
};
struct UsersEvent {
  std::optional<std::vector<int64_t>> UserIDs;
  static constexpr auto fields() { return std::make_tuple(F("userIds", &UsersEvent::UserIDs)); }
};
struct CamerasConfigChangedEvent {
  int64_t DomainID = 0;
  static constexpr auto fields() { return std::make_tuple(F("domainId", &CamerasConfigChangedEvent::DomainID)); }
};
struct GroupsConfigChangedEvent {
  int64_t DomainID = 0;
  static constexpr auto fields() { return std::make_tuple(F("domainId", &GroupsConfigChangedEvent::DomainID)); }
};
struct TunnelDeviceCreatedEvent {
  int64_t DomainID = 0;
  std::optional<TunnelDeviceDescription> Desc;
  static constexpr auto fields() {
    return std::make_tuple(F("domainId", &TunnelDeviceCreatedEvent::DomainID),
                           F("desc", &TunnelDeviceCreatedEvent::Desc));
  }
};
struct ShareDomainsEvent {
  int64_t UserID = 0;
  int64_t SharedUserID = 0;
  std::optional<std::vector<int64_t>> DomainIDs;
  std::string Type;  // "tvdEventShareDomain", "tvdEventDeleteShareDomain", "tvdEventDeleteDomain"
  static constexpr auto fields() {
    using S = ShareDomainsEvent;
    return std::make_tuple(F("userId", &S::UserID), F("sharedUserId", &S::SharedUserID), F("domainIds", &S::DomainIDs),
                           F("type", &S::Type));
  }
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
  static constexpr auto fields() {
    using C = ClassifierUserEvent;
    return std::make_tuple(F("type", &C::Type), F("userID", &C::UserID), F("userName", &C::UserName),
                           F("indicesLimit", &C::IndicesLimit), F("isAdmin", &C::IsAdmin), F("locked", &C::Locked));
  }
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
  static constexpr auto fields() {
    using P = AuditMessageParams;
    return std::make_tuple(
        F("user_id", &P::UserID, kOmitEmpty), F("user_name", &P::Email, kOmitEmpty), F("ip", &P::IPAddress, kOmitEmpty),
        F("domain", &P::Domain, kOmitEmpty), F("domain_id", &P::DomainID, kOmitEmpty), F("site", &P::Site, kOmitEmpty),
        F("site_id", &P::SiteID, kOmitEmpty), F("role", &P::Role, kOmitEmpty), F("assignee", &P::Assignee, kOmitEmpty),
        F("device_name", &P::DeviceName, kOmitEmpty), F("new_name", &P::NewName, kOmitEmpty),
        F("mm_size", &P::MmSize, kOmitEmpty), F("list_id", &P::ListID, kOmitEmpty), F("number", &P::Number, kOmitEmpty),
        F("number_id", &P::NumberID, kOmitEmpty), F("user_list", &P::UserList, kOmitEmpty),
        F("parameters", &P::Parameters, kOmitEmpty));
  }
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
  static constexpr auto fields() {
    return std::make_tuple(F("timestamp", &AuditMessage::Timestamp), F("event_type", &AuditMessage::Key),
                           F("error", &AuditMessage::Error, kOmitEmpty), F("", &AuditMessage::Params, kInline));
  }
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
  static constexpr auto fields() {
    using D = EventData;
    return std::make_tuple(F("timestamp", &D::TimestampStr), F("type", &D::DetectorType), F("objectId", &D::ObjectID),
                           F("videoSourceId", &D::VideoSourceID), F("videoSourceName", &D::VideoSourceName),
                           F("state", &D::DeviceState), F("alertId", &D::AlertID),
                           F("detectorEventId", &D::DetectorEventID), F("detectorEventType", &D::DetectorEventType),
                           F("listName", &D::ListName));
  }
};

struct EventParam {
  struct BodyT {
    std::string Type;
    EventData Data;
    static constexpr auto fields() { return std::make_tuple(F("type", &BodyT::Type), F("data", &BodyT::Data)); }
  };
  BodyT Body;
  static constexpr auto fields() { return std::make_tuple(F("Body", &EventParam::Body)); }
};

// Analytics events of one domain, read plain from "tarvodata.events".
struct EventsVMS {
  int64_t DomainID = 0;
  std::optional<std::vector<sharedutil::json::Object>> Events;
  static constexpr auto fields() {
    return std::make_tuple(F("domain_id", &EventsVMS::DomainID), F("events", &EventsVMS::Events));
  }
};

// Analytics events of one account.
struct Events {
  std::optional<std::vector<sharedutil::json::Object>> Events;
  std::string AccountNumber;
  static constexpr auto fields() {
    return std::make_tuple(F("events", &Events::Events), F("account_number", &Events::AccountNumber));
  }
};

}  // namespace local_tarvocloud::model
