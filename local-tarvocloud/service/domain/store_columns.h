#pragma once
// The column lists that stand for a whole row of their table. The store's tests check them
// against the migrated tables: a column added to a table and not here fails them. (The armed-
// mode periods are written by model::TvnSyncArmedModeColumns, checked the same way.)
#include <string_view>

namespace local_tarvocloud::service::domain::store::columns {

// Every column of a domain row, for statements that select from "domain d".
inline constexpr std::string_view kDomain =
    "d.id, d.create_user_id, d.create_time, d.name, d.description, COALESCE(d.secret, ''::bytea) AS secret, d.mm_size, "
    "d.email_limit_per_day, "
    "COALESCE(d.event_limit, 10000) AS event_limit, d.history_time, d.history_user_id, d.type, d.node_name, "
    "d.run_data_loader, d.run_proxy, d.is_service, d.is_visible, d.private_key, d.public_key, "
    "d.vms_version::text AS vms_version";
// Every column of "domain_node".
inline constexpr std::string_view kNode = "id, domain_id, name, status, history_time";

}  // namespace local_tarvocloud::service::domain::store::columns
