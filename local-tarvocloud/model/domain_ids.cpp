/*
 * Reads a list's ids through its virtual `Len` and `GetID`; an empty list gives an empty vector.
 */
#include "local-tarvocloud/model/domain_ids.h"

namespace local_tarvocloud::model {

std::vector<int64_t> GetIDs(const IDGettersList& list) {
  std::vector<int64_t> ids;
  const int n = list.Len();
  // A negative length cast to `size_t` would ask for an enormous reservation.
  if (n > 0) ids.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i++) ids.push_back(list.GetID(i));
  return ids;
}

}  // namespace local_tarvocloud::model
