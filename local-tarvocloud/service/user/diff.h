#pragma once
// The five selections of the security changeset, each with the domain as $1 and the moment
// as $2 (shared with the benchmark that runs them bare).
#include <string>

namespace local_tarvocloud::service::user {

struct ChangesetSQL {
  std::string modified, unassigned, assigned, roles, user_roles;
};
const ChangesetSQL& ChangesetStatements();

}  // namespace local_tarvocloud::service::user
