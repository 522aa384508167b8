#pragma once
// Face lists, their faces and photographs, sharing, and the changes on-site servers pull,
// over the tables "face_list", "face" and "face_list_share".
#include <memory>

#include "local-tarvocloud/model/file_services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::faces {

struct Options {
  int Workers = 0;  // photographs a bulk upload stores at once; 0: one per logical processor
};

std::shared_ptr<model::FaceService> NewFaceService(std::shared_ptr<model::FileInfoService> files,
                                                   const core::Clock& clock = core::SystemClock(), Options o = {});

// Surname, name and department as a photograph's file name gives them.
struct NameParts {
  std::string Name;
  std::optional<std::string> Surname, Department;
};
NameParts NamesFromFileName(const std::string& file_name);

}  // namespace local_tarvocloud::service::faces
