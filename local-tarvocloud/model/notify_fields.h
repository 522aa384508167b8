#pragma once
// The field tables of notify.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

constexpr auto FieldTable(const Notification*) {
  using N = Notification;
  return std::make_tuple(F("NotificationType", &N::NotificationType), F("UserDeviceID", &N::UserDeviceID),
                         F("Payload", &N::Payload), F("Priority", &N::Priority), F("PushType", &N::PushType),
                         F("CreateTime", &N::CreateTime), F("RetryCount", &N::RetryCount),
                         F("SentStatus", &N::SentStatus), F("LastMessage", &N::LastMessage),
                         F("UserDeviceToken", &N::UserDeviceToken), F("DomainEventType", &N::DomainEventType),
                         F("BundleID", &N::BundleID), F("Sandbox", &N::Sandbox));
}

constexpr auto FieldTable(const DomainDeviceParams*) { return std::make_tuple(F("Body", &DomainDeviceParams::Body)); }

constexpr auto FieldTable(const TestNotificationParams*) {
  using T = TestNotificationParams;
  return std::make_tuple(F("DeviceToken", &T::DeviceToken), F("Sandbox", &T::Sandbox), F("ServerID", &T::ServerID),
                         F("Title", &T::Title), F("Subtitle", &T::Subtitle), F("Body", &T::Body), F("V", &T::V));
}

constexpr auto FieldTable(const EventNotificationParams*) {
  using P = EventNotificationParams;
  return std::make_tuple(F("body", &P::Body, kOmitEmpty), F("title", &P::Title, kOmitEmpty),
                         F("subtitle", &P::Subtitle, kOmitEmpty), F("category", &P::Category, kOmitEmpty),
                         F("content-available", &P::ContentAvailable, kOmitEmpty),
                         F("mutable-content", &P::MutableContent, kOmitEmpty), F("recipients", &P::Recipients),
                         F("eventData", &P::EventData, kOmitEmpty), F("thread_id", &P::ThreadId));
}

constexpr auto FieldTable(const Email*) {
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

constexpr auto FieldTable(const Attachment*) {
  return std::make_tuple(F("name", &Attachment::Name), F("download_url", &Attachment::DownloadURL));
}

constexpr auto FieldTable(const AnalizedDomain*) {
  return std::make_tuple(F("domain_link", &AnalizedDomain::DomainLink), F("Domain", &AnalizedDomain::Domain),
                         F("RoleName", &AnalizedDomain::RoleName), F("IsRoleNew", &AnalizedDomain::IsRoleNew));
}

constexpr auto FieldTable(const TemplateVars*) {
  using T = TemplateVars;
  return std::make_tuple(F("otp", &T::OTP), F("confirm_link", &T::ConfirmLink), F("domain", &T::Domain),
                         F("domains_with_details", &T::DomainsWithDetails), F("is_any_new_role", &T::IsAnyNewRole),
                         F("assigner", &T::Assigner), F("unassigner", &T::Unassigner), F("role", &T::Role),
                         F("email", &T::Email), F("password", &T::Password));
}

constexpr auto FieldTable(const BlockedEmail*) {
  return std::make_tuple(F("ID", &BlockedEmail::ID, 0, "id"), F("Email", &BlockedEmail::Email, 0, "email"),
                         F("TimeCreated", &BlockedEmail::TimeCreated, 0, "time_created"),
                         F("Reason", &BlockedEmail::Reason, 0, "reason"));
}

constexpr auto FieldTable(const SMS*) { return std::make_tuple(F("body", &SMS::Body), F("to", &SMS::To)); }

constexpr auto FieldTable(const DomainEvent*) {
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

constexpr auto FieldTable(const DomainWentOnline*) {
  return std::make_tuple(F("domainId", &DomainWentOnline::DomainID),
                         F("vmsVersionInfo", &DomainWentOnline::VMSVersionInfo),
                         F("started", &DomainWentOnline::Started), F("serverName", &DomainWentOnline::ServerName));
}

constexpr auto FieldTable(const DomainWentOffline*) {
  return std::make_tuple(F("domainId", &DomainWentOffline::DomainID), F("closed", &DomainWentOffline::Closed),
                         F("serverName", &DomainWentOffline::ServerName));
}

constexpr auto FieldTable(const DomainNeedSecuritySync*) {
  return std::make_tuple(F("domain", &DomainNeedSecuritySync::Domain));
}

constexpr auto FieldTable(const UsersEvent*) { return std::make_tuple(F("userIds", &UsersEvent::UserIDs)); }

constexpr auto FieldTable(const CamerasConfigChangedEvent*) {
  return std::make_tuple(F("domainId", &CamerasConfigChangedEvent::DomainID));
}

constexpr auto FieldTable(const GroupsConfigChangedEvent*) {
  return std::make_tuple(F("domainId", &GroupsConfigChangedEvent::DomainID));
}

constexpr auto FieldTable(const TunnelDeviceCreatedEvent*) {
  return std::make_tuple(F("domainId", &TunnelDeviceCreatedEvent::DomainID),
                         F("desc", &TunnelDeviceCreatedEvent::Desc));
}

constexpr auto FieldTable(const ShareDomainsEvent*) {
  using S = ShareDomainsEvent;
  return std::make_tuple(F("userId", &S::UserID), F("sharedUserId", &S::SharedUserID), F("domainIds", &S::DomainIDs),
                         F("type", &S::Type));
}

constexpr auto FieldTable(const ClassifierUserEvent*) {
  using C = ClassifierUserEvent;
  return std::make_tuple(F("type", &C::Type), F("userID", &C::UserID), F("userName", &C::UserName),
                         F("indicesLimit", &C::IndicesLimit), F("isAdmin", &C::IsAdmin), F("locked", &C::Locked));
}

constexpr auto FieldTable(const AuditMessageParams*) {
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

constexpr auto FieldTable(const AuditMessage*) {
  return std::make_tuple(F("timestamp", &AuditMessage::Timestamp), F("event_type", &AuditMessage::Key),
                         F("error", &AuditMessage::Error, kOmitEmpty), F("", &AuditMessage::Params, kInline));
}

constexpr auto FieldTable(const EventData*) {
  using D = EventData;
  return std::make_tuple(F("timestamp", &D::TimestampStr), F("type", &D::DetectorType), F("objectId", &D::ObjectID),
                         F("videoSourceId", &D::VideoSourceID), F("videoSourceName", &D::VideoSourceName),
                         F("state", &D::DeviceState), F("alertId", &D::AlertID),
                         F("detectorEventId", &D::DetectorEventID), F("detectorEventType", &D::DetectorEventType),
                         F("listName", &D::ListName));
}

constexpr auto FieldTable(const EventParam*) { return std::make_tuple(F("Body", &EventParam::Body)); }

constexpr auto FieldTable(const EventsVMS*) {
  return std::make_tuple(F("domain_id", &EventsVMS::DomainID), F("events", &EventsVMS::Events));
}

constexpr auto FieldTable(const Events*) {
  return std::make_tuple(F("events", &Events::Events), F("account_number", &Events::AccountNumber));
}

}  // namespace local_tarvocloud::model
