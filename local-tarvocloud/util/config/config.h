/*
 * Declares the settings as plain structs, one per topic, and the functions that read them. Each
 * section has a static env() returning a table that ties a variable to a member, a field name and
 * sometimes a default text; ReadConfig passes the sections to Env::Fill, so these tables, not the
 * member names, decide what is read. Config then serves the filled sections by reference from one
 * shared object. A start-up that uses an environment file has to call InitEnvironmentIfNeeded
 * before ReadConfig, since the values are looked up during that call.
 */
#pragma once
// The back end's configuration, read from the environment once at start-up (the
// notification service reads it again for each push message).
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/config/config.h"
#include "platform/core/result.h"

namespace local_tarvocloud::lib::xmldsig {
// A forward declaration is enough because AuthEnv holds only a shared_ptr to this type. Code that
// looks inside the store must include the xmldsig header itself.
struct TLSCertKeyStore;
}  // namespace local_tarvocloud::lib::xmldsig

namespace local_tarvocloud::util::config {

using ::config::V;

// One template setting per kind of mail for the English locale. The members match those of the
// Russian struct one for one, so a new kind of mail needs a member and a table line in both.
struct EmailTemplateEnLocaleEnv {
  std::string NeedSetupPassword, EmailConfirm, RecoveryConfirm, DailyLimitExceeded, GrantedAccessToDomain,
      RevokeAccessToDomain, ManyFailedLoginAttempts, UserReactivation, SendOTP, FileDownload;
  using S = EmailTemplateEnLocaleEnv;
  // A member missing from this tuple is not filled. All members are strings, so a line that points
  // at the wrong one still compiles: the variable, the pointer and the field name must be kept in
  // step by hand.
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_NEED_SETUP_PASSWORD", &S::NeedSetupPassword, "NeedSetupPassword"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_EMAIL_CONFIRM", &S::EmailConfirm, "EmailConfirm"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_RECOVERY_CONFIRM", &S::RecoveryConfirm, "RecoveryConfirm"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_DAILY_LIMIT_EXCEEDED", &S::DailyLimitExceeded, "DailyLimitExceeded"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_GRANTED_ACCESS_TO_DOMAIN", &S::GrantedAccessToDomain, "GrantedAccessToDomain"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_REVOKE_ACCESS_TO_DOMAIN", &S::RevokeAccessToDomain, "RevokeAccessToDomain"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_MANY_FAILED_LOGIN_ATTEMPTS", &S::ManyFailedLoginAttempts,
          "ManyFailedLoginAttempts"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_USER_REACTIVATION", &S::UserReactivation, "UserReactivation"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_SEND_OTP", &S::SendOTP, "SendOTP"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_EN_FILE_DOWNLOAD", &S::FileDownload, "FileDownload"));
  }
};

// The variable names sit in a static env() and so belong to the type, which is why each locale has
// a struct of its own.
struct EmailTemplateRuLocaleEnv {
  std::string NeedSetupPassword, EmailConfirm, RecoveryConfirm, DailyLimitExceeded, GrantedAccessToDomain,
      RevokeAccessToDomain, ManyFailedLoginAttempts, UserReactivation, SendOTP, FileDownload;
  using S = EmailTemplateRuLocaleEnv;
  // Runs in the same order as the English table and differs in _RU_ for _EN_. A line copied across
  // needs that part changed, or both locales would read one variable.
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_NEED_SETUP_PASSWORD", &S::NeedSetupPassword, "NeedSetupPassword"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_EMAIL_CONFIRM", &S::EmailConfirm, "EmailConfirm"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_RECOVERY_CONFIRM", &S::RecoveryConfirm, "RecoveryConfirm"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_DAILY_LIMIT_EXCEEDED", &S::DailyLimitExceeded, "DailyLimitExceeded"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_GRANTED_ACCESS_TO_DOMAIN", &S::GrantedAccessToDomain, "GrantedAccessToDomain"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_REVOKE_ACCESS_TO_DOMAIN", &S::RevokeAccessToDomain, "RevokeAccessToDomain"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_MANY_FAILED_LOGIN_ATTEMPTS", &S::ManyFailedLoginAttempts,
          "ManyFailedLoginAttempts"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_USER_REACTIVATION", &S::UserReactivation, "UserReactivation"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_SEND_OTP", &S::SendOTP, "SendOTP"),
        V("TARVOCLOUD_EMAIL_TEMPLATE_RU_FILE_DOWNLOAD", &S::FileDownload, "FileDownload"));
  }
};

// Mail settings together with both locales. The table covers only the strings declared directly
// here, so code that fills this struct must also fill En and Ru, as ReadConfig does.
struct EmailEnv {
  std::string Type, From, FromName, ErrorReporter, MailjetApikey, MailjetSecret, MailjetHookUser, MailjetHookPassword,
      MailjetSubjectPrefix;
  EmailTemplateEnLocaleEnv En;
  EmailTemplateRuLocaleEnv Ru;
  // Returns a copy, so a change to the result does not reach the section. The same holds for the
  // Russian counterpart.
  EmailTemplateEnLocaleEnv TemplatesEn() const { return En; }
  EmailTemplateRuLocaleEnv TemplatesRu() const { return Ru; }
  using S = EmailEnv;
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_EMAIL_TYPE", &S::Type, "Type"), V("TARVOCLOUD_EMAIL_FROM", &S::From, "From"),
        V("TARVOCLOUD_EMAIL_FROM_NAME", &S::FromName, "FromName"),
        V("TARVOCLOUD_EMAIL_ERROR_REPORTER", &S::ErrorReporter, "ErrorReporter"),
        V("TARVOCLOUD_EMAIL_MAILJET_APIKEY", &S::MailjetApikey, "MailjetApikey"),
        V("TARVOCLOUD_EMAIL_MAILJET_SECRET", &S::MailjetSecret, "MailjetSecret"),
        V("TARVOCLOUD_EMAIL_MAILJET_HOOK_USER", &S::MailjetHookUser, "MailjetHookUser"),
        V("TARVOCLOUD_EMAIL_MAILJET_HOOK_PASSWORD", &S::MailjetHookPassword, "MailjetHookPassword"),
        V("TARVOCLOUD_EMAIL_MAILJET_SUBJECT_PREFIX", &S::MailjetSubjectPrefix, "MailjetSubjectPrefix"));
  }
};

