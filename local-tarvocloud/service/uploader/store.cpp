/*
 * Keeps the planned storage limits of domains and users as rows of one table and hands database
 * errors back to the caller. The statements run on the Queryer they are given, so the caller
 * decides which transaction they belong to. For a user's first row the caller takes lockUserQuota,
 * looks with findUserQuota and then inserts, within one transaction. The updates change existing
 * rows and create none.
 */
#include "local-tarvocloud/service/uploader/store.h"

#include "local-tarvocloud/model/more_fields.h"
#include "platform/db/db.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::uploader::store {

core::Result<std::optional<model::StorageQuota>> findDomainQuota(db::Queryer& q, int64_t domain_id) {
  return db::Find<model::StorageQuota>(q, "SELECT * FROM storage_quota WHERE domain_id = $1 ORDER BY id LIMIT 1",
                                       domain_id);
}

core::Result<std::optional<model::StorageQuota>> findUserQuota(db::Queryer& q, int64_t user_id) {
  return db::Find<model::StorageQuota>(q, "SELECT * FROM storage_quota WHERE owner_id = $1 ORDER BY id LIMIT 1",
                                       user_id);
}

core::Error lockUserQuota(db::Queryer& q, int64_t user_id) {
  // The user id is the seed of the hash, so different users normally get different lock numbers. A
  // chance clash makes one of them wait but mixes no rows.
  return q.Exec("SELECT pg_advisory_xact_lock(hashtextextended('storage_quota.user', $1))", user_id).error();
}

core::Result<int64_t> insertDomainQuota(db::Queryer& q, const model::StorageQuota& s) {
  int64_t id = 0;
  TC_CHECK(q.QueryRow("INSERT INTO storage_quota (domain_id, domain_daily_quota, domain_monthly_quota) "
                      "VALUES ($1, $2, $3) RETURNING id",
                      s.DomainID, s.DomainDailyQuota, s.DomainMonthlyQuota)
               .Scan(id));
  return id;
}

core::Result<int64_t> insertUserQuota(db::Queryer& q, const model::StorageQuota& s) {
  int64_t id = 0;
  TC_CHECK(q.QueryRow("INSERT INTO storage_quota (owner_id, user_daily_quota, user_monthly_quota) "
                      "VALUES ($1, $2, $3) RETURNING id",
                      s.UserID, s.UserDailyQuota, s.UserMonthlyQuota)
               .Scan(id));
  return id;
}

core::Error updateDomainQuota(db::Queryer& q, const model::StorageQuota& s) {
  // DomainID must be set, as it is dereferenced here. With no matching row the statement changes
  // nothing and still reports no error.
  return q
      .Exec("UPDATE storage_quota SET domain_daily_quota = $2, domain_monthly_quota = $3 WHERE domain_id=$1",
            *s.DomainID, s.DomainDailyQuota, s.DomainMonthlyQuota)
      .error();
}

core::Error updateUserQuota(db::Queryer& q, const model::StorageQuota& s) {
  // UserID must be set, for the same reason.
  return q
      .Exec("UPDATE storage_quota SET user_daily_quota = $2, user_monthly_quota = $3 WHERE owner_id=$1", *s.UserID,
            s.UserDailyQuota, s.UserMonthlyQuota)
      .error();
}

}  // namespace local_tarvocloud::service::uploader::store
