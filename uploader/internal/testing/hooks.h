#pragma once
// Components of the service with a hook around each operation, for tests that make a second
// actor act at an exact point of a flow (a commit between a part's write and its record, a
// thumbnail between a deletion's read and its update), and a facade over such components.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "uploader/uploader.h"

namespace uploader::internal::testsupport {

// Called before and after an operation with its name ("WriteMultipartFile", ...) and its key
// (a file id as text where the operation takes an id); an unset hook does nothing.
using Hook = std::function<void(std::string_view op, const std::string& key)>;

class Hooked {
 public:
  Hook before, after;

 protected:
  template <class F>
  auto Around(std::string_view op, const std::string& key, F&& f) {
    if (before) before(op, key);
    auto r = f();
    if (after) after(op, key);
    return r;
  }
};

class HookedStorage : public Storage, public Hooked {
 public:
  explicit HookedStorage(Storage& s) : s_(s) {}

  core::Error WriteFile(const internal::model::File& file, std::string_view data) override;
  core::Error WriteFileFromStream(const internal::model::File& file, io::Reader& stream) override;
  core::Result<std::string> GetFile(const std::string& key) override;
  core::Result<std::unique_ptr<io::Reader>> GetFileStream(const std::string& key) override;
  core::Error RemoveFile(const std::string& key) override;
  core::Result<std::string> InitMultipartFileWrite(const internal::model::File& file) override;
  core::Result<internal::model::FilePart> WriteMultipartFile(const std::string& key, const std::string& upload_id,
                                                             int part_number, io::Reader& stream,
                                                             int64_t size) override;
  core::Error CommitMultipartFile(const internal::model::File& file) override;
  core::Error AbortMultipartFile(const internal::model::File& file) override;
  core::Result<std::string> GenerateDownloadLink(const std::string& key) override;

 private:
  Storage& s_;
};

class HookedRepository : public Repository, public Hooked {
 public:
  explicit HookedRepository(Repository& r) : r_(r) {}

  core::Error InitModel(bool with_file_info) override;
  core::Error CreateFileMetadata(File& f) override;
  core::Error UpdateFileMetadata(File& f) override;
  core::Error DeleteFileMetadata(File& f) override;
  core::Result<bool> DeleteExpiredPartialFileMetadata(File& f, core::Time now) override;
  core::Result<File> GetFileMetadataByID(uint32_t id) override;
  core::Result<File> GetFileMetadataByKey(const std::string& key) override;
  core::Result<std::vector<File>> GetExpiredPartialFilesMetadata(core::Time now, int limit) override;
  core::Result<std::vector<File>> GetExpiredPartialFilesMetadataAfter(core::Time now, uint32_t after_id,
                                                                      int limit) override;
  core::Result<std::vector<File>> GetExpiredFilesMetadata(core::Time now) override;
  core::Error CreateThumbnail(Thumbnail& t) override;
  core::Error DeleteThumbnail(const Thumbnail& t) override;
  core::Result<Thumbnail> GetThumbnail(uint32_t id) override;
  core::Result<std::optional<Quota>> GetEntityQuota(const std::string& type, const std::string& id) override;
  core::Result<std::optional<Quota>> CheckAndUpdateQuota(int64_t size, const std::optional<Quota>& allowance) override;
  core::Error RollbackQuota(const std::optional<Quota>& charge) override;
  core::Error UpdateFileInfoAsDeleted(const std::string& key, core::Time t) override;
  core::Result<File> GetLastFileMetadata() override;
  core::Error UpdateQuota(const Quota& q) override;
  core::Error AddFileInfo(internal::model::FileInfo& info) override;
  core::Result<int64_t> CountTotalFilesToProcess(int64_t start_id) override;
  core::Result<std::pair<std::vector<File>, int64_t>> GetFilesToProcess(int64_t start_id) override;
  core::Result<std::vector<std::string>> GetThumbnailsKeysFromFileInfo() override;
  core::Error RemoveThumbnailsFromFileInfo() override;

 private:
  Repository& r_;
};

// The service object over components a test made, with the service's own flows over it
// (partial uploads live partial_ttl_hours, "mmexport" files 31 days). Components without a
// part in a test may be null; reaching one panics.
class Facade : public Uploader {
 public:
  Facade(Storage* storage, Repository* repo, Thumbnailer* thumbs, Authorizer* auth, MetricsRegistry* metrics,
         logging::Logger log, int64_t partial_ttl_hours = 24);
  RequestsHandler& Flows() override { return *flows_; }
  Storage& GetStorage() override;
  Repository& GetRepository() override;
  Thumbnailer& GetThumbnailer() override;
  Authorizer& GetAuthorizer() override;
  MetricsRegistry& GetMetrics() override;
  const std::string& GetHostName() const override { return host_; }
  logging::Logger Log() const override { return log_; }
  core::Error Shutdown() override { return nullptr; }

 private:
  Storage* storage_;
  Repository* repo_;
  Thumbnailer* thumbs_;
  Authorizer* auth_;
  MetricsRegistry* metrics_;
  logging::Logger log_;
  std::string host_ = "test-host";
  std::unique_ptr<RequestsHandler> flows_;
};

}  // namespace uploader::internal::testsupport
