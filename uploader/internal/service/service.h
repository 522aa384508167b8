#pragma once
// Assembly of the one service object of the process.
#include <memory>

#include "uploader/internal/config/config.h"
#include "uploader/uploader.h"

namespace uploader::internal::service {

// Builds the service logger, storage, repository (with its schema), thumbnailer, cleaners,
// authorizer, flows and metrics, and installs the object; a second call fails.
core::Error Init(const config::Config& cfg);
// The installed object, or null before Init.
Uploader* Get();
// The service logger of a configuration.
logging::Logger InitLogger(const config::Config& cfg);

}  // namespace uploader::internal::service
