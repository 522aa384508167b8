#pragma once
// The query routes of the query API: one query, a batch, a statement preview, the teams with
// events and the reports by preset.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"

namespace tarvodata::internal::app::query::query {
class Service;
}
namespace tarvodata::internal::app::query::metrics::prometheus {
class Registry;
}
namespace tarvodata::internal::app::query::rest::restapi {
class TarvoDataQueryAPI;
}

namespace tarvodata::internal::app::query::rest::query {

// What the report routes read of the back office's accounts.
class AccountClient {
 public:
  virtual ~AccountClient() = default;
  virtual core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context& c, int64_t cloud_user_id) = 0;
  // 0 when no user has the id.
  virtual core::Result<int64_t> GetUserByID(const ctx::Context& c, const std::string& id) = 0;
};

// What the report routes read of the VMS manager.
class VMSManagerClient {
 public:
  virtual ~VMSManagerClient() = default;
  virtual core::Result<std::vector<std::string>> GetVsaasSiteCamerasIDs(const std::string& site_id) = 0;
};

// Binds the six query routes on the API object.
void bindApi(restapi::TarvoDataQueryAPI& api, std::shared_ptr<app::query::query::Service> service,
             std::shared_ptr<AccountClient> accounts, std::shared_ptr<VMSManagerClient> vms,
             std::shared_ptr<metrics::prometheus::Registry> registry);

}  // namespace tarvodata::internal::app::query::rest::query
