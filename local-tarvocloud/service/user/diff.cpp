// The security changeset of a domain since a moment, for its on-site servers.
#include "local-tarvocloud/service/user/diff.h"

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/confirm/seal.h"
#include "local-tarvocloud/service/user/user.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::user {
namespace {

// Per user of the domain's assignments (deleted roles included): whether one was open at
// the moment ($2) and whether one is open now, with the newest role of each. One pass over
// the assignments, joined to the users by hash.
constexpr std::string_view kAssignments =
    "WITH a AS (SELECT ur.id, ur.user_id, ur.role_id, (ur.from_time <= $2 AND (ur.to_time IS NULL OR ur.to_time > "
    "$2)) AS open_then, ur.to_time IS NULL AS open_now FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE "
    "r.domain_id = $1), p AS (SELECT user_id, bool_or(open_then) AS had_then, bool_or(open_now) AS has_now, "
    "(array_agg(role_id ORDER BY id DESC) FILTER (WHERE open_then))[1] AS role_then, (array_agg(role_id ORDER BY id "
    "DESC) FILTER (WHERE open_now))[1] AS role_now FROM a GROUP BY user_id) ";

std::string WithAssignments(std::string_view rest) { return std::string(kAssignments).append(rest); }

struct DiffUser {
  int64_t id = 0;
  std::string email, password;
};

core::Result<std::vector<DiffUser>> SelectDiffUsers(db::Queryer& q, const std::string& sql, int64_t domain,
                                                    core::Time since) {
  auto rows = TC_TRY(q.Query(sql, domain, since));
  std::vector<DiffUser> out;
  out.reserve(rows.Count());
  while (rows.Next()) {
    DiffUser u;
    TC_CHECK(rows.Scan(u.id, u.email, u.password));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

const ChangesetSQL& ChangesetStatements() {
  static const ChangesetSQL sql{
      WithAssignments("SELECT u.id, u.email, u.tvn_password FROM users u JOIN p ON p.user_id = u.id WHERE "
                      "u.tvn_change_time > $2 AND u.history_time IS NULL ORDER BY u.id"),
      WithAssignments("SELECT u.id, u.email, u.tvn_password FROM users u JOIN p ON p.user_id = u.id WHERE "
                      "(u.history_time IS NULL AND p.had_then AND NOT p.has_now) OR (u.history_time > $2 AND "
                      "(p.had_then OR p.has_now)) ORDER BY u.id"),
      WithAssignments("SELECT u.id, u.email, u.tvn_password FROM users u JOIN p ON p.user_id = u.id WHERE "
                      "u.tvn_change_time <= $2 AND u.history_time IS NULL AND NOT p.had_then AND p.has_now ORDER BY "
                      "u.id"),
      "SELECT id, name, delete_time IS NULL FROM role WHERE domain_id = $1 AND (tvn_change_time > $2 OR delete_time > "
      "$2) ORDER BY id",
      WithAssignments("SELECT u.id, p.role_then, p.role_now, u.history_time IS NOT NULL FROM users u JOIN p ON "
                      "p.user_id = u.id WHERE (u.history_time IS NULL OR u.history_time > $2) AND (p.role_then IS "
                      "DISTINCT FROM p.role_now OR u.history_time IS NOT NULL) ORDER BY u.id"),
  };
  return sql;
}

// Deleted users are never sent active: one deleted after the moment who held a role of the
// domain then or since goes once, inactive, with no role.
core::Result<model::Sync> Service::GenerateDiff(model::DBContext& c, const model::Domain& d, core::Time since) {
  c.Log().With("since", since.FormatRFC3339Nano()).Debug("generte diff called");
  core::Time now = clock_.Now();
  auto& tx = c.GetTx();
  const ChangesetSQL& sql = ChangesetStatements();

  model::Sync out;
  std::vector<model::UserDiff> users;
  auto append = [&](const std::vector<DiffUser>& list, bool active) -> core::Error {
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
  TC_CHECK(append(TC_TRY(SelectDiffUsers(tx, sql.modified, d.ID, since)), true));
  TC_CHECK(append(TC_TRY(SelectDiffUsers(tx, sql.unassigned, d.ID, since)), false));
  TC_CHECK(append(TC_TRY(SelectDiffUsers(tx, sql.assigned, d.ID, since)), true));

  std::vector<model::RoleDiff> role_list;
  {
    auto rows = TC_TRY(tx.Query(sql.roles, d.ID, since));
    while (rows.Next()) {
      model::RoleDiff r;
      TC_CHECK(rows.Scan(r.ID, r.Name, r.IsActive));
      role_list.push_back(std::move(r));
    }
  }

  std::vector<model::UserRoleDiff> links;
  {
    auto rows = TC_TRY(tx.Query(sql.user_roles, d.ID, since));
    while (rows.Next()) {
      int64_t id = 0;
      std::optional<int64_t> then, current;
      bool deleted = false;
      TC_CHECK(rows.Scan(id, then, current, deleted));
      if (deleted) {
        if (!then && !current) continue;
        links.push_back({id, std::nullopt, false});
      } else if (then != current) {
        links.push_back({id, current, current.has_value()});
      }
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
