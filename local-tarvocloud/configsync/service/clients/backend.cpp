/*
 * Asks the back end about a token with a JSON POST and decides whether the answer is enough for a
 * domain or for a user. Both public checks go through Check, which consults the memoizer; its
 * callback makes the request and turns an insufficient answer into a 401. Failed requests and
 * refusals both reach the memoizer as the error of the outcome, so both count as failures there.
 */
#include "local-tarvocloud/configsync/service/clients/backend.h"

#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/http_util.h"
#include "platform/dyn/fields.h"
#include "platform/http/request.h"
#include "platform/json/json.h"

namespace local_tarvocloud::configsync::service::clients {
namespace {

struct introspectRequest {
  std::string token;
  static constexpr auto fields() { return std::make_tuple(dyn::F("token", &introspectRequest::token)); }
};

// The standard claims travel beside these and are not read.
struct introspectResult {
  // Fields absent from the reply keep these defaults, which Check refuses: not active, and no
  // domain or user.
  bool active = false;
  int64_t DomainID = 0;
  int64_t UserID = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("active", &introspectResult::active), dyn::F("DomainID", &introspectResult::DomainID),
                           dyn::F("UserID", &introspectResult::UserID));
  }
};

struct introspectReply {
  std::optional<introspectResult> resultObject;
  static constexpr auto fields() { return std::make_tuple(dyn::F("resultObject", &introspectReply::resultObject)); }
};

}  // namespace

core::Result<std::optional<model::IntrospectResult>> HTTPBackendClient::doIntrospectRequest(const std::string& token) {
  std::string_view t = token;
  // "Bearer " is seven characters long. "Bearer abc" becomes "abc", a bare "Bearer" is sent as it
  // is, and of two spaces the second stays in the token.
  if (t.size() > 6 && t.starts_with("Bearer ")) t.remove_prefix(7);
  auto req = http::Request::New("POST", "http://" + addr_ + "/api/v1/auth/introspect",
                                json::Marshal(introspectRequest{std::string(t)}));
  if (!req.ok()) return req.error();
  req->header.Set("Content-Type", "application/json");
  introspectReply reply;
  if (core::Error e = ::local_tarvocloud::util::DoHTTPJsonWithClient(::local_tarvocloud::util::NoRedirectHTTPClient(),
                                                                     *req, &reply))
    return e;
  // A reply without a result is no error at this level; the empty optional lets Check turn it into
  // a refusal.
  if (!reply.resultObject) return std::optional<model::IntrospectResult>();
  return std::optional<model::IntrospectResult>(
      model::IntrospectResult{reply.resultObject->active, reply.resultObject->DomainID, reply.resultObject->UserID});
}

core::Result<model::IntrospectResult> HTTPBackendClient::Check(std::string_view kind, const std::string& token,
                                                               bool domain) {
  // The kind leads the key, so an answer for one kind of check never serves the other.
  std::string key = std::string(kind) + ":" + token;
  // The token enters the key as received, prefix included, so "domain:Bearer k" and "domain:k" are
  // separate entries.
  auto out = memoizer_->Memoize(key, [&]() -> ::local_tarvocloud::util::memoize::Outcome {
    auto r = doIntrospectRequest(token);
    // Passed on unchanged, so that a caller can tell a back end that failed from a token that was
    // refused.
    if (!r.ok()) return {{}, r.error()};
    const auto& res = *r;
    // Being active is not enough: with DomainID 7 and UserID 0 the token passes as a domain and is
    // refused as a user.
    if (res && res->Active && (domain ? res->DomainID != 0 : res->UserID != 0)) return {*res, nullptr};
    std::shared_ptr<const core::ErrorBase> refused = ::local_tarvocloud::util::NewHTTPError(
        nullptr, 401, "not.unauthorised", domain ? "can not validate domain" : "can not validate user");
    return {{}, core::Error(std::move(refused))};
  });
  // Must precede the cast, since a failed outcome carries an empty value.
  if (out.err) return out.err;
  // The cast needs the exact type stored above. Storing the optional instead of *res would make it
  // throw.
  return std::any_cast<model::IntrospectResult>(out.value);
}

core::Result<model::IntrospectResult> HTTPBackendClient::AuthDomain(const std::string& token) {
  return Check("domain", token, true);
}

core::Result<model::IntrospectResult> HTTPBackendClient::AuthUser(const std::string& token) {
  return Check("user", token, false);
}

}  // namespace local_tarvocloud::configsync::service::clients
