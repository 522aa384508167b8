/*
 * Checks tokens and asks a cloud back end about domains for the tunnel server. NewBackendClient
 * picks one of two implementations of the same interface: one that speaks HTTP to the back end and
 * one that answers locally. Access tokens are verified in-process by ParseCloudToken, with
 * verified claims kept in a map shared by the calling threads, while the other calls of the HTTP
 * client each make a JSON request. Failures come back as error values, so callers must test a
 * result before they use it.
 */
#include "local-tarvocloud/tarvorp/server/backend_client.h"

#include <map>

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/util/http_util.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/core/mutex.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace local_tarvocloud::tarvorp::server {

const core::Error ErrNoBackend = core::errors::New("cloud addr and jwtsecret not specified");

namespace {

// A claim of 0 counts as absent and sets no limit. The comparisons are strict and in whole
// seconds: with ExpiresAt 1000, a token passes at t = 1000 and is refused at 1001. Both the cached
// and the full check go through here, so they apply the same limits.
core::Error CheckTokenTimes(const model::TarvoCloudClaims& c, core::Time now) {
  int64_t t = now.Unix();
  const auto& r = c.Registered;
  if (r.ExpiresAt != 0 && t > r.ExpiresAt) return core::errors::New("token is expired");
  if (r.IssuedAt != 0 && t < r.IssuedAt) return core::errors::New("token used before issued");
  if (r.NotBefore != 0 && t < r.NotBefore) return core::errors::New("token is not valid yet");
  return nullptr;
}

// Envelope of the domainLocations reply: the key and any other results sit one level down, under
// "resultObject".
struct SignValidationResponse {
  model::TVRValidationResult ResultObject;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("resultObject", &SignValidationResponse::ResultObject));
  }
};

struct IntrospectionRequest {
  std::string Token;
  static constexpr auto fields() { return std::make_tuple(dyn::F("token", &IntrospectionRequest::Token)); }
};

// Only the algorithm name is read from the token header; ParseCloudToken needs it to choose the
// hash before it can check the signature.
struct JWTHeader {
  std::string Alg;
  static constexpr auto fields() { return std::make_tuple(dyn::F("alg", &JWTHeader::Alg)); }
};

class HTTPBackendClient : public BackendClient {
 public:
  HTTPBackendClient(std::string addr, std::string access, std::string device)
      : addr_(std::move(addr)), access_(std::move(access)), device_(std::move(device)) {}

  // Looks in genuine_ under the shared lock first and falls back to a full parse outside any lock,
  // so HMAC work does not hold up other callers. One value of now serves the whole call, which
  // keeps its time checks consistent with each other.
  core::Result<model::TarvoCloudClaims> IsAccessTokenValid(std::string_view token) override {
    if (token.empty()) return core::errors::New("auth.token.is.empty");
    auto now = core::Now();
    bool stale = false;
    {
      // A token whose signature held once holds again; only its times are checked anew.
      // Shared: every relayed request asks, from every loop at once.
      core::ReaderLock l(mu_);
      if (auto it = genuine_.find(token); it != genuine_.end()) {
        if (!CheckTokenTimes(it->second, now)) return it->second;
        stale = true;
      }
    }
    // Out of its times it takes the whole check again, so the refusal reads as always.
    if (stale) {
      core::WriterLock l(mu_);
      // The shared lock was released before this one was taken, so another thread may have erased
      // or replaced the entry meanwhile. Hence the second look-up and time check instead of
      // reusing the earlier iterator.
      if (auto it = genuine_.find(token); it != genuine_.end() && CheckTokenTimes(it->second, now)) genuine_.erase(it);
    }
    // Nothing in the token is consulted to tell which secret signed it, so both are tried, access
    // first. When both attempts fail, the caller sees the error of the device attempt.
    auto c = ParseCloudToken(token, access_, now);
    if (!c.ok()) c = ParseCloudToken(token, device_, now);
    if (c.ok()) {
      core::WriterLock l(mu_);
      // Bounded: many distinct tokens only cost their checks again.
      if (genuine_.size() >= kMaxGenuine) genuine_.clear();
      // Two threads may verify the same token at once; emplace leaves the first entry in place and
      // the second does nothing. Refused tokens never get here, so they take up no room in the
      // map.
      genuine_.emplace(std::string(token), *c);
    }
    return c;
  }

