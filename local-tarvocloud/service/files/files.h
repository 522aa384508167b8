#pragma once
// The rows of stored files ("file_info") and the media files on-site servers export into a
// domain ("mm_export_file"), kept in the upload service.
#include <memory>

#include "local-tarvocloud/model/file_services.h"

namespace local_tarvocloud::service::files {

std::shared_ptr<model::FileInfoService> NewFileInfoService();
std::shared_ptr<model::FileService> NewFileService();

}  // namespace local_tarvocloud::service::files
