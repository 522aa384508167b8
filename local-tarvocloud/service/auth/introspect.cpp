// Introspection of the cloud's tokens, the RSA-signed tokens of on-site servers and the
// HMAC-signed pair of domain and user ids.
#include <list>
#include <unordered_map>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/jws.h"
#include "local-tarvocloud/util/keys.h"
#include "platform/core/mutex.h"
#include "platform/crypto/keys.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::auth {

// Reading a PEM key costs more than a signature, so each domain's key is parsed once. The
// cache is keyed by the domain, bounded (the least recently used domain goes first) and
// keeps the PEM text beside the key, so a changed key is read afresh.
struct Service::KeyCache {
  // The id is repeated here so that Trim can find the map row of the entry it takes off the end of
  // the list.
  struct Entry {
    int64_t domain_id;
    std::string pem;
    crypto::PrivateKey key;
  };
  core::Mutex m;
  size_t limit TC_GUARDED_BY(m) = kDomainKeysCached;
  std::list<Entry> recent TC_GUARDED_BY(m);  // most recently used first
  // Each row points at that domain's node in recent. List iterators survive splices and
  // insertions, so only erasing a node makes its row stale; a row and its node are therefore added
  // and removed under one hold of m.
  std::unordered_map<int64_t, std::list<Entry>::iterator> by_domain TC_GUARDED_BY(m);

  // Drops entries from the old end until the limit holds; a limit of 0 empties the cache.
  void Trim() TC_REQUIRES(m) {
    while (recent.size() > limit) {
      // The row goes first, because its key is read from the node that pop_back destroys.
      by_domain.erase(recent.back().domain_id);
      recent.pop_back();
    }
  }
};

namespace {

// The payload TokenizeUserData signs and ParseTokenizedUserData reads back, so the two keys are
// part of the token format. It holds no time, so such a token carries no expiry.
struct DomainUserPair {
  int64_t DomainID = 0;
  int64_t UserID = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("DomainID", &DomainUserPair::DomainID), dyn::F("UserID", &DomainUserPair::UserID));
  }
};

core::Error Unauthorized(std::string description) {
  return util::AsError(util::NewStatusUnauthorizedError(std::move(description)));
}

// A user counts as its own organization, so the user's id and name fill both pairs. DomainID is
// left at its default.
model::CommonClaims UserClaims(const model::TarvoCloudClaims& t) {
  model::CommonClaims c;
  c.UserID = t.UserID;
  c.UserName = t.UserName;
  c.CanViewFullAudit = t.CanViewFullAudit;
  c.OrganizationID = t.UserID;
  c.OrganizationName = t.UserName;
  return c;
}

}  // namespace

std::shared_ptr<Service::KeyCache> Service::NewKeyCache() { return std::make_shared<KeyCache>(); }

// Returns a copy of the key, so the result outlives the eviction of its entry. The lock is not
// held while parsing: two callers may parse the same key at once, and the later one replaces the
// earlier one's entry.
core::Result<crypto::PrivateKey> Service::DomainKey(int64_t domain_id, const std::string& pem) const {
  {
    core::MutexLock l(keys_->m);
    auto it = keys_->by_domain.find(domain_id);
    if (it != keys_->by_domain.end() && it->second->pem == pem) {
      // Splicing moves the node to the front without copying it, and the iterator kept in
      // by_domain stays valid.
      keys_->recent.splice(keys_->recent.begin(), keys_->recent, it->second);
      return it->second->key;
    }
  }
  // A PEM that fails to parse returns here, before the cache is touched, so an entry made from an
  // earlier PEM stays.
  auto rsa = TC_TRY(util::ParsePrivateKey(pem));
  auto key = TC_TRY(crypto::ParsePrivateKeyDER(rsa.PKCS1DER()));
  core::MutexLock l(keys_->m);
  // Looked up again because the lock was released in between and the entry may have been added,
  // replaced or trimmed meanwhile.
  auto it = keys_->by_domain.find(domain_id);
  if (it != keys_->by_domain.end()) keys_->recent.erase(it->second);
  keys_->recent.push_front({domain_id, pem, key});
  keys_->by_domain[domain_id] = keys_->recent.begin();
  // With a limit of 2 and domains 2, 1 cached, adding 3 gives 3, 2, 1, and domain 1 is dropped.
  keys_->Trim();
  return key;
}

