/*
 * Turns what a sign-in provider hands out, a mobile client's token or a web flow's authorization
 * code, into the user's id, name and address. ReadProviderSettings collects hosts, ids and secrets
 * once; DefaultTokenVerifier serves the mobile flows and CodeReader the web ones, both building on
 * the request helpers at the top. Calls use a client that follows no redirects. Failed calls are
 * mostly wrapped by CallFailed, while a provider's refusal comes back as a plain error, so callers
 * can tell the two apart. The Facebook app token is the one thing kept between calls, under a
 * lock.
 */
#include "local-tarvocloud/service/auth/providers.h"

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/http_util.h"
#include "local-tarvocloud/util/jws.h"
#include "local-tarvocloud/util/provider_error.h"
#include "platform/core/strings.h"
#include "platform/crypto/der.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/keys.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/url/url.h"

namespace local_tarvocloud::service::auth {
namespace {

// Paths are appended with a leading slash, so a base configured as "host/" must lose its own to
// avoid "host//path".
std::string Trimmed(const std::string& s) { return std::string(core::strings::TrimRight(s, "/")); }

std::string WithQuery(const std::string& base, std::string_view path, const url::Values& q) {
  return base + std::string(path) + "?" + q.Encode();
}

// A failed call (no answer, a refused status, an unreadable reply) as opposed to a verdict
// of the provider: the cause is for the log, with no configured secret in it.
core::Error CallFailed(const ProviderSettings& s, const core::Error& cause) {
  // Only the secrets listed here are handed over for removal from the cause, so one added to
  // ProviderSettings has to be added to this list too.
  return core::MakeError<util::ProviderCallError>(
      cause, std::vector<std::string_view>{s.google_web_client_secret, s.vk_client_secret, s.vk_app_token,
                                           s.fb_app_secret, s.azure_secret, s.apple_private_key});
}

// Parameters are expected in target already and no body is sent, even when method is POST. Keys
// missing from the reply leave the members of T at their defaults, so callers check the ones they
// need.
template <class T>
core::Result<T> GetJSON(const ProviderSettings& s, const std::string& target, const std::string& method = "GET") {
  auto req = http::Request::New(method, target);
  if (!req.ok()) return CallFailed(s, req.error());
  T out;
  if (core::Error err = util::DoHTTPJsonWithClient(util::NoRedirectHTTPClient(), *req, &out)) return CallFailed(s, err);
  return out;
}

// Secrets travel in the body of a form POST, never in a query string that proxies and
// logs keep.
template <class T>
core::Result<T> PostFormJSON(const ProviderSettings& s, const std::string& target, const url::Values& form) {
  auto req = http::Request::New("POST", target, form.Encode());
  if (!req.ok()) return CallFailed(s, req.error());
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  T out;
  if (core::Error err = util::DoHTTPJsonWithClient(util::NoRedirectHTTPClient(), *req, &out)) return CallFailed(s, err);
  return out;
}

// A form POST on the shared client; the status and the whole body.
core::Result<std::pair<http::Response, std::string>> PostForm(const ProviderSettings& s, const std::string& target,
                                                              const url::Values& form) {
  auto req = http::Request::New("POST", target, form.Encode());
  if (!req.ok()) return CallFailed(s, req.error());
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto resp = util::DoHTTPWithClient(util::NoRedirectHTTPClient(), *req);
  if (!resp.ok()) return CallFailed(s, resp.error());
  auto body = io::ReadAll(*(*resp)->body);
  if (!body.ok()) return CallFailed(s, body.error());
  // The response's body stream has been read to its end by now; callers use the string beside it,
  // and the response only for status and headers.
  return std::make_pair(std::move(**resp), std::move(*body));
}

// The claims of a token that came straight from the provider's token endpoint: its
// signature is not checked.
core::Result<json::Value::Object> UnverifiedClaims(std::string_view token) {
  auto parts = core::strings::Split(token, ".");
  // An empty token ends here too, which is how a reply without a token is noticed by callers that
  // do not test for it. The header and signature segments are not decoded.
  if (parts.size() != 3) return core::errors::New("token contains an invalid number of segments");
  auto payload = TC_TRY(util::Base64URLDecode(parts[1]));
  json::Value v;
  TC_CHECK(json::Unmarshal(payload, v));
  // AsObject below needs an object, while valid JSON may just as well be a list or a number.
  if (!v.IsObject()) return core::errors::New("token claims are not an object");
  return v.AsObject();
}

// An absent claim and one that is not a string both give "", so callers cannot tell them apart and
// need only test for empty.
std::string TextClaim(const json::Value::Object& claims, std::string_view key) {
  auto it = claims.find(key);
  return it != claims.end() && it->second.IsString() ? it->second.AsString() : "";
}

// FbAppAccessToken looks only at whether this object is present, not at its members.
struct FbAPIError {
  int64_t Code = 0;
  std::string Message, Type, FbtraceID;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("code", &FbAPIError::Code), dyn::F("message", &FbAPIError::Message),
                           dyn::F("type", &FbAPIError::Type), dyn::F("fbtrace_id", &FbAPIError::FbtraceID));
  }
};

