#pragma once
// The users of a share request as the list services take them, for the face and plate
// lists alike; an absent list or item names nobody.
#include <optional>
#include <vector>

#include "local-tarvocloud/model/list_params.h"

namespace local_tarvocloud::handler::backend::models {
struct ShareUserItem;
struct DeleteShareUserItem;
}  // namespace local_tarvocloud::handler::backend::models

namespace local_tarvocloud::handler::v3 {

std::vector<model::ShareUserItem> ShareItems(
    const std::optional<std::vector<std::optional<backend::models::ShareUserItem>>>& users);
std::vector<model::DeleteShareUserItem> DeleteShareItems(
    const std::optional<std::vector<std::optional<backend::models::DeleteShareUserItem>>>& users);

}  // namespace local_tarvocloud::handler::v3
