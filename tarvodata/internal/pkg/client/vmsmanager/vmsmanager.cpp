#include "tarvodata/internal/pkg/client/vmsmanager/vmsmanager.h"

#include "platform/core/fmt.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"
#include "tarvodata/internal/pkg/client/rest/vmsmanager/client/client.h"
#include "tarvodata/internal/pkg/client/rest/vmsmanager/client/client_vmsmanager.h"
#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

namespace tarvodata::internal::pkg::client::vmsmanager {

namespace {

namespace wire = ::tarvodata::internal::pkg::client::rest::vmsmanager;
namespace ops = wire::client::vmsmanager;

using Sites = std::shared_ptr<const std::vector<std::optional<wire::models::Site>>>;
using CameraIDs = std::shared_ptr<const std::vector<std::string>>;

class restClient final : public RestClient {
 public:
  restClient(openapi::httpapi::TransportConfig config, const core::Clock& clock)
      : transport_(openapi::httpapi::NewTransport(std::move(config), &http_)),
        vms_(wire::client::New(transport_.get())),
        sites_(kAnswerLifetime, kFailureLifetime, clock),
        cameras_(kAnswerLifetime, kFailureLifetime, clock) {}

  core::Result<std::vector<std::shared_ptr<VsaasSite>>> GetVsaasSites(const std::string& customer_id) override {
    auto r = sites_.Memoize(core::Sprintf("VsaasSites_%s", customer_id), [&]() -> core::Result<Sites> {
      auto res = vms_.Vmsmanager->GetSites(ops::NewGetSitesParams().WithCustomerID(customer_id));
      if (!res.ok()) return res.error();
      return Sites(std::make_shared<const std::vector<std::optional<wire::models::Site>>>((*res)->Payload));
    });
    if (!r.ok()) return r.error();
    std::vector<std::shared_ptr<VsaasSite>> out;
    for (const auto& s : **r) {
      if (!s) continue;
      out.push_back(std::make_shared<VsaasSite>(VsaasSite{s->ID.value_or(""), s->Name.value_or("")}));
    }
    return out;
  }

  core::Result<CameraIDs> GetVsaasSiteCamerasIDs(const std::string& site_id) override {
    return cameras_.Memoize(core::Sprintf("VsaasSiteCameras_%s", site_id), [&]() -> core::Result<CameraIDs> {
      auto res = vms_.Vmsmanager->GetSiteCamerasIDs(ops::NewGetSiteCamerasIDsParams().WithSiteID(site_id));
      if (!res.ok()) return res.error();
      return CameraIDs(std::make_shared<const std::vector<std::string>>(std::move((*res)->Payload)));
    });
  }

 private:
  http::Client http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  wire::client::VmsS2sAPI vms_;
  memoizer::LRUMemoizer<Sites> sites_;
  memoizer::LRUMemoizer<CameraIDs> cameras_;
};

}  // namespace

core::Result<std::shared_ptr<RestClient>> NewRestClient(std::string_view base_url, const core::Clock& clock) {
  auto u = url::Parse(base_url);
  if (!u.ok()) return u.error();
  openapi::httpapi::TransportConfig config{.host = u->host, .base_path = u->EscapedPath(), .schemes = {u->scheme}};
  return std::shared_ptr<RestClient>(std::make_shared<restClient>(std::move(config), clock));
}

}  // namespace tarvodata::internal::pkg::client::vmsmanager
