#pragma once
// The VMS manager as the analytics program reads it: a customer's sites and the camera ids of
// a site. Answers are kept 300 seconds and failures 5 seconds per key; callers of one key at
// the same time share one request.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/result.h"

namespace tarvodata::internal::pkg::client::vmsmanager {

inline constexpr core::Duration kAnswerLifetime = 300 * core::Second;
inline constexpr core::Duration kFailureLifetime = 5 * core::Second;

struct VsaasSite {
  std::string ID;
  std::string Name;
};

// Safe for concurrent use.
class RestClient {
 public:
  virtual ~RestClient() = default;
  virtual core::Result<std::vector<std::shared_ptr<VsaasSite>>> GetVsaasSites(const std::string& customer_id) = 0;
  // The cached list itself, shared by every caller of the site.
  virtual core::Result<std::shared_ptr<const std::vector<std::string>>> GetVsaasSiteCamerasIDs(
      const std::string& site_id) = 0;
};

// A client of the VMS manager at base_url; fails only when the URL does not parse.
core::Result<std::shared_ptr<RestClient>> NewRestClient(std::string_view base_url,
                                                        const core::Clock& clock = core::SystemClock());

}  // namespace tarvodata::internal::pkg::client::vmsmanager
