#pragma once
// Fetches pictures by URL from outside web servers: a batch in parallel, or one at a time,
// each with a few short tries.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/log/log.h"

namespace local_tarvocloud::client::service::lists {

// The data model's picture fetcher.
class ImageDownloader {
 public:
  virtual ~ImageDownloader() = default;
  // Every URL fetched: one entry per distinct URL text, or the first failure and no map.
  virtual core::Result<std::map<std::string, std::string>> Download(const std::vector<std::string>& urls) = 0;
  virtual core::Result<std::string> SimpleDownloadImage(const std::string& url) = 0;
};

// How hard one picture is tried.
struct FetchPolicy {
  int tries = 5;
  core::Duration pause = core::Second;      // between tries
  core::Duration try_limit = core::Second;  // of each try, body included
  // A larger body fails the try; pictures are far smaller.
  size_t max_bytes = 20 << 20;
};

// A downloader that runs up to max_simultaneous_downloads fetches of one batch at a time.
std::shared_ptr<ImageDownloader> NewSimpleImageDownloader(int max_simultaneous_downloads, logging::Logger log,
                                                          FetchPolicy policy = {});

}  // namespace local_tarvocloud::client::service::lists
