#pragma once
// The outside identity providers: the mobile-token verifier (Google, VK, Facebook, Apple)
// and the code reader of the web flows (VK, Facebook, Azure AD). Every call goes through
// the shared client (20 s, no redirects); each provider's host is a setting.
#include <memory>
#include <string>

#include "local-tarvocloud/model/identity_services.h"
#include "platform/core/clock.h"
#include "platform/core/mutex.h"

namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::service::auth {

// What the providers' calls need of the settings.
struct ProviderSettings {
  std::string google_base, google_oauth_base, vk_base, vk_oauth_base, facebook_base, apple_base, azure_base;
  std::string google_web_client_id, google_web_client_secret, google_ios_client_id, google_android_client_id;
  std::string vk_client_id, vk_client_secret, vk_app_token;
  std::string fb_app_id, fb_app_secret;
  std::string apple_team_id, apple_key_id, apple_private_key;  // the prepared PEM text
  std::string azure_tenant_id, azure_client_id, azure_secret;
  std::string redirect_uri;  // the base path followed by "/social_auth_success"
};

// The settings; a configured Apple key of two to five "u000A" pieces stops the start-up.
core::Result<ProviderSettings> ReadProviderSettings(util::config::Config& cfg);

// The Apple key as configured on one line: pieces split at "u000A", the first six joined
// with line breaks; no separator at all gives an empty text.
core::Result<std::string> PrepareAppleKey(const std::string& configured);

// The ES256 client secret Apple's token endpoint takes, valid 180 days less a second.
core::Result<std::string> GenerateAppleClientSecret(const std::string& key_pem, const std::string& team_id,
                                                    const std::string& bundle_id, const std::string& key_id,
                                                    core::Time now);

class DefaultTokenVerifier : public model::TokenIDVerifier {
 public:
  DefaultTokenVerifier(ProviderSettings s, const core::Clock& clock) : s_(std::move(s)), clock_(clock) {}
  core::Result<model::AuthUserInfo> VerifyAppleAccessToken(const model::AppleMobileLoginIOSParams& p) override;
  core::Result<model::AuthUserInfo> VerifyFbAccessToken(const model::FbMobileLoginParams& p) override;
  core::Result<model::GoogleTokenInfo> VerifyGoogleIDToken(const model::GoogleMobileLoginParams& p) override;
  core::Result<model::AuthUserInfo> VerifyVkAccessToken(const model::VkMobileLoginParams& p) override;

 private:
  // The application token, fetched at most once a day.
  core::Result<std::string> FbAppAccessToken() TC_EXCLUDES(fb_lock_);

  ProviderSettings s_;
  const core::Clock& clock_;
  core::SharedMutex fb_lock_;
  std::string fb_app_access_token_ TC_GUARDED_BY(fb_lock_);
  core::Time fb_app_access_token_refreshed_ TC_GUARDED_BY(fb_lock_);
};

class CodeReader : public model::UserInfoReader {
 public:
  explicit CodeReader(ProviderSettings s) : s_(std::move(s)) {}
  core::Result<model::AuthAzureUserInfo> GetUserInfoFromAzureByCode(model::DBContext& c,
                                                                    const std::string& code) override;
  core::Result<model::AuthUserInfo> GetUserInfoFromFacebookByCode(model::DBContext& c,
                                                                  const std::string& code) override;
  core::Result<model::AuthUserInfo> GetUserInfoFromVkByCode(model::DBContext& c, const std::string& code) override;

 private:
  ProviderSettings s_;
};

// The Google profile behind a web client's OAuth 2.0 token; an expired token with a refresh
// token is renewed first. An address Google has not verified is refused.
core::Result<model::AuthUserInfo> GoogleUserInfo(const ProviderSettings& s, const model::OAuth2Token& token,
                                                 core::Time now);

}  // namespace local_tarvocloud::service::auth
