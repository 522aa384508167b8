#pragma once
// Shared by the sources of the domain service only.
#include <string>
#include <string_view>

#include "local-tarvocloud/model/context_fwd.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/core.h"
#include "platform/db/db.h"

namespace local_tarvocloud::service::domain::internal {

// An error with a reply key, description and status.
inline core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}
// The reply error with status, key and description, as the backend API answers it.
core::Error HTTPErr(model::DBContext& c, int code, std::string key, std::string description);
// "domain.not.found" with status 404 for an operation whose domain is missing.
core::Error DomainNotFound(model::DBContext& c, int64_t id);

// Base64 with the URL alphabet and padding, both ways; decoding is strict.
std::string URLBase64(std::string_view data);
core::Result<std::string> URLBase64Decode(std::string_view text);

}  // namespace local_tarvocloud::service::domain::internal
