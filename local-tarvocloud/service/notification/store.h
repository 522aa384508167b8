#pragma once
// The statements on the table "user_device": the mobile devices that get a domain's pushes.
// A device is active while it has no delete time. Single-row look-ups give no record and no
// error when nothing matches.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/more.h"

namespace db {
class Queryer;
}

namespace local_tarvocloud::service::notification::store {

core::Result<model::UserDevice> save(db::Queryer& q, model::UserDevice d);
core::Error updateCreateTime(db::Queryer& q, const model::UserDevice& d);
core::Result<std::vector<model::UserDevice>> listActiveByUser(db::Queryer& q, int64_t user_id);
core::Result<std::vector<model::UserDevice>> listActiveByDomain(db::Queryer& q, int64_t domain_id);
core::Result<std::optional<model::UserDevice>> getByUserTokenAndType(db::Queryer& q, int64_t user_id,
                                                                     std::string_view kind, const std::string& token,
                                                                     int64_t domain_id);
core::Result<std::optional<model::UserDevice>> getByDomainTokenAndType(db::Queryer& q, int64_t domain_id,
                                                                       std::string_view kind, const std::string& token);
core::Error deleteDomainDevice(db::Queryer& q, int64_t domain_id, const std::string& token, core::Time now);
core::Error deleteUserDevice(db::Queryer& q, int64_t domain_id, int64_t user_id, const std::string& token,
                             core::Time now);
// The recipients of a domain's pushes: its own active rows only, so no push leaves the tenant.
core::Result<std::vector<model::UserDevice>> listDevicesByDomain(db::Queryer& q, int64_t domain_id);
core::Result<std::vector<model::UserDevice>> listActiveDevicesByUserIDAndDomainID(db::Queryer& q, int64_t user_id,
                                                                                  int64_t domain_id);
// Within the domain only: a phone shared by two tenants is muted by each on its own.
core::Error setSnoozeUserDevice(db::Queryer& q, std::optional<core::Time> until, const std::string& token,
                                int64_t domain_id);
core::Result<std::optional<model::UserDevice>> getDeviceByToken(db::Queryer& q, const std::string& token,
                                                                int64_t domain_id);

}  // namespace local_tarvocloud::service::notification::store