// The request in FbUserProfile names only name and email, to which the Graph API adds the id, so
// the other members stay empty.
struct FbProfile {
  std::string ID, Email, FirstName, Gender, LastName, Name;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &FbProfile::ID), dyn::F("email", &FbProfile::Email),
                           dyn::F("first_name", &FbProfile::FirstName), dyn::F("gender", &FbProfile::Gender),
                           dyn::F("last_name", &FbProfile::LastName), dyn::F("name", &FbProfile::Name));
  }
};

// The last step of both Facebook flows: reads the profile that belongs to the user's own access
// token.
core::Result<model::AuthUserInfo> FbUserProfile(const ProviderSettings& s, const std::string& token) {
  url::Values q;
  q.Set("access_token", token);
  q.Set("fields", "name,email");
  auto p = TC_TRY(GetJSON<FbProfile>(s, WithQuery(s.facebook_base, "/v3.2/me", q)));
  // An address of blanks counts as missing, since the account is found by it; the address itself
  // is passed on untrimmed.
  if (core::strings::TrimSpace(p.Email).empty()) return core::errors::New("email.not.provided");
  model::AuthUserInfo info;
  info.Email = p.Email;
  info.Name = p.Name;
  info.FacebookID = p.ID;
  return info;
}

// Serves two grants on the same endpoint: the app's own token and the exchange of a user's code.
struct FbAccessToken {
  std::string AccessToken, TokenType;
  int64_t ExpiresIn = 0;
  std::optional<FbAPIError> Error;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("access_token", &FbAccessToken::AccessToken),
                           dyn::F("expires_in", &FbAccessToken::ExpiresIn),
                           dyn::F("token_type", &FbAccessToken::TokenType), dyn::F("error", &FbAccessToken::Error));
  }
};

}  // namespace

// ---- settings and the Apple key ----

