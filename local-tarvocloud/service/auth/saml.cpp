/*
 * Turns a posted SAML response into a customer identity. New builds one record per configured
 * provider; the records share the key store, clock and consumer URL and differ in issuer and
 * certificate. ProcessSAMLResponse takes the first record that accepts the response, then checks
 * audience, attributes and replay in that order, so a response refused for its audience or
 * attributes does not use up its assertion. Used assertions are remembered under issuer and ID, in
 * Redis when there is a pool and otherwise in seen_.
 */
#include "local-tarvocloud/service/auth/saml.h"

#include "local-tarvocloud/lib/saml2/saml2.h"
#include "local-tarvocloud/lib/xmldsig/dsig.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/keys.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::service::auth {
namespace {

core::Error Refused(std::string key, std::string description) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), 403));
}

// A key pair of our own for the records when none is configured: made at start, never
// published, so nobody can encrypt to it.
core::Result<std::shared_ptr<const lib::xmldsig::X509KeyStore>> FreshKeyStore(core::Time now) {
  auto key = TC_TRY(crypto::GenerateRSAKey(lib::xmldsig::kMinRSABits));
  crypto::CertificateTemplate t;
  t.serial = 1;
  t.subject = {{"CN", "cloud service provider"}};
  // Starts an hour back, so a clock running a little behind still finds the certificate valid.
  t.not_before = now.Add(-core::Hour);
  t.not_after = now.Add(10 * 365 * 24 * core::Hour);
  t.key_usage = static_cast<unsigned>(crypto::KeyUsage::kDigitalSignature) |
                static_cast<unsigned>(crypto::KeyUsage::kKeyEncipherment);
  // Self-signed: the key that signs is the one the certificate carries.
  auto der = TC_TRY(crypto::CreateCertificate(t, key.Public(), key));
  return std::shared_ptr<const lib::xmldsig::X509KeyStore>(
      std::make_shared<lib::xmldsig::MemoryX509KeyStore>(key, der));
}

// The latest validity time the assertion names; an assertion used again before it passes
// would still validate.
core::Time LatestNotOnOrAfter(const lib::saml2::types::Assertion& a, core::Time fallback) {
  // Starting from the fallback means the result is never earlier than it. Dates that are absent or
  // do not parse are ignored. With a fallback of 12:00, Conditions at 12:05 and a confirmation at
  // 12:10, the result is 12:10.
  core::Time latest = fallback;
  auto consider = [&](const std::string& text) {
    auto t = core::Time::ParseRFC3339(text);
    if (t.ok() && t->After(latest)) latest = *t;
  };
  if (a.Conditions) consider(a.Conditions->NotOnOrAfter);
  if (a.Subject && a.Subject->SubjectConfirmation && a.Subject->SubjectConfirmation->SubjectConfirmationData)
    consider(a.Subject->SubjectConfirmation->SubjectConfirmationData->NotOnOrAfter);
  return latest;
}

}  // namespace

// Neither argument is trimmed or changed in case: "7" and "x" give the address "7@x".
model::AuthUserInfo CustomerInfo(const std::string& customer_id, const std::string& mail_domain) {
  model::AuthUserInfo info;
  info.Name = customer_id;
  info.Email = customer_id + "@" + mail_domain;
  info.VSAASCustomerID = customer_id;
  return info;
}

