#pragma once
// The statements on the table "storage_quota": the planned storage of a domain (rows with a
// domain id) or of a user (rows with an owner id). Single-row look-ups give the oldest matching
// row, and no record and no error when nothing matches.
#include <optional>

#include "local-tarvocloud/model/more.h"

namespace db {
class Queryer;
}

namespace local_tarvocloud::service::uploader::store {

core::Result<std::optional<model::StorageQuota>> findDomainQuota(db::Queryer& q, int64_t domain_id);
core::Result<std::optional<model::StorageQuota>> findUserQuota(db::Queryer& q, int64_t user_id);
// Until the transaction ends: the first reads of one user's quota make one row between them.
core::Error lockUserQuota(db::Queryer& q, int64_t user_id);
// The new row's id: the domain's, or the user's, id and two quotas of the record.
core::Result<int64_t> insertDomainQuota(db::Queryer& q, const model::StorageQuota& s);
core::Result<int64_t> insertUserQuota(db::Queryer& q, const model::StorageQuota& s);
// The two quotas of the record on the rows of its domain, or its user.
core::Error updateDomainQuota(db::Queryer& q, const model::StorageQuota& s);
core::Error updateUserQuota(db::Queryer& q, const model::StorageQuota& s);

}  // namespace local_tarvocloud::service::uploader::store
