/*
 * Builds links to archived snapshots and fetches heat maps with a matching live picture from a
 * domain's video server. Both paths start by asking the TvrClient for the domain's connections and
 * using the first. A snapshot link is then put together from the connection's own URL without a
 * further call. A heat map takes three calls in order, through the relay: the detector list, the
 * heat map of the detector found there, and the live snapshot. Each reply is memoized as raw bytes
 * under its own key, and a failure at one step ends the whole request.
 */
#include "tarvodata/internal/pkg/client/tarvonext/tarvonext.h"

#include "platform/core/fmt.h"
#include "platform/core/path.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

namespace tarvodata::internal::pkg::client::tarvonext {

// These four are wrapped with %w on their way out, or returned bare, so callers can match them
// whatever text stands in front.
const core::Error ErrDomainNotConnected = core::errors::New("domain not connected");
const core::Error ErrWebServer = core::errors::New("web-server error");
const core::Error ErrNoHeatmapDetector = core::errors::New("no heatmap detector");
const core::Error ErrInvalidName = core::errors::New("invalid node or device name");

namespace {

struct detector {
  std::string Name;
  std::string Type;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Name", &detector::Name), dyn::F("Type", &detector::Type));
  }
};
struct detectorsResponse {
  std::vector<detector> Detectors;
  static constexpr auto fields() { return std::make_tuple(dyn::F("detectors", &detectorsResponse::Detectors)); }
};
struct heatmapResponse {
  bool Result = false;
  json::Value Heatmap;
  std::string ImageData;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("result", &heatmapResponse::Result), dyn::F("heatmap", &heatmapResponse::Heatmap),
                           dyn::F("image_data", &heatmapResponse::ImageData));
  }
};

struct size {
  int64_t width = 0, height = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("width", &size::width), dyn::F("height", &size::height));
  }
};
struct heatmapData {
  std::string access_point, camera_ID, dt_posix_start_time, dt_posix_end_time;
  // The image size equals the 640 by 480 that GetHeatMap asks of the live snapshot, so the two
  // pictures of a HeatMap have the same dimensions. A change here has to be made in that URL as
  // well.
  size mask_size{320, 240}, image_size{640, 480};
  std::string result_type = "RESULT_TYPE_IMAGE";
  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("access_point", &heatmapData::access_point), dyn::F("camera_ID", &heatmapData::camera_ID),
        dyn::F("dt_posix_start_time", &heatmapData::dt_posix_start_time),
        dyn::F("dt_posix_end_time", &heatmapData::dt_posix_end_time), dyn::F("mask_size", &heatmapData::mask_size),
        dyn::F("image_size", &heatmapData::image_size), dyn::F("result_type", &heatmapData::result_type));
  }
};
// The defaults fill all but the data's access point, camera and two times, which GetHeatMap sets.
// result_type goes out twice, at the top level and inside data.
struct heatmapRequest {
  std::string method = "tarvosoft.bl.heatmap.HeatMapService.BuildHeatmap";
  std::string result_type = "RESULT_TYPE_IMAGE";
  heatmapData data;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("method", &heatmapRequest::method),
                           dyn::F("result_type", &heatmapRequest::result_type), dyn::F("data", &heatmapRequest::data));
  }
};

// A node or device goes into a path as one segment, never as a way out of it.
bool ValidName(std::string_view s) {
  // Percent-escaping leaves "." and ".." unchanged, so those must be refused by name. An empty
  // name would leave two slashes in a row.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos;
}

// Appends to base with one slash between, then gives the result a scheme.
std::string Under(const std::string& base, const std::string& rest) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  if (out.starts_with("//")) return "https:" + out;
  if (out.starts_with("http")) return out;
  return "http://" + out;
}

