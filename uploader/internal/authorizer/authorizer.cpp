#include "uploader/internal/authorizer/authorizer.h"

#include <map>

#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::authorizer {

namespace {

using model::Quota;

struct AuthQuota {
  std::string entityType, entityId;
  int64_t dailySize = 0, monthlySize = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("entityType", &AuthQuota::entityType), dyn::F("entityId", &AuthQuota::entityId),
                           dyn::F("dailySize", &AuthQuota::dailySize), dyn::F("monthlySize", &AuthQuota::monthlySize));
  }
};

struct AuthError {
  std::string error, result;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("error", &AuthError::error), dyn::F("result", &AuthError::result));
  }
};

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

// The cloud's answers are a small JSON object; anything longer is refused unread.
constexpr size_t kMaxReplyBytes = 64 << 10;

core::Result<std::string> ReadReply(io::Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = TC_TRY(r.Read(buf, sizeof buf));
    if (n == 0) return out;
    if (out.size() + n > kMaxReplyBytes)
      return core::Errorf("the authorizer's reply is longer than %d bytes", kMaxReplyBytes);
    out.append(buf, n);
  }
}

class DefaultAuthorizer : public SignAuthorizer {
 public:
  DefaultAuthorizer(std::string endpoint, std::string secret, core::Duration timeout)
      : SignAuthorizer(std::move(secret)), endpoint_(std::move(endpoint)), client_(http::ClientOptions{timeout}) {}

  core::Result<std::optional<Quota>> Authorize(const http::Request& in) override {
    std::map<std::string, std::vector<std::string>> headers(in.header.map().begin(), in.header.map().end());
    auto req = TC_TRY(http::Request::New("POST", endpoint_, json::Marshal(headers)));
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json");
    auto resp = TC_TRY(client_.Do(req));
    std::string body = TC_TRY(ReadReply(*resp->body));
    switch (resp->status_code) {
      case 200: {
        AuthQuota q;
        TC_CHECK(json::Unmarshal(body, q));
        if (q.entityType.empty() || q.entityId.empty()) return std::optional<Quota>();
        Quota a;
        a.entity_type = q.entityType;
        a.entity_id = q.entityId;
        a.daily_used = q.dailySize;
        a.monthly_used = q.monthlySize;
        return std::optional<Quota>(a);
      }
      case 204:
        return std::optional<Quota>();
      case 400:
      case 403:
      case 500: {
        AuthError e;
        TC_CHECK(json::Unmarshal(body, e));
        if (resp->status_code == 500) return core::errors::New(e.error);
        return utils::NewHTTPError(resp->status_code, e.error);
      }
      default:
        return core::Errorf("unknown error (status %d)", resp->status_code);
    }
  }

 private:
  std::string endpoint_;
  http::Client client_;
};

}  // namespace

core::Result<std::unique_ptr<Authorizer>> NewAuthorizer(const Settings& s) {
  if (s.type == "test") return std::unique_ptr<Authorizer>(std::make_unique<TestAuthorizer>(s.secret));
  if (s.type == "noop") return std::unique_ptr<Authorizer>(std::make_unique<NoopAuthorizer>(s.secret));
  if (s.type != "default") return core::Errorf("unknown authorizer type %q (default, test or noop)", s.type);
  if (s.url.empty()) return core::errors::New("the default authorizer needs UPLOADER_AUTHORIZER_URL");
  auto u = TC_TRY(url::Parse(s.url));
  if (u.scheme.empty() || u.host.empty()) return core::Errorf("invalid authorizer URL %q", s.url);
  std::string base(core::strings::TrimRight(s.url, "/"));
  return std::unique_ptr<Authorizer>(std::make_unique<DefaultAuthorizer>(base + "/uploader/auth", s.secret, s.timeout));
}

}  // namespace uploader::internal::authorizer
