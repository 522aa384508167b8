#pragma once
#include <memory>

#include "platform/log/log.h"
#include "uploader/internal/queue/queue.h"
#include "uploader/metrics.h"
#include "uploader/repository.h"
#include "uploader/storage.h"
#include "uploader/thumbnailer.h"

namespace uploader::internal::thumbnailer {

struct Settings {
  int width = 400, height = 300;
  int workers = 1;
  int max_fails = 3;
  // The largest stored image read for a thumbnail: the image is read whole, so this bounds
  // the memory of one attempt before the decoder's pixel bound applies.
  int64_t max_source_bytes = kMaxImageSourceBytes;
  // Images decoded at once in the process (thumbnails and conversions), 0 for as many as the
  // machine has cores; the others wait up to decode_wait, then are refused with 503.
  int max_decodes = 0;
  core::Duration decode_wait = 30 * core::Second;
  queue::Settings queue;  // client_id is the prefix of every worker's id
};

// The thumbnailer with its queue workers (none when settings.workers <= 0). The
// components outlive it.
core::Result<std::unique_ptr<Thumbnailer>> NewThumbnailer(logging::Logger log, const Settings& s, Repository& repo,
                                                          Storage& storage, FileMetrics& metrics);

}  // namespace uploader::internal::thumbnailer
