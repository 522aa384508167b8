#include "local-tarvocloud/service/identity/identity.h"

#include "local-tarvocloud/service/auth/auth.h"
#include "local-tarvocloud/service/classifier/classifier.h"
#include "local-tarvocloud/service/confirm/confirm.h"
#include "local-tarvocloud/service/confirm/seal.h"
#include "local-tarvocloud/service/container/container.h"
#include "local-tarvocloud/service/user/session.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/memoize/memoize.h"

namespace local_tarvocloud::service::identity {
namespace {

class MemoCache : public model::CacheService {
 public:
  explicit MemoCache(const core::Clock& clock)
      : m_(util::memoize::NewMemoizer(60 * core::Second, 5 * core::Second, clock)) {}
  void Delete(const std::string& key) override { m_->Delete(key); }
  util::memoize::Outcome Memoize(const std::string& key, const std::function<util::memoize::Outcome()>& load) override {
    return m_->Memoize(key, load);
  }

 private:
  std::shared_ptr<util::memoize::Memoizer> m_;
};

}  // namespace

std::shared_ptr<model::CacheService> NewCacheService(const core::Clock& clock) {
  return std::make_shared<MemoCache>(clock);
}

core::Error InitIdentityServices(container::ServicesContainer& s,
                                 std::shared_ptr<model::SocialNetworkImageDownloader> downloader,
                                 const core::Clock& clock) {
  auto& cfg = s.Config();
  auto auth = TC_TRY(auth::Service::New(cfg, clock, s.RedisPool()));
  auto confirm = TC_TRY(confirm::TokenConfirmService::New(cfg, clock));
  auto sealer = confirm::PasswordSealer::New(cfg.Auth().PasswordsAtRestKey);
  if (!sealer.ok()) return core::Errorf("TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY: %w", sealer.error());
  s.slots.AuthService = auth;
  s.slots.TokenConfirm = confirm;
  s.slots.SessionService = std::make_shared<user::SessionService>(clock);
  s.slots.ClassifierService = std::make_shared<classifier::Service>(s);
  s.slots.CacheService = NewCacheService(clock);
  s.slots.UserService =
      std::make_shared<user::Service>(s, s.RedisPool(), std::move(downloader), cfg.Auth().CaptchaWhiteListClientIDs,
                                      clock, std::make_shared<const confirm::PasswordSealer>(std::move(*sealer)));
  return nullptr;
}

}  // namespace local_tarvocloud::service::identity
