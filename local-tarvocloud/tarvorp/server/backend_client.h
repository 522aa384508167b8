#pragma once
// What the tunnel asks the cloud back end: whether an agent's token is good (and the key
// its connection is kept under), a user's domains, one domain's credentials; and, locally,
// whether a cloud token is genuine.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/tunnel.h"
#include "platform/core/core.h"
#include "platform/ctx/ctx.h"

namespace local_tarvocloud::tarvorp::server {

struct DomainWithToken {
  int64_t ID = 0;
  std::string Token;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &DomainWithToken::ID), dyn::F("token", &DomainWithToken::Token));
  }
};

struct DomainResponse {
  std::vector<DomainWithToken> Domains;
  std::string Login, Password;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("domains", &DomainResponse::Domains), dyn::F("login", &DomainResponse::Login),
                           dyn::F("password", &DomainResponse::Password));
  }
};

class BackendClient {
 public:
  virtual ~BackendClient() = default;
  // Checked locally against the access-token secret, then the device-token secret.
  virtual core::Result<model::TarvoCloudClaims> IsAccessTokenValid(std::string_view token) = 0;
  virtual core::Result<DomainResponse> SendTokenizeDomainRequest(std::string_view domainID) = 0;
  virtual core::Result<DomainResponse> SendUserDomainsRequest(std::string_view token) = 0;
  // Whether the cloud still takes the token as speaking for its user (introspection): an
  // error when it refuses it (a blocked account, a finished session) or cannot be asked.
  virtual core::Error CheckTokenActive(std::string_view token) = 0;
  // A refusal by the back end is a result with AuthError set, not an error; the call ends
  // when c is canceled.
  virtual core::Result<model::TVRValidationResult> ValidateSignTokenOnDomainConnect(
      const ctx::Context& c, std::string_view requestID, const model::DomainInfoMsg& info) = 0;
};

// The client of the back end at cloudAddr ("host:port"). With neither an address nor an
// access-token secret only an explicit unsecured mode gives the client that accepts every
// agent; otherwise that is an error.
core::Result<std::shared_ptr<BackendClient>> NewBackendClient(std::string cloudAddr, std::string accessTokenSecret,
                                                              std::string deviceTokenSecret, bool unsecuredMode);

extern const core::Error ErrNoBackend;  // "cloud addr and jwtsecret not specified"

// Verifies an HS256, HS384 or HS512 token with the secret and reads its claims; the time
// claims are checked when present.
core::Result<model::TarvoCloudClaims> ParseCloudToken(std::string_view token, std::string_view secret, core::Time now);

}  // namespace local_tarvocloud::tarvorp::server
