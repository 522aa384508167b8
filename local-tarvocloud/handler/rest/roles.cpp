// Roles for the clients: a domain administrator creates roles, lists them, gives users a
// role (an existing one, a new one, or one name across several domains) and takes it away.
// The rules are the role service's; each route reads its input, calls it once in one
// transaction and answers after the commit.
#include "local-tarvocloud/handler/rest/reply.h"
#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"

namespace local_tarvocloud::handler::rest {

namespace {

using service::helper::Bind;

// The binder refuses a missing domainId or an empty name with 400. A name of spaces passes it and
// is refused later by the role service with "name.cant.be.blank".
struct RoleCreateParams {
  int64_t DomainID = 0;
  std::string Name;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("domainId", &RoleCreateParams::DomainID, dyn::kRequired, {}, "domainId"),
                           dyn::F("name", &RoleCreateParams::Name, dyn::kRequired, {}, "name"));
  }
};

// Because id is required, a body of {"id":0} counts as missing and is answered with 400 before any
// transaction starts.
struct RoleParams {
  int64_t ID = 0;
  static constexpr auto fields() { return std::make_tuple(dyn::F("id", &RoleParams::ID, dyn::kRequired, {}, "id")); }
};

struct NewRoleParams {
  std::string Name;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("name", &NewRoleParams::Name, dyn::kRequired, {}, "name"));
  }
};

struct BulkUser {
  std::string Email;
  static constexpr auto fields() { return std::make_tuple(dyn::F("email", &BulkUser::Email, dyn::kNone, {}, "email")); }
};

// No field is required here, so an empty domainIds list binds and ends as a 200 with an empty list
// of roles. A blank name also binds and is left to the service to refuse.
struct BulkAssignRolesForUserParameters {
  std::vector<int64_t> DomainIDs;
  std::string Name;
  BulkUser User;
  static constexpr auto fields() {
    using P = BulkAssignRolesForUserParameters;
    return std::make_tuple(dyn::F("domainIds", &P::DomainIDs), dyn::F("name", &P::Name, dyn::kNone, {}, "name"),
                           dyn::F("user", &P::User));
  }
};

// Both values come from the query string under the names in the last argument. A request without
// filter[domainId] leaves the string empty, and the number parser then refuses it, not the binder.
struct RoleNamesQuery {
  std::string DomainIDs;
  std::string Type;  // read, not used
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &RoleNamesQuery::DomainIDs, dyn::kNone, {}, "filter[domainId]"),
                           dyn::F("", &RoleNamesQuery::Type, dyn::kNone, {}, "filter[type]"));
  }
};

struct RoleName {
  std::string Name;
  static constexpr auto fields() { return std::make_tuple(dyn::F("name", &RoleName::Name)); }
};

void ReplyOK(TVCContext& c) { c.ResponseJSONSuccess(std::string("OK")); }

// No check of the caller's rights is made here: the service gets the user from the context and
// decides. It looks at rights before the name, so a stranger who sends a blank name gets 403 and
// not 400.
void CreateRole(TVCContext& c) {
  RoleCreateParams p;
  if (auto err = Bind(c, p)) return c.ResponseJSONError(BindError(err));
  model::Domain d;
  d.ID = p.DomainID;
  // Declared outside the closure so that the created role is still there once DoInTx has returned
  // and the 201 can be written.
  model::Role created;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    created = TC_TRY(c.Services().RoleService()->CreateRoleSingle(c, c.GetUserFromContext(), d, p.Name));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(201, created));
}

void GetUniqueRoleNamesByDomainIds(TVCContext& c) {
  RoleNamesQuery q;
  if (auto err = Bind(c, q)) return c.ResponseJSONError(BindError(err));
  // One bad part spoils the whole list: "1,x" gives a 400 whose message key is the parser's text
  // about "x", and the role service is never called.
  auto domains = v3::domainsByParamsString(q.DomainIDs);
  if (!domains.ok()) return c.ResponseJSONError(BadRequest(domains.error()));
  std::vector<std::string> names;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    // A single domain that the caller does not administer refuses the whole request with 403; the
    // list is not cut down to the allowed ones.
    names = TC_TRY(c.Services().RoleService()->ListUniqueRoleNamesByDomains(c, c.GetUserFromContext(), *domains));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  std::vector<RoleName> out;
  out.reserve(names.size());
  // Each string is moved out, so names holds nothing useful after this loop.
  for (auto& n : names) out.push_back({std::move(n)});
  c.JSONResponseOk(Typed(200, std::move(out)));
}