// 20210302T123005.123456: the wall clock in the time's own zone, to the microsecond.
std::string SnapshotTime(core::Time t) {
  // The division cuts and does not round: 123456789 nanoseconds give 123456. Zero padding keeps
  // every part at a fixed width for years of up to four digits.
  auto f = t.Fields();
  return core::Sprintf("%04d%02d%02dT%02d%02d%02d.%06d", f.year, f.month, f.day, f.hour, f.minute, f.second,
                       t.Nanosecond() / 1000);
}

using Bytes = std::shared_ptr<const std::string>;

class client final : public Client {
 public:
  // The clock is held by reference, so it must outlive the client. The memo measures lifetimes on
  // that same clock, and GetHeatMap resolves periods against it.
  client(std::shared_ptr<TvrClient> tvr, std::string scheme, std::string host, const core::Clock& clock)
      : tvr_(std::move(tvr)),
        http_(http::ClientOptions{.timeout = kCallLimit}),
        scheme_(std::move(scheme)),
        host_(std::move(host)),
        clock_(clock),
        memo_(kAnswerLifetime, kFailureLifetime, clock) {}

  // Returns two URLs for the same moment: the first cropped to roi when one is given, the second
  // always uncropped. With a null roi the two are equal.
  core::Result<std::pair<std::string, std::string>> GetEventSnapshotURL(const std::string& token, int64_t domain_id,
                                                                        const std::string& camera, core::Time at,
                                                                        const ROI* roi) override {
    auto conn = Connection(domain_id);
    if (!conn.ok()) return conn.error();
    // Without a token the link uses the connection's internal address; with one it uses the
    // ordinary address and carries the token in its query.
    const std::string base = token.empty() ? (*conn)->GetInternalWebClientURL() : (*conn)->GetWebClientURL();
    const std::string when = SnapshotTime(at);
    auto [path, query] = SnapshotPathAndQuery(camera, when, token, roi);
    auto [plain_path, plain_query] = SnapshotPathAndQuery(camera, when, token, nullptr);
    return std::make_pair(base + path + "?" + query, base + plain_path + "?" + plain_query);
  }

