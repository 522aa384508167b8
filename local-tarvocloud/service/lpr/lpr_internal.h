#pragma once
// Pieces of the plate-list service that its own sources share.
#include <string>
#include <vector>

#include "local-tarvocloud/model/more.h"
#include "platform/core/result.h"

namespace local_tarvocloud::service::lpr::internal {

// A workbook of one sheet "Sheet1": per number a row of 14 points, the number in A and the
// comment (empty when none) in B, both as text.
core::Result<std::string> WriteNumbersWorkbook(const std::vector<model::LPRNumber>& numbers);

}  // namespace local_tarvocloud::service::lpr::internal
