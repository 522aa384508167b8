#pragma once
// Media files that on-site servers exported to the cloud, as clients list, read, delete
// and download them, and the upload service's authorization callback.
#include "local-tarvocloud/handler/shared/shared.h"

namespace local_tarvocloud::handler::shared {

// The exported files of the authenticated domain (the domain and file checks before the
// handlers put it into the context).
class MMExportHandler {
 public:
  void MmExportListPagedSortedFiltered(TVCContext& c) const;
  void MmexportFileMeta(TVCContext& c) const;
  void DeleteMmExportFile(TVCContext& c) const;
};

// After the domain of a shared file's link is found: the caller's access token (header or
// "authToken") must name a user with a role in that domain, else the plain 404 "Not found".
void CheckUserHasRoleInSharedFileDomain(TVCContext& c);

// 307 to the upload service's signed link of a file of the authenticated domain.
void DownloadFileData(TVCContext& c);

// The upload service asks whose quota a request it received falls under; the body is the
// request's headers. Replies are the bare quota or the bare error record.
void AuthorizeRequest(TVCContext& c);

}  // namespace local_tarvocloud::handler::shared
