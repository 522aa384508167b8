#pragma once
// Configuration backups of on-site servers: the stored files and, per node, the commands
// that make and restore them while they wait for the installation.
#include <memory>

#include "local-tarvocloud/model/domain_services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::model {
class FileInfoService;
}

namespace local_tarvocloud::service::backup {

class Service : public model::BackupService {
 public:
  Service(model::Services& services, std::shared_ptr<model::FileInfoService> files,
          const core::Clock& clock = core::SystemClock());

  // A finished command stays as it is, and the call succeeds.
  core::Error CancelCommand(model::DBContext& c, const model::DomainNode& n, int64_t command_id) override;
  core::Result<model::BackupDescription> CreateBackupDescription(model::DBContext& c,
                                                                 const model::BackupDescription& b) override;
  core::Error DeleteBackup(model::DBContext& c, const model::Domain& d, int64_t backup_id) override;
  core::Result<std::optional<model::BackupCommand>> GetLastBackupCommandOnNode(model::DBContext& c,
                                                                               const model::DomainNode& n) override;
  core::Result<model::BackupDescriptionPage> ListBackups(model::DBContext& c, const model::Domain& d,
                                                         const util::ListPageParams& page) override;
  core::Result<std::vector<model::BackupCommand>> ListExpectedBackupCommands(model::DBContext& c,
                                                                             const model::Domain& d) override;
  core::Result<std::vector<model::BackupCommand>> ListLastBackupCommands(model::DBContext& c,
                                                                         const model::Domain& d) override;
  core::Error MakeBackup(model::DBContext& c, const model::DomainNode& n, const model::BackupMetadata& m) override;
  core::Error RestoreBackup(model::DBContext& c, const model::DomainNode& n, const model::Domain& d, int64_t backup_id,
                            const model::BackupMetadata& m) override;
  // Only the newest command of the node and kind takes the reported status: the older ones
  // keep theirs.
  core::Error UpdateBackupCommandStatus(model::DBContext& c, const model::BackupCommand& cmd) override;
  core::Error UploadBackup(model::TVCContext& c, const model::BackupDescription& b, const std::string& data) override;

 private:
  core::Error CheckCommandAvailableForNode(model::DBContext& c, int64_t node_id, const std::string& command);

  model::Services& services_;
  std::shared_ptr<model::FileInfoService> files_;
  const core::Clock& clock_;
};

}  // namespace local_tarvocloud::service::backup
