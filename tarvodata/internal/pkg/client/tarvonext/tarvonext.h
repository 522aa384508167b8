#pragma once
// The on-site video servers as the query services reach them through a domain's tunnel
// connection: addresses of event snapshots for browsers, and heat maps with a live snapshot
// fetched through the tunnel's public relay. Video-server answers are kept 300 seconds and
// failures 5 seconds per key; callers of one key at the same time share one call.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "tarvodata/internal/pkg/client/tvr/tvr.h"
#include "tarvodata/internal/pkg/engine/period.h"

namespace tarvodata::internal::pkg::client::tarvonext {

inline constexpr core::Duration kAnswerLifetime = 300 * core::Second;
inline constexpr core::Duration kFailureLifetime = 5 * core::Second;
// Each call to a video server, reply body included.
inline constexpr core::Duration kCallLimit = 10 * core::Second;

extern const core::Error ErrDomainNotConnected;  // "domain not connected"
extern const core::Error ErrWebServer;           // "web-server error"
extern const core::Error ErrNoHeatmapDetector;   // "no heatmap detector"
extern const core::Error ErrInvalidName;         // "invalid node or device name"

// The tunnel lookup this client needs: the tunnel client's one operation.
using TvrClient = tvr::RestClient;

// An event's rectangle in the units of the video server's crop parameters.
struct ROI {
  double X = 0, Y = 0, Width = 0, Height = 0;
  // "crop_x=%f&crop_y=%f&crop_width=%f&crop_height=%f"
  std::string ToQueryParams() const;
};

struct HeatMap {
  std::string Snapshot;  // the live snapshot, standard base64 with padding
  std::string Heatmap;   // "image_data" as the video server sent it
};

// The path and query of an event snapshot under "/archive/media".
std::pair<std::string, std::string> SnapshotPathAndQuery(std::string_view camera, std::string_view time_text,
                                                         std::string_view token, const ROI* roi);

// Safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;
  // The cropped and the uncropped snapshot URL of an event at `at` (written in its own zone).
  virtual core::Result<std::pair<std::string, std::string>> GetEventSnapshotURL(const std::string& token,
                                                                                int64_t domain_id,
                                                                                const std::string& camera,
                                                                                core::Time at, const ROI* roi) = 0;
  virtual core::Result<std::shared_ptr<HeatMap>> GetHeatMap(const std::string& token, int64_t domain_id,
                                                            const std::string& node, const std::string& device,
                                                            const engine::TimePeriod& period) = 0;
};

// A client over the tunnel lookup and the public relay at relay_address (only its scheme and
// host are used); fails when the address does not parse.
core::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<TvrClient> tvr, std::string_view relay_address,
                                                const core::Clock& clock = core::SystemClock());

}  // namespace tarvodata::internal::pkg::client::tarvonext
