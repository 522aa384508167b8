#pragma once
// Shared by the sources of the domain service only.
#include <optional>
#include <string>
#include <string_view>

#include "local-tarvocloud/model/context_fwd.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/core.h"
#include "platform/db/db.h"

namespace local_tarvocloud::service::domain::internal {

// An error with a reply key, description and status.
inline core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}
// The reply error with status, key and description, as the backend API answers it.
core::Error HTTPErr(model::DBContext& c, int code, std::string key, std::string description);
// "domain.not.found" with status 404 for an operation whose domain is missing.
core::Error DomainNotFound(model::DBContext& c, int64_t id);

// Base64 with the URL alphabet and padding, both ways; decoding is strict.
std::string URLBase64(std::string_view data);
core::Result<std::string> URLBase64Decode(std::string_view text);

// Every column of a domain row, for statements that select from "domain d".
inline constexpr std::string_view kDomainColumns =
    "d.id, d.create_user_id, d.create_time, d.name, d.description, COALESCE(d.secret, ''::bytea) AS secret, d.mm_size, "
    "d.email_limit_per_day, "
    "COALESCE(d.event_limit, 10000) AS event_limit, d.history_time, d.history_user_id, d.type, d.node_name, "
    "d.run_data_loader, d.run_proxy, d.is_service, d.is_visible, d.private_key, d.public_key, "
    "d.vms_version::text AS vms_version";

// Inserts the row (the secret by a second statement when there is one) and sets its id.
core::Error InsertDomain(db::Queryer& q, model::Domain& d);

// Marks the domain deleted, naming the user when one is given.
core::Error DropDomain(db::Queryer& q, int64_t domain_id, const model::User* u, core::Time now);

core::Result<std::optional<model::Domain>> LoadDomain(db::Queryer& q, int64_t id);
core::Result<std::optional<model::Domain>> LoadAnyDomain(db::Queryer& q, int64_t id);

}  // namespace local_tarvocloud::service::domain::internal