// Sign-in settings. After the fill, ReadConfig refuses an empty token secret and a token lifetime
// that does not parse, and loads SAMLKeys from the two file paths. A new setting needs a member
// and a line in env(); SAMLKeys has no line because it is derived.
struct AuthEnv {
  // The three TTL members hold ISO 8601 durations as text. The defaults are "P1D" for a day, "P1M"
  // for a month and "PT1H" for an hour; an M means months before the T and minutes after it, so
  // "PT1M" would be one minute.
  std::string AccessTokenSecret, RefreshTokenSecret, DeviceTokenSecret, DomainTokenSecret, ProjectName,
      GoogleWebClientID, GoogleWebClientSecret, GoogleIOSClientID, GoogleAndroidClientID, AppleKeyID, ApplePrivateKey,
      AccessTokenTTL, RefreshTokenTTL, VKWebClientID, VKWebClientSecret, VKAppToken, FacebookWebClientID,
      FacebookWebClientSecret, AzureTenantID, AzureClientID, AzureSecret, PasswordRecoveryTTL;
  // 64 hex digits: the AES-256 key that seals clear passwords kept at rest.
  std::string PasswordsAtRestKey;
  // The initialisers of the flags and numbers matter for an object that was never filled: without
  // them the values would be indeterminate.
  bool UseCaptcha = false;
  // CaptchaType has a default whether or not UseCaptcha is on, so a filled type does not show that
  // captcha is in use.
  std::string CaptchaType, ReCaptchaSecretKey;
  // Scheme and host of the captcha verification service.
  std::string ReCaptchaBaseURL;
  // Client ids never asked for a captcha at sign-in.
  std::vector<std::string> CaptchaWhiteListClientIDs;
  bool HidePasswords = false, EnablePasswordCharRequirements = false, EnableUsedPasswordsCheck = false,
       EnableForcePasswordChange = false;
  // Counted in days, which the variable's ending _DAYS tells and the member's name does not. The
  // default of 45 is present even while EnableForcePasswordChange is off.
  int64_t ForcePasswordChangeInterval = 0;
  // The variable carries an ENABLE_ that the member's name lacks; BlockInActiveUser follows the
  // same pattern.
  bool BlockUserFailLoginAttempts = false;
  // Defaults are 5 attempts and 15 minutes. ReadConfig sets no range for either number, so code
  // that uses them must expect zero or less.
  int64_t FailLoginAttemptsLimit = 0, FailLoginAttemptsIntervalMinutes = 0;
  bool BlockInActiveUser = false;
  int64_t BlockInActiveUserAfterDays = 0;
  bool Enable2FA = false;
  // Mode2FA and Coverage2FA are free text at this level, "email" and "admins" by default.
  // ReadConfig does not compare them with a list of known words, so their meaning is settled where
  // they are used.
  std::string Mode2FA, Coverage2FA, Login2FA, Password2FA, Portal2FABaseURL;
  // Read from TARVOCLOUD_AUTH_2FA_PORTAL_TLS_SKIP_VERIFY: by its variable it concerns the
  // two-factor portal, which the member's name does not show.
  bool SkipVerifyTLS = false;
  // The SAML service provider's persistent key pair, PEM files: it decrypts assertions and
  // signs requests. Both files or neither; read and checked at start (RSA of at least 2048
  // bits, the certificate's key the private key's), so a restart keeps the key that the
  // identity providers were given.
  std::string SAMLKeyFile, SAMLCertificateFile;
  // The pair read from those files; empty when neither is set.
  std::shared_ptr<const lib::xmldsig::TLSCertKeyStore> SAMLKeys;
  // Scheme and host of each identity provider (Google's API and its token endpoint, VK's
  // API and its OAuth host, the Graph API, Apple's and Azure AD's sign-in hosts).
  std::string GoogleBaseURL, GoogleOAuthBaseURL, VKBaseURL, VKOAuthBaseURL, FacebookBaseURL, AppleBaseURL, AzureBaseURL;
  // SAML sign-in: the host whose requests use the production identity providers, the
  // providers of each set (JSON arrays of {"issuer","certificate"}, base64 DER) and the mail
  // domain of customer-id identities.
  std::string SAMLProductionHost, SAMLProductionProviders, SAMLTestProviders, CustomerMailDomain;
  using S = AuthEnv;
  // The provider hosts default to the public services, so their variables are needed only to point
  // sign-in elsewhere, for instance at a test server. The four token secrets have no default and
  // must be supplied. ProjectName is the one entry whose variable lacks the AUTH_ part.
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", &S::AccessTokenSecret, "AccessTokenSecret"),
        V("TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", &S::RefreshTokenSecret, "RefreshTokenSecret"),
        V("TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", &S::DeviceTokenSecret, "DeviceTokenSecret"),
        V("TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", &S::DomainTokenSecret, "DomainTokenSecret"),
        V("TARVOCLOUD_PROJECT_NAME", &S::ProjectName, "ProjectName"),
        V("TARVOCLOUD_AUTH_GOOGLE_WEB_CLIENT_ID", &S::GoogleWebClientID, "GoogleWebClientID"),
        V("TARVOCLOUD_AUTH_GOOGLE_WEB_CLIENT_SECRET", &S::GoogleWebClientSecret, "GoogleWebClientSecret"),
        V("TARVOCLOUD_AUTH_GOOGLE_IOS_CLIENT_ID", &S::GoogleIOSClientID, "GoogleIOSClientID"),
        V("TARVOCLOUD_AUTH_GOOGLE_ANDROID_CLIENT_ID", &S::GoogleAndroidClientID, "GoogleAndroidClientID"),
        V("TARVOCLOUD_AUTH_APPLE_KEY_ID", &S::AppleKeyID, "AppleKeyID"),
        V("TARVOCLOUD_AUTH_APPLE_PRIVATE_KEY", &S::ApplePrivateKey, "ApplePrivateKey"),
        V("TARVOCLOUD_AUTH_ACCESS_TOKEN_TTL", &S::AccessTokenTTL, "AccessTokenTTL", "P1D"),
        V("TARVOCLOUD_AUTH_REFRESH_TOKEN_TTL", &S::RefreshTokenTTL, "RefreshTokenTTL", "P1M"),
        V("TARVOCLOUD_AUTH_VK_WEB_CLIENT_ID", &S::VKWebClientID, "VKWebClientID"),
        V("TARVOCLOUD_AUTH_VK_WEB_CLIENT_SECRET", &S::VKWebClientSecret, "VKWebClientSecret"),
        V("TARVOCLOUD_AUTH_VK_APP_TOKEN", &S::VKAppToken, "VKAppToken"),
        V("TARVOCLOUD_AUTH_FACEBOOK_WEB_CLIENT_ID", &S::FacebookWebClientID, "FacebookWebClientID"),
        V("TARVOCLOUD_AUTH_FACEBOOK_WEB_CLIENT_SECRET", &S::FacebookWebClientSecret, "FacebookWebClientSecret"),
        V("TARVOCLOUD_AUTH_AZURE_TENANT_ID", &S::AzureTenantID, "AzureTenantID"),
        V("TARVOCLOUD_AUTH_AZURE_CLIENT_ID", &S::AzureClientID, "AzureClientID"),
        V("TARVOCLOUD_AUTH_AZURE_SECRET", &S::AzureSecret, "AzureSecret"),
        V("TARVOCLOUD_AUTH_PASSWORD_RECOVERY_TTL", &S::PasswordRecoveryTTL, "PasswordRecoveryTTL", "PT1H"),
        V("TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", &S::PasswordsAtRestKey, "PasswordsAtRestKey"),
        V("TARVOCLOUD_AUTH_USE_CAPTCHA", &S::UseCaptcha, "UseCaptcha"),
        V("TARVOCLOUD_AUTH_CAPTCHA_TYPE", &S::CaptchaType, "CaptchaType", "reCAPTCHAv3"),
        V("TARVOCLOUD_AUTH_RECAPTCHA_SECRET_KEY", &S::ReCaptchaSecretKey, "ReCaptchaSecretKey"),
        V("TARVOCLOUD_AUTH_RECAPTCHA_BASE_URL", &S::ReCaptchaBaseURL, "ReCaptchaBaseURL", "https://www.google.com"),
        V("TARVOCLOUD_AUTH_CAPTCHA_WHITE_LIST_CLIENT_IDS", &S::CaptchaWhiteListClientIDs, "CaptchaWhiteListClientIDs"),
        V("TARVOCLOUD_AUTH_HIDE_PASSWORDS", &S::HidePasswords, "HidePasswords"),
        V("TARVOCLOUD_AUTH_ENABLE_PASSWORD_CHAR_REQUIREMENTS", &S::EnablePasswordCharRequirements,
          "EnablePasswordCharRequirements"),
        V("TARVOCLOUD_AUTH_ENABLE_USED_PASSWORDS_CHECK", &S::EnableUsedPasswordsCheck, "EnableUsedPasswordsCheck"),
        V("TARVOCLOUD_AUTH_ENABLE_FORCE_PASSWORD_CHANGE", &S::EnableForcePasswordChange, "EnableForcePasswordChange"),
        V("TARVOCLOUD_AUTH_FORCE_PASSWORD_CHANGE_INTERVAL_DAYS", &S::ForcePasswordChangeInterval,
          "ForcePasswordChangeInterval", "45"),
        V("TARVOCLOUD_AUTH_ENABLE_BLOCK_USER_FAIL_LOGIN_ATTEMPTS", &S::BlockUserFailLoginAttempts,
          "BlockUserFailLoginAttempts"),
        V("TARVOCLOUD_AUTH_FAIL_LOGIN_ATTEMPTS_LIMIT", &S::FailLoginAttemptsLimit, "FailLoginAttemptsLimit", "5"),
        V("TARVOCLOUD_AUTH_FAIL_LOGIN_ATTEMPTS_INTERVAL_MINUTES", &S::FailLoginAttemptsIntervalMinutes,
          "FailLoginAttemptsIntervalMinutes", "15"),
        V("TARVOCLOUD_AUTH_ENABLE_BLOCK_INACTIVE_USER", &S::BlockInActiveUser, "BlockInActiveUser"),
        V("TARVOCLOUD_AUTH_BLOCK_INACTIVE_USER_AFTER_DAYS", &S::BlockInActiveUserAfterDays,
          "BlockInActiveUserAfterDays", "90"),
        V("TARVOCLOUD_AUTH_ENABLE_2FA", &S::Enable2FA, "Enable2FA"),
        V("TARVOCLOUD_AUTH_2FA_MODE", &S::Mode2FA, "Mode2FA", "email"),
        V("TARVOCLOUD_AUTH_2FA_COVERAGE", &S::Coverage2FA, "Coverage2FA", "admins"),
        V("TARVOCLOUD_AUTH_2FA_LOGIN", &S::Login2FA, "Login2FA"),
        V("TARVOCLOUD_AUTH_2FA_PASSWORD", &S::Password2FA, "Password2FA"),
        V("TARVOCLOUD_AUTH_2FA_PORTAL_BASE_URL", &S::Portal2FABaseURL, "Portal2FABaseURL"),
        V("TARVOCLOUD_AUTH_2FA_PORTAL_TLS_SKIP_VERIFY", &S::SkipVerifyTLS, "SkipVerifyTLS"),
        V("TARVOCLOUD_AUTH_SAML_SP_KEY_FILE", &S::SAMLKeyFile, "SAMLKeyFile"),
        V("TARVOCLOUD_AUTH_SAML_SP_CERTIFICATE_FILE", &S::SAMLCertificateFile, "SAMLCertificateFile"),
        V("TARVOCLOUD_AUTH_GOOGLE_BASE_URL", &S::GoogleBaseURL, "GoogleBaseURL", "https://www.googleapis.com"),
        V("TARVOCLOUD_AUTH_GOOGLE_OAUTH_BASE_URL", &S::GoogleOAuthBaseURL, "GoogleOAuthBaseURL",
          "https://oauth2.googleapis.com"),
        V("TARVOCLOUD_AUTH_VK_BASE_URL", &S::VKBaseURL, "VKBaseURL", "https://api.vk.com"),
        V("TARVOCLOUD_AUTH_VK_OAUTH_BASE_URL", &S::VKOAuthBaseURL, "VKOAuthBaseURL", "https://oauth.vk.com"),
        V("TARVOCLOUD_AUTH_FACEBOOK_BASE_URL", &S::FacebookBaseURL, "FacebookBaseURL", "https://graph.facebook.com"),
        V("TARVOCLOUD_AUTH_APPLE_BASE_URL", &S::AppleBaseURL, "AppleBaseURL", "https://appleid.apple.com"),
        V("TARVOCLOUD_AUTH_AZURE_BASE_URL", &S::AzureBaseURL, "AzureBaseURL", "https://login.microsoftonline.com"),
        V("TARVOCLOUD_AUTH_SAML_PRODUCTION_HOST", &S::SAMLProductionHost, "SAMLProductionHost"),
        V("TARVOCLOUD_AUTH_SAML_PRODUCTION_PROVIDERS", &S::SAMLProductionProviders, "SAMLProductionProviders"),
        V("TARVOCLOUD_AUTH_SAML_TEST_PROVIDERS", &S::SAMLTestProviders, "SAMLTestProviders"),
        V("TARVOCLOUD_AUTH_CUSTOMER_MAIL_DOMAIN", &S::CustomerMailDomain, "CustomerMailDomain"));
  }
};