core::Result<std::string> PrepareAppleKey(const std::string& configured) {
  auto pieces = core::strings::Split(configured, "u000A");
  if (pieces.size() <= 1) return std::string();
  if (pieces.size() < 6)
    return core::Errorf("TARVOCLOUD_AUTH_APPLE_PRIVATE_KEY: %d pieces between \"u000A\", want at least 6",
                        static_cast<int>(pieces.size()));
  std::string out;
  // Exactly six lines are kept and later pieces dropped, so a separator at the very end does no
  // harm. No line break follows the sixth line.
  for (size_t i = 0; i < 6; i++) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

core::Result<ProviderSettings> ReadProviderSettings(util::config::Config& cfg) {
  const auto& a = cfg.Auth();
  ProviderSettings s;
  s.google_base = Trimmed(a.GoogleBaseURL);
  s.google_oauth_base = Trimmed(a.GoogleOAuthBaseURL);
  s.vk_base = Trimmed(a.VKBaseURL);
  s.vk_oauth_base = Trimmed(a.VKOAuthBaseURL);
  s.facebook_base = Trimmed(a.FacebookBaseURL);
  s.apple_base = Trimmed(a.AppleBaseURL);
  s.azure_base = Trimmed(a.AzureBaseURL);
  s.google_web_client_id = a.GoogleWebClientID;
  s.google_web_client_secret = a.GoogleWebClientSecret;
  s.google_ios_client_id = a.GoogleIOSClientID;
  s.google_android_client_id = a.GoogleAndroidClientID;
  s.vk_client_id = a.VKWebClientID;
  s.vk_client_secret = a.VKWebClientSecret;
  s.vk_app_token = a.VKAppToken;
  s.fb_app_id = a.FacebookWebClientID;
  s.fb_app_secret = a.FacebookWebClientSecret;
  // The team id is shared with push notifications and is read from their section, not from the
  // sign-in settings.
  s.apple_team_id = cfg.Notifications().APNSTeamID;
  s.apple_key_id = a.AppleKeyID;
  // The only step that can fail: a key with too few pieces stops the reading of all the settings.
  s.apple_private_key = TC_TRY(PrepareAppleKey(a.ApplePrivateKey));
  s.azure_tenant_id = a.AzureTenantID;
  s.azure_client_id = a.AzureClientID;
  s.azure_secret = a.AzureSecret;
  // Sent with the code exchanges. OAuth wants it equal to the address used when the code was
  // requested, so the web client and this path must change together. BasePath is used as it
  // stands, without trimming.
  s.redirect_uri = cfg.App().BasePath + "/social_auth_success";
  return s;
}

// Apple takes a short signed token in place of a fixed client secret. This builds one by hand: an
// ES256 header naming the key, the claims, and a signature over both. The bundle id becomes the
// subject and must equal the client_id sent with the request.
core::Result<std::string> GenerateAppleClientSecret(const std::string& key_pem, const std::string& team_id,
                                                    const std::string& bundle_id, const std::string& key_id,
                                                    core::Time now) {
  auto der = crypto::DecodeFirstPEMBlock(key_pem);
  // An empty key, which PrepareAppleKey returns when none is configured, ends here.
  if (!der.ok() || der->empty()) return core::errors::New("empty block after decoding");
  auto key = TC_TRY(crypto::ParsePrivateKeyDER(*der));
  json::Value::Object header{{"alg", "ES256"}, {"kid", key_id}, {"typ", "JWT"}};
  // Apple's identity service is the audience it prescribes, whatever host the calls go to.
  json::Value::Object claims{{"aud", "https://appleid.apple.com"},
                             {"exp", now.Unix() + 15551999},
                             {"iat", now.Unix()},
                             {"iss", team_id},
                             {"sub", bundle_id}};
  std::string input = util::Base64URLEncode(json::Marshal(json::Value(header))) + "." +
                      util::Base64URLEncode(json::Marshal(json::Value(claims)));
  // SignES256 is given the SHA-256 digest, not the text. The text is built once and returned as
  // signed, because marshalling it again could change the bytes.
  auto digest = TC_TRY(crypto::Digest(crypto::Hash::kSHA256, input));
  auto sig = TC_TRY(key.SignES256(digest));
  return input + "." + util::Base64URLEncode(sig);
}

// ---- the mobile flows ----

core::Result<model::GoogleTokenInfo> DefaultTokenVerifier::VerifyGoogleIDToken(
    const model::GoogleMobileLoginParams& p) {
  url::Values q;
  // Either token may be missing from the request; an absent one is left out and not sent as an
  // empty parameter.
  if (!p.Body.IDToken.empty()) q.Set("id_token", p.Body.IDToken);
  if (!p.Body.AccessToken.empty()) q.Set("access_token", p.Body.AccessToken);
  q.Set("alt", "json");
  auto info = TC_TRY(GetJSON<model::GoogleTokenInfo>(s_, WithQuery(s_.google_base, "/oauth2/v2/tokeninfo", q), "POST"));
  // A token that is valid but was issued to another app must not sign anyone in here. The web
  // client id is not accepted in this flow.
  if (info.Audience != s_.google_ios_client_id && info.Audience != s_.google_android_client_id)
    return core::errors::New("token.Audience not equal to our google ios or android app client id");
  // An address Google has not verified must never link an account.
  if (!info.VerifiedEmail) return core::errors::New("email.not.verified");
  return info;
}

core::Result<model::AuthUserInfo> DefaultTokenVerifier::VerifyVkAccessToken(const model::VkMobileLoginParams& p) {
  struct Reply {
    struct Response {
      int64_t Success = 0, UserID = 0, Date = 0, Expire = 0;
      static constexpr auto fields() {
        return std::make_tuple(dyn::F("success", &Response::Success), dyn::F("user_id", &Response::UserID),
                               dyn::F("date", &Response::Date), dyn::F("expire", &Response::Expire));
      }
    } response;
    // Stays null when the reply has no error; whatever else VK puts here is taken as a refusal.
    json::Value error;
    static constexpr auto fields() {
      return std::make_tuple(dyn::F("response", &Reply::response), dyn::F("error", &Reply::error));
    }
  };
  url::Values q;
  q.Set("v", "5.62");
  // Two tokens travel in this form: access_token is the app's own and authorizes the question,
  // token is the one the client sent and is asked about.
  q.Set("access_token", s_.vk_app_token);
  q.Set("client_secret", s_.vk_client_secret);
  q.Set("token", p.Body.AccessToken);
  auto r = TC_TRY(PostFormJSON<Reply>(s_, s_.vk_base + "/method/secure.checkToken", q));
  if (!r.error.IsNull()) return core::errors::New("error.access.token.invalid");
  model::AuthUserInfo info;
  info.Email = p.Body.Email;
  // The id comes from VK's answer, whereas the address and locale are copied from the client's
  // request.
  info.VkID = std::to_string(r.response.UserID);
  info.Locale = p.Body.WithLocale.Locale;
  // VK does not vouch for the address the client sent.
  info.EmailUnverified = true;
  return info;
}

// Gives the app's own token, fetched at most once in 24 hours as long as fetches succeed. The
// common case takes only the shared lock. The result is copied while the lock is held, so a later
// refresh does not affect it.
core::Result<std::string> DefaultTokenVerifier::FbAppAccessToken() {
  {
    core::ReaderLock l(fb_lock_);
    // An empty token means none was fetched yet. One fetched 23 hours ago is reused, one of
    // exactly 24 hours is fetched anew.
    if (!fb_app_access_token_.empty() && clock_.Now().Sub(fb_app_access_token_refreshed_) < 24 * core::Hour)
      return fb_app_access_token_;
  }
  // Held across the call to Facebook, so one request fetches while the others wait and then find
  // the new token.
  core::WriterLock l(fb_lock_);
  // Another request may have fetched it while this one waited.
  if (!fb_app_access_token_.empty() && clock_.Now().Sub(fb_app_access_token_refreshed_) < 24 * core::Hour)
    return fb_app_access_token_;
  url::Values q;
  q.Set("client_id", s_.fb_app_id);
  q.Set("client_secret", s_.fb_app_secret);
  q.Set("grant_type", "client_credentials");
  // A failure returns before the members are touched, so nothing of it is remembered and the next
  // caller tries again.
  auto r = TC_TRY(PostFormJSON<FbAccessToken>(s_, s_.facebook_base + "/v3.2/oauth/access_token", q));
  if (r.Error) return core::errors::New("error.fb.app.access.token.response");
  fb_app_access_token_ = r.AccessToken;
  // Token and time change together under the exclusive lock; the age is counted from the arrival
  // of the reply.
  fb_app_access_token_refreshed_ = clock_.Now();
  return fb_app_access_token_;
}

// Asks Facebook about the client's token in the name of the app, and reads the profile with the
// client's token only after all three checks have passed.
core::Result<model::AuthUserInfo> DefaultTokenVerifier::VerifyFbAccessToken(const model::FbMobileLoginParams& p) {
  struct Debug {
    struct Data {
      std::string AppID, Type, Application, UserID;
      int64_t ExpiresAt = 0;
      bool IsValid = false;
      // Kept as raw text because only its presence matters, not its shape.
      std::optional<json::RawMessage> Error;
      static constexpr auto fields() {
        return std::make_tuple(dyn::F("app_id", &Data::AppID), dyn::F("type", &Data::Type),
                               dyn::F("application", &Data::Application), dyn::F("expires_at", &Data::ExpiresAt),
                               dyn::F("is_valid", &Data::IsValid), dyn::F("user_id", &Data::UserID),
                               dyn::F("error", &Data::Error));
      }
    } data;
    static constexpr auto fields() { return std::make_tuple(dyn::F("data", &Debug::data)); }
  };
  std::string app_token = TC_TRY(FbAppAccessToken());
  url::Values q;
  q.Set("input_token", p.Body.AccessToken);
  q.Set("access_token", app_token);
  auto d = TC_TRY(GetJSON<Debug>(s_, WithQuery(s_.facebook_base, "/v3.2/debug_token", q)));
  // An error written out as null counts as no error.
  if (d.data.Error && d.data.Error->bytes() != "null") return core::errors::New("error.fb.debug.access.token.invalid");
  // Keeps out tokens that Facebook issued to a different app: they are valid, but their user did
  // not sign in here.
  if (d.data.AppID != s_.fb_app_id) return core::errors::New("error.fb.app.id.dont.match");
  if (!d.data.IsValid) return core::errors::New("error.fb.access.token.invalid ");
  return FbUserProfile(s_, p.Body.AccessToken);
}

// Trades the one-time code for an ID token and reads the user from it. The client secret is signed
// afresh on each call, with the bundle id the client named.
core::Result<model::AuthUserInfo> DefaultTokenVerifier::VerifyAppleAccessToken(
    const model::AppleMobileLoginIOSParams& p) {
  std::string secret = TC_TRY(
      GenerateAppleClientSecret(s_.apple_private_key, s_.apple_team_id, p.BundleID, s_.apple_key_id, clock_.Now()));
  url::Values form;
  form.Set("client_id", p.BundleID);
  form.Set("client_secret", secret);
  form.Set("code", p.Code);
  form.Set("grant_type", "authorization_code");
  form.Set("redirect_uri", s_.redirect_uri);
  // The status is judged before the body is decoded, so that a refusal keeps Apple's own text as
  // its cause.
  auto [resp, body] = TC_TRY(PostForm(s_, s_.apple_base + "/auth/token", form));
  if (resp.status_code != 200) return CallFailed(s_, core::errors::New("Apple: " + body));
  struct Reply {
    std::string AccessToken, TokenType, RefreshToken, IDToken;
    int64_t ExpiresIn = 0;
    static constexpr auto fields() {
      return std::make_tuple(dyn::F("access_token", &Reply::AccessToken), dyn::F("token_type", &Reply::TokenType),
                             dyn::F("refresh_token", &Reply::RefreshToken), dyn::F("expires_in", &Reply::ExpiresIn),
                             dyn::F("id_token", &Reply::IDToken));
    }
  } r;
  (void)json::Unmarshal(body, r);  // an undecodable reply leaves the members empty
  // An undecodable reply, or one without id_token, gives an empty string here and fails for its
  // number of segments.
  auto claims = TC_TRY(UnverifiedClaims(r.IDToken));
  model::AuthUserInfo info;
  info.Locale = p.WithLocale.Locale;
  // May be empty: unlike the Facebook and VK web flows, a missing address is no error here, so the
  // caller must be ready for it.
  info.Email = TextClaim(claims, "email");
  std::string sub = TextClaim(claims, "sub");
  // Without a subject AppleID keeps its default, so an empty id is not mistaken for a real one.
  if (!sub.empty()) info.AppleID = sub;
  return info;
}

// ---- the web flows ----

core::Result<model::AuthUserInfo> CodeReader::GetUserInfoFromVkByCode(model::DBContext&, const std::string& code) {
  struct Reply {
    std::string AccessToken, Email;
    int64_t ExpiresIn = 0, UserID = 0;
    static constexpr auto fields() {
      return std::make_tuple(dyn::F("access_token", &Reply::AccessToken), dyn::F("expires_in", &Reply::ExpiresIn),
                             dyn::F("user_id", &Reply::UserID), dyn::F("email", &Reply::Email));
    }
  };
  url::Values q;
  q.Set("client_id", s_.vk_client_id);
  q.Set("client_secret", s_.vk_client_secret);
  q.Set("redirect_uri", s_.redirect_uri);
  q.Set("code", code);
  auto r = TC_TRY(PostFormJSON<Reply>(s_, s_.vk_oauth_base + "/access_token", q));
  // The address is the only thing this flow can identify and name the user by, so a reply without
  // one is refused.
  if (r.Email.empty()) return core::errors::New("email in VK is empty");
  model::AuthUserInfo info;
  // The reply has no name, so the address stands in for it. It comes from VK here and not from the
  // client, and is not marked unverified as in the mobile flow.
  info.Email = info.Name = r.Email;
  info.VkID = std::to_string(r.UserID);
  return info;
}

// Exchanges the code for the user's access token, then shares the profile step, and its demand for
// an address, with the mobile flow.
core::Result<model::AuthUserInfo> CodeReader::GetUserInfoFromFacebookByCode(model::DBContext&,
                                                                            const std::string& code) {
  url::Values q;
  q.Set("client_id", s_.fb_app_id);
  q.Set("client_secret", s_.fb_app_secret);
  q.Set("redirect_uri", s_.redirect_uri);
  q.Set("code", code);
  auto r = TC_TRY(PostFormJSON<FbAccessToken>(s_, s_.facebook_base + "/v3.2/oauth/access_token", q));
  return FbUserProfile(s_, r.AccessToken);
}

// Exchanges the code for an access token and takes the user from the claims inside that token,
// without a further request. Each stage is logged, as its failures depend on how the tenant is set
// up.
core::Result<model::AuthAzureUserInfo> CodeReader::GetUserInfoFromAzureByCode(model::DBContext& c,
                                                                              const std::string& code) {
  std::string target = s_.azure_base + "/" + s_.azure_tenant_id + "/oauth2/v2.0/token";
  url::Values form;
  form.Set("code", code);
  form.Set("client_id", s_.azure_client_id);
  form.Set("redirect_uri", s_.redirect_uri);
  form.Set("client_secret", s_.azure_secret);
  form.Set("scope", "openid");
  form.Set("grant_type", "authorization_code");
  // A copy for the log, taken once the form is complete; the secret and the one-time code are
  // blanked in the copy alone, and the form sent keeps them.
  url::Values logged = form;
  logged.Set("client_secret", "");
  logged.Set("code", "");
  const logging::Logger& log = c.Log();
  log.With("requestURI", target).With("formData", logged.Encode()).Debug("Azure token request parameters form");
  auto [resp, body] = TC_TRY(PostForm(s_, target, form));
  // Status line and headers only: the body of a good reply holds the access token.
  std::string dump = resp.proto + " " + resp.status + "\r\n";
  for (const auto& [k, vs] : resp.header.map())
    for (const auto& v : vs) dump += k + ": " + v + "\r\n";
  log.With("dump", dump).Debug("Azure response dump");
  if (resp.status_code != 200) {
    core::Error err = core::Errorf("error response code: %d, status: %s", resp.status_code, resp.status);
    log.With("status", resp.status)
        .With("statusCode", resp.status_code)
        .With("body", body)
        .WithError(err)
        .Error("error in response");
    return CallFailed(s_, err);
  }
  json::Value v;
  // Valid JSON that is not an object leaves err unset, so an error is made for it; both cases then
  // count as a failed call.
  if (core::Error err = json::Unmarshal(body, v); err || !v.IsObject()) {
    if (!err) err = core::errors::New("json: cannot unmarshal into an object");
    log.WithError(err).Error("failed decoding response body");
    return CallFailed(s_, err);
  }
  std::string access = TextClaim(v.AsObject(), "access_token");
  // The call itself went well, so this is returned as a plain error and not through CallFailed.
  if (access.empty()) {
    log.Error("access token not found");
    return core::errors::New("access token not found");
  }
  log.Debug("Access token from Azure");
  auto claims = TC_TRY(UnverifiedClaims(access));
  model::AuthAzureUserInfo info;
  // Claims the tenant does not send come back empty and are not refused here; the caller has to
  // choose between email and unique_name and cope with neither.
  info.Name = TextClaim(claims, "name");
  info.Email = TextClaim(claims, "email");
  info.GivenName = TextClaim(claims, "given_name");
  info.FamilyName = TextClaim(claims, "family_name");
  info.UniqueName = TextClaim(claims, "unique_name");
  log.With("userInfo", json::Marshal(info)).Debug("User info from Azure access token");
  return info;
}

// Reads the user's profile with an OAuth token obtained earlier, renewing it first when it has run
// out. A renewed token serves this one call: it is neither stored nor handed back.
core::Result<model::AuthUserInfo> GoogleUserInfo(const ProviderSettings& s, const model::OAuth2Token& token,
                                                 core::Time now) {
  std::string access = token.AccessToken;
  // A zero expiry means the token has no known end and is used as it is. An expiry equal to now
  // already counts as past.
  if (!token.Expiry.IsZero() && !token.Expiry.After(now)) {
    if (token.RefreshToken.empty()) return core::errors::New("oauth2: token expired and refresh token is not set");
    struct Renewed {
      std::string AccessToken, TokenType;
      int64_t ExpiresIn = 0;
      static constexpr auto fields() {
        return std::make_tuple(dyn::F("access_token", &Renewed::AccessToken), dyn::F("token_type", &Renewed::TokenType),
                               dyn::F("expires_in", &Renewed::ExpiresIn));
      }
    } r;
    url::Values form;
    form.Set("grant_type", "refresh_token");
    form.Set("refresh_token", token.RefreshToken);
    form.Set("client_id", s.google_web_client_id);
    form.Set("client_secret", s.google_web_client_secret);
    auto req = TC_TRY(http::Request::New("POST", s.google_oauth_base + "/token", form.Encode()));
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (core::Error err = util::DoHTTPJsonWithClient(util::NoRedirectHTTPClient(), req, &r)) return CallFailed(s, err);
    access = r.AccessToken;
  }
  auto req = TC_TRY(http::Request::New("GET", s.google_base + "/oauth2/v2/userinfo"));
  req.header.Set("Authorization", "Bearer " + access);
  model::AuthUserInfo info;
  // Starts as false, so a reply without verified_email is refused like one that denies it.
  bool verified = false;
  // The body is decoded twice, once into the user info and once for the verified flag alone. The
  // lambda writes to locals by reference, which holds because it is used only within the call
  // below.
  std::function<core::Error(std::string_view)> decode = [&](std::string_view b) -> core::Error {
    TC_CHECK(json::Unmarshal(b, info));
    struct Verified {
      bool v = false;
      static constexpr auto fields() { return std::make_tuple(dyn::F("verified_email", &Verified::v)); }
    } ve;
    TC_CHECK(json::Unmarshal(b, ve));
    verified = ve.v;
    return nullptr;
  };
  if (core::Error err = util::DoHTTPWithDecoder(util::NoRedirectHTTPClient(), req, &decode)) return CallFailed(s, err);
  // Only an address Google itself vouches for may find or make an account.
  if (!verified) return core::errors::New("email.not.verified");
  return info;
}

}  // namespace local_tarvocloud::service::auth
