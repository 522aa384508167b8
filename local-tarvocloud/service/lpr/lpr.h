#pragma once
// Licence-plate lists, their numbers, sharing, spreadsheets and the changes on-site servers
// pull, over the tables "lpr_list", "lpr_number" and "lpr_list_share".
#include <memory>

#include "local-tarvocloud/model/file_services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::lpr {

// What a workbook upload may hold: the body as sent, and each part of it inflated.
struct ExcelBounds {
  size_t MaxBodyBytes = 10 << 20;
  size_t MaxPartBytes = 64 << 20;
};

// Change and removal times come from clock.
std::shared_ptr<model::LPRService> NewLPRService(const core::Clock& clock = core::SystemClock(),
                                                 ExcelBounds bounds = {});

// The access-check failure the operations turn into their own 403 replies.
extern const core::Error ErrNoAccessToList;  // "user has not access to face list"

}  // namespace local_tarvocloud::service::lpr
