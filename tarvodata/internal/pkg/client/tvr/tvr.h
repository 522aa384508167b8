#pragma once
// The tunnel server's internal API as the analytics program reads it: through which tunnel
// connections a domain's on-site agent is attached, and where its web client is reached.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace tarvodata::internal::pkg::client::tvr {

struct DomainConnection {
  std::string DomainID;
  std::string ConnKey;
  std::vector<std::string> PrivateURLPrefixes;
  std::string PublicAddr;
  std::string TVRInstanceAddress;
  std::string TVRInstanceS2SAddress;

  // On the public relay, without a scheme (the browser completes it); empty when the agent
  // serves other prefixes but not the web client.
  std::string GetWebClientURL() const;
  // On the internal relay of the tunnel server instance that holds the connection.
  std::string GetInternalWebClientURL() const;
};

// Safe for concurrent use; every call asks the tunnel server anew.
class RestClient {
 public:
  virtual ~RestClient() = default;
  // The domain's connections in the server's order; empty when the domain has none.
  virtual core::Result<std::vector<std::shared_ptr<DomainConnection>>> GetDomainConnections(int64_t domain_id) = 0;
};

// A client of the internal API at base_url; fails only when the URL does not parse.
core::Result<std::shared_ptr<RestClient>> NewRestClient(std::string_view base_url);

}  // namespace tarvodata::internal::pkg::client::tvr
