#include "uploader/internal/authorizer/authorizer.h"

#include <map>

#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"
#include "uploader/internal/authorizer/client/client.h"
#include "uploader/internal/authorizer/client/client_auth.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::authorizer {

namespace {

using model::Quota;
namespace wire = ::uploader::internal::authorizer;
namespace auth = wire::client::auth;

class SignAuthorizer : public Authorizer {
 public:
  explicit SignAuthorizer(std::string secret) : secret_(std::move(secret)) {}
  std::string CalculateSign(std::string_view text) const override { return utils::HMACSign(secret_, text); }
  bool ValidateSign(std::string_view sign, std::string_view text) const override {
    return utils::ValidateSign(secret_, sign, text);
  }

 private:
  std::string secret_;
};

class NoopAuthorizer : public SignAuthorizer {
 public:
  using SignAuthorizer::SignAuthorizer;
  core::Result<std::optional<Quota>> Authorize(const http::Request&) override { return std::optional<Quota>(); }
};

class TestAuthorizer : public SignAuthorizer {
 public:
  using SignAuthorizer::SignAuthorizer;
  core::Result<std::optional<Quota>> Authorize(const http::Request&) override {
    Quota q;
    q.entity_type = "domain";
    q.entity_id = utils::RandomString();
    q.daily_used = 10485760;
    q.monthly_used = 20971520;
    return std::optional<Quota>(q);
  }
};

// The cloud's answers are a small JSON object; a longer reply fails the call.
constexpr size_t kMaxReplyBytes = 64 << 10;

std::string ErrorText(const std::optional<wire::models::Error>& e) { return e && e->Error ? *e->Error : std::string(); }

// Asks the cloud through the generated client of its authorizer endpoint.
class DefaultAuthorizer : public SignAuthorizer {
 public:
  DefaultAuthorizer(openapi::httpapi::TransportConfig where, std::string secret, core::Duration timeout)
      : SignAuthorizer(std::move(secret)),
        timeout_(timeout),
        http_(http::ClientOptions{timeout}),
        transport_(openapi::httpapi::NewTransport(std::move(where), &http_)),
        cloud_(wire::client::New(transport_.get())) {}

  core::Result<std::optional<Quota>> Authorize(const http::Request& in) override {
    std::map<std::string, std::vector<std::string>> headers(in.header.map().begin(), in.header.map().end());
    json::Value body;
    TC_CHECK(json::Unmarshal(json::Marshal(headers), body));
    auto r = cloud_.Auth->AuthorizeRequest(
        auth::NewAuthorizeRequestParams().WithRequest(std::move(body)).WithTimeout(timeout_));
    if (!r.ok()) {
      const core::Error& e = r.error();
      if (const auto* bad = core::errors::As<auth::AuthorizeRequestBadRequest>(e))
        return utils::NewHTTPError(400, ErrorText(bad->Payload));
      if (const auto* no = core::errors::As<auth::AuthorizeRequestForbidden>(e))
        return utils::NewHTTPError(403, ErrorText(no->Payload));
      if (const auto* broke = core::errors::As<auth::AuthorizeRequestInternalServerError>(e))
        return core::errors::New(ErrorText(broke->Payload));
      return e;
    }
    if (!r->OK || !r->OK->Payload) return std::optional<Quota>();
    const wire::models::Quota& q = *r->OK->Payload;
    if (q.EntityType.value_or("").empty() || q.EntityID.value_or("").empty()) return std::optional<Quota>();
    Quota a;
    a.entity_type = *q.EntityType;
    a.entity_id = *q.EntityID;
    a.daily_used = q.DailySize.value_or(0);
    a.monthly_used = q.MonthlySize.value_or(0);
    return std::optional<Quota>(a);
  }

 private:
  core::Duration timeout_;
  http::Client http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  wire::client::UploaderRequestsAuthorizer cloud_;
};

}  // namespace

core::Result<std::unique_ptr<Authorizer>> NewAuthorizer(const Settings& s) {
  if (s.type != "default" && s.type != "test" && s.type != "noop")
    return core::Errorf("unknown authorizer type %q (default, test or noop)", s.type);
  // Anyone can make the signature of an empty secret; only the kind that admits everything
  // anyway may run without one.
  if (s.secret.empty() && s.type != "noop")
    return core::Errorf("UPLOADER_REQUESTS_SIGN_SECRET is empty: the %q authorizer needs a signing secret", s.type);
  if (s.type == "test") return std::unique_ptr<Authorizer>(std::make_unique<TestAuthorizer>(s.secret));
  if (s.type == "noop") return std::unique_ptr<Authorizer>(std::make_unique<NoopAuthorizer>(s.secret));
  if (s.url.empty()) return core::errors::New("the default authorizer needs UPLOADER_AUTHORIZER_URL");
  auto u = TC_TRY(url::Parse(s.url));
  if (u.scheme.empty() || u.host.empty()) return core::Errorf("invalid authorizer URL %q", s.url);
  openapi::httpapi::TransportConfig where;
  where.host = u.host;
  where.base_path = std::string(core::strings::TrimRight(u.EscapedPath(), "/"));
  where.schemes = {u.scheme};
  where.max_reply_bytes = kMaxReplyBytes;
  return std::unique_ptr<Authorizer>(std::make_unique<DefaultAuthorizer>(std::move(where), s.secret, s.timeout));
}

}  // namespace uploader::internal::authorizer
