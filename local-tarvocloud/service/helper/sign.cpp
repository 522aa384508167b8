#include "local-tarvocloud/service/helper/sign.h"

#include <algorithm>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/util/params.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::service::helper {

namespace {

std::string URLBase64(std::string s) {
  std::string out = crypto::Base64Encode(s);
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return out;
}

std::string Sign(crypto::Hash h, std::string_view key, std::string_view data) {
  auto mac = crypto::HMAC(h, key, data);
  // Both hashes always exist in the library; a failure here is a broken installation.
  if (!mac.ok()) core::Panic(mac.error().Message());
  return URLBase64(*mac);
}

core::Error TooLarge() {
  return util::AsError(std::make_shared<util::Error>("request.body.too.large", "request body too large", 413));
}

// Reads at most limit bytes; a body with more is refused before it is all read.
core::Result<std::string> ReadBounded(io::Reader& r, int64_t limit, bool& too_large) {
  std::string out;
  char buf[16 << 10];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
    if (static_cast<int64_t>(out.size()) > limit) {
      too_large = true;
      return out;
    }
  }
}

void CheckDomainJWT(TVCContext& c, const std::string& token) {
  auto claims = c.Services().AuthService()->ParseDomainToken(token);
  if (!claims.ok()) return c.ResponseJSONError(util::AsError(util::NewNotAuthenticatedError()));
  std::optional<model::Domain> domain;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    domain = TC_TRY(c.Services().DomainService()->FindByID(c, claims->DomainID));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(util::AsError(util::NewNotAuthenticatedError()));
  if (!domain) {
    return c.ResponseJSONError(util::AsError(
        std::make_shared<util::Error>(core::Sprintf("active domain %d not found by id from claims", claims->DomainID),
                                      "active domain is not found by id from claims", 403)));
  }
  c.SetDomain(*domain);
}

}  // namespace

std::string CalculateSignV2(std::string_view key, std::string_view data) {
  return Sign(crypto::Hash::kSHA256, key, data);
}

std::string CalculateSign(std::string_view key, std::string_view data) { return Sign(crypto::Hash::kSHA1, key, data); }

std::tuple<std::string, std::string, core::Error> ExtractParamsForSign(
    const std::map<std::string, std::vector<std::string>>& params) {
  std::string sign;
  if (auto it = params.find("sign"); it != params.end() && !it->second.empty()) sign = it->second.front();
  std::string text;
  // std::map keeps its names in byte order already.
  for (const auto& [name, values] : params) {
    if (name == "sign" || values.empty()) continue;
    text += values.front();
  }
  return {text, sign, nullptr};
}

void CheckDomainAuthorization(TVCContext& c) {
  std::string token = c.GetAuthToken();
  if (!token.empty()) return CheckDomainJWT(c, token);
  CheckHmacV2(c);
}

void FindSigningDomain(TVCContext& c, int64_t body_limit) {
  http::Context& ec = *c.Engine();
  auto id = util::GetHeaderInt64Ensure(ec, kDomainIDHeader);
  if (!id.ok()) return c.ResponseJSONError(id.error(), true);
  // Asked for before the domain is looked up: a request without it is answered alike for
  // every id.
  auto sign = util::GetHeaderStringEnsure(ec, kSignHeader);
  if (!sign.ok()) return c.ResponseJSONError(sign.error());
  // Alike for every id, as the read past the bound would be.
  if (body_limit > 0 && ec.Request().content_length > body_limit) return c.ResponseJSONError(TooLarge());

  std::optional<model::Domain> domain;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    domain = TC_TRY(c.Services().DomainService()->FindByID(c, *id));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(util::NewServerError(err), true);
  // An unknown or deleted domain, or one without a secret, cannot prove anything, yet it
  // goes the whole way a live domain with a wrong signature goes: its rate limit, the body
  // read up to the same bound, then the refusal. Any difference would tell a caller which
  // domain ids exist. The stand-in has no secret, which no signature ever matches.
  if (!domain) {
    domain.emplace();
    domain->ID = *id;
  }
  c.SetDomain(*domain);
  c.Set(model::kSignaturePendingKey, true);
}

void VerifyHmacV2(TVCContext& c, int64_t body_limit) {
  const bool* pending = c.Value(model::kSignaturePendingKey);
  if (!pending || !*pending) return;  // a domain token, checked already
  c.Set(model::kSignaturePendingKey, false);
  http::Context& ec = *c.Engine();
  const model::Domain& domain = c.GetDomainFromContext();
  std::string sign = ec.GetHeader(std::string(kSignHeader));

  http::Request& req = ec.Request();
  if (req.content_length > body_limit) return c.ResponseJSONError(TooLarge());
  bool too_large = false;
  auto body = req.body ? ReadBounded(*req.body, body_limit, too_large) : core::Result<std::string>(std::string());
  if (!body.ok()) return c.ResponseJSONError(util::NewServerError(body.error()));
  if (too_large) return c.ResponseJSONError(TooLarge());
  req.body = std::make_unique<io::StringReader>(*body);

  std::string data = *body + req.url.RequestURI();
  std::string key(domain.Secret.begin(), domain.Secret.end());
  // Computed for a secretless domain as well, so its refusal takes the same work.
  bool match = crypto::ConstantTimeEqual(sign, CalculateSignV2(key, data));
  if (key.empty() || !match) return c.ResponseJSONError(util::AsError(util::NewNotAuthenticatedError()));
}

void CheckHmacV2(TVCContext& c, int64_t body_limit) {
  FindSigningDomain(c, body_limit);
  if (c.Engine()->IsAborted()) return;
  VerifyHmacV2(c, body_limit);
}

}  // namespace local_tarvocloud::service::helper