core::Result<std::shared_ptr<SAMLAuthenticator>> SAMLAuthenticator::New(util::config::Config& cfg,
                                                                        std::shared_ptr<redis::Pool> pool,
                                                                        const core::Clock& clock) {
  const auto& a = cfg.Auth();
  const std::string& base = cfg.App().BasePath;
  // The host may stand anywhere in the base path. The emptiness test is needed because find("")
  // returns 0, which would make every base path production.
  bool production = !a.SAMLProductionHost.empty() && base.find(a.SAMLProductionHost) != std::string::npos;
  const std::string& listed = production ? a.SAMLProductionProviders : a.SAMLTestProviders;
  const char* setting =
      production ? "TARVOCLOUD_AUTH_SAML_PRODUCTION_PROVIDERS" : "TARVOCLOUD_AUTH_SAML_TEST_PROVIDERS";
  std::vector<SAMLIdentityProvider> providers;
  // An empty setting is no error: the authenticator then has no records and refuses every
  // response.
  if (!listed.empty()) {
    if (core::Error err = json::Unmarshal(listed, providers)) return core::Errorf("%s: %w", setting, err);
  }
  std::shared_ptr<SAMLAuthenticator> out(new SAMLAuthenticator(std::move(pool), clock));
  out->mail_domain_ = a.CustomerMailDomain;
  std::shared_ptr<const lib::xmldsig::X509KeyStore> keys = a.SAMLKeys;
  // Generating an RSA key is slow, so it is done only when there is a record to hold it.
  if (!keys && !providers.empty()) keys = TC_TRY(FreshKeyStore(clock.Now()));
  // The records read the test's or the process's clock; it outlives them.
  auto sp_clock = std::make_shared<const lib::xmldsig::Clock>(
      std::shared_ptr<const core::Clock>(std::shared_ptr<const core::Clock>(), &clock));
  for (size_t i = 0; i < providers.size(); i++) {
    const auto& p = providers[i];
    auto der = crypto::Base64Decode(p.certificate);
    if (!der.ok())
      return core::Errorf("%s: provider %d (%s): certificate: %w", setting, static_cast<int>(i), p.issuer, der.error());
    auto cert = crypto::ParseCertificate(*der);
    if (!cert.ok())
      return core::Errorf("%s: provider %d (%s): certificate: %w", setting, static_cast<int>(i), p.issuer,
                          cert.error());
    auto store = std::make_shared<lib::xmldsig::MemoryX509CertificateStore>();
    // The provider's own certificate is the only root, so another provider's key does not pass
    // under this record.
    store->Roots = {*cert};
    auto sp = std::make_shared<lib::saml2::SAMLServiceProvider>();
    sp->IdentityProviderSSOURL = "https://portal.invalid/sso";  // no request is ever sent there
    sp->IdentityProviderIssuer = p.issuer;
    sp->AssertionConsumerServiceURL = base + "/api/v1/users/loginBySAML";
    sp->SignAuthnRequests = true;
    // An audience restriction must name us; without one the bearer recipient binds it.
    sp->AudienceURI = sp->AssertionConsumerServiceURL;
    sp->IDPCertificateStore = store;
    sp->SPKeyStore = keys;
    sp->SkipSignatureValidation = false;
    sp->AllowMissingAttributes = false;
    sp->Clock = sp_clock;
    out->sps_.push_back(std::move(sp));
  }
  return out;
}

core::Result<bool> SAMLAuthenticator::FirstUse(const std::string& key, core::Time until) {
  core::Time now = clock_.Now();
  if (pool_) {
    // Redis rejects an expiry of zero or less, hence the floor of 1 ms.
    int64_t ms = std::max<int64_t>(1, until.Sub(now).Milliseconds());
    // NX makes check and record one atomic step, so of two servers given the same assertion only
    // one gets a non-nil reply.
    auto r = TC_TRY(pool_->Do({"SET", key, "1", "NX", "PX", std::to_string(ms)}));
    return !r.IsNil();
  }
  core::MutexLock l(mu_);
  // Each call drops the expired entries first, which keeps the map from growing without end; the
  // lock covers both this sweep and the insert.
  for (auto it = seen_.begin(); it != seen_.end();) it = it->second.Before(now) ? seen_.erase(it) : std::next(it);
  return seen_.emplace(key, until).second;
}

core::Result<model::AuthUserInfo> SAMLAuthenticator::ProcessSAMLResponse(const std::string& encoded) {
  // This error stands when sps_ is empty and the loop never runs. Otherwise each failed record
  // overwrites it, and the last one's message is reported.
  core::Result<lib::saml2::AssertionInfo> info = core::errors::New("no SAML identity provider is configured");
  const lib::saml2::SAMLServiceProvider* accepted = nullptr;
  for (const auto& sp : sps_) {
    info = sp->RetrieveAssertionInfo(encoded);
    if (info.ok()) {
      accepted = sp.get();
      break;
    }
  }
  if (!info.ok()) return Refused(info.error().Message(), "");
  if (info->WarningInfo.NotInAudience)
    return Refused("errors.user.login.saml.not.in.audience", "user login saml not in audience");
  auto name = info->Values.find("name");
  auto customer = info->Values.find("DODE_CUSTOMER_ID");
  if (name == info->Values.end() || name->second.Values.empty() || customer == info->Values.end() ||
      customer->second.Values.empty())
    return Refused("errors.user.login.saml.attribute.missing", "user login saml attribute missing");
  std::string customer_id = customer->second.Values.front().Value;
  for (const auto& a : info->Assertions) {
    // The skew is added because an assertion may still be accepted that long after its end;
    // forgetting it earlier would let it in again.
    core::Time until = LatestNotOnOrAfter(a, clock_.Now()).Add(lib::saml2::kMaxClockSkew);
    std::string key = "samlAssertion:" + accepted->IdentityProviderIssuer + ":" + a.ID;
    // An error from the store ends the sign-in through TC_TRY instead of counting as a first use.
    if (!TC_TRY(FirstUse(key, until))) return Refused("errors.user.login.saml.replayed", "user login saml replayed");
  }
  model::AuthUserInfo out = CustomerInfo(customer_id, mail_domain_);
  // Replaces the customer id that CustomerInfo put in Name; the address keeps the id.
  out.Name = name->second.Values.front().Value;
  return out;
}

}  // namespace local_tarvocloud::service::auth
