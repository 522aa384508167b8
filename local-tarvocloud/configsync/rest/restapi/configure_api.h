#pragma once
// The synchronizer's API object made into the one HTTP handler its server serves: the cloud's
// HTTPError writes its own reply and everything else the runtime's, some routes answer only
// peers of the internal networks, and the request-logging middleware (request ids under
// logging::kRequestIDKey) is around everything.
#include <memory>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/net/ip.h"

namespace http {
class Handler;
}
namespace openapi {
class ResponseSink;
class ServerRequest;
}  // namespace openapi

namespace local_tarvocloud::configsync::rest::restapi {

class ConfigurationSynchronizerAPI;

inline constexpr std::string_view kBasePath = "/api/v1/configsync";

// The API description as built in.
std::string_view SwaggerJSON();

// Routes that carry no token: they answer only direct peers of the internal networks.
inline constexpr std::string_view kInternalRoutes[] = {"/camerasInternal", "/cameras/common", "/objectsamount",
                                                       "/cameras/uid"};

struct ConfigureOptions {
  std::vector<net::IPNet> internal_networks;
};

// The error writer: an HTTPError in the chain as its own reply, else the runtime's.
void ServeConfigSyncError(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& err);

// Sets the error writer, builds the route table from the slots as they are now and wraps the
// router. Call once, after the handlers were bound.
std::shared_ptr<http::Handler> configureAPI(std::shared_ptr<ConfigurationSynchronizerAPI> api,
                                            ConfigureOptions options);

}  // namespace local_tarvocloud::configsync::rest::restapi
