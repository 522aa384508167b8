#pragma once
// The statements on the table "recoveries". A recovery is live while it has no delete time.
// The look-up of one recovery gives none, and no error, when no live row matches; a list that
// finds nothing is empty, and an update of a row that is not live changes nothing.
#include <optional>
#include <string>
#include <vector>

#include "tarvodata/internal/app/supplier/recovery/recovery.h"

namespace db {
class Queryer;
}

namespace tarvodata::internal::app::supplier::recovery::store {

core::Error createRecovery(db::Queryer& q, const Recovery& r);
core::Result<std::optional<Recovery>> getRecoveryByIDAndTeamID(db::Queryer& q, const std::string& id,
                                                               const std::string& team_id);
// The live recoveries of the team's server whose offset has not reached their count; of the
// event type only when one is given.
core::Result<std::vector<Recovery>> getUncompletedRecoveries(db::Queryer& q, const std::string& server_id,
                                                             const std::string& team_id,
                                                             const std::optional<std::string>& event_type);
// Every field but the id, found by the id.
core::Error updateRecovery(db::Queryer& q, const Recovery& r);

}  // namespace tarvodata::internal::app::supplier::recovery::store
