#include "tarvodata/internal/pkg/auth/auth.h"

#include <string>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/fmt.h"
#include "platform/http/client.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_dashboards.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_private.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_reports.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_users.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_widgets.h"
#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

namespace tarvodata::internal::pkg::auth {

namespace backend = ::tarvodata::internal::pkg::client::rest::tvdbackend;

namespace {

// The back office's claims, or its refusal of the token: a refusal is an answer and is kept as
// long as claims are, while a back office that fails is asked again soon.
struct Reply {
  std::shared_ptr<const backend::models::AuthClaims> claims;
  core::Error refused;
};

// A failure whose text named the caller's token (the transport names the request's URL): the
// same failure with the token's value cut out, so that it can be logged. Is() still sees the
// original, its text never does.
class redactedError : public core::ErrorBase {
 public:
  redactedError(std::string msg, core::Error original) : msg_(std::move(msg)), original_(std::move(original)) {}
  std::string Message() const override { return msg_; }
  bool Is(const core::Error& target) const override { return core::errors::Is(original_, target); }

 private:
  std::string msg_;
  core::Error original_;
};

core::Error Redact(core::Error err, std::string_view token) {
  if (token.empty()) return err;
  std::string msg = err.Message();
  const std::string needle = "token=" + url::QueryEscape(token);
  bool changed = false;
  for (size_t at = msg.find(needle); at != std::string::npos; at = msg.find(needle, at)) {
    msg.replace(at, needle.size(), "token=[redacted]");
    changed = true;
  }
  if (!changed) return err;
  return core::MakeError<redactedError>(std::move(msg), std::move(err));
}

}  // namespace

const core::Error ErrNoTeam = core::errors::New("authentication failed: the back office's claims name no team");

struct TarvoDataAuthenticator::Impl {
  Impl(openapi::httpapi::TransportConfig config, const core::Clock& clock)
      : transport(openapi::httpapi::NewTransport(std::move(config), &http_client)),
        backendClient(backend::client::New(transport.get())),
        memo(kMemoLifetime, kFailureLifetime, clock) {}

  // The back office's claims for one key, from the memo or from one request.
  // A refused token stays refused, and its refusal is kept as long as claims are; a user the
  // back office does not know yet may be created a moment later, so that answer is kept only
  // as long as a failure (keep_refusal false).
  core::Result<claims::TarvoDataClaims> Lookup(const std::string& key,
                                               backend::client::private_::GetAuthClaimsParams params,
                                               std::string_view token, bool keep_refusal) {
    auto reply = memo.Memoize(key, [&]() -> core::Result<Reply> {
      auto r = backendClient.Private->GetAuthClaims(params);
      if (!r.ok()) {
        auto err = Redact(r.error(), token);
        if (keep_refusal && core::errors::As<backend::client::private_::GetAuthClaimsUnauthorized>(r.error()))
          return Reply{nullptr, err};
        return err;
      }
      const auto& payload = (*r)->Payload;
      return Reply{
          std::make_shared<const backend::models::AuthClaims>(payload ? *payload : backend::models::AuthClaims{}), {}};
    });
    if (!reply.ok()) return reply.error();
    if (reply->refused) return reply->refused;
    const backend::models::AuthClaims& a = *reply->claims;
    // Every answer of the back office names the team; one that does not is no authentication.
    if (!a.TeamID || a.TeamID->empty()) return ErrNoTeam;
    return claims::TarvoDataClaims{
        .UserID = a.UserID,
        .UserCloudID = a.UserCloudID,
        .CanViewFullAudit = a.CanViewFullAudit,
        .TeamID = *a.TeamID,
        .TeamName = a.TeamName,
        .TeamCloudID = a.TeamCloudID,
        .DomainID = a.DomainID,
        .Domains = a.Domains.value_or(std::vector<int64_t>{}),
    };
  }

  http::Client http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  backend::client::TarvoDataBackend backendClient;
  memoizer::LRUMemoizer<Reply> memo;
};

TarvoDataAuthenticator::TarvoDataAuthenticator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarvoDataAuthenticator::~TarvoDataAuthenticator() = default;

openapi::AuthResult<std::any> TarvoDataAuthenticator::AuthByToken(std::string_view token) {
  auto params = backend::client::private_::NewGetAuthClaimsParams().WithTimeout(openapi::kDefaultClientTimeout);
  if (!token.empty()) params.SetToken(std::string(token));
  // Token keys and user-id keys live apart: a token that reads like a user id is another key.
  auto c = impl_->Lookup("token:" + std::string(token), std::move(params), token, true);
  openapi::AuthResult<std::any> out;
  if (!c.ok()) {
    out.err = c.error();
    return out;
  }
  out.principal = std::any(claims::Principal(std::make_shared<const claims::TarvoDataClaims>(std::move(*c))));
  return out;
}

core::Result<claims::TarvoDataClaims> TarvoDataAuthenticator::AuthByTarvoNetUserID(int64_t user_id) {
  auto params = backend::client::private_::NewGetAuthClaimsParams()
                    .WithTimeout(openapi::kDefaultClientTimeout)
                    .WithUserID(user_id);
  return impl_->Lookup("user:" + std::to_string(user_id), std::move(params), {}, false);
}

core::Result<std::shared_ptr<TarvoDataAuthenticator>> NewTarvoDataAuthenticator(std::string_view backend_url,
                                                                                const core::Clock& clock) {
  auto u = url::Parse(backend_url);
  if (!u.ok()) return u.error();
  openapi::httpapi::TransportConfig config{.host = u->host, .base_path = u->EscapedPath(), .schemes = {u->scheme}};
  auto impl = std::make_unique<TarvoDataAuthenticator::Impl>(std::move(config), clock);
  return std::shared_ptr<TarvoDataAuthenticator>(new TarvoDataAuthenticator(std::move(impl)));
}

TokenCheck NewTokenCheck(std::shared_ptr<TarvoDataAuthenticator> auth) {
  return [auth = std::move(auth)](std::string_view token) {
    auto r = auth->AuthByToken(token);
    namespace backoffice = backend::client::private_;
    if (r.err &&
        (core::errors::As<backoffice::GetAuthClaimsUnauthorized>(r.err) || core::errors::Is(r.err, ErrNoTeam))) {
      openapi::AuthResult<std::any> refused;
      refused.applied = true;
      return refused;
    }
    return r;
  };
}

}  // namespace tarvodata::internal::pkg::auth
