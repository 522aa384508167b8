#pragma once
// Builds the identity services of the cloud into the locator at start: tokens, sessions,
// users, confirmation tokens, classifier events and the shared cache of session activity.
#include <memory>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/site_services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::container {
class ServicesContainer;
}

namespace local_tarvocloud::service::identity {

// The shared cache: values kept 60 seconds, errors 5.
std::shared_ptr<model::CacheService> NewCacheService(const core::Clock& clock = core::SystemClock());

// Fills the slots of the auth, session, user, confirmation-token, classifier and cache
// services. Fails (and the start stops) on a lifetime that is no ISO 8601 duration, an
// empty token secret or a passwords-at-rest key that is no AES-256 key.
core::Error InitIdentityServices(container::ServicesContainer& s,
                                 std::shared_ptr<model::SocialNetworkImageDownloader> downloader,
                                 const core::Clock& clock = core::SystemClock());

}  // namespace local_tarvocloud::service::identity