  core::Result<std::shared_ptr<HeatMap>> GetHeatMap(const std::string& token, int64_t domain_id,
                                                    const std::string& node, const std::string& device,
                                                    const engine::TimePeriod& period) override {
    // Checked before the domain is looked up, so a bad name costs no call and takes no place in
    // the memo.
    if (!ValidName(node) || !ValidName(device)) return ErrInvalidName;
    auto conn = Connection(domain_id);
    if (!conn.ok()) return conn.error();
    // The escaped forms are for URL paths. The heat map request names the node in a JSON body and
    // so uses the plain text.
    const std::string seg_node = url::PathEscape(node), seg_device = url::PathEscape(device);
    // Every input of a result is part of its key.
    const std::string who = core::Sprintf("%q|%d|%q|%q", token, domain_id, node, device);

    auto dets = memo_.Memoize("detectors|" + who, [&]() -> core::Result<Bytes> {
      auto base = BaseURL(**conn);
      if (!base.ok()) return core::Errorf("failed to get domain base URL for camera detectors: %w", base.error());
      return Call("GET", Under(*base, "detectors/" + seg_node + "/" + seg_device), token, "", "camera detectors");
    });
    if (!dets.ok()) return core::Errorf("failed to get camera detectors: %w", dets.error());
    detectorsResponse list;
    // Checked when the reply came in; decoding again cannot fail.
    (void)json::Unmarshal(**dets, list);
    // Takes the first SceneDescription detector whose name has exactly four parts between slashes,
    // and keeps the third. A name of a/b/c/d gives c; a/b/c has three parts and is passed over.
    std::string det;
    for (const auto& d : list.Detectors) {
      if (d.Type != "SceneDescription") continue;
      std::vector<std::string_view> parts;
      for (size_t at = 0;;) {
        size_t slash = d.Name.find('/', at);
        parts.push_back(
            std::string_view(d.Name).substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
      if (parts.size() == 4) {
        det = std::string(parts[2]);
        break;
      }
    }
    // Also reached when the third part of the chosen name is empty, since the search stops at the
    // first name with four parts.
    if (det.empty()) return core::Errorf("failed to get heat map detector: %w", ErrNoHeatmapDetector);

    auto interval = period.ConvertToDateTimeInterval(clock_.Now());
    if (!interval.ok()) {
      return core::Errorf("failed to get heat map data: %w",
                          core::Errorf("failed to convert heatmap time period: %w", interval.error()));
    }
    // The key holds the two resolved times and not the period, so periods that resolve to the same
    // interval share one answer. The detector is in it too: if a renewed list names another one,
    // the heat map is asked for anew.
    auto heat = memo_.Memoize(core::Sprintf("heatmap|%s|%q|%q|%q", who, det, interval->first, interval->second),
                              [&]() -> core::Result<Bytes> {
                                auto base = BaseURL(**conn);
                                if (!base.ok()) {
                                  return core::Errorf("failed to get domain base URL for heatmap: %w", base.error());
                                }
                                heatmapRequest req;
                                req.data.access_point = core::Sprintf("hosts/%s/HeatMapBuilder.0/HeatMapBuilder", node);
                                req.data.camera_ID = core::Sprintf("hosts/%s/%s/SourceEndpoint.vmda", node, det);
                                req.data.dt_posix_start_time = interval->first;
                                req.data.dt_posix_end_time = interval->second;
                                auto body = json::TryMarshal(req);
                                if (!body.ok())
                                  return core::Errorf("failed to marshal heatmap request body: %w", body.error());
                                return Call("POST", Under(*base, "grpc"), token, *body, "heat map");
                              });
    if (!heat.ok()) return core::Errorf("failed to get heat map data: %w", heat.error());
    heatmapResponse hr;
    (void)json::Unmarshal(**heat, hr);

    // The key has no interval, so heat maps of different periods for one camera share the same
    // live picture while it is kept.
    auto snap = memo_.Memoize("snapshot|" + who, [&]() -> core::Result<Bytes> {
      auto base = BaseURL(**conn);
      if (!base.ok()) return core::Errorf("failed to get domain base URL for live snapshot: %w", base.error());
      return Call(
          "GET",
          Under(*base, "live/media/snapshot/" + seg_node + "/" + seg_device + "/SourceEndpoint.video:0:0?w=640&h=480"),
          token, "", "live snapshot");
    });
    if (!snap.ok()) return core::Errorf("failed to get snapshot: %w", snap.error());
    // The snapshot arrives as raw image bytes and is encoded here; the heat map's image_data is
    // already text in its JSON reply and is passed on as it came.
    return std::make_shared<HeatMap>(HeatMap{.Snapshot = crypto::Base64Encode(**snap), .Heatmap = hr.ImageData});
  }

 private:
  core::Result<std::shared_ptr<tvr::DomainConnection>> Connection(int64_t domain_id) {
    auto conns = tvr_->GetDomainConnections(domain_id);
    if (!conns.ok()) {
      return core::Errorf("failed to get domain id=[%d] connections from tvrserver. %w", domain_id, conns.error());
    }
    // A successful lookup without connections is an error of its own kind, and this check is what
    // makes front() valid below.
    if (conns->empty()) return core::Errorf("%d. %w", domain_id, ErrDomainNotConnected);
    return conns->front();
  }

  // The relay of this program's setting, at the path under which it serves the connection.
  core::Result<std::string> BaseURL(const tvr::DomainConnection& c) {
    // The scheme is added just so that a URL beginning with // can be parsed; the relay's scheme
    // and host then replace both. From //h/p what survives is /p, served by the relay.
    auto u = url::Parse("https:" + c.GetWebClientURL());
    if (!u.ok()) return u.error();
    u->scheme = scheme_;
    u->host = host_;
    return u->String();
  }

  // One call to the video server; a 200 reply's body, checked as JSON where one is expected.
  core::Result<Bytes> Call(std::string_view method, const std::string& target, const std::string& token,
                           std::string body, std::string_view what) {
    // The value of what steers this method as well as naming the call: "live snapshot" turns JSON
    // checking off, "camera detectors" picks the detector reply, and any other text is decoded as
    // a heat map. A new kind of call needs a branch of its own.
    const bool is_json = what != "live snapshot";
    auto req = http::Request::New(method, target, std::move(body));
    if (!req.ok()) return core::Errorf("failed to create %s request: %w", Name(what), req.error());
    if (method == "POST") req->header.Set("Content-Type", "application/json");
    req->header.Set("Authorization", core::Sprintf("Bearer %s", token));
    auto resp = http_.Do(*req);
    if (!resp.ok()) return core::Errorf("%s call failed: %w", Name(what), resp.error());
    // The body is closed before the read error is looked at, so the response is released on both
    // outcomes.
    auto data = io::ReadAll(*(*resp)->body);
    (*resp)->Close();
    if (!data.ok()) return core::Errorf("failed to read %s response: %w", Name(what), data.error());
    if ((*resp)->status_code != 200) {
      if (!is_json) return core::Errorf("server returned %d error for live snapshot request", (*resp)->status_code);
      // Wraps ErrWebServer, so callers can tell a refused detector or heat map call from one that
      // never got a reply.
      return core::Errorf("server returned %d error for %s request. %w", (*resp)->status_code, what, ErrWebServer);
    }
    if (is_json) {
      // The decoded value is thrown away; the point is to turn a malformed reply into an error
      // before the memo stores it as an answer. GetHeatMap relies on this when it decodes the kept
      // bytes and ignores the result.
      core::Error err;
      if (what == "camera detectors") {
        detectorsResponse d;
        err = json::Unmarshal(*data, d);
      } else {
        heatmapResponse h;
        err = json::Unmarshal(*data, h);
      }
      if (err) return core::Errorf("failed to unmarshal %s response: %w", Name(what), err);
    }
    return Bytes(std::make_shared<const std::string>(std::move(*data)));
  }

  // The call's name in the texts of its failures.
  static std::string_view Name(std::string_view what) { return what == "heat map" ? "heatmap" : what; }

  std::shared_ptr<TvrClient> tvr_;
  http::Client http_;
  std::string scheme_, host_;
  const core::Clock& clock_;
  memoizer::LRUMemoizer<Bytes> memo_;
};

}  // namespace

// %f writes six decimals, so a crop of 0.25 goes out as 0.250000.
std::string ROI::ToQueryParams() const {
  return core::Sprintf("crop_x=%f&crop_y=%f&crop_width=%f&crop_height=%f", X, Y, Width, Height);
}

std::pair<std::string, std::string> SnapshotPathAndQuery(std::string_view camera, std::string_view time_text,
                                                         std::string_view token, const ROI* roi) {
  // Clean folds repeated slashes, so a camera written with or without a leading slash gives the
  // same path: /a/b at time t becomes /archive/media/a/b/t.
  std::string path = core::path::Clean(core::Sprintf("/archive/media/%s/%s", camera, time_text));
  std::string query = "threshold=1000";
  // The query starts with a fixed parameter, so what follows can always be joined with an
  // ampersand. With neither roi nor token it stays threshold=1000.
  if (roi) query += "&" + roi->ToQueryParams();
  // Escaped, so a token of any form stays one parameter (a JWT reads the same).
  if (!token.empty()) query += "&authToken=" + url::QueryEscape(token);
  return {path, query};
}

core::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<TvrClient> tvr, std::string_view relay_address,
                                                const core::Clock& clock) {
  auto u = url::Parse(relay_address);
  if (!u.ok()) return u.error();
  // Of the relay's address just the scheme and host are kept; a path in it is dropped, because
  // BaseURL takes the path from each connection.
  return std::shared_ptr<Client>(std::make_shared<client>(std::move(tvr), u->scheme, u->host, clock));
}

}  // namespace tarvodata::internal::pkg::client::tarvonext
