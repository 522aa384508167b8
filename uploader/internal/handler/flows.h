#pragma once
#include <memory>

#include "uploader/uploader.h"

namespace uploader::internal::handler {

// The flows over the facade; partial uploads live partial_ttl_hours, "mmexport" files
// mmexport_days after their upload or commit.
std::unique_ptr<RequestsHandler> NewFileRequestsHandler(Uploader& u, int64_t partial_ttl_hours, int64_t mmexport_days);

}  // namespace uploader::internal::handler