// Asking does not count as a use: the order of eviction stays as it was.
bool Service::DomainKeyCached(int64_t domain_id) const {
  core::MutexLock l(keys_->m);
  return keys_->by_domain.contains(domain_id);
}

size_t Service::DomainKeysCached() const {
  core::MutexLock l(keys_->m);
  return keys_->recent.size();
}

// Applies the new limit at once and returns a function that puts the former one back. That
// function holds a bare this, so it must be called while the service exists; entries trimmed
// meanwhile do not come back.
std::function<void()> Service::ReplaceDomainKeyCacheLimitWith(size_t limit) {
  core::MutexLock l(keys_->m);
  size_t kept = std::exchange(keys_->limit, limit);
  keys_->Trim();
  return [this, kept] {
    core::MutexLock l(keys_->m);
    keys_->limit = kept;
  };
}

// Reads the type from the undecided payload only to choose a parser; the ids and names that are
// returned come from that parser's result or from the records looked up with it. Database work
// runs in a new context, and an error returned by the callback ends the introspection.
core::Result<model::CommonClaims> Service::IntrospectJWT(model::DBContext& c, const std::string& token) {
  size_t dots = std::count(token.begin(), token.end(), '.');
  // Exactly two dots make both finds below succeed. In "aa.bbb.c" first is 2 and second is 6, so
  // the payload is the 3 characters from index 3.
  if (dots != 2) return core::errors::New("too few token segments");
  size_t first = token.find('.'), second = token.find('.', first + 1);
  auto payload = TC_TRY(util::Base64URLDecode(std::string_view(token).substr(first + 1, second - first - 1)));
  model::TarvoCloudClaims unverified;
  TC_CHECK(json::Unmarshal(payload, unverified));
  model::Services& s = c.Services();
  const std::string& type = unverified.Type;

  // A token without a type is taken for a domain token.
  if (type.empty() || type == kDomainTokenType) {
    auto claims = TC_TRY(ParseDomainToken(token));
    std::optional<model::Domain> d;
    TC_CHECK(s.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
      (void)nc.GetTx();
      d = TC_TRY(s.DomainService()->FindByID(nc, claims.DomainID));
      return nullptr;
    }));
    if (!d) return Unauthorized("domain not found");
    model::CommonClaims out;
    out.DomainID = claims.DomainID;
    // A domain speaks for its owner's id, or 0 when it has none, but under the domain's own name.
    out.OrganizationID = d->UserID.value_or(0);
    out.OrganizationName = d->Name;
    return out;
  }
  if (type == kAccessTokenType) {
    auto claims = TC_TRY(ParseAccessToken(token));
    model::CommonClaims out = UserClaims(claims);
    TC_CHECK(s.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
      (void)nc.GetTx();
      // A signed-out session no longer speaks for its user.
      if (!TC_TRY(SessionActive(nc, claims))) return Unauthorized("session is finished");
      auto u = TC_TRY(s.UserService()->GetUserByID(nc, claims.UserID));
      if (!u) return Unauthorized("user not found");
      if (u->IsBlocked) return BlockedUser(c);
      // Taken from the user's record, not the token, so a change of admin rights shows without a
      // new token.
      out.CanViewFullAudit = u->IsAdmin;
      return nullptr;
    }));
    return out;
  }
  if (type == kRefreshTokenType) {
    auto claims = TC_TRY(ParseRefreshToken(token));
    TC_CHECK(s.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
      (void)nc.GetTx();
      if (!TC_TRY(SessionActive(nc, claims))) return Unauthorized("session is finished");
      auto u = TC_TRY(s.UserService()->GetUserByID(nc, claims.UserID));
      if (!u) return Unauthorized("user not found");
      if (u->IsBlocked) return BlockedUser(c);
      return nullptr;
    }));
    // Unlike the access branch, the audit flag here stays as the token states it.
    return UserClaims(claims);
  }
  if (type == kDeviceTokenType) {
    auto claims = TC_TRY(ParseDeviceToken(token));
    // A device speaks for its user only while the account may act: a blocked account's
    // devices open nothing, its quota included. A token naming no user has none to block.
    if (claims.UserID != 0) {
      TC_CHECK(s.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
        (void)nc.GetTx();
        auto u = TC_TRY(s.UserService()->GetUserByID(nc, claims.UserID));
        if (!u) return Unauthorized("user not found");
        if (u->IsBlocked) return BlockedUser(c);
        return nullptr;
      }));
    }
    return UserClaims(claims);
  }
  return core::errors::New("unrecognized token type");
}