struct DbEnv {
  // When AppEnv::EnvEncryptKeyHex is set, the variable holds hex ciphertext and ReadConfig
  // overwrites this member with the clear text. Code that gets the section from ReadConfig must
  // not decrypt it again.
  std::string URL;
  // The table sets 4 idle and 16 open connections by default; the zeros here count only for an
  // object that was never filled.
  int64_t MaxIdleConns = 0, MaxOpenConns = 0;
  using S = DbEnv;
  static constexpr auto env() {
    return std::make_tuple(V("TARVOCLOUD_DB_URL", &S::URL, "URL"),
                           V("TARVOCLOUD_DB_MAX_IDLE_CONNS", &S::MaxIdleConns, "MaxIdleConns", "4"),
                           V("TARVOCLOUD_DB_MAX_OPEN_CONNS", &S::MaxOpenConns, "MaxOpenConns", "16"));
  }
};

// Two independent pairs of level and directory, the second for the job runner. Neither pair falls
// back on the other here, so a change meant for both needs two variables.
struct LogEnv {
  std::string LogLevel, LogDir, JobrunnerLogLevel, JobrunnerLogDir;
  using S = LogEnv;
  static constexpr auto env() {
    return std::make_tuple(V("TARVOCLOUD_LOG_LEVEL", &S::LogLevel, "LogLevel", "debug"),
                           V("TARVOCLOUD_LOG_DIR", &S::LogDir, "LogDir"),
                           V("TARVOCLOUD_JOBRUNNER_LOG_LEVEL", &S::JobrunnerLogLevel, "JobrunnerLogLevel", "debug"),
                           V("TARVOCLOUD_JOBRUNNER_LOG_DIR", &S::JobrunnerLogDir, "JobrunnerLogDir"));
  }
};

