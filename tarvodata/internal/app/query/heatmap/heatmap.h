#pragma once
// The heat map and live snapshot of one camera over a period, as the video server gives them.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "tarvodata/internal/pkg/client/tarvonext/tarvonext.h"

namespace tarvodata::internal::app::query::heatmap {

class Service {
 public:
  explicit Service(std::shared_ptr<pkg::client::tarvonext::Client> c) : tvnClient_(std::move(c)) {}
  core::Result<std::shared_ptr<pkg::client::tarvonext::HeatMap>> GetHeatmap(
      const std::string& token, int64_t domain_id, const std::string& node, const std::string& device,
      const pkg::engine::TimePeriod& period) const {
    return tvnClient_->GetHeatMap(token, domain_id, node, device, period);
  }

 private:
  std::shared_ptr<pkg::client::tarvonext::Client> tvnClient_;
};

}  // namespace tarvodata::internal::app::query::heatmap
