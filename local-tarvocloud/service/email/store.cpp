/*
 * Runs its statements through the Queryer it is given, so they belong to the caller's transaction
 * when that is what the caller passes.
 */
#include "local-tarvocloud/service/email/store.h"

#include "local-tarvocloud/model/notify_fields.h"
#include "platform/db/db.h"

namespace local_tarvocloud::service::email::store {

core::Result<std::vector<model::BlockedEmail>> listBlocked(db::Queryer& q) {
  return db::Select<model::BlockedEmail>(q, "SELECT * FROM blocked_email");
}

core::Result<bool> isBlocked(db::Queryer& q, const std::string& email) {
  auto rows = TC_TRY(q.Query("SELECT EXISTS (SELECT 1 FROM blocked_email WHERE email = $1)", email));
  bool found = false;
  if (rows.Next()) TC_CHECK(rows.Scan(found));
  return found;
}

core::Result<int64_t> insertBlocked(db::Queryer& q, const model::BlockedEmail& b) {
  auto rows = TC_TRY(q.Query("INSERT INTO blocked_email (email, time_created, reason) VALUES ($1, $2, $3) RETURNING id",
                             b.Email, b.TimeCreated, b.Reason));
  int64_t id = 0;
  if (rows.Next()) TC_CHECK(rows.Scan(id));
  return id;
}

}  // namespace local_tarvocloud::service::email::store
