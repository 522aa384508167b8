#pragma once
// The notification worker's settings, read once at start. Each variable is looked up
// first under its section's name ("TARVOCLOUD_EMAIL_" + the variable), then alone; a
// variable that exists counts even when empty.
#include <string>

#include "local-tarvocloud/util/config/config.h"
#include "platform/config/config.h"

namespace local_tarvocloud::main::jobrunner::config {

using ::config::V;
namespace uc = ::local_tarvocloud::util::config;

struct EmailEnv {
  std::string Type, From, FromName, ErrorReporter, MailjetApikey, MailjetSecret, MailjetHookUser, MailjetHookPassword,
      MailjetSubjectPrefix, SmtpServer;
  int64_t SmtpPort = 0;
  std::string SmtpUserName, SmtpPassword;
  bool SmtpTLSSkipVerify = false;
  std::string EmailTemplatePath;
  uc::EmailTemplateEnLocaleEnv En;
  uc::EmailTemplateRuLocaleEnv Ru;
  uc::EmailTemplateEnLocaleEnv TemplatesEn() const { return En; }
  uc::EmailTemplateRuLocaleEnv TemplatesRu() const { return Ru; }
  using S = EmailEnv;
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_EMAIL_TYPE", &S::Type, "Type", "nothing"), V("TARVOCLOUD_EMAIL_FROM", &S::From, "From"),
        V("TARVOCLOUD_EMAIL_FROM_NAME", &S::FromName, "FromName"),
        V("TARVOCLOUD_EMAIL_ERROR_REPORTER", &S::ErrorReporter, "ErrorReporter"),
        V("TARVOCLOUD_EMAIL_MAILJET_APIKEY", &S::MailjetApikey, "MailjetApikey"),
        V("TARVOCLOUD_EMAIL_MAILJET_SECRET", &S::MailjetSecret, "MailjetSecret"),
        V("TARVOCLOUD_EMAIL_MAILJET_HOOK_USER", &S::MailjetHookUser, "MailjetHookUser"),
        V("TARVOCLOUD_EMAIL_MAILJET_HOOK_PASSWORD", &S::MailjetHookPassword, "MailjetHookPassword"),
        V("TARVOCLOUD_EMAIL_MAILJET_SUBJECT_PREFIX", &S::MailjetSubjectPrefix, "MailjetSubjectPrefix"),
        V("TARVOCLOUD_SMTP_SERVER", &S::SmtpServer, "SmtpServer"),
        V("TARVOCLOUD_SMTP_PORT", &S::SmtpPort, "SmtpPort", "0"),
        V("TARVOCLOUD_SMTP_USERNAME", &S::SmtpUserName, "SmtpUserName"),
        V("TARVOCLOUD_SMTP_PASSWORD", &S::SmtpPassword, "SmtpPassword"),
        V("TARVOCLOUD_SMTP_TLS_SKIP_VERIFY", &S::SmtpTLSSkipVerify, "SmtpTLSSkipVerify", "false"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_PATH", &S::EmailTemplatePath, "EmailTemplatePath"));
  }
};

struct SMSEnv {
  std::string PortalType, PortalBaseURL, PortalAccount, PortalLogin, PortalPassword, PortalFromText;
  using S = SMSEnv;
  static constexpr auto env() {
    return std::make_tuple(V("TARVOCLOUD_SMS_PORTAL_TYPE", &S::PortalType, "PortalType", "nothing"),
                           V("TARVOCLOUD_SMS_PORTAL_BASE_URL", &S::PortalBaseURL, "PortalBaseURL"),
                           V("TARVOCLOUD_SMS_PORTAL_ACCOUNT", &S::PortalAccount, "PortalAccount"),
                           V("TARVOCLOUD_SMS_PORTAL_LOGIN", &S::PortalLogin, "PortalLogin"),
                           V("TARVOCLOUD_SMS_PORTAL_PASSWORD", &S::PortalPassword, "PortalPassword"),
                           V("TARVOCLOUD_SMS_PORTAL_FROM", &S::PortalFromText, "PortalFromText"));
  }
};

struct EventEnv {
  std::string PortalType, PortalBaseURL, PortalAppKey;
  using S = EventEnv;
  static constexpr auto env() {
    return std::make_tuple(V("TARVOCLOUD_EVENT_PORTAL_TYPE", &S::PortalType, "PortalType", "nothing"),
                           V("TARVOCLOUD_EVENT_PORTAL_BASE_URL", &S::PortalBaseURL, "PortalBaseURL"),
                           V("TARVOCLOUD_EVENT_PORTAL_APP_KEY", &S::PortalAppKey, "PortalAppKey"));
  }
};

struct AppEnv {
  std::string AppName, Mode, HostName, BasePath, TvrConnectionHost, EnvEncryptKeyHex;
  int64_t SecuritySyncSubsCount = 0;
  using S = AppEnv;
  static constexpr auto env() {
    return std::make_tuple(
        V("", &S::AppName, "AppName"), V("TARVOCLOUD_APP_MODE", &S::Mode, "Mode"),
        V("HOSTNAME", &S::HostName, "HostName"), V("TARVOCLOUD_BASE_PATH", &S::BasePath, "BasePath"),
        V("TARVOCLOUD_TVR_CONNECTION_HOST", &S::TvrConnectionHost, "TvrConnectionHost"),
        V("TARVOCLOUD_ENV_ENCRYPT_KEY_HEX", &S::EnvEncryptKeyHex, "EnvEncryptKeyHex"),
        V("TARVOCLOUD_SECURITY_SYNC_SUBS_COUNT", &S::SecuritySyncSubsCount, "SecuritySyncSubsCount", "10"));
  }
};

struct NotificationsEnv {
  std::string Mode, APNSKeyID, APNSTeamID, APNSBundleID, APNSAuthKey, FCMApiKey, FCMApiKeyV3;
  int64_t SendQueueConsumers = 0;
  using S = NotificationsEnv;
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_NOTIFICATIONS_MODE", &S::Mode, "Mode"),
        V("TARVOCLOUD_NOTIFICATIONS_APNS_KEY_ID", &S::APNSKeyID, "APNSKeyID"),
        V("TARVOCLOUD_NOTIFICATIONS_APNS_TEAM_ID", &S::APNSTeamID, "APNSTeamID"),
        V("TARVOCLOUD_NOTIFICATIONS_APNS_BUNDLE_ID", &S::APNSBundleID, "APNSBundleID"),
        V("TARVOCLOUD_NOTIFICATIONS_APNS_AUTH_KEY", &S::APNSAuthKey, "APNSAuthKey"),
        V("TARVOCLOUD_NOTIFICATIONS_FCM_API_KEY", &S::FCMApiKey, "FCMApiKey"),
        V("TARVOCLOUD_NOTIFICATIONS_FCM_API_KEY_V3", &S::FCMApiKeyV3, "FCMApiKeyV3"),
        V("TARVOCLOUD_NOTIFICATIONS_SEND_QUEUE_CONSUMERS", &S::SendQueueConsumers, "SendQueueConsumers", "5"));
  }
};

struct Config {
  EmailEnv Email;
  SMSEnv SMS;
  EventEnv Event;
  uc::DbEnv DB;
  uc::LogEnv Log;
  uc::VersionEnv Version;
  AppEnv App;
  NotificationsEnv Notifications;
  uc::QueueEnv Queue;
};

// Reads and completes the settings: the tunnel host from the base path (":443" when it
// names no port), the database URL decrypted when a key is set, the build's version. A
// value that does not convert, a base path that does not parse or a URL that does not
// decrypt is an error naming what is wrong.
core::Result<Config> ReadConfigFrom(const ::config::Lookup& env);
// ReadConfigFrom the process environment; a failure is written to the standard error and
// ends the process.
Config ReadConfig();

}  // namespace local_tarvocloud::main::jobrunner::config
