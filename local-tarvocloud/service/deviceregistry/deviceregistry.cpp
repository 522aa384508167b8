#include "local-tarvocloud/service/deviceregistry/deviceregistry.h"

#include "local-tarvocloud/deviceregistry/rest/client/client.h"
#include "local-tarvocloud/deviceregistry/rest/client/client_description.h"
#include "local-tarvocloud/deviceregistry/rest/client/client_device.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/util/http_util.h"
#include "platform/http/client.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::service::deviceregistry {

namespace {

namespace rc = ::local_tarvocloud::deviceregistry::rest::client;

constexpr core::Duration kCallTimeout = 10 * core::Second;

class Bearer : public openapi::AuthInfoWriter {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer " + token_});
  }

 private:
  std::string token_;
};

class Service : public model::DeviceRegistryService {
 public:
  explicit Service(const std::string& address)
      : http_(util::GetHTTPClientWithTimeOut(180 * core::Second)),
        transport_(openapi::httpapi::NewTransport(
            {.host = address, .base_path = std::string(rc::DefaultBasePath), .schemes = {"http"}}, http_.get())),
        client_(rc::New(transport_.get())) {}

  core::Result<model::TunnelDevice> GetTunnelDevice(int64_t domain_id, const model::User& u) override {
    Bearer auth(u.GetToken());
    auto found = TC_TRY(client_.Device->GetDevicesByDomain(rc::device::NewGetDevicesByDomainParams()
                                                               .WithDomainIds({domain_id})
                                                               .WithInternal(false)
                                                               .WithTimeout(kCallTimeout),
                                                           &auth));
    const auto& entries = found->Payload ? found->Payload->DomainDevices : std::nullopt;
    if (!entries || entries->empty() || !entries->front())
      return core::Errorf("no device found with domain id %d", domain_id);
    const auto& devices = entries->front()->Devices;
    if (!devices || devices->empty() || !devices->front()) return core::errors::New("no device info found");
    const auto& device = *devices->front();
    auto tunnel = TC_TRY(client_.Device->GetDeviceTunnel(rc::device::NewGetDeviceTunnelParams()
                                                             .WithDeviceID(device.DeviceID)
                                                             .WithInternal(false)
                                                             .WithTimeout(kCallTimeout)));
    model::TunnelDevice out;
    out.DeviceID = device.DeviceID;
    out.DeviceURL = device.DeviceURL;
    if (tunnel->Payload) {
      out.Model = tunnel->Payload->Model;
      out.Vendor = tunnel->Payload->Brand;
      out.Firmware = tunnel->Payload->Firmware;
    }
    return out;
  }

 private:
  std::shared_ptr<http::Client> http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  rc::DeviceRegistry client_;
};

}  // namespace

std::shared_ptr<model::DeviceRegistryService> NewDeviceRegistryService(const std::string& address) {
  return std::make_shared<Service>(address);
}

}  // namespace local_tarvocloud::service::deviceregistry
