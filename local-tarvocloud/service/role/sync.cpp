// The merge of an on-site server's roles into the cloud's roles of its domain.
#include <algorithm>
#include <map>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/role/role.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/strings.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::role {
namespace {

// This is compared as a whole string with ErrorStr, so it has to match the text the role
// operations put there. With any difference, a taken name would end the merge instead of skipping
// one role.
constexpr std::string_view kNameTaken = "role.with.that.name.already.exists";

// Cloud administration is the cloud's own: an on-site server can neither grant nor take it,
// however it spells the name.
bool NamedAdmin(std::string_view name) { return core::strings::EqualFold(core::strings::TrimSpace(name), "admin"); }

// An error that AsAppError does not recognise gives null and counts as not taken, so callers
// return it instead of skipping the role.
bool IsNameTaken(const core::Error& err) {
  const auto* e = util::AsAppError(err);
  return e && e->ErrorStr == kNameTaken;
}

// create and update hold on-site records, since the name to write comes from there. remove holds
// cloud records, as those roles have no on-site counterpart.
struct Comparison {
  std::vector<model::OnSiteRole> create, update;
  std::vector<model::Role> remove;
};

// Merges two lists sorted by cloud id in one pass; both are taken by value, so the sorts leave the
// caller's lists alone. On-site CloudIDs {0, 3, 7} against cloud ids {3, 5} create 0, compare the
// names of 3, remove 5, and create 7 from the tail loop.
Comparison CompareRoleLists(std::vector<model::OnSiteRole> onsite, std::vector<model::Role> cloud) {
  std::sort(onsite.begin(), onsite.end(), [](const auto& a, const auto& b) { return a.CloudID < b.CloudID; });
  std::sort(cloud.begin(), cloud.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  Comparison out;
  size_t i = 0, j = 0;
  while (i < onsite.size() && j < cloud.size()) {
    if (cloud[j].ID < onsite[i].CloudID) {
      out.remove.push_back(cloud[j++]);
    } else if (onsite[i].CloudID < cloud[j].ID) {
      // This id has no cloud role: it may be 0, for a role never linked, or the id of a role the
      // cloud no longer lists. Both are created anew.
      out.create.push_back(onsite[i++]);
    } else {
      if (onsite[i].Name != cloud[j].Name) out.update.push_back(onsite[i]);
      i++;
      j++;
    }
  }
  for (; j < cloud.size(); j++) out.remove.push_back(cloud[j]);
  for (; i < onsite.size(); i++) out.create.push_back(onsite[i]);
  return out;
}

// Joins each assignment to its user and role by on-site index, then to the cloud's assignment row
// by the user's CloudID. The maps hold pointers into the argument vectors, so they are good only
// within this call.
std::vector<model::UserRoleReLink> GetUserRolesToRelink(const std::vector<model::OnSiteRole>& roles,
                                                        const std::vector<model::OnSiteAssignment>& assignments,
                                                        const std::vector<model::OnSiteUser>& users,
                                                        const std::vector<model::UserRoleInfo>& rows,
                                                        const logging::Logger& log) {
  std::map<std::string, const model::OnSiteRole*> by_role;
  for (const auto& r : roles) by_role[r.Index] = &r;
  std::map<std::string, const model::OnSiteUser*> by_user;
  for (const auto& u : users) by_user[u.Index] = &u;
  std::map<int64_t, const model::UserRoleInfo*> row_of;
  for (const auto& r : rows) row_of[r.UserID] = &r;
  std::vector<model::UserRoleReLink> out;
  for (const auto& a : assignments) {
    auto u = by_user.find(a.UserID);
    auto r = by_role.find(a.RoleID);
    if (u == by_user.end() || r == by_role.end()) {
      log.With("userIndex", a.UserID).With("roleIndex", a.RoleID).Warn("assignment names an unknown user or role");
      continue;
    }
    // Relinking concerns users the cloud already knows, given a role that has no cloud id yet. The
    // result therefore carries the role's name: its id does not exist until the merge has created
    // it.
    if (u->second->CloudID <= 0 || r->second->CloudID != 0) continue;
    auto row = row_of.find(u->second->CloudID);
    if (row == row_of.end()) {
      log.With("userId", u->second->CloudID).Warn("cloud user has no assignment in the domain to relink");
      continue;
    }
    out.push_back({row->second->ID, r->second->Name});
  }
  return out;
}

}  // namespace

// Applies the merge in a fixed order: renames, creates, relinks, removals. Taken names and admin
// names are mostly logged and passed over, while other errors end the merge at once.
core::Error Service::SynchronizeRolesWithVMS(model::DBContext& c, const std::vector<model::OnSiteRole>& roles,
                                             const std::vector<model::OnSiteAssignment>& assignments,
                                             const std::vector<model::OnSiteUser>& users, const model::Domain& d) {
  logging::Logger log = c.Log().With("domainId", d.ID);
  // Both lists are read before anything changes, so the comparison and the admin checks see the
  // names and assignments as they stood before the merge.
  auto cloud = TC_TRY(ListRolesByDomain(c, d));
  auto rows = TC_TRY(ListActiveUserRolesByDomain(c, d));
  auto relinks = GetUserRolesToRelink(roles, assignments, users, rows, log);
  Comparison cmp = CompareRoleLists(roles, cloud);
  model::RoleService& self = *c.Services().RoleService();

  std::map<int64_t, std::string> cloud_names;
  for (const auto& r : cloud) cloud_names[r.ID] = r.Name;
  std::map<int64_t, std::string> held_names;
  for (const auto& r : rows) held_names[r.ID] = r.RoleName;
  // Renames go first, so a name given up here is free for the creates. If role 4 turns from
  // "Guard" into "Patrol", a new on-site "Guard" can then be created.
  for (const auto& r : cmp.update) {
    // An update entry was matched to a cloud role by id, so this lookup finds a name and does not
    // insert an empty one.
    if (NamedAdmin(r.Name) || NamedAdmin(cloud_names[r.CloudID])) {
      log.With("roleId", r.CloudID).With("name", r.Name).Warn("rename from or to admin skipped");
      continue;
    }
    TC_TRY(self.UpdateRole(c, d, r.Name, r.CloudID));
  }
  for (const auto& r : cmp.create) {
    if (NamedAdmin(r.Name)) {
      log.With("name", r.Name).Warn("on-site role named admin not created");
      continue;
    }
    auto made = self.CreateRoleSingle(c, model::User{}, d, r.Name);
    if (made.ok()) continue;
    // A taken name does not stop the merge: the relinks below look roles up by name and so reach
    // the role that already has it.
    if (!IsNameTaken(made.error())) return made.error();
    log.With("name", r.Name).Warn("on-site role not created: role with that name already exists");
  }
  for (const auto& l : relinks) {
    // Also a role that only looks like admin: what an installation cannot give, it cannot take.
    if (NamedAdmin(held_names[l.UserRoleID])) return core::errors::New("can not change admin role assignment");
    // Moving a user away from admin ends the merge with an error above; moving one onto admin
    // skips just this relink.
    if (NamedAdmin(l.NewRoleName)) {
      log.With("userRoleId", l.UserRoleID).With("name", l.NewRoleName).Warn("relink onto admin refused");
      continue;
    }
    auto named = TC_TRY(self.GetRoleByNameAndDomain(c, l.NewRoleName, d));
    if (!named) return core::Errorf("Role not found by domainID: %v amd roleName: %v", d.ID, l.NewRoleName);
    const model::Role& role = *named;
    // The stored name is checked as well as the requested one, as the lookup need not return the
    // same spelling.
    if (NamedAdmin(role.Name)) {
      log.With("userRoleId", l.UserRoleID).With("name", role.Name).Warn("relink onto admin refused");
      continue;
    }
    core::Error err = self.SystemUpdateUserRole(c, l.UserRoleID, role.ID);
    if (!err) continue;
    if (!IsNameTaken(err)) return err;
    log.With("userRoleId", l.UserRoleID).WithError(err).Warn("relink skipped");
  }
  // Removals come last, so users given a newly created role have been moved to it before their old
  // role is marked deleted.
  for (const auto& r : cmp.remove) TC_CHECK(MarkRoleSingleDeleted(c, model::User{}, d, r));
  return nullptr;
}

}  // namespace local_tarvocloud::service::role
