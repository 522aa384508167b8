#pragma once
// A recording role service for the component tests: it keeps what each operation was
// given and answers what the test scripted. Sign-up's demo role passes the user through,
// so accounts can be made while the double is in place. The calls are recorded on the
// server's threads under a lock; a test sets the scripts before the request that reads them.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/util/params.h"

namespace local_tarvocloud::handler::v3::testing {

class RecordingRoles : public model::testsupport::RoleServiceStub {
 public:
  // What one call was given.
  struct Call {
    std::string op;
    int64_t acting = 0;  // the caller's user id
    std::vector<int64_t> domains;
    int64_t user = 0;  // the target user
    int64_t role = 0;
    std::string name;  // role name or e-mail, as the operation takes
    std::vector<model::OnSiteRole> roles;
    std::vector<model::OnSiteAssignment> assignments;
    std::vector<model::OnSiteUser> users;
    int64_t limit = 0, offset = 0;
    std::vector<std::string> relations;
  };

  // ---- scripts ----
  core::Error fail;  // every recorded operation's error when set
  std::vector<std::string> names;
  model::Role role;
  std::vector<model::Role> roles;
  bool admin = true;
  model::UsersWithRelationshipsPage page;
  // Runs inside the synchronization's transaction, before fail is answered.
  std::function<core::Error(model::DBContext&, const model::Domain&)> on_sync;

  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& op) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.op == op) out.push_back(c);
    return out;
  }

  core::Result<model::User> AssignDemoRoleIfNeeded(model::DBContext&, const model::User& u) override { return u; }

  core::Error SynchronizeRolesWithVMS(model::DBContext& c, const std::vector<model::OnSiteRole>& r,
                                      const std::vector<model::OnSiteAssignment>& a,
                                      const std::vector<model::OnSiteUser>& u, const model::Domain& d) override {
    Call call{.op = "sync", .domains = {d.ID}, .roles = r, .assignments = a, .users = u};
    Record(c, std::move(call));
    if (on_sync)
      if (core::Error err = on_sync(c, d)) return err;
    return Fail();
  }
  core::Result<std::vector<std::string>> ListUniqueRoleNamesByDomains(model::DBContext& c, const model::User& u,
                                                                      const std::vector<model::Domain>& ds) override {
    Record(c, {.op = "names", .acting = u.ID, .domains = Ids(ds)});
    if (core::Error err = Fail()) return err;
    return Script(names);
  }
  core::Result<model::Role> CreateRoleSingle(model::DBContext& c, const model::User& u, const model::Domain& d,
                                             const std::string& name) override {
    Record(c, {.op = "create", .acting = u.ID, .domains = {d.ID}, .name = name});
    if (core::Error err = Fail()) return err;
    return Script(role);
  }
  core::Result<std::vector<model::Role>> BulkAssignRoles(model::DBContext& c, const model::User& u,
                                                         const std::vector<model::Domain>& ds, const std::string& email,
                                                         const std::string& name) override {
    Record(c, {.op = "bulk", .acting = u.ID, .domains = Ids(ds), .name = email + "|" + name});
    if (core::Error err = Fail()) return err;
    return Script(roles);
  }
  core::Error UnassignRole(model::DBContext& c, const model::User& u, const model::User& target,
                           const model::Role& r) override {
    Record(c, {.op = "unassign", .acting = u.ID, .user = target.ID, .role = r.ID});
    return Fail();
  }
  core::Result<bool> IsUserHasAdminRoleInDomain(model::DBContext& c, const model::Domain& d,
                                                const model::User& u) override {
    Record(c, {.op = "admin?", .acting = u.ID, .domains = {d.ID}});
    return Script(admin);
  }
  core::Result<model::UsersWithRelationshipsPage> ListUserWithRolePageByDomainID(
      model::DBContext& c, int64_t domain_id, const util::ListPageParams& p,
      const std::vector<std::string>& relations) override {
    Record(c, {.op = "page", .domains = {domain_id}, .limit = p.Limit(), .offset = p.Offset(), .relations = relations});
    if (core::Error err = Fail()) return err;
    return Script(page);
  }

 private:
  static std::vector<int64_t> Ids(const std::vector<model::Domain>& ds) {
    std::vector<int64_t> out;
    for (const auto& d : ds) out.push_back(d.ID);
    return out;
  }
  // Like the real service, every operation works in the caller's transaction.
  void Record(model::DBContext& c, Call call) {
    (void)c.GetTx();
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  core::Error Fail() const { return fail; }
  template <class T>
  static T Script(const T& v) {
    return v;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace local_tarvocloud::handler::v3::testing
