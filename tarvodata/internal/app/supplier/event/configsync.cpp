/*
 * Asks the configuration synchronizer for a domain's cameras with the caller's token and turns the
 * reply into a map by access point. The reply is memoized by token, while the map is built anew
 * from it on each call, so a caller may change or move its map freely. The factory splits the
 * address into scheme, host and base path for the transport.
 */
#include "tarvodata/internal/app/supplier/event/configsync.h"

#include <utility>

#include "platform/http/client.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"
#include "tarvodata/internal/pkg/client/rest/configsync/client/client.h"
#include "tarvodata/internal/pkg/client/rest/configsync/client/client_config_sync.h"
#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

namespace tarvodata::internal::app::supplier::event {

namespace {

namespace wire = ::tarvodata::internal::pkg::client::rest::configsync;
namespace cs = wire::client::config_sync;

class bearerToken final : public openapi::AuthInfoWriter {
 public:
  explicit bearerToken(const std::string& token) : value_("Bearer " + token) {}
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {value_});
  }

 private:
  std::string value_;
};

// The reply as kept by the memo: shared by every push with the token, only read.
using Cached = std::shared_ptr<const std::optional<wire::models::DomainCameraList>>;

class restClient final : public ConfigSyncClient {
 public:
  restClient(openapi::httpapi::TransportConfig config, const core::Clock& clock)
      : transport_(openapi::httpapi::NewTransport(std::move(config), &http_)),
        root_(wire::client::New(transport_.get())),
        memo_(kConfigSyncAnswerLifetime, kConfigSyncFailureLifetime, clock) {}

  core::Result<std::map<std::string, Camera>> GetDomainCameras(const std::string& token) override {
    auto r = memo_.Memoize(token, [&]() -> core::Result<Cached> {
      bearerToken auth(token);
      auto ok = root_.ConfigSync->GetCamerasWithGroupsByDomainID(cs::NewGetCamerasWithGroupsByDomainIDParams(), &auth);
      if (!ok.ok()) return ok.error();
      // A reply without a payload is kept as a success too.
      return std::make_shared<const std::optional<wire::models::DomainCameraList>>((*ok)->Payload);
    });
    if (!r.ok()) return r.error();
    std::map<std::string, Camera> out;
    const auto& list = **r;
    // No payload or no list means a domain without cameras: an empty map, not an error.
    if (!list || !list->Cameras) return out;
    for (const auto& c : *list->Cameras) {
      if (!c) continue;
      std::string ap = c->AccessPoint.value_or("");
      if (ap.empty()) continue;
      // Six characters are the length of "hosts/": "hosts/cam-7" gets the key "cam-7" while
      // AccessPoint stays whole, and "hosts/" alone gets the empty key.
      std::string key = ap.starts_with("hosts/") ? ap.substr(6) : ap;
      Camera cam{.AccessPoint = ap, .DisplayID = c->DisplayID.value_or(""), .DisplayName = c->DisplayName.value_or("")};
      // Only the first group counts. If it is null, both group fields stay empty even when a later
      // group is filled in.
      if (c->Groups && !c->Groups->empty() && c->Groups->front()) {
        cam.GroupID = c->Groups->front()->GroupID.value_or("");
        cam.GroupName = c->Groups->front()->GroupName.value_or("");
      }
      // "hosts/d" and "d" share the key "d"; the later one in the list replaces the earlier.
      out.insert_or_assign(std::move(key), std::move(cam));
    }
    return out;
  }

 private:
  // The order of these members matters: the transport is given a pointer to http_ and root_ one to
  // the transport, so each must be built after, and destroyed before, what it points to.
  http::Client http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  wire::client::ConfigSync root_;
  pkg::memoizer::LRUMemoizer<Cached> memo_;
};

}  // namespace

core::Result<std::shared_ptr<ConfigSyncClient>> NewConfigSyncRestClient(std::string_view address,
                                                                        const core::Clock& clock) {
  auto u = url::Parse(address);
  if (!u.ok()) return u.error();
  // An address without a scheme is asked over http. The escaped path becomes the prefix of the
  // route.
  openapi::httpapi::TransportConfig config{
      .host = u->host, .base_path = u->EscapedPath(), .schemes = {u->scheme.empty() ? std::string("http") : u->scheme}};
  return std::shared_ptr<ConfigSyncClient>(std::make_shared<restClient>(std::move(config), clock));
}

}  // namespace tarvodata::internal::app::supplier::event
