#pragma once
// The statements on the table "blocked_email": addresses to which nothing more is sent, kept
// trimmed and in lower case by the service. A look-up that finds nothing gives false or an
// empty list, not an error.
#include <string>
#include <vector>

#include "local-tarvocloud/model/notify.h"

namespace db {
class Queryer;
}

namespace local_tarvocloud::service::email::store {

core::Result<std::vector<model::BlockedEmail>> listBlocked(db::Queryer& q);
core::Result<bool> isBlocked(db::Queryer& q, const std::string& email);
// The new row's id.
core::Result<int64_t> insertBlocked(db::Queryer& q, const model::BlockedEmail& b);

}  // namespace local_tarvocloud::service::email::store
