#include "tarvodata/internal/pkg/client/tvr/tvr.h"

#include <algorithm>

#include "platform/core/fmt.h"
#include "platform/http/client.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"
#include "tarvodata/internal/pkg/client/rest/tvr/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvr/client/client_tvr_server.h"

namespace tarvodata::internal::pkg::client::tvr {

namespace {

namespace wire = ::tarvodata::internal::pkg::client::rest::tvr;

class restClient final : public RestClient {
 public:
  explicit restClient(openapi::httpapi::TransportConfig config)
      : transport_(openapi::httpapi::NewTransport(std::move(config), &http_)),
        tvr_(wire::client::New(transport_.get())) {}

  core::Result<std::vector<std::shared_ptr<DomainConnection>>> GetDomainConnections(int64_t domain_id) override {
    auto params = wire::client::tvr_server::NewGetTvrConnectionsParams().WithDomainIDs(
        wire::models::DomainIDs{.DomainIds = std::vector<int64_t>{domain_id}});
    auto r = tvr_.TvrServer->GetTvrConnections(std::move(params));
    if (!r.ok()) return r.error();
    std::vector<std::shared_ptr<DomainConnection>> out;
    const auto& p = (*r)->Payload;
    if (!p || !p->DomainConnections) return out;
    const std::string want = std::to_string(domain_id);
    for (const auto& entry : *p->DomainConnections) {
      if (!entry || entry->DomainID.value_or("") != want) continue;
      if (!entry->Connections) return out;
      for (const auto& c : *entry->Connections) {
        if (!c) continue;
        out.push_back(std::make_shared<DomainConnection>(DomainConnection{
            .DomainID = c->DomainID.value_or(""),
            .ConnKey = c->ConnKey.value_or(""),
            .PrivateURLPrefixes = c->PrivateURLPrefixes.value_or(std::vector<std::string>{}),
            .PublicAddr = c->PublicAddr,
            .TVRInstanceAddress = c->TvrInstanceAddress.value_or(""),
            .TVRInstanceS2SAddress = c->TvrInstanceS2sAddress,
        }));
      }
      return out;
    }
    return out;
  }

 private:
  http::Client http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  wire::client::TvrServerClient tvr_;
};

}  // namespace

std::string DomainConnection::GetWebClientURL() const {
  if (PrivateURLPrefixes.empty()) return core::Sprintf("//%s", PublicAddr);
  if (std::find(PrivateURLPrefixes.begin(), PrivateURLPrefixes.end(), "webclient") == PrivateURLPrefixes.end())
    return "";
  return core::Sprintf("//%s/%s", PublicAddr, "webclient");
}

std::string DomainConnection::GetInternalWebClientURL() const {
  return core::Sprintf("http://%s/tvrserver/%s/%s", TVRInstanceS2SAddress, ConnKey, "webclient");
}

core::Result<std::shared_ptr<RestClient>> NewRestClient(std::string_view base_url) {
  auto u = url::Parse(base_url);
  if (!u.ok()) return u.error();
  openapi::httpapi::TransportConfig config{.host = u->host, .base_path = u->EscapedPath(), .schemes = {u->scheme}};
  return std::shared_ptr<RestClient>(std::make_shared<restClient>(std::move(config)));
}

}  // namespace tarvodata::internal::pkg::client::tvr