// The build's version record.
struct VersionInfo {
  // GetVersionInfo initialises these by position from four strings, so reordering them would mix
  // up the values without a compile error.
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
};

// Repeats the members of VersionInfo as a section with a table, so that Config can serve it like
// the others. ReadConfig replaces the filled object with the build's record, so nothing that Fill
// stores here lasts.
struct VersionEnv {
  // ReadConfig copies VersionInfo into these by position: keep the order of plan key, branch,
  // build and revision equal in both structs.
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
  using S = VersionEnv;
  static constexpr auto env() {
    return std::make_tuple(V("", &S::PlanKey, "PlanKey"), V("", &S::BranchName, "BranchName"),
                           V("", &S::BuildNumber, "BuildNumber"), V("", &S::RevisionNumber, "RevisionNumber"));
  }
};

// A section with one free-text setting, "cloud" by default. ReadConfig does not restrict it to
// known words.
struct SettingsEnv {
  std::string InstallationType;
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_INSTALLATION_TYPE", &SettingsEnv::InstallationType, "InstallationType", "cloud"));
  }
};

// Settings of the application itself, the addresses of services around it and the limits of its
// HTTP server. ReadConfig checks the network list and the body, connection, request and handler
// limits, and completes TvrConnectionHost. The other members stay as Fill left them.
struct AppEnv {
  // BasePath is also the source of TvrConnectionHost when that is empty, and only then does
  // ReadConfig require it to parse as a URL.
  std::string AppName, BasePath;
  int64_t MmSize = 0, EventLimit = 0;
  std::string Mode, ConsulAddress, ExternalContainerAddress, TVRServerAddr, HostName;
  // Three separate variables. ReadConfig does not tie the two narrower modes to VSAASMode, so
  // either can be true while it is false.
  bool VSAASMode = false, VSAASModeMiniConfigurator = false, VSAASModeDomainWithSingleNode = false;
  int64_t VSAASModeDomainWithSingleNodeMaxNumber = 0;
  // The supervisor's variable ends in _ADDRESS, while those of the uploader and the manager end in
  // _ADDR.
  std::string VSAASManagerSupervisorAddr, UploaderAddress;
  // The default 1073741824 is 1024 * 1024 * 1024.
  int64_t UserDailyStorageQuota = 0;
  // TvrConnectionHost leaves ReadConfig with a colon in it: an empty one is taken from BasePath,
  // and one without a colon gets ":443", so "h" becomes "h:443".
  std::string VSAASManagerAddr, DeviceRegistryAddr, ConfigSyncAddr, TvrConnectionHost;
  // The table's default is true; the false here counts only for an object that was never filled.
  // The internal flag below works the same way.
  bool TvrConnectionSecured = false;
  // Unlike TvrConnectionHost, this one is neither derived nor given a port, so it may be empty.
  std::string TvrConnectionInternalHost;
  bool TvrConnectionInternalSecured = false;
  // A duration kept as text, "0s" by default, whereas HandlerWait becomes a core::Duration during
  // the fill.
  std::string TvrAgentGetAllUnitsInterval;
  int64_t DemoDomainID = 0;
  std::string DemoDomainRoleName;
  bool ServiceDomainEnable = false;
  // Has the default "serviceRole" even while ServiceDomainEnable is false, so a filled name does
  // not mean that the service domain is on.
  std::string ServiceDomainRoleName;
  int64_t SecuritySyncSubsCount = 0;
  bool AuditMode = false;
  // When this is set, ReadConfig decrypts DbEnv::URL with it and no other setting; when it is
  // empty, the URL is taken as it stands.
  std::string EnvEncryptKeyHex;
  // Six of these permissions default to true and five to false, so look up the table before
  // relying on one. UserPermissionBindChangePassword is read from
  // TARVOCLOUD_USER_PERMISSION_CHANGE_PASSWORD, without BIND.
  bool UserPermissionBindOnSite = false, UserPermissionBindChangePassword = false, UserPermissionFace = false,
       UserPermissionLPR = false, UserPermissionReports = false, UserPermissionDashboards = false,
       UserPermissionCamerasPage = false, UserPermissionDomainMediaFiles = false, UserPermissionClassifier = false,
       UserPermissionDiagnostics = false, UserPermissionPlatformCalculator = false;
  int64_t UserClassifierIndicesLimit = 0;
  // Scheme and address are separate settings; only the scheme has a default, "https".
  std::string PlatformCalculatorAddr, PlatformCalculatorScheme;
  int64_t PlatformCalculatorMaxCPULoadPerServer = 0;
  std::vector<std::string> PlatformCalculatorCPUBenchmarks;
  // Who may reach the routes meant for the system's own services: CIDRs, comma-separated.
  std::string InternalNetworks;
  // The cap of a raw (unparsed) request body, in bytes.
  int64_t MaxUploadBodySize = 0;
  // Bytes of request and reply bodies the process may hold in memory at once.
  int64_t MaxBodyMemory = 0;
  // One client address's shares (an IPv6 address by its /64): bytes of that budget (0: an
  // eighth of it), connections per listener, requests served at once.
  int64_t MaxBodyMemoryPerClient = 0, MaxConnsPerClient = 0, MaxRequestsPerClient = 0;
  // HandlerThreads must be above zero and is 256 by default. MaxHandlersPerClient may be zero,
  // which is its default, but not negative.
  int64_t HandlerThreads = 0, MaxHandlersPerClient = 0;
  core::Duration HandlerWait;
  bool ProfilingRoutes = false;
  // Where the back end's HTTP server listens ("host:port"; an empty host is every interface).
  std::string BackendAddr;
  using S = AppEnv;
  // Some variables start with TARVOCLOUD_ and others, such as BASE_PATH and APP_MODE, do not, so
  // take a name from this table and do not derive it from the member. Sizes are plain decimal
  // bytes: 67108864 is 64 MiB and 536870912 is 512 MiB, so by default one client's share of the
  // body memory, an eighth, is 64 MiB as well.
  static constexpr auto env() {
    return std::make_tuple(
        V("", &S::AppName, "AppName"), V("BASE_PATH", &S::BasePath, "BasePath"), V("MM_SIZE", &S::MmSize, "MmSize"),
        V("EVENT_LIMIT", &S::EventLimit, "EventLimit", "10000"), V("APP_MODE", &S::Mode, "Mode"),
        V("APP_CONSUL_ADDRESS", &S::ConsulAddress, "ConsulAddress", "localhost:8500"),
        V("APP_EXTERNAL_CONTAINER_ADDRESS", &S::ExternalContainerAddress, "ExternalContainerAddress"),
        V("TVR_SERVER_ADDR", &S::TVRServerAddr, "TVRServerAddr", "localhost:8889"),
        V("HOSTNAME", &S::HostName, "HostName"), V("VSAAS_MODE", &S::VSAASMode, "VSAASMode"),
        V("VSAAS_MODE_MINI_CONFIGURATOR", &S::VSAASModeMiniConfigurator, "VSAASModeMiniConfigurator"),
        V("VSAAS_MODE_DOMAIN_WITH_SINGLE_NODE", &S::VSAASModeDomainWithSingleNode, "VSAASModeDomainWithSingleNode"),
        V("VSAAS_MODE_DOMAIN_WITH_SINGLE_NODE_MAX_NUMBER", &S::VSAASModeDomainWithSingleNodeMaxNumber,
          "VSAASModeDomainWithSingleNodeMaxNumber", "1"),
        V("VSAAS_MANAGER_SUPERVISOR_ADDRESS", &S::VSAASManagerSupervisorAddr, "VSAASManagerSupervisorAddr"),
        V("UPLOADER_ADDR", &S::UploaderAddress, "UploaderAddress", "localhost:8001"),
        V("USER_DAILY_STORAGE_QUOTA", &S::UserDailyStorageQuota, "UserDailyStorageQuota", "1073741824"),
        V("VSAAS_MANAGER_ADDR", &S::VSAASManagerAddr, "VSAASManagerAddr"),
        V("DEVICE_REGISTRY_ADDR", &S::DeviceRegistryAddr, "DeviceRegistryAddr"),
        V("CONFIG_SYNC_ADDR", &S::ConfigSyncAddr, "ConfigSyncAddr"),
        V("TVR_CONNECTION_HOST", &S::TvrConnectionHost, "TvrConnectionHost"),
        V("TVR_CONNECTION_SECURED", &S::TvrConnectionSecured, "TvrConnectionSecured", "true"),
        V("TVR_CONNECTION_INTERNAL_HOST", &S::TvrConnectionInternalHost, "TvrConnectionInternalHost"),
        V("TVR_CONNECTION_INTERNAL_SECURED", &S::TvrConnectionInternalSecured, "TvrConnectionInternalSecured", "true"),
        V("TARVOCLOUD_TVR_AGENT_GET_ALL_UNITS_INTERVAL", &S::TvrAgentGetAllUnitsInterval, "TvrAgentGetAllUnitsInterval",
          "0s"),
        V("TARVOCLOUD_APP_DEMO_DOMAIN_ID", &S::DemoDomainID, "DemoDomainID"),
        V("TARVOCLOUD_APP_DEMO_DOMAIN_ROLE_NAME", &S::DemoDomainRoleName, "DemoDomainRoleName"),
        V("TARVOCLOUD_APP_SERVICE_DOMAIN_ENABLE", &S::ServiceDomainEnable, "ServiceDomainEnable", "false"),
        V("TARVOCLOUD_APP_SERVICE_DOMAIN_ROLE_NAME", &S::ServiceDomainRoleName, "ServiceDomainRoleName", "serviceRole"),
        V("TARVOCLOUD_SECURITY_SYNC_SUBS_COUNT", &S::SecuritySyncSubsCount, "SecuritySyncSubsCount", "10"),
        V("TARVOCLOUD_AUDIT_MODE", &S::AuditMode, "AuditMode", "false"),
        V("TARVOCLOUD_ENV_ENCRYPT_KEY_HEX", &S::EnvEncryptKeyHex, "EnvEncryptKeyHex"),
        V("TARVOCLOUD_USER_PERMISSION_BIND_ON_SITE", &S::UserPermissionBindOnSite, "UserPermissionBindOnSite", "true"),
        V("TARVOCLOUD_USER_PERMISSION_CHANGE_PASSWORD", &S::UserPermissionBindChangePassword,
          "UserPermissionBindChangePassword", "true"),
        V("TARVOCLOUD_USER_PERMISSION_FACE", &S::UserPermissionFace, "UserPermissionFace", "true"),
        V("TARVOCLOUD_USER_PERMISSION_LPR", &S::UserPermissionLPR, "UserPermissionLPR", "true"),
        V("TARVOCLOUD_USER_PERMISSION_REPORTS", &S::UserPermissionReports, "UserPermissionReports", "true"),
        V("TARVOCLOUD_USER_PERMISSION_DASHBOARDS", &S::UserPermissionDashboards, "UserPermissionDashboards", "false"),
        V("TARVOCLOUD_USER_PERMISSION_CAMERAS_PAGE", &S::UserPermissionCamerasPage, "UserPermissionCamerasPage",
          "false"),
        V("TARVOCLOUD_USER_PERMISSION_DOMAIN_MEDIA_FILES", &S::UserPermissionDomainMediaFiles,
          "UserPermissionDomainMediaFiles", "true"),
        V("TARVOCLOUD_USER_PERMISSION_CLASSIFIER", &S::UserPermissionClassifier, "UserPermissionClassifier", "false"),
        V("TARVOCLOUD_USER_PERMISSION_DIAGNOSTICS", &S::UserPermissionDiagnostics, "UserPermissionDiagnostics",
          "false"),
        V("TARVOCLOUD_USER_PERMISSION_PLATFORM_CALCULATOR", &S::UserPermissionPlatformCalculator,
          "UserPermissionPlatformCalculator", "false"),
        V("TARVOCLOUD_USER_CLASSIFIER_INDICES_LIMIT", &S::UserClassifierIndicesLimit, "UserClassifierIndicesLimit",
          "3"),
        V("TARVOCLOUD_PLATFORM_CALCULATOR_ADDR", &S::PlatformCalculatorAddr, "PlatformCalculatorAddr"),
        V("TARVOCLOUD_PLATFORM_CALCULATOR_SCHEME", &S::PlatformCalculatorScheme, "PlatformCalculatorScheme", "https"),
        V("TARVOCLOUD_PLATFORM_CALCULATOR_MAX_CPU_LOAD_PER_SERVER", &S::PlatformCalculatorMaxCPULoadPerServer,
          "PlatformCalculatorMaxCPULoadPerServer", "70"),
        V("TARVOCLOUD_PLATFORM_CALCULATOR_CPU_BENCHMARKS", &S::PlatformCalculatorCPUBenchmarks,
          "PlatformCalculatorCPUBenchmarks"),
        V("TARVOCLOUD_INTERNAL_NETWORKS", &S::InternalNetworks, "InternalNetworks", "127.0.0.0/8,::1/128"),
        V("TARVOCLOUD_MAX_UPLOAD_BODY_SIZE", &S::MaxUploadBodySize, "MaxUploadBodySize", "67108864"),
        V("TARVOCLOUD_MAX_BODY_MEMORY", &S::MaxBodyMemory, "MaxBodyMemory", "536870912"),
        V("TARVOCLOUD_MAX_BODY_MEMORY_PER_CLIENT", &S::MaxBodyMemoryPerClient, "MaxBodyMemoryPerClient", "0"),
        V("TARVOCLOUD_MAX_CONNS_PER_CLIENT", &S::MaxConnsPerClient, "MaxConnsPerClient", "256"),
        V("TARVOCLOUD_MAX_REQUESTS_PER_CLIENT", &S::MaxRequestsPerClient, "MaxRequestsPerClient", "512"),
        V("TARVOCLOUD_HANDLER_THREADS", &S::HandlerThreads, "HandlerThreads", "256"),
        V("TARVOCLOUD_MAX_HANDLERS_PER_CLIENT", &S::MaxHandlersPerClient, "MaxHandlersPerClient", "0"),
        V("TARVOCLOUD_HANDLER_WAIT", &S::HandlerWait, "HandlerWait", "10s"),
        V("APP_PROFILING_ROUTES", &S::ProfilingRoutes, "ProfilingRoutes", "false"),
        V("BACKEND_ADDR", &S::BackendAddr, "BackendAddr", ":8000"));
  }
};

