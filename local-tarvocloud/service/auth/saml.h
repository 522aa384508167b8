#pragma once
// SAML sign-in from the operator's portal: one service-provider record per configured
// identity provider, tried in order; an accepted assertion is used once.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/model/identity.h"
#include "platform/core/clock.h"
#include "platform/core/mutex.h"

namespace redis {
class Pool;
}
namespace local_tarvocloud::lib::saml2 {
class SAMLServiceProvider;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::service::auth {

class SAMLProcessor {
 public:
  virtual ~SAMLProcessor() = default;
  // The customer of a posted, base64-encoded response.
  virtual core::Result<model::AuthUserInfo> ProcessSAMLResponse(const std::string& encoded) = 0;
};

// One configured identity provider: its issuer and its certificate (base64 DER).
struct SAMLIdentityProvider {
  std::string issuer, certificate;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("issuer", &SAMLIdentityProvider::issuer),
                           dyn::F("certificate", &SAMLIdentityProvider::certificate));
  }
};

// The customer id at the operator's mail domain, as a customer identity.
model::AuthUserInfo CustomerInfo(const std::string& customer_id, const std::string& mail_domain);

class SAMLAuthenticator : public SAMLProcessor {
 public:
  // The production providers when the base path contains the (non-empty) production host,
  // else the test ones. A provider list or certificate that does not read fails. Replays
  // are kept in Redis, or in memory without a pool.
  static core::Result<std::shared_ptr<SAMLAuthenticator>> New(util::config::Config& cfg,
                                                              std::shared_ptr<redis::Pool> pool,
                                                              const core::Clock& clock = core::SystemClock());
  core::Result<model::AuthUserInfo> ProcessSAMLResponse(const std::string& encoded) override;
  size_t ProviderCount() const { return sps_.size(); }

 private:
  SAMLAuthenticator(std::shared_ptr<redis::Pool> pool, const core::Clock& clock)
      : pool_(std::move(pool)), clock_(clock) {}
  // False when the assertion was seen before.
  core::Result<bool> FirstUse(const std::string& key, core::Time until);

  std::vector<std::shared_ptr<const lib::saml2::SAMLServiceProvider>> sps_;
  std::string mail_domain_;
  std::shared_ptr<redis::Pool> pool_;
  const core::Clock& clock_;
  core::Mutex mu_;
  std::map<std::string, core::Time> seen_ TC_GUARDED_BY(mu_);
};

}  // namespace local_tarvocloud::service::auth
