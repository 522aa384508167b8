// The security changeset of a domain since a moment, for its on-site servers.
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/confirm/seal.h"
#include "local-tarvocloud/service/user/user.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::user {
namespace {

// Every assignment of the domain's roles, deleted roles included, with whether it was open
// at the moment ($2) and whether it is open now.
constexpr std::string_view kAssignments =
    "WITH a AS (SELECT ur.id, ur.user_id, ur.role_id, (ur.from_time <= $2 AND (ur.to_time IS NULL OR ur.to_time > "
    "$2)) AS open_then, ur.to_time IS NULL AS open_now FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE "
    "r.domain_id = $1) ";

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

// Deleted users are never sent active: one deleted after the moment who held a role of the
// domain then or since goes once, inactive, with no role.
core::Result<model::Sync> Service::GenerateDiff(model::DBContext& c, const model::Domain& d, core::Time since) {
  c.Log().With("since", since.FormatRFC3339Nano()).Debug("generte diff called");
  core::Time now = clock_.Now();
  auto& tx = c.GetTx();
  static const std::string modified = WithAssignments(
      "SELECT u.id, u.email, u.tvn_password FROM users u WHERE u.tvn_change_time > $2 AND u.history_time IS NULL AND "
      "EXISTS (SELECT 1 FROM a WHERE a.user_id = u.id) ORDER BY u.id");
  static const std::string unassigned = WithAssignments(
      "SELECT u.id, u.email, u.tvn_password FROM users u WHERE (u.history_time IS NULL AND EXISTS (SELECT 1 FROM a "
      "WHERE a.user_id = u.id AND a.open_then) AND NOT EXISTS (SELECT 1 FROM a WHERE a.user_id = u.id AND "
      "a.open_now)) OR (u.history_time > $2 AND EXISTS (SELECT 1 FROM a WHERE a.user_id = u.id AND (a.open_then OR "
      "a.open_now))) ORDER BY u.id");
  static const std::string assigned = WithAssignments(
      "SELECT u.id, u.email, u.tvn_password FROM users u WHERE u.tvn_change_time <= $2 AND u.history_time IS NULL AND "
      "NOT EXISTS (SELECT 1 FROM a WHERE a.user_id = u.id AND a.open_then) AND EXISTS (SELECT 1 FROM a WHERE "
      "a.user_id = u.id AND a.open_now) ORDER BY u.id");
  static const std::string roles =
      "SELECT id, name, delete_time IS NULL FROM role WHERE domain_id = $1 AND (tvn_change_time > $2 OR delete_time > "
      "$2) ORDER BY id";
  static const std::string user_roles = WithAssignments(
      "SELECT u.id, (SELECT a.role_id FROM a WHERE a.user_id = u.id AND a.open_then ORDER BY a.id DESC LIMIT 1), "
      "(SELECT a.role_id FROM a WHERE a.user_id = u.id AND a.open_now ORDER BY a.id DESC LIMIT 1), u.history_time IS "
      "NOT NULL FROM users u WHERE u.id IN (SELECT user_id FROM a) AND (u.history_time IS NULL OR u.history_time > $2) "
      "ORDER BY u.id");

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
  TC_CHECK(append(TC_TRY(SelectDiffUsers(tx, modified, d.ID, since)), true));
  TC_CHECK(append(TC_TRY(SelectDiffUsers(tx, unassigned, d.ID, since)), false));
  TC_CHECK(append(TC_TRY(SelectDiffUsers(tx, assigned, d.ID, since)), true));

  std::vector<model::RoleDiff> role_list;
  {
    auto rows = TC_TRY(tx.Query(roles, d.ID, since));
    while (rows.Next()) {
      model::RoleDiff r;
      TC_CHECK(rows.Scan(r.ID, r.Name, r.IsActive));
      role_list.push_back(std::move(r));
    }
  }

  std::vector<model::UserRoleDiff> links;
  {
    auto rows = TC_TRY(tx.Query(user_roles, d.ID, since));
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