struct NotificationsEnv {
  // FCMApiKeyV2 comes from TARVOCLOUD_NOTIFICATIONS_FCM_API_KEY, which names no version; only the
  // V3 key shows its version in the variable. Both are strings, so mixing them up would compile.
  std::string Mode, APNSKeyID, APNSTeamID, APNSBundleID, APNSAuthKey, FCMApiKeyV2, FCMApiKeyV3;
  // The default is 5. ReadConfig sets no lower bound, so zero or a negative number reaches the
  // code that starts the consumers.
  int64_t SendQueueConsumers = 0;
  bool SendVMSEvents = false;
  using S = NotificationsEnv;
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_NOTIFICATIONS_MODE", &S::Mode, "Mode"),
        V("TARVOCLOUD_NOTIFICATIONS_APNS_KEY_ID", &S::APNSKeyID, "APNSKeyID"),
        V("TARVOCLOUD_NOTIFICATIONS_APNS_TEAM_ID", &S::APNSTeamID, "APNSTeamID"),
        V("TARVOCLOUD_NOTIFICATIONS_APNS_BUNDLE_ID", &S::APNSBundleID, "APNSBundleID"),
        V("TARVOCLOUD_NOTIFICATIONS_APNS_AUTH_KEY", &S::APNSAuthKey, "APNSAuthKey"),
        V("TARVOCLOUD_NOTIFICATIONS_FCM_API_KEY", &S::FCMApiKeyV2, "FCMApiKeyV2"),
        V("TARVOCLOUD_NOTIFICATIONS_FCM_API_KEY_V3", &S::FCMApiKeyV3, "FCMApiKeyV3"),
        V("TARVOCLOUD_NOTIFICATIONS_SEND_QUEUE_CONSUMERS", &S::SendQueueConsumers, "SendQueueConsumers", "5"),
        V("TARVOCLOUD_NOTIFICATIONS_SEND_VMS_EVENTS", &S::SendVMSEvents, "SendVMSEvents", "false"));
  }
};

