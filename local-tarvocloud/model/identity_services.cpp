#include "local-tarvocloud/model/identity_services.h"

#include "local-tarvocloud/client/service/lists/downloader.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/util/http_util.h"

namespace local_tarvocloud::model {
namespace {

class DownloaderFromSocialNetwork : public SocialNetworkImageDownloader {
 public:
  explicit DownloaderFromSocialNetwork(std::shared_ptr<ImageDownloader> d) : downloader_(std::move(d)) {}

  core::Result<std::string> DownloadAvatarFromVK(DBContext& c, const std::string& profile_url) override {
    auto req = http::Request::New(c.GetContext(), "GET", profile_url, nullptr, 0);
    if (!req.ok()) return req.error();
    VkProfile profile;
    TC_CHECK(util::DoHTTPJsonWithClient(util::NoRedirectHTTPClient(), *req, &profile));
    if (profile.Response.empty()) return core::errors::New("vk profile has no photos");
    return SimpleDownloadImage(c, profile.Response.front().PhotoLink);
  }

  void SetDownloader(std::shared_ptr<ImageDownloader> d) override { downloader_ = std::move(d); }

  core::Result<std::string> SimpleDownloadImage(DBContext&, const std::string& url) override {
    if (!downloader_) return core::errors::New("no image downloader is set");
    auto images = downloader_->Download({url});
    if (!images.ok()) return images.error();
    auto it = images->find(url);
    return it == images->end() ? std::string() : it->second;
  }

 private:
  std::shared_ptr<ImageDownloader> downloader_;
};

}  // namespace

std::shared_ptr<SocialNetworkImageDownloader> NewDownloaderFromSocialNetwork(std::shared_ptr<ImageDownloader> d) {
  return std::make_shared<DownloaderFromSocialNetwork>(std::move(d));
}

}  // namespace local_tarvocloud::model
