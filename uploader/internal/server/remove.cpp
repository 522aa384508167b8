// A stored file deleted with its bytes, or removed from the records only.
#include "uploader/internal/server/internal.h"

namespace uploader::internal::server {

namespace {

// A template because the two routes have different parameter types; KeyOp needs from them just the
// key, the signs and the request.
template <class P>
Reply Delete(Uploader& u, P p, bool full) {
  std::string key;
  if (auto refused = KeyOp(u, p, "file key not specified for delete", key)) return refused;
  logging::Logger l = u.Log().With("key", key);
  // One of the two flows runs, and not before KeyOp has authorized the key; an error from either
  // becomes the failure reply.
  core::Error e = full ? u.Flows().HandleFileDelete(key) : u.Flows().HandleFileRemove(key);
  if (e) {
    l.WithError(e).Error("delete file failed");
    return Fail(u, e);
  }
  l.Debug("file successfully deleted");
  return ops::remove::NewRemoveFileNoContent();
}

}  // namespace

void bindRemove(ops::UploaderFilesStorageAPI& api, Uploader& u) {
  // The flag passed to Delete is what tells the two routes apart.
  api.DeleteDeleteFileHandler =
      std::make_shared<ops::delete_::DeleteFileHandlerFunc>([&u](auto p) { return Delete(u, std::move(p), true); });
  api.RemoveRemoveFileHandler =
      std::make_shared<ops::remove::RemoveFileHandlerFunc>([&u](auto p) { return Delete(u, std::move(p), false); });
}

}  // namespace uploader::internal::server
