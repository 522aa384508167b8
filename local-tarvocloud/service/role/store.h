#pragma once
// The statements on the tables "role" and "user_role". A live role has no delete time, an
// active assignment no end time. Single-row look-ups give no record and no error when
// nothing matches.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/role/role.h"

namespace db {
class Queryer;
}

namespace local_tarvocloud::service::role::store {

// Names are compared trimmed and in lower case.
core::Result<bool> roleExists(db::Queryer& q, int64_t domain_id, const std::string& name);
core::Result<std::optional<model::Role>> findRoleByName(db::Queryer& q, int64_t domain_id, const std::string& name);
core::Result<std::optional<model::Role>> getRoleByID(db::Queryer& q, int64_t id);
// Trimmed, compared in upper case.
core::Result<std::optional<model::Role>> getRoleByNameAndDomain(db::Queryer& q, int64_t domain_id,
                                                                const std::string& name);
core::Error updateRoleName(db::Queryer& q, int64_t id, const std::string& name);
core::Result<std::vector<model::Role>> listRolesByDomain(db::Queryer& q, int64_t domain_id);
core::Result<std::vector<std::string>> listUniqueRoleNamesByDomains(db::Queryer& q, const std::vector<int64_t>& ids);
core::Result<std::vector<DomainRoleRow>> getRolesOfUserForDomains(db::Queryer& q, int64_t user_id,
                                                                  const std::vector<int64_t>& domain_ids);
core::Error createRole(db::Queryer& q, model::Role& r);
core::Error createUserRole(db::Queryer& q, const model::UserRole& ur);
core::Error createUserRoleBulk(db::Queryer& q, const std::vector<model::UserRole>& rows);
core::Result<std::optional<model::UserRole>> getUserRoleByID(db::Queryer& q, int64_t id);
// Only while the row is active at now.
core::Error updateUserRole(db::Queryer& q, int64_t id, int64_t role_id, core::Time now);
// Only while no assignment of the role is active at t.
core::Error markRoleDeleted(db::Queryer& q, int64_t id, core::Time t);
core::Error unassignUserRole(db::Queryer& q, int64_t id, core::Time t, std::optional<int64_t> by);
// "revoked access domain not found" unless the user holds the role actively.
core::Result<int64_t> getRevokedAccessDomainID(db::Queryer& q, int64_t user_id, int64_t role_id);
core::Result<std::optional<model::UserRole>> getActiveUserRoleByUserAndDomain(db::Queryer& q, int64_t user_id,
                                                                              int64_t domain_id);
core::Result<std::optional<model::UserRole>> getActiveUserRoleByUserAndRole(db::Queryer& q, int64_t user_id,
                                                                            int64_t role_id);
core::Result<std::optional<model::Role>> getActiveRoleByUserInDomainOfRole(db::Queryer& q, int64_t user_id,
                                                                           int64_t role_id);
core::Result<std::optional<model::Role>> getActiveRoleByUserAndDomain(db::Queryer& q, int64_t user_id,
                                                                      int64_t domain_id);
core::Result<std::vector<model::Role>> listAllRolesByUser(db::Queryer& q, int64_t user_id);
core::Result<std::vector<model::UserRole>> listAllUserRolesByUser(db::Queryer& q, int64_t user_id);
core::Result<std::vector<model::UserRoleInfo>> listActiveRolesByUser(db::Queryer& q, int64_t user_id);
core::Result<std::vector<model::UserRoleInfo>> listActiveUserRolesByDomain(db::Queryer& q, int64_t domain_id);

}  // namespace local_tarvocloud::service::role::store
