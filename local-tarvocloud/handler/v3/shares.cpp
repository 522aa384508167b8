/*
 * Turns the nullable user lists of a share request into plain vectors for the list services,
 * keeping the order of the entries and dropping the null ones.
 */
#include "local-tarvocloud/handler/v3/shares.h"

#include "local-tarvocloud/handler/backend/models/models.h"

namespace local_tarvocloud::handler::v3 {

std::vector<model::ShareUserItem> ShareItems(
    const std::optional<std::vector<std::optional<backend::models::ShareUserItem>>>& users) {
  std::vector<model::ShareUserItem> out;
  if (!users) return out;
  // A missing email or role becomes an empty string and the user still goes in, so a null followed
  // by a user without a role gives one item whose Role is empty.
  for (const auto& u : *users)
    if (u) out.push_back({.Email = u->Email.value_or(""), .Role = u->Role.value_or("")});
  return out;
}

std::vector<model::DeleteShareUserItem> DeleteShareItems(
    const std::optional<std::vector<std::optional<backend::models::DeleteShareUserItem>>>& users) {
  std::vector<model::DeleteShareUserItem> out;
  if (!users) return out;
  for (const auto& u : *users)
    if (u) out.push_back({.Email = u->Email.value_or("")});
  return out;
}

}  // namespace local_tarvocloud::handler::v3
