/*
 * Issues confirmation tokens, looks them up and marks them used. The create methods for each kind
 * choose type, password and lifetime, then meet in CreateEmailConfirmTokenWithTTL, which seals the
 * password for the row. Lookups unseal it through Opened, so callers work with clear text.
 * Checking a token does not consume it; MarkAsUsed does, and the database decides between
 * concurrent callers.
 */
#include "local-tarvocloud/service/confirm/confirm.h"

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/confirm/store.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"

namespace local_tarvocloud::service::confirm {
namespace {

// Status 400 marks a token the caller cannot redeem; the key tells the cases apart.
core::Error Refusal(std::string key, std::string description) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), 400));
}

}  // namespace

// Lifetime and key are read once, so later changes to cfg do not reach a built service. The clock
// is kept by reference and must outlive the service.
core::Result<std::shared_ptr<TokenConfirmService>> TokenConfirmService::New(util::config::Config& cfg,
                                                                            const core::Clock& clock) {
  auto& a = cfg.Auth();
  auto ttl = util::ParseISO8601Duration(a.PasswordRecoveryTTL);
  if (!ttl.ok()) return core::Errorf("password recovery lifetime %q: %w", a.PasswordRecoveryTTL, ttl.error());
  auto sealer = PasswordSealer::New(a.PasswordsAtRestKey);
  if (!sealer.ok()) return core::Errorf("TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY: %w", sealer.error());
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<TokenConfirmService>(new TokenConfirmService(std::move(*sealer), *ttl, clock));
}

core::Result<model::TokenConfirm> TokenConfirmService::CreateEmailConfirmToken(
    model::DBContext& c, const std::string& email, const std::string& password, const std::string& locale,
    const std::optional<std::string>& phone_number) {
  // The braces fill the parameters by position: creation time, email, password, phone number,
  // type, locale, lifetime. A change of the struct's order has to be followed here and in the two
  // methods below.
  return CreateEmailConfirmTokenWithTTL(
      c, {clock_.Now(), email, password, phone_number, std::string(model::kTokenTypeEmailConfirm), locale, email_ttl_});
}

core::Result<model::TokenConfirm> TokenConfirmService::CreateRecoveryConfirmToken(model::DBContext& c,
                                                                                  const std::string& email,
                                                                                  const std::string& locale) {
  // A recovery has no password or phone number to carry, and its lifetime is the configured one,
  // unlike the fixed hour of the other two kinds.
  return CreateEmailConfirmTokenWithTTL(c, {clock_.Now(), email, "", std::nullopt,
                                            std::string(model::kTokenTypePassRecoveryConfirm), locale, recovery_ttl_});
}

core::Result<model::TokenConfirm> TokenConfirmService::CreateUserReactivationToken(model::DBContext& c,
                                                                                   const std::string& email,
                                                                                   const std::string& locale) {
  return CreateEmailConfirmTokenWithTTL(
      c, {clock_.Now(), email, "", std::nullopt, std::string(model::kTokenTypeUserReactivationConfirm), locale,
          reactivation_ttl_});
}

core::Result<model::TokenConfirm> TokenConfirmService::CreateEmailConfirmTokenWithTTL(
    model::DBContext& c, const model::CreateTokenConfirmParams& p) {
  model::TokenConfirm t;
  t.Created = p.Created;
  // The lifetime is kept in nanoseconds: 30 minutes become 1800000000000.
  t.TTL = p.TTL.Nanoseconds();
  t.Email = p.Email;
  t.Password = p.Password;
  t.PhoneNumber = p.PhoneNumber;
  t.Token = util::randString(32);
  t.TokenType = p.TokenType;
  t.TokenStatus = std::string(model::kTokenStatusCreated);
  t.Locale = p.Locale;
  // Tokens without a password keep the column empty, as a row to compare against expects.
  std::string stored = t.Password.empty() ? "" : TC_TRY(sealer_.Seal(t.Password));
  // The sealed text is a separate argument because t still holds the clear password, and the
  // returned record keeps it.
  t.ID = TC_TRY(store::insertToken(c.GetTx(), t, stored));
  return t;
}

core::Result<model::TokenConfirm> TokenConfirmService::Opened(model::TokenConfirm t) const {
  // A password that cannot be opened fails the whole lookup, so a wrong key is not mistaken for an
  // empty password.
  t.Password = TC_TRY(sealer_.Open(t.Password));
  return t;
}

core::Result<model::TokenConfirm> TokenConfirmService::FindAndCheckValidByToken(model::DBContext& c,
                                                                                const std::string& token,
                                                                                const std::string& token_type) {
  // Token and type both have to match: a recovery token offered as an email confirmation is
  // reported as not found.
  auto rows = store::findByTokenAndType(c.GetTx(), token, token_type);
  // A failing query is a server error, kept apart from the refusals below.
  if (!rows.ok()) return util::NewServerError(rows.error());
  if (rows->empty()) return Refusal("error.confirm.token.not.found", "confirm token does not found");
  model::TokenConfirm& t = rows->front();
  // Tested before expiry, so a token that is both used and out of date is reported as used.
  if (t.Used) return Refusal("error.confirm.token.already.used", "confirm token already used");
  // The last instant still counts: a 30 minute token made at 12:00 passes at exactly 12:30 and
  // expires after it.
  if (t.Created.Add(core::Duration(t.TTL)).Before(clock_.Now()))
    return Refusal("error.confirm.token.expired", "confirm token expired");
  return Opened(std::move(t));
}

core::Result<std::vector<model::TokenConfirm>> TokenConfirmService::FindByEmail(model::DBContext& c,
                                                                                const std::string& email) {
  auto rows = TC_TRY(store::findByEmail(c.GetTx(), core::strings::ToLower(email)));
  // One row that cannot be opened fails the call for all of them.
  for (auto& t : rows) t = TC_TRY(Opened(std::move(t)));
  return rows;
}

core::Result<model::TokenConfirm> TokenConfirmService::MarkAsUsed(model::DBContext& c, const model::TokenConfirm& t) {
  model::TokenConfirm out = t;
  out.TokenStatus = std::string(model::kTokenStatusUsed);
  out.Used = clock_.Now();
  // Several callers may have passed the check with the same unused token. The store reports
  // whether this call changed the row, and only that caller goes on.
  bool marked = TC_TRY(store::markUsed(c.GetTx(), out.ID, out.TokenStatus, *out.Used));
  if (!marked) return Refusal("error.confirm.token.already.used", "confirm token already used");
  return out;
}

}  // namespace local_tarvocloud::service::confirm
