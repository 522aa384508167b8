// Creating domains and the three ways an on-site server is attached to a user's account.
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/keys.h"
#include "local-tarvocloud/util/metrics/metrics.h"

namespace local_tarvocloud::service::domain {

using internal::AppError;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The decimal text plus one, for suffixes longer than any integer type.
std::string PlusOne(std::string digits) {
  int i = static_cast<int>(digits.size()) - 1;
  for (; i >= 0; i--) {
    if (digits[i] != '9') {
      digits[i]++;
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

}  // namespace

core::Result<model::Domain> Service::CreateDomain(model::DBContext& c, const model::User* u,
                                                  const model::DomainCreateParams& params) {
  if (!u) return core::errors::New("user must be specified");
  model::DomainCreateParams p = params;
  if (p.CreatedAt.IsZero()) p.CreatedAt = clock_.Now();
  TC_CHECK(p.ValidateAndClean());
  auto& tx = c.GetTx();
  std::optional<std::string> top = TC_TRY(store::getSimilarNamesByUser(tx, p.DomainName, u->ID));
  model::Domain d;
  d.Type = p.DomainType;
  d.Created = p.CreatedAt;
  d.Name = top ? core::Sprintf("%s_%s", p.DomainName, PlusOne(*top)) : p.DomainName;
  d.Description = p.NullableDescription();
  d.MmSize = p.MMSize;
  d.EmailLimitPerDay = p.EmailLimit;
  d.EventLimit = p.EventLimit;
  d.Secret = p.Secret;
  d.RunDataLoader = p.DomainType != model::kDomainTypeTunnelDevice;
  d.RunProxy = p.GetRunProxy();
  d.IsVisible = true;
  d.IsService = false;
  d.PrivateKey = p.NullablePrivateKey();
  d.PublicKey = p.NullablePublicKey();
  d.UserID = u->ID;
  if (p.DomainType == model::kDomainTypeManaged) d.NodeName = p.NodeName;
  d.ID = TC_TRY(store::insertDomain(tx, d));
  model::User creator;
  creator.ID = u->ID;
  core::Error role_err = services_.RoleService()->CreateAndAssignDefaultRole(c, d.Created, creator, d).error();
  util::metrics::BackendRegistry* metrics = services_.Metrics();
  c.AfterCommit("domainCreated", [metrics] {
    if (metrics) metrics->CountDomainCreated();
  });
  if (role_err) return role_err;
  return d;
}

core::Result<model::FirstStepAddInfo> Service::CalcFirstStepAddInfo(const model::User& u, const std::string& pub_a,
                                                                    const std::string& name) {
  std::string clean = TC_TRY(ValidateAndCleanDomainName(name));
  crypto::DHKeyPair b = TC_TRY(dh_.GenerateKey());
  std::string secret = TC_TRY(b.Agree(pub_a));
  model::FirstStepAddInfo info;
  info.User = u;
  info.PubKeyB = Bytes(b.Public());
  info.Secret = Bytes(secret);
  info.DomainName = std::move(clean);
  return info;
}

core::Error Service::CreateAddDomainRequest(model::DBContext& c, const model::User& u,
                                            const model::DomainAddParams& p) {
  model::FirstStepAddInfo info = TC_TRY(CalcFirstStepAddInfo(u, Text(p.DecodedPubA), p.DomainName));
  store::AddDomainRequest r;
  r.UUID = p.UUID;
  r.DomainName = info.DomainName;
  r.PubB = info.PubKeyB;
  r.Secret = info.Secret;
  r.UserID = u.ID;
  return store::insertAddDomainRequest(c.GetTx(), r);
}

core::Result<std::string> Service::FinishAddDomainRequest(model::DBContext& c, const std::string& request_id) {
  auto& tx = c.GetTx();
  auto not_found = [](const core::Error& err) {
    return AppError(core::Sprintf("request not found by uuid, err: %s", err.Message()), "", 400);
  };
  auto found = store::findOpenAddDomainRequest(tx, request_id);
  if (!found.ok()) return not_found(found.error());
  if (!*found) return not_found(db::ErrNoRows);
  const store::AddDomainRequest* req = &**found;
  // Redeemed before the domain is made: of two concurrent finishes the second waits for the
  // first's row lock and then finds the request used. The secret lives on in the domain only.
  auto used = store::redeemAddDomainRequest(tx, req->ID, clock_.Now());
  if (!used.ok()) return util::NewServerError(used.error());
  if (!*used) return not_found(db::ErrNoRows);
  auto status400 = [](const core::Error& err) { return AppError(err.Message(), "", 400); };
  model::User owner;
  owner.ID = req->UserID;
  model::DomainCreateParams p;
  p.DomainType = std::string(model::kDomainTypeOnSite);
  p.DomainName = req->DomainName;
  p.Secret = req->Secret;
  auto d = CreateDomain(c, &owner, p);
  if (!d.ok()) return status400(util::NewServerError(d.error()));
  std::string text = core::Sprintf("%s;%d", internal::URLBase64(Text(req->PubB)), d->ID);
  auto sig = SignDSA(text);
  if (!sig.ok()) return status400(sig.error());
  return core::Sprintf("%s;%s", text, *sig);
}

core::Result<int64_t> Service::RedeemDomainAddCode(model::DBContext& c, const std::string& code) {
  auto token = TC_TRY(services_.UserService()->GetDomainAddTokenByTokenAndMarkAsUsed(c, code));
  if (!token) return AppError("not.found.user.token", "user token is not found", 400);
  return token->UserID;
}

core::Result<model::DomainAddInfoHMAC> Service::AddDomainWithHMACByUserToken(model::DBContext& c,
                                                                             const std::string& code,
                                                                             const std::string& name,
                                                                             const std::string& public_a) {
  auto a = internal::URLBase64Decode(public_a);
  if (!a.ok()) return AppError(a.error().Message(), "", 400);
  int64_t user_id = TC_TRY(RedeemDomainAddCode(c, code));
  model::User owner;
  owner.ID = user_id;
  model::FirstStepAddInfo info = TC_TRY(CalcFirstStepAddInfo(owner, *a, name));
  model::DomainCreateParams p;
  p.DomainType = std::string(model::kDomainTypeOnSite);
  p.DomainName = name;
  p.Secret = info.Secret;
  auto d = CreateDomain(c, &owner, p);
  if (!d.ok()) return util::NewServerError(d.error());
  model::DomainAddInfoHMAC out;
  out.ID = d->ID;
  out.PublicB = internal::URLBase64(Text(info.PubKeyB));
  return out;
}

core::Result<model::DomainAddInfoJWT> Service::AddDomainWithJWTByUserToken(model::TVCContext& c,
                                                                           const std::string& domain_type,
                                                                           const std::string& code,
                                                                           const std::string& name) {
  int64_t user_id = TC_TRY(RedeemDomainAddCode(c, code));
  model::DomainCreateParams p;
  p.DomainName = name.empty() ? "Default" : name;
  p.DomainType = domain_type;
  util::RSAKeyPair keys = TC_TRY(util::CreateRSAKeys());
  p.PrivateKey = keys.private_pem;
  p.PublicKey = keys.public_pem;
  model::User owner;
  owner.ID = user_id;
  auto d = CreateDomain(c, &owner, p);
  if (!d.ok()) return util::NewServerError(d.error());
  model::DomainAddInfoJWT out;
  out.ID = d->ID;
  out.UserID = user_id;
  out.AuthToken = services_.AuthService()->GenerateDomainToken(*d);
  out.PublicKey = keys.public_pem;
  return out;
}

core::Result<std::string> Service::SignDSA(const std::string& text) {
  auto sig = dsa_.SignSHA1(text);
  if (!sig.ok()) return util::NewServerError(sig.error());
  // A signature that does not verify would leak the key if sent; it is checked first.
  if (core::Error err = dsa_.VerifySHA1(text, *sig)) return util::NewServerError(err);
  return internal::URLBase64(*sig);
}

core::Result<std::string> Service::UpdateDomainKeys(model::DBContext& c, const model::Domain& d) {
  auto found = TC_TRY(FindByID(c, d.ID));
  if (!found) return internal::DomainNotFound(c, d.ID);
  util::RSAKeyPair keys = TC_TRY(util::CreateRSAKeys());
  auto& tx = c.GetTx();
  if (TC_TRY(store::setKeysIfNone(tx, d.ID, keys.private_pem, keys.public_pem))) return keys.public_pem;
  auto pub = TC_TRY(store::getPublicKey(tx, d.ID));
  if (!pub) return db::ErrNoRows;
  return std::move(*pub);
}

core::Result<std::string> Service::GetDomainPrivateKey(model::DBContext& c, const model::Domain& d) {
  auto found = TC_TRY(FindByID(c, d.ID));
  if (!found) return internal::DomainNotFound(c, d.ID);
  auto key = TC_TRY(store::getPrivateKey(c.GetTx(), d.ID));
  return key.value_or(std::string());
}

}  // namespace local_tarvocloud::service::domain