// A domain without a key, or whose version does not allow these tokens, is returned with an empty
// Token. One whose key does not parse or sign is left out, so the result may be shorter than
// domains and must not be matched to it by index.
core::Result<std::vector<model::TvrDomainWithToken>> Service::GenerateDomainTokensByUserForDomain(
    const model::User& u, const std::vector<model::Domain>& domains, core::Duration lifetime) {
  std::vector<model::TvrDomainWithToken> out;
  for (const auto& d : domains) {
    model::TvrDomainWithToken e;
    e.Domain = d;
    if (d.PrivateKey && !d.PrivateKey->empty() && model::IsTVNTokenAllowed(d.VMSVersion)) {
      auto key = DomainKey(d.ID, *d.PrivateKey);
      if (!key.ok()) continue;
      auto token = util::CreateJWSTokenAt(*key, lifetime, u.Email, clock_.Now());
      if (!token.ok()) continue;
      e.Token = std::move(*token);
    }
    out.push_back(std::move(e));
  }
  return out;
}

core::Result<std::vector<std::string>> Service::GenerateDomainsTokenByDomainUser(model::TVCContext& c,
                                                                                 const model::Domain& d) {
  auto users = TC_TRY(c.Services().UserService()->ListUsersHavingUserDevicesInDomain(c, d));
  std::vector<std::string> out;
  for (const auto& u : users) {
    auto list = TC_TRY(c.Services().AuthService()->GenerateDomainTokensByUserForDomain(u, {d}, 10 * core::Minute));
    // One domain was asked for, so the list has at most one entry; a user whose entry was left out
    // adds nothing.
    if (!list.empty()) out.push_back(list.front().Token);
  }
  return out;
}

core::Result<std::string> Service::TokenizeUserData(int64_t user_id, int64_t domain_id) {
  // The pair is filled in member order, domain first, the reverse of the parameters: user 7 and
  // domain 42 give DomainID 42 and UserID 7.
  return SignJWTPayload(json::Marshal(DomainUserPair{domain_id, user_id}), domain_secret_);
}

core::Result<model::UserDomainClaims> Service::ParseTokenizedUserData(const std::string& token) {
  auto alg = TC_TRY(JWTAlgorithm(token));
  // Refuses other families early with a clear message; VerifiedJWTPayload then narrows the choice
  // to the three HMAC algorithms it knows.
  if (!alg.starts_with("HS")) return core::Errorf("unexpected signing method: %v", alg);
  auto payload = TC_TRY(VerifiedJWTPayload(token, domain_key_));
  DomainUserPair p;
  TC_CHECK(json::Unmarshal(payload, p));
  model::UserDomainClaims out;
  out.DomainID = p.DomainID;
  out.UserID = p.UserID;
  return out;
}

}  // namespace local_tarvocloud::service::auth
