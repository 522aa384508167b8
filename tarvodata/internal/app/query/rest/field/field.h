#pragma once
// The field-value routes: the values of one event field for the caller's team, or for a team
// named in the path by the program's own services.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"

namespace tarvodata::internal::app::query::field {
class Service;
}
namespace tarvodata::internal::app::query::metrics::prometheus {
class Registry;
}
namespace tarvodata::internal::app::query::rest::restapi {
class TarvoDataQueryAPI;
}

namespace tarvodata::internal::app::query::rest::field {

struct Team {
  std::string ID;
  std::string Name;
  int64_t CloudID = 0;
};

// What the secured route reads of the back office's accounts.
class AccountClient {
 public:
  virtual ~AccountClient() = default;
  virtual core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context& c, int64_t cloud_id) = 0;
  virtual core::Result<Team> GetTeamByID(const ctx::Context& c, const std::string& id) = 0;
};

void bindApi(restapi::TarvoDataQueryAPI& api, std::shared_ptr<app::query::field::Service> service,
             std::shared_ptr<AccountClient> accounts, std::shared_ptr<metrics::prometheus::Registry> registry);

}  // namespace tarvodata::internal::app::query::rest::field
