#pragma once
// The token check of the synchronizer's REST API: the cloud back end introspects each token,
// and the answers are kept per kind of check and token, 60 seconds for an answer and 1 second
// for a failure.
#include <memory>
#include <optional>
#include <string>

#include "local-tarvocloud/configsync/service/clients/interfaces.h"
#include "local-tarvocloud/util/memoize/memoize.h"

namespace local_tarvocloud::configsync::service::clients {

inline constexpr core::Duration kIntrospectionLifetime = 60 * core::Second;
inline constexpr core::Duration kIntrospectionFailureLifetime = core::Second;

class HTTPBackendClient final : public BackendClient {
 public:
  // addr: host and port of the back end, asked over plain HTTP.
  HTTPBackendClient(std::string addr, std::shared_ptr<::local_tarvocloud::util::memoize::Memoizer> memoizer)
      : addr_(std::move(addr)), memoizer_(std::move(memoizer)) {}

  // Refusals are 401 "not.unauthorised" "can not validate domain" (user); a back end that
  // cannot be asked, or answers outside 2xx and 3xx, is the call's own error.
  core::Result<model::IntrospectResult> AuthDomain(const std::string& token) override;
  core::Result<model::IntrospectResult> AuthUser(const std::string& token) override;

  // One introspection; the "Bearer " prefix (exactly so) is not sent.
  core::Result<std::optional<model::IntrospectResult>> doIntrospectRequest(const std::string& token);

 private:
  core::Result<model::IntrospectResult> Check(std::string_view kind, const std::string& token, bool domain);
  std::string addr_;
  std::shared_ptr<::local_tarvocloud::util::memoize::Memoizer> memoizer_;
};

}  // namespace local_tarvocloud::configsync::service::clients