  core::Result<DomainResponse> SendTokenizeDomainRequest(std::string_view domainID) override {
    auto req = NewRequest("GET", core::Sprintf("http://%s/tvc/v1/tvr/domain/%s", addr_, domainID), "");
    if (!req.ok()) return req.error();
    DomainResponse out;
    if (auto e = local_tarvocloud::util::DoHTTPJsonWithClient(client_, *req, &out)) return e;
    return out;
  }

  core::Result<DomainResponse> SendUserDomainsRequest(std::string_view token) override {
    auto req = NewRequest("GET", core::Sprintf("http://%s/tvc/v1/tvr/domains", addr_), "");
    if (!req.ok()) return req.error();
    req->header.Set("Authorization", core::Sprintf("Bearer %s", token));
    DomainResponse out;
    if (auto e = local_tarvocloud::util::DoHTTPJsonWithClient(client_, *req, &out)) return e;
    return out;
  }

  core::Error CheckTokenActive(std::string_view token) override {
    IntrospectionRequest body{std::string(token)};
    auto req = NewRequest("POST", core::Sprintf("http://%s/api/v1/auth/introspect", addr_), json::Marshal(body));
    if (!req.ok()) return req.error();
    // Any refusal is an error reply; a token it answers at all is active.
    return local_tarvocloud::util::DoHTTPJsonWithClient(client_, *req);
  }

  // Exchanges the token an agent presents for its connection key. SignToken wins when both tokens
  // are set, and IsJWT is set just for AuthToken, so the back end can tell the two kinds apart.
  // With neither set, it fails before any request is made.
  core::Result<model::TVRValidationResult> ValidateSignTokenOnDomainConnect(const ctx::Context& c,
                                                                            std::string_view requestID,
                                                                            const model::DomainInfoMsg& info) override {
    model::TvrDomainToken tok;
    if (!info.SignToken.empty()) {
      tok.Token = info.SignToken;
    } else if (!info.AuthToken.empty()) {
      tok.Token = info.AuthToken;
      tok.IsJWT = true;
    } else {
      return core::errors::New("token wasn't set");
    }
    if (info.VMSInfo) tok.NodeName = info.VMSInfo->CurrentNode.Name;
    auto req = NewRequest("POST", core::Sprintf("http://%s/tvc/v1/tvr/domainLocations", addr_), json::Marshal(tok));
    if (!req.ok()) return req.error();
    req->SetContext(c);
    req->header.Set("X-TarvoCloud-DomainId", info.DomainID);
    req->header.Set("X-Request-Id", std::string(requestID));
    SignValidationResponse out;
    if (auto e = local_tarvocloud::util::DoHTTPJsonWithClient(client_, *req, &out)) return e;
    // A reply can decode well and still carry no key. Turning that into an error means a
    // successful result has a non-empty Key.
    if (out.ResultObject.Key.empty()) return core::errors::New("empty.connection.key");
    return out.ResultObject;
  }

 private:
  // Every call opens a connection of its own.
  static core::Result<http::Request> NewRequest(std::string_view method, std::string url, std::string body) {
    auto r = http::Request::New(method, url, std::move(body));
    if (!r.ok()) return r.error();
    r->header.Set("Content-Type", "application/json");
    r->close = true;
    return r;
  }

  static constexpr size_t kMaxGenuine = 4096;
  std::string addr_, access_, device_;
  core::SharedMutex mu_;
  // The transparent comparator std::less<> lets find() take the string_view directly, so a cache
  // hit builds no temporary std::string.
  std::map<std::string, model::TarvoCloudClaims, std::less<>> genuine_ TC_GUARDED_BY(mu_);
  // A back end that stops answering must not hold an agent's adding or a relayed request.
  http::Client client_{http::ClientOptions{
      .timeout = 60 * core::Second, .connect_timeout = 30 * core::Second, .follow_redirects = false}};
};

