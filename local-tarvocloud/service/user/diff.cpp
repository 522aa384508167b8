// The security changeset of a domain since a moment, for its on-site servers.
#include "local-tarvocloud/service/user/diff.h"

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/confirm/seal.h"
#include "local-tarvocloud/service/user/store.h"
#include "local-tarvocloud/service/user/user.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::user {

// Deleted users are never sent active: one deleted after the moment who held a role of the
// domain then or since goes once, inactive, with no role.
core::Result<model::Sync> Service::GenerateDiff(model::DBContext& c, const model::Domain& d, core::Time since) {
  c.Log().With("since", since.FormatRFC3339Nano()).Debug("generte diff called");
  core::Time now = clock_.Now();
  auto& tx = c.GetTx();

  model::Sync out;
  std::vector<model::UserDiff> users;
  auto append = [&](const std::vector<store::ChangesetUser>& list, bool active) -> core::Error {
    for (const auto& u : list) {
      model::UserDiff e;
      e.ID = u.id;
      e.Name = e.Login = e.Email = u.email;
      e.Password = sealer_ ? TC_TRY(sealer_->Open(u.password)) : u.password;
      e.IsActive = active;
      users.push_back(std::move(e));
    }
    return nullptr;
  };
  TC_CHECK(append(TC_TRY(store::listModifiedUsers(tx, d.ID, since)), true));
  TC_CHECK(append(TC_TRY(store::listUnassignedUsers(tx, d.ID, since)), false));
  TC_CHECK(append(TC_TRY(store::listAssignedUsers(tx, d.ID, since)), true));

  std::vector<model::RoleDiff> role_list = TC_TRY(store::listChangedRoles(tx, d.ID, since));

  std::vector<model::UserRoleDiff> links;
  auto changed = TC_TRY(store::listChangedUserRoles(tx, d.ID, since));
  for (const auto& [id, then, current, deleted] : changed) {
    if (deleted) {
      if (!then && !current) continue;
      links.push_back({id, std::nullopt, false});
    } else if (then != current) {
      links.push_back({id, current, current.has_value()});
    }
  }

  bool nothing = users.empty() && role_list.empty() && links.empty();
  out.Diffs.Users = std::move(users);
  out.Diffs.Roles = std::move(role_list);
  out.Diffs.UserRoles = std::move(links);
  out.Timestamp.T = nothing ? since : now;
  return out;
}

}  // namespace local_tarvocloud::service::user
