/*
 * Lets a test run its own code just before and just after each storage or repository operation,
 * and builds a service object from components the test picks. Each wrapper method hands its name,
 * a key and a lambda to Around, which runs the before hook, the real operation and the after hook,
 * then returns the real result. The wrappers change neither arguments nor results. Facade puts the
 * real request flows on top, so a flow under test reaches the hooks through the ordinary getters.
 */
#include "uploader/internal/testing/hooks.h"

#include "platform/core/panic.h"
#include "uploader/internal/handler/flows.h"

namespace uploader::internal::testsupport {

using internal::model::File;
using internal::model::FilePart;

// The lambda captures by reference, which holds because Around runs it before returning. Tests
// compare the literal name, so it has to match the method.
core::Error HookedStorage::WriteFile(const File& file, std::string_view data) {
  return Around("WriteFile", file.key, [&] { return s_.WriteFile(file, data); });
}
// The stream is still unread in the before hook and has been through the operation in the after
// hook.
core::Error HookedStorage::WriteFileFromStream(const File& file, io::Reader& stream) {
  return Around("WriteFileFromStream", file.key, [&] { return s_.WriteFileFromStream(file, stream); });
}
// The after hook also runs when the operation failed, and it is not told the outcome.
core::Result<std::string> HookedStorage::GetFile(const std::string& key) {
  return Around("GetFile", key, [&] { return s_.GetFile(key); });
}
// The after hook fires once the stream is obtained, before the caller has read from it.
core::Result<std::unique_ptr<io::Reader>> HookedStorage::GetFileStream(const std::string& key) {
  return Around("GetFileStream", key, [&] { return s_.GetFileStream(key); });
}
core::Error HookedStorage::RemoveFile(const std::string& key) {
  return Around("RemoveFile", key, [&] { return s_.RemoveFile(key); });
}
// In the after hook the upload may already exist while the flow has not yet received its id.
core::Result<std::string> HookedStorage::InitMultipartFileWrite(const File& file) {
  return Around("InitMultipartFileWrite", file.key, [&] { return s_.InitMultipartFileWrite(file); });
}
// The hook learns neither the part number nor the upload id; a test that wants one particular part
// has to count calls.
core::Result<FilePart> HookedStorage::WriteMultipartFile(const std::string& key, const std::string& upload_id,
                                                         int part_number, io::Reader& stream, int64_t size) {
  return Around("WriteMultipartFile", key,
                [&] { return s_.WriteMultipartFile(key, upload_id, part_number, stream, size); });
}
core::Error HookedStorage::CommitMultipartFile(const File& file) {
  return Around("CommitMultipartFile", file.key, [&] { return s_.CommitMultipartFile(file); });
}
core::Error HookedStorage::AbortMultipartFile(const File& file) {
  return Around("AbortMultipartFile", file.key, [&] { return s_.AbortMultipartFile(file); });
}
core::Result<std::string> HookedStorage::GenerateDownloadLink(const std::string& key) {
  return Around("GenerateDownloadLink", key, [&] { return s_.GenerateDownloadLink(key); });
}

namespace {
// Gives operations that take a numeric id a key in text form: 42 becomes "42".
std::string Id(uint32_t id) { return std::to_string(id); }
}  // namespace

// Operations that concern no single file or entity pass an empty key, so a hook can tell them
// apart only by name.
core::Error HookedRepository::InitModel(bool with_file_info) {
  return Around("InitModel", "", [&] { return r_.InitModel(with_file_info); });
}
// The key refers to f's own field, so the after hook sees whatever value the operation left there.
core::Error HookedRepository::CreateFileMetadata(File& f) {
  return Around("CreateFileMetadata", f.key, [&] { return r_.CreateFileMetadata(f); });
}
// A hook that changes the stored row at this point leaves f out of date, which is how a test
// stages a lost race.
core::Error HookedRepository::UpdateFileMetadata(File& f) {
  return Around("UpdateFileMetadata", f.key, [&] { return r_.UpdateFileMetadata(f); });
}
core::Error HookedRepository::DeleteFileMetadata(File& f) {
  return Around("DeleteFileMetadata", f.key, [&] { return r_.DeleteFileMetadata(f); });
}
// The time was fixed by the caller, so a slow before hook does not shift the expiry check.
core::Result<bool> HookedRepository::DeleteExpiredPartialFileMetadata(File& f, core::Time now) {
  return Around("DeleteExpiredPartialFileMetadata", f.key, [&] { return r_.DeleteExpiredPartialFileMetadata(f, now); });
}
// The temporary text lives until the whole call expression ends, so both hooks may read it.
core::Result<File> HookedRepository::GetFileMetadataByID(uint32_t id) {
  return Around("GetFileMetadataByID", Id(id), [&] { return r_.GetFileMetadataByID(id); });
}
core::Result<File> HookedRepository::GetFileMetadataByKey(const std::string& key) {
  return Around("GetFileMetadataByKey", key, [&] { return r_.GetFileMetadataByKey(key); });
}
core::Result<std::vector<File>> HookedRepository::GetExpiredPartialFilesMetadata(core::Time now, int limit) {
  return Around("GetExpiredPartialFilesMetadata", "", [&] { return r_.GetExpiredPartialFilesMetadata(now, limit); });
}
// The key is the id the page starts after: a walk that asks after 0 and then after 50 shows up as
// "0" and "50".
core::Result<std::vector<File>> HookedRepository::GetExpiredPartialFilesMetadataAfter(core::Time now, uint32_t after_id,
                                                                                      int limit) {
  return Around("GetExpiredPartialFilesMetadataAfter", Id(after_id),
                [&] { return r_.GetExpiredPartialFilesMetadataAfter(now, after_id, limit); });
}
core::Result<std::vector<File>> HookedRepository::GetExpiredFilesMetadata(core::Time now) {
  return Around("GetExpiredFilesMetadata", "", [&] { return r_.GetExpiredFilesMetadata(now); });
}
// Reports the id of the file the thumbnail belongs to, not a thumbnail id.
core::Error HookedRepository::CreateThumbnail(Thumbnail& t) {
  return Around("CreateThumbnail", Id(t.file_id), [&] { return r_.CreateThumbnail(t); });
}
core::Error HookedRepository::DeleteThumbnail(const Thumbnail& t) {
  return Around("DeleteThumbnail", Id(t.file_id), [&] { return r_.DeleteThumbnail(t); });
}
core::Result<Repository::Thumbnail> HookedRepository::GetThumbnail(uint32_t id) {
  return Around("GetThumbnail", Id(id), [&] { return r_.GetThumbnail(id); });
}
// The type is not passed to the hook, so entities of different types with equal ids look the same
// there.
core::Result<std::optional<Repository::Quota>> HookedRepository::GetEntityQuota(const std::string& type,
                                                                                const std::string& id) {
  return Around("GetEntityQuota", id, [&] { return r_.GetEntityQuota(type, id); });
}
core::Result<std::optional<Repository::Quota>> HookedRepository::CheckAndUpdateQuota(
    int64_t size, const std::optional<Quota>& allowance) {
  // Without an allowance there is no entity to name, so the key is empty and the optional is never
  // dereferenced.
  return Around("CheckAndUpdateQuota", allowance ? allowance->entity_id : "",
                [&] { return r_.CheckAndUpdateQuota(size, allowance); });
}
// Accepts an empty charge as well; the repository receives it unchanged and decides what that
// means.
core::Error HookedRepository::RollbackQuota(const std::optional<Quota>& charge) {
  return Around("RollbackQuota", charge ? charge->entity_id : "", [&] { return r_.RollbackQuota(charge); });
}
core::Error HookedRepository::UpdateFileInfoAsDeleted(const std::string& key, core::Time t) {
  return Around("UpdateFileInfoAsDeleted", key, [&] { return r_.UpdateFileInfoAsDeleted(key, t); });
}
core::Result<File> HookedRepository::GetLastFileMetadata() {
  return Around("GetLastFileMetadata", "", [&] { return r_.GetLastFileMetadata(); });
}
core::Error HookedRepository::UpdateQuota(const Quota& q) {
  return Around("UpdateQuota", q.entity_id, [&] { return r_.UpdateQuota(q); });
}
core::Error HookedRepository::AddFileInfo(internal::model::FileInfo& info) {
  return Around("AddFileInfo", info.key, [&] { return r_.AddFileInfo(info); });
}
// start_id stays hidden from the hook, unlike the after_id of the paged query above.
core::Result<int64_t> HookedRepository::CountTotalFilesToProcess(int64_t start_id) {
  return Around("CountTotalFilesToProcess", "", [&] { return r_.CountTotalFilesToProcess(start_id); });
}
core::Result<std::pair<std::vector<File>, int64_t>> HookedRepository::GetFilesToProcess(int64_t start_id) {
  return Around("GetFilesToProcess", "", [&] { return r_.GetFilesToProcess(start_id); });
}
core::Result<std::vector<std::string>> HookedRepository::GetThumbnailsKeysFromFileInfo() {
  return Around("GetThumbnailsKeysFromFileInfo", "", [&] { return r_.GetThumbnailsKeysFromFileInfo(); });
}
core::Error HookedRepository::RemoveThumbnailsFromFileInfo() {
  return Around("RemoveThumbnailsFromFileInfo", "", [&] { return r_.RemoveThumbnailsFromFileInfo(); });
}

// flows_ is declared last in the class, so the pointers and the logger are already set when the
// handler receives *this; moving it up would hand over a half-built object. The components are
// borrowed, not owned, and must outlive the facade.
Facade::Facade(Storage* storage, Repository* repo, Thumbnailer* thumbs, Authorizer* auth, MetricsRegistry* metrics,
               logging::Logger log, int64_t partial_ttl_hours)
    : storage_(storage),
      repo_(repo),
      thumbs_(thumbs),
      auth_(auth),
      metrics_(metrics),
      log_(std::move(log)),
      flows_(handler::NewFileRequestsHandler(*this, partial_ttl_hours, 31)) {}

namespace {
// The check happens on use, not in the constructor, so a test may leave out what its flow never
// touches. Reaching a null component stops with its name instead of a crash on a null reference.
template <class T>
T& Present(T* p, const char* what) {
  if (!p) core::Panic(std::string("this test's service has no ") + what);
  return *p;
}
}  // namespace

Storage& Facade::GetStorage() { return Present(storage_, "storage"); }
Repository& Facade::GetRepository() { return Present(repo_, "repository"); }
Thumbnailer& Facade::GetThumbnailer() { return Present(thumbs_, "thumbnailer"); }
Authorizer& Facade::GetAuthorizer() { return Present(auth_, "authorizer"); }
MetricsRegistry& Facade::GetMetrics() { return Present(metrics_, "metrics"); }

}  // namespace uploader::internal::testsupport
