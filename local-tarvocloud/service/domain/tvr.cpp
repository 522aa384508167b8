// Letting a tunnel agent in: where it dials, its one-time nonces, the check of its sign token
// or domain token, and the connection key of each of its nodes.
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/general.h"
#include "platform/crypto/hash.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::domain {

using internal::AppError;

namespace {

// The key answered for a refused sign token; the tunnel server goes by the auth error.
constexpr std::string_view kRefusedKey = "tpjvNgskr";

}  // namespace

// An offered token comes back unchanged, whatever its length or form. With none offered, each call
// makes a new 32-character string. Neither the context nor the domain is read and nothing is
// stored, so the caller has to keep a new token itself.
core::Result<std::string> Service::AcquireMasterNodeToken(model::DBContext&, const model::Domain&,
                                                          const std::string& offered) {
  if (!offered.empty()) return offered;
  return util::randString(32);
}

// The upsert is keyed by the domain ID, so a domain has one current nonce and a second call makes
// the first one useless. The write belongs to the caller's transaction and counts only once that
// commits; the HMAC check below reads the nonce in a transaction of its own.
core::Result<std::string> Service::CreateTvrNonce(model::DBContext& c, const model::Domain& d) {
  std::string nonce = util::randString(32);
  TC_CHECK(store::upsertTvrNonce(c.GetTx(), d.ID, nonce));
  return nonce;
}

// A domain without a stored nonce gives an empty string rather than an error, so callers test for
// empty.
core::Result<std::string> Service::GetTvrNonce(model::DBContext& c, const model::Domain& d) {
  auto nonce = TC_TRY(store::findTvrNonce(c.GetTx(), d.ID));
  return nonce.value_or(std::string());
}

// Reads the nonce, deletes it, then compares signatures. The signed text is the decimal domain ID
// followed directly by the nonce: domain 17 with nonce "abc" signs "17abc". The key is the Secret
// of the domain passed in, which is not reloaded here. The caller must commit even when this
// returns an error, or the rollback would bring the used nonce back.
core::Error Service::CheckTarvoRPSignToken(model::DBContext& c, const model::Domain& d, const std::string& token) {
  auto nonce = GetTvrNonce(c, d);
  if (!nonce.ok()) return AppError(nonce.error().Message(), "", 400);
  if (nonce->empty()) {
    c.Log().With("domainId", std::to_string(d.ID)).Warn("Nonce isn't found");
    return AppError("invalid sign, nonce not found", "", 400);
  }
  // Consumed before the comparison, so a wrong guess costs the agent its nonce.
  if (core::Error err = store::deleteTvrNonce(c.GetTx(), d.ID)) return util::NewServerError(err);
  std::string want =
      helper::CalculateSignV2(std::string(d.Secret.begin(), d.Secret.end()), core::Sprintf("%d%s", d.ID, *nonce));
  // The comparison takes the same time wherever the first difference is, so timing does not tell
  // how much of a token was right.
  if (!crypto::ConstantTimeEqual(want, token)) return core::errors::New("invalid sign, signature not match");
  return nullptr;
}

// Three checks in order: the token must parse, its type must fit, and it must name this very
// domain. The first two fail with 400, a token of another domain with 403.
core::Error Service::CheckDomainAuthToken(model::DBContext& c, const model::Domain& d, const std::string& token) {
  auto claims = services_.AuthService()->ParseDomainToken(token);
  if (!claims.ok()) return AppError(claims.error().Message(), "", 400);
  // A token without any type passes as a domain token; a type that is present has to match
  // exactly.
  if (!claims->Type.empty() && claims->Type != "domainToken")
    return AppError(core::Sprintf("unexpected token type %s", claims->Type), "", 400);
  if (claims->DomainID != d.ID) {
    std::string text = core::Sprintf("invalid sign, token does not match domain %d", d.ID);
    return internal::HTTPErr(c, 403, text, text);
  }
  return nullptr;
}

// Opens its own transaction for both the nonce check and the key, which lets a refusal commit. A
// refused token therefore comes back as an ok result with AuthError filled, and callers have to
// look at AuthError as well as at the result. An error result means that the key lookup or the
// transaction itself failed.
core::Result<model::TVRValidationResult> Service::ValidateConnectTvrDomainHMACTokenNotTx(model::DBContext&,
                                                                                         const model::Domain& d,
                                                                                         const std::string& token) {
  model::TVRValidationResult out;
  TC_CHECK(services_.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
    if (core::Error refused = CheckTarvoRPSignToken(nc, d, token)) {
      // Committed: the nonce stays used up although the token was refused.
      out.Key = std::string(kRefusedKey);
      out.AuthError = refused.Message();
      return nullptr;
    }
    // The node name is empty here, so connections made by sign token share one key per domain.
    auto key = store::getOrCreateTVRConnKey(nc.GetTx(), d.ID, "");
    if (!key.ok()) return util::NewServerError(key.error());
    out.Key = std::move(*key);
    return nullptr;
  }));
  return out;
}

// Unlike the HMAC variant, a refused token is returned as an error and AuthError stays empty. The
// check comes before the new transaction is opened, so a refusal leaves no node row behind.
core::Result<model::TVRValidationResult> Service::ValidateConnectTvrDomainJWTTokenNotTx(model::DBContext& c,
                                                                                        const model::Domain& d,
                                                                                        const std::string& token,
                                                                                        const std::string& node_name) {
  TC_CHECK(CheckDomainAuthToken(c, d, token));
  model::TVRValidationResult out;
  TC_CHECK(services_.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
    // The same node name gets the key it had before; a name not seen for this domain gets a new
    // one.
    out.Key = TC_TRY(store::getOrCreateTVRConnKey(nc.GetTx(), d.ID, node_name));
    return nullptr;
  }));
  return out;
}

// The domain is taken from the token's claims, as the agent passes no ID of its own.
core::Result<model::DomainTvrConnectAddrInfo> Service::TvrConnectAddr(model::DBContext& c,
                                                                      const std::string& authorization,
                                                                      const std::string& area) {
  std::string token = authorization;
  // Cuts out the seven characters of "Bearer " where they first occur. A header without them is
  // taken whole as the token.
  if (auto at = token.find("Bearer "); at != std::string::npos) token.erase(at, 7);
  model::TarvoCloudClaims claims = TC_TRY(services_.AuthService()->ParseDomainToken(token));
  std::optional<model::Domain> d;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    d = TC_TRY(store::getAnyDomain(c.GetTx(), claims.DomainID));
    return nullptr;
  }));
  model::DomainTvrConnectAddrInfo out;
  // An unknown domain and one moved to history get the same answer: an ok result with a Reason, no
  // address and the flags left at their defaults.
  if (!d || d->HistoryTime) {
    out.Reason = "domain.deleted.in.cloud";
    return out;
  }
  const auto& app = services_.Config().App();
  out.RunDataLoader = d->RunDataLoader;
  out.RunProxy = d->RunProxy;
  out.RunConfigSync = true;
  out.GetAllUnitsInterval = app.TvrAgentGetAllUnitsInterval;
  bool internal_pair = area == "internal" || (area != "external" && !app.TvrConnectionInternalHost.empty());
  // Host and secured flag must follow the same condition, or an agent would dial one endpoint with
  // the security setting of the other.
  out.TvrConnectAddr = internal_pair ? app.TvrConnectionInternalHost : app.TvrConnectionHost;
  out.TvrConnectSecured = internal_pair ? app.TvrConnectionInternalSecured : app.TvrConnectionSecured;
  return out;
}

}  // namespace local_tarvocloud::service::domain
