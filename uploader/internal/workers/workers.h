#pragma once
// The two cleaners: expired partial uploads and expired files, deleted through the
// deletion flow.
#include "uploader/uploader.h"

namespace uploader::internal::workers {

// One pass each; a pass goes on until nothing expired is left.
void RunExpiredPartialFilesCleaner(Uploader& u);
void RunExpiredFilesCleaner(Uploader& u);

}  // namespace uploader::internal::workers
