#pragma once
#include <memory>
#include <string>

#include "uploader/authorizer.h"

namespace uploader::internal::authorizer {

struct Settings {
  std::string type;  // "default", "test" or "noop"
  std::string url;   // base address of the cloud's API group answering "/uploader/auth"
  std::string secret;
  core::Duration timeout = 10 * core::Second;
};

// An unknown kind is refused: admitting everything must be asked for by name. So is an empty
// secret, but for that kind.
core::Result<std::unique_ptr<Authorizer>> NewAuthorizer(const Settings& s);

}  // namespace uploader::internal::authorizer