// Of the role routes only this one has a domain check in its chain, and the service call takes no
// user. The rights to see the roles therefore rest on that check.
void ListRolesByDomain(TVCContext& c) {
  // The path check read the id already; a value that does not read here is a broken route.
  auto id = PathInt(c, "domainId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  std::optional<model::Domain> d;
  std::vector<model::Role> roles;
  bool missing = false;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    d = TC_TRY(c.Services().DomainService()->FindByID(c, *id));
    if (!d) {
      // An unknown domain is no error inside the transaction: the flag carries it past the end of
      // DoInTx, and the 400 is written below.
      missing = true;
      return nullptr;
    }
    auto found = c.Services().RoleService()->ListRolesByDomain(c, *d);
    // Unlike the other handlers, which pass the service's error on as it is, this one wraps the
    // error as a server error, so the client sees an internal fault whatever the cause was.
    if (!found.ok()) return util::NewServerError(found.error());
    roles = std::move(*found);
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  // The id is part of the message key: for domain 42 it is "42.domain.not.found.by.id".
  if (missing)
    return c.ResponseJSONError(AppError(core::Sprintf("%s.%s", std::to_string(*id), "domain.not.found.by.id"),
                                        "domain is not found by id", 400));
  c.JSONResponseOk(Typed(200, std::move(roles)));
}

// The path is read before the body, so "/users/x/role" is a 400 even with a valid body. User and
// role are passed on with their ids only; an unknown role id such as 999999 comes back from the
// service as 403.
void AssignRoleToUser(TVCContext& c) {
  auto user_id = PathInt(c, "userId");
  if (!user_id.ok()) return c.ResponseJSONError(BadRequest(user_id.error()));
  RoleParams p;
  if (auto err = Bind(c, p)) return c.ResponseJSONError(BindError(err));
  model::User target;
  target.ID = *user_id;
  model::Role r;
  r.ID = p.ID;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    TC_TRY(c.Services().RoleService()->AssignRole(c, c.GetUserFromContext(), target, r));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  ReplyOK(c);
}

// The route has no domain check of its own, so whether the caller may act on the domain in the
// path is left to the service. Creation and assignment share one transaction: if the assignment
// fails, no role without a holder stays behind.
void CreateAndAssignRoleToUser(TVCContext& c) {
  auto domain_id = PathInt(c, "domainId");
  if (!domain_id.ok()) return c.ResponseJSONError(BadRequest(domain_id.error()));
  auto user_id = PathInt(c, "userId");
  if (!user_id.ok()) return c.ResponseJSONError(BadRequest(user_id.error()));
  NewRoleParams p;
  if (auto err = Bind(c, p)) return c.ResponseJSONError(BindError(err));
  model::User target;
  target.ID = *user_id;
  model::Domain d;
  d.ID = *domain_id;
  model::Role created;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    created = TC_TRY(c.Services().RoleService()->CreateAndAssignRole(c, c.GetUserFromContext(), target, d, p.Name));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(201, created));
}

// The user is named by e-mail and not by id; an address without an account is a 400
// "user.not.found". The roles come back in the order of domainIds, so a request for 9,7 lists the
// role of domain 9 first.
void BulkAssignRolesForUser(TVCContext& c) {
  BulkAssignRolesForUserParameters p;
  if (auto err = Bind(c, p)) return c.ResponseJSONError(BindError(err));
  std::vector<model::Domain> domains = v3::domainsByParamsSlice(p.DomainIDs);
  std::vector<model::Role> roles;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    roles =
        TC_TRY(c.Services().RoleService()->BulkAssignRoles(c, c.GetUserFromContext(), domains, p.User.Email, p.Name));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(200, std::move(roles)));
}

void UnassignRoleFromUser(TVCContext& c) {
  auto user_id = PathInt(c, "userId");
  if (!user_id.ok()) return c.ResponseJSONError(BadRequest(user_id.error()));
  auto role_id = PathInt(c, "roleId");
  if (!role_id.ok()) return c.ResponseJSONError(BadRequest(role_id.error()));
  model::User target;
  target.ID = *user_id;
  model::Role r;
  r.ID = *role_id;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    // The service's error leaves unchanged. Taking away a role that the user does not hold has no
    // error key of its own and reaches the client as a 500.
    return c.Services().RoleService()->UnassignRole(c, c.GetUserFromContext(), target, r);
  });
  if (err) return c.ResponseJSONError(err);
  ReplyOK(c);
}

}  // namespace

void addRoleRoutes(http::RouterGroup& g, const Middleware& mw, model::Services&, config::Config& cfg) {
  // In VSaaS mode none of these paths is registered, so they answer 404 even to an administrator.
  if (cfg.App().VSAASMode) return;
  g.PATCH("/users/:userId/role", mw.User({AssignRoleToUser}));
  g.DELETE("/users/:userId/roles/:roleId", mw.User({UnassignRoleFromUser}));
  g.POST("/roles/bulk", mw.User({BulkAssignRolesForUser}));
  g.GET("/roles", mw.User({GetUniqueRoleNamesByDomainIds}));
  g.PUT("/roles", mw.User({CreateRole}));
  // The access check must stand before the handler. It answers 403 for a foreign, an unknown and
  // an unreadable id alike, so ListRolesByDomain is not reached with any of them.
  g.GET("/domains/:domainId/roles", mw.User({mw.CheckUserHaveAccessToDomainInPath, ListRolesByDomain}));
  g.POST("/domains/:domainId/users/:userId/role", mw.User({CreateAndAssignRoleToUser}));
}

}  // namespace local_tarvocloud::handler::rest