// Answers without any network traffic or shared state. NewBackendClient hands it out only when
// unsecured mode is asked for and neither address nor access secret is given.
class UnsecuredBackendClient : public BackendClient {
 public:
  core::Result<model::TarvoCloudClaims> IsAccessTokenValid(std::string_view) override {
    return model::TarvoCloudClaims{};
  }
  core::Result<DomainResponse> SendTokenizeDomainRequest(std::string_view) override { return DomainResponse{}; }
  core::Result<DomainResponse> SendUserDomainsRequest(std::string_view) override {
    return core::errors::New("implement me");
  }
  core::Error CheckTokenActive(std::string_view) override { return nullptr; }
  core::Result<model::TVRValidationResult> ValidateSignTokenOnDomainConnect(const ctx::Context&, std::string_view,
                                                                            const model::DomainInfoMsg& info) override {
    // The key is derived from the domain alone, so DomainID "42" gives "conn42" on every connect.
    return model::TVRValidationResult{core::Sprintf("conn%s", info.DomainID), ""};
  }
};

}  // namespace

// Checks the signature before decoding the payload, so claims are parsed only from text signed
// with the given secret. For "aaa.bbbb.cc", d1 is 3 and d2 is 8: the header is the first 3
// characters, the signed text the first 8, the payload 4 characters from offset 4, and the
// signature starts at offset 9.
core::Result<model::TarvoCloudClaims> ParseCloudToken(std::string_view token, std::string_view secret, core::Time now) {
  auto d1 = token.find('.');
  // Without a first dot, d2 becomes npos too; searching from npos + 1 would wrap round to offset
  // 0.
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return core::errors::New("token contains an invalid number of segments");
  auto head = local_tarvocloud::util::Base64URLDecode(token.substr(0, d1));
  if (!head.ok()) return head.error();
  JWTHeader h;
  if (auto e = json::Unmarshal(*head, h)) return e;
  crypto::Hash hash;
  // The token names its own algorithm, so just these three HMAC variants are accepted; anything
  // else, "none" included, is refused.
  if (h.Alg == "HS256")
    hash = crypto::Hash::kSHA256;
  else if (h.Alg == "HS384")
    hash = crypto::Hash::kSHA384;
  else if (h.Alg == "HS512")
    hash = crypto::Hash::kSHA512;
  else
    return core::Errorf("unexpected signing method: %s", h.Alg);
  // An empty secret would let anybody sign.
  if (secret.empty()) return core::errors::New("key is invalid");
  auto sig = local_tarvocloud::util::Base64URLDecode(token.substr(d2 + 1));
  if (!sig.ok()) return sig.error();
  auto want = crypto::HMAC(hash, secret, token.substr(0, d2));
  if (!want.ok()) return want.error();
  // A plain comparison could stop at the first differing byte, and its timing would tell how much
  // of a forged signature was right.
  if (!crypto::ConstantTimeEqual(*want, *sig)) return core::errors::New("signature is invalid");
  auto body = local_tarvocloud::util::Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!body.ok()) return body.error();
  model::TarvoCloudClaims c;
  if (auto e = json::Unmarshal(*body, c)) return e;
  if (auto e = CheckTokenTimes(c, now)) return e;
  return c;
}

core::Result<std::shared_ptr<BackendClient>> NewBackendClient(std::string cloudAddr, std::string accessTokenSecret,
                                                              std::string deviceTokenSecret, bool unsecuredMode) {
  // Both must be empty to reach this branch. If either is set, the HTTP client is built and
  // unsecuredMode has no effect.
  if (cloudAddr.empty() && accessTokenSecret.empty()) {
    if (!unsecuredMode) return ErrNoBackend;
    return std::shared_ptr<BackendClient>(std::make_shared<UnsecuredBackendClient>());
  }
  return std::shared_ptr<BackendClient>(std::make_shared<HTTPBackendClient>(
      std::move(cloudAddr), std::move(accessTokenSecret), std::move(deviceTokenSecret)));
}

}  // namespace local_tarvocloud::tarvorp::server
