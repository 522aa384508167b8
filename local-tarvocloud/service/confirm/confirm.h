#pragma once
// Confirmation tokens of registration, password recovery and reactivation, table
// "token_confirm". A pending registration's password is sealed in its row.
#include <memory>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/service/confirm/seal.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::service::confirm {

class TokenConfirmService : public model::ConfirmTokenService {
 public:
  // Fails on a recovery lifetime that is no ISO 8601 duration or a missing passwords key.
  static core::Result<std::shared_ptr<TokenConfirmService>> New(util::config::Config& cfg,
                                                                const core::Clock& clock = core::SystemClock());

  core::Result<model::TokenConfirm> CreateEmailConfirmToken(model::DBContext& c, const std::string& email,
                                                            const std::string& password, const std::string& locale,
                                                            const std::optional<std::string>& phone_number) override;
  core::Result<model::TokenConfirm> CreateEmailConfirmTokenWithTTL(model::DBContext& c,
                                                                   const model::CreateTokenConfirmParams& p) override;
  core::Result<model::TokenConfirm> CreateRecoveryConfirmToken(model::DBContext& c, const std::string& email,
                                                               const std::string& locale) override;
  core::Result<model::TokenConfirm> CreateUserReactivationToken(model::DBContext& c, const std::string& email,
                                                                const std::string& locale) override;
  core::Result<model::TokenConfirm> FindAndCheckValidByToken(model::DBContext& c, const std::string& token,
                                                             const std::string& token_type) override;
  core::Result<std::vector<model::TokenConfirm>> FindByEmail(model::DBContext& c, const std::string& email) override;
  // Only an unused token is consumed: of concurrent redemptions one wins, the others get
  // "error.confirm.token.already.used".
  core::Result<model::TokenConfirm> MarkAsUsed(model::DBContext& c, const model::TokenConfirm& t) override;

 private:
  TokenConfirmService(PasswordSealer sealer, core::Duration recovery_ttl, const core::Clock& clock)
      : sealer_(std::move(sealer)), recovery_ttl_(recovery_ttl), clock_(clock) {}
  core::Result<model::TokenConfirm> Opened(model::TokenConfirm t) const;

  PasswordSealer sealer_;
  core::Duration email_ttl_ = core::Hour, recovery_ttl_, reactivation_ttl_ = core::Hour;
  const core::Clock& clock_;
};

}  // namespace local_tarvocloud::service::confirm