// Two pairs of limit and burst, one general and one for notifications, and the Redis connection
// settings. The pairs are read from separate variables, so tuning one leaves the other as it was.
struct RateLimitEnv {
  double Limit = 0;
  int64_t Burst = 0;
  // A double because the rate can lie below one: the default 0.016666667 is about 1/60, so one
  // notification is allowed in the time in which the default Limit of 1 allows sixty events.
  double LimitNotification = 0;
  int64_t BurstNotification = 0;
  // Has no default, unlike the pool size, and ReadConfig accepts it empty.
  std::string RedisAddr;
  int64_t RedisPoolSize = 0;
  using S = RateLimitEnv;
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVOCLOUD_RATE_LIMIT_LIMIT", &S::Limit, "Limit", "1"),
        V("TARVOCLOUD_RATE_LIMIT_BURST", &S::Burst, "Burst", "5"),
        V("TARVOCLOUD_RATE_LIMIT_LIMIT_NOTIFICATION", &S::LimitNotification, "LimitNotification", "0.016666667"),
        V("TARVOCLOUD_RATE_LIMIT_BURST_NOTIFICATION", &S::BurstNotification, "BurstNotification", "5"),
        V("TARVOCLOUD_RATE_LIMIT_REDIS_ADDR", &S::RedisAddr, "RedisAddr"),
        V("TARVOCLOUD_RATE_LIMIT_REDIS_POOL_SIZE", &S::RedisPoolSize, "RedisPoolSize", "5"));
  }
};

