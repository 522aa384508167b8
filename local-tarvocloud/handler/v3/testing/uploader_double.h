#pragma once
// An upload service for the component tests of the file, face and list operations: keys
// handed out in turn, deletions recorded (and failed on request), links made from the key.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::v3::testing {

class UploaderDouble : public model::testsupport::UploaderStub {
 public:
  core::Result<model::StorageQuota> GetQuotaForDomain(model::TVCContext&, int64_t id) override {
    model::StorageQuota q;
    q.DomainID = id;
    return q;
  }
  core::Result<model::FileID> UploadFile(const model::UploadFileParams& p) override {
    (void)io::ReadAll(*p.Body);
    std::lock_guard l(mu_);
    ++next_;
    return model::FileID{next_, "key" + std::to_string(next_)};
  }
  core::Error DeleteFile(const std::string& key) override {
    std::lock_guard l(mu_);
    deleted_.push_back(key);
    auto it = delete_fails_.find(key);
    return it == delete_fails_.end() ? nullptr : it->second;
  }
  core::Result<model::FileLinks> CreateLinks(const model::FileID& f) override {
    return model::FileLinks{"dl/" + f.Key, "th/" + f.Key};
  }

  std::vector<std::string> Deleted() const {
    std::lock_guard l(mu_);
    return deleted_;
  }
  void FailDelete(const std::string& key, core::Error err) {
    std::lock_guard l(mu_);
    delete_fails_[key] = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  int64_t next_ = 0;
  std::vector<std::string> deleted_;
  std::map<std::string, core::Error> delete_fails_;
};

}  // namespace local_tarvocloud::handler::v3::testing
