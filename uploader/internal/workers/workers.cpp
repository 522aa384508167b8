/*
 * Deletes what has expired, asking the repository for the rows and the service's flows for each
 * deletion. The partial cleaner pages through the rows by id until a page comes back empty, while
 * the file cleaner works through one fetched list. A failed deletion is logged and skipped, so it
 * does not stop the others, and both end with a count of deletions and errors.
 */
#include "uploader/internal/workers/workers.h"

namespace uploader::internal::workers {

void RunExpiredPartialFilesCleaner(Uploader& u) {
  logging::Logger log = u.Log();
  int deleted = 0, fetched = 0, left = 0;
  // One time serves the whole pass, so uploads expiring while it runs do not prolong it.
  core::Time now = core::Now();
  // Page by id: files whose deletion fails stay behind the page and never hide the rest.
  uint32_t after = 0;
  for (;;) {
    auto files = u.GetRepository().GetExpiredPartialFilesMetadataAfter(now, after, 0);
    if (!files.ok()) {
      log.WithError(files.error()).Error("fetching expired partial expiredFiles from the database failed");
      break;
    }
    if (files->empty()) break;
    // Moved on before any deletion is tried, so failed rows are not fetched again and the loop
    // ends. This relies on pages being in ascending id order.
    after = files->back().id;
    log.Debugf("trying to delete %d expired multipart files", files->size());
    fetched += static_cast<int>(files->size());
    for (const auto& f : *files) {
      // The upload is claimed before it is aborted: one committed since this pass found it
      // (its client told 204) stays.
      auto gone = u.Flows().HandleExpiredPartialFileDelete(f, now);
      if (!gone.ok()) {
        log.WithError(gone.error()).Errorf("multipart file metadata deletion failed for expired file id=%d", f.id);
        continue;
      }
      if (!*gone) {
        log.Debugf("expired multipart file id=%d was committed or deleted meanwhile, left alone", f.id);
        ++left;
        continue;
      }
      log.Debugf("expired multipart file id=%d metadata deleted successfully, upload aborted in the storage", f.id);
      ++deleted;
    }
  }
  // Errors are what remains: 123 fetched, 3 deleted and 0 left alone give 120.
  log.Debugf("%d expired multipart files deleted, errors count: %d", deleted, fetched - deleted - left);
}

void RunExpiredFilesCleaner(Uploader& u) {
  logging::Logger log = u.Log();
  auto files = u.GetRepository().GetExpiredFilesMetadata(core::Now());
  if (!files.ok()) {
    log.WithError(files.error()).Error("fetching expired files from the database failed");
    // An empty list replaces the error, so the code below can dereference files and reports 0.
    files = std::vector<model::File>();
  }
  log.Debugf("trying to delete %d expired files", files->size());
  int deleted = 0;
  for (const auto& f : *files) {
    if (core::Error e = u.Flows().HandleFileDelete(f.key)) {
      log.WithFields({{"error", e}, {"expiredFile.Key", f.key}}).Error("error deleting expired file from storage");
      continue;
    }
    log.With("expiredFile.Key", f.key).Debug("Expired file deleted successfully");
    ++deleted;
  }
  log.Debugf("%d expired files deleted, errors count: %d", deleted, static_cast<int>(files->size()) - deleted);
}

}  // namespace uploader::internal::workers