// Queue address and cluster id. Neither has a default and ReadConfig checks neither, so the code
// that connects has to handle empty ones.
struct QueueEnv {
  std::string QueueURL, StanClusterID;
  static constexpr auto env() {
    return std::make_tuple(V("TARVOCLOUD_QUEUE_URL", &QueueEnv::QueueURL, "QueueURL"),
                           V("TARVOCLOUD_STAN_CLUSTER_ID", &QueueEnv::StanClusterID, "StanClusterID"));
  }
};

// The initial passwords of the start-up administrator accounts "Admin1" and "Admin2".
struct AdminEnv {
  // ReadAdminPasswords fills this struct on its own. It is no section of Config, so the shared
  // configuration object does not carry these passwords. An empty password is not refused during
  // the read.
  std::string Admin1Password, Admin2Password;
  static constexpr auto env() {
    return std::make_tuple(V("TARVOCLOUD_ADMIN1_PASSWORD", &AdminEnv::Admin1Password, "Admin1Password"),
                           V("TARVOCLOUD_ADMIN2_PASSWORD", &AdminEnv::Admin2Password, "Admin2Password"));
  }
};

// One operation per section, each returning the section by reference.
class Config {
 public:
  // Virtual, so that deleting the object through a Config pointer also destroys the sections of
  // the implementing class.
  virtual ~Config() = default;
  // The reference is mutable and points into the shared object: a write shows to every holder of
  // that object, and the reference must not outlive it. The same goes for the other accessors.
  virtual AppEnv& App() = 0;
  // SAMLKeys is already loaded when ReadConfig returns, and null when no key files are set.
  virtual AuthEnv& Auth() = 0;
  virtual DbEnv& Db() = 0;
  virtual EmailEnv& Email() = 0;
  virtual LogEnv& Logs() = 0;
  virtual NotificationsEnv& Notifications() = 0;
  virtual QueueEnv& Queue() = 0;
  virtual RateLimitEnv& RateLimit() = 0;
  virtual SettingsEnv& Settings() = 0;
  // Serves the record compiled into the build, not values from the environment.
  virtual VersionEnv& Version() = 0;
};

