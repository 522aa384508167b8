#pragma once
// The notification service's parts, shared by its sources: the device rows, the payload
// builders and the send operations. Not for other packages.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/site_services.h"
#include "platform/core/clock.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::notification {

inline constexpr std::string_view kApplePush = "apple_push";
inline constexpr std::string_view kAndroidPush = "android_gcm";
inline constexpr std::string_view kDefaultBundleID = "com.tarvosoft.VideoMonitor";

extern const core::Error errDeviceNotSubscribed;  // "device is not subscribed for pushes"
// The device row holds no number for its on-site server; such a device is skipped.
extern const core::Error errNoAppServerID;

// "ru" and "zh" as they are, anything else "en"; the first non-empty candidate decides.
std::string defineLocale(std::initializer_list<std::string_view> candidates);

// ---- texts ----

// The detector event type in the device's language, or as it came.
std::string localizeEventType(const logging::Logger& log, const model::UserDevice& d, const std::string& type);
// "TheConnectionIsLost" and "N1: TheConnectionIsLost" in the device's language.
std::string localizeEventSubtitle(const logging::Logger& log, const model::UserDevice& d, const std::string& subtitle);
// The event's time in the device's zone (UTC when unknown) and language; the raw text
// and " UTC" when it is no compact timestamp.
std::string getLocalTimeInUserLanguage(const model::UserDevice& d, const std::string& timestamp);
// Year, month, day, "T", hours, minutes, seconds, a point and six fraction digits, in the
// time's own offset.
std::string CompactTimestamp(core::Time t);

// ---- payloads ----

struct Builders {
  logging::Logger log;
  const core::Clock& clock;
  std::string revision, base_path;

  core::Result<model::Notification> createAPNSNotification(const model::UserDevice& d,
                                                           const model::EventNotificationParams& p) const;
  core::Result<model::Notification> createFCMNotification(const model::UserDevice& d,
                                                          const model::EventNotificationParams& p) const;
  std::vector<model::Notification> createTvnDomainEventNotifications(const std::vector<model::UserDevice>& devices,
                                                                     const model::DomainEvent& e) const;
  std::string generateAPNSPayload(const model::UserDevice& d, const model::DomainEvent& e) const;
  std::optional<model::Notification> createFCMDomainNotification(const model::UserDevice& d,
                                                                 const model::DomainEvent& e) const;
  // The snooze instant (none clears it) and the parameters of the silent snooze push.
  core::Result<std::pair<std::optional<core::Time>, model::EventNotificationParams>> createAPNSnoozeParams(
      const model::Domain& dom, const std::optional<std::string>& snooze_until, const std::string& timestamp, int64_t v,
      const model::UserDevice& d) const;
  model::EventNotificationParams createAPNClearParams(const model::Domain& dom, int64_t server_id) const;
};

}  // namespace local_tarvocloud::service::notification