// The prefix of every variable of the back end and its worker.
inline constexpr std::string_view kPrefix = "TARVOCLOUD";

// Reads, checks and completes the configuration: a value that does not convert, an empty
// token secret, a token lifetime that is no ISO 8601 duration, an unparsable base path or
// a database URL that does not decrypt is an error naming what is wrong.
core::Result<std::shared_ptr<Config>> ReadConfig(const ::config::Lookup& env = ::config::ProcessEnv());
// Reads the process environment unless given another lookup, such as one over fixed values in a
// test. A value that cannot be filled gives the same kind of wrapped error as in ReadConfig.
core::Result<AdminEnv> ReadAdminPasswords(const ::config::Lookup& env = ::config::ProcessEnv());

// The build's version record, made once.
const VersionInfo& GetVersionInfo();

// Loads the environment file named by the option "pathToEnv" (args without the program
// name). An option problem is written to the standard error and otherwise ignored; a file
// that cannot be read is the error.
core::Error InitEnvironmentIfNeeded(std::span<const std::string> args);
// For use from main: drops argv[0] and hands copies of the rest to the overload above, so an argc
// of 0 or 1 means no options.
core::Error InitEnvironmentIfNeeded(int argc, const char* const* argv);

// Single variables of the configuration synchronizer, trimmed.
core::Result<std::string> ReadEnvAndCheck(const std::string& name);  // "<name> can`t be empty"
// Unset, empty and blank variables all give def, which is returned as passed in, untrimmed.
std::string ReadEnvOrDefault(const std::string& name, std::string_view def);
// def replaces only an unset or blank variable. Text that does not parse as a decimal number is an
// error, so a typing mistake does not turn into the default unnoticed.
core::Result<int64_t> ReadEnvOrDefaultEnsureInt(const std::string& name, int64_t def);

// The named key assets: "dh.pem" built in, "dsap.pem" the file named by
// TARVOCLOUD_DSA_KEY_FILE (read at each look-up); backslashes in the name count as slashes.
core::Result<std::string> Asset(std::string_view name);

// The host (with port) of a URL's authority; empty when the URL has none.
core::Result<std::string> URLHost(std::string_view url);

}  // namespace local_tarvocloud::util::config
