/*
 * Carries out the operator's calls on its customers' users and domains. A handler reads its input,
 * runs the model services inside DoInCurrentContext and replies once that has returned, so a
 * result filled in by the lambda is sent only on success. MigrateOldSiteResources differs in
 * opening no transaction here. VsaasCreateObjects is no handler: it works in the transaction of
 * its caller and hands errors back instead of answering.
 */
#include "local-tarvocloud/handler/shared/vsaas.h"

#include "local-tarvocloud/handler/shared/files_common.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/site_services.h"

namespace local_tarvocloud::handler::shared {

namespace {

struct ForVSAASParams {
  // Besides identifying the customer, this id becomes the name of both the user and the domain. It
  // is required, so a body without it fails in BindOr400 before a service is called.
  std::string CustomerID;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("customerId", &ForVSAASParams::CustomerID, dyn::kRequired, {}, "customerId"));
  }
};

// No field is marked kOmitEmpty, so one that a handler leaves unset still goes out, as 0 or an
// empty string. GetCustomerDomainUserID, for one, fills in only UserID.
struct VSAASResponse {
  int64_t UserID = 0;
  std::string UserName;
  int64_t DomainID = 0;
  std::string AuthToken;
  int64_t DomainOwnerID = 0;
  static constexpr auto fields() {
    using R = VSAASResponse;
    return std::make_tuple(dyn::F("userId", &R::UserID), dyn::F("userName", &R::UserName),
                           dyn::F("domainId", &R::DomainID), dyn::F("authToken", &R::AuthToken),
                           dyn::F("domainOwnerId", &R::DomainOwnerID));
  }
};

// Serves both as the reply of DeleteDomain and as the body of UnMarkDomainAsDeleted, so the reply
// to a deletion can be sent back to undo it. Only domainId is required there; a userId of 0, from
// a domain without a user, is left out of the reply.
struct DomainUserInfo {
  int64_t DomainOwnerID = 0;
  int64_t DomainID = 0;
  int64_t UserID = 0;
  static constexpr auto fields() {
    using D = DomainUserInfo;
    return std::make_tuple(dyn::F("domainOwnerId", &D::DomainOwnerID, 0, {}, "domainOwnerId"),
                           dyn::F("domainId", &D::DomainID, dyn::kRequired, {}, "domainId"),
                           dyn::F("userId", &D::UserID, dyn::kOmitEmpty, {}, "userId"));
  }
};

// A path id that is no number is an unexpected failure on these routes.
core::Result<int64_t> PathID(TVCContext& c, std::string_view name) {
  auto n = util::ParseInt64(c.Engine()->Param(name));
  // Only the text of the parse error is carried over, so later code cannot recognise the failure
  // by the parser's own error.
  if (!n.ok()) return core::errors::New(n.error().Message());
  return *n;
}

// Sends the body as it stands, with status 200 and no result or statusCode around it. Handlers
// that have nothing to return pass the text null, which is still valid JSON.
void Bare(TVCContext& c, const std::string& body) { c.Engine()->JSONBytes(200, body); }

}  // namespace

// User, domain, token and role check form one unit of work, and an error in any of them ends it.
// For customer id c42 the user and the domain are both named c42, and the user's mail address is
// c42 at mail_domain_. An existing user is taken over, while the domain is created by each call.
void VSAASHandler::CreateUserAndDomain(TVCContext& c) const {
  ForVSAASParams p;
  if (core::Error err = BindOr400(c, p)) return c.ResponseJSONError(err);
  VSAASResponse out;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    model::AuthUserInfo info;
    info.Email = p.CustomerID + "@" + mail_domain_;
    info.Name = p.CustomerID;
    info.VSAASCustomerID = p.CustomerID;
    model::User u = TC_TRY(c.Services().UserService()->GetOrCreateByInfo(c, info));
    model::DomainCreateParams dp;
    dp.DomainType = std::string(model::kDomainTypeManaged);
    // The domain's name is the link back to the customer: GetCustomerDomainUserID, DeleteDomain
    // and VsaasCreateObjects all find the domain by it. A change to this rule has to be made in
    // those lookups too.
    dp.DomainName = p.CustomerID;
    dp.RunProxy = false;
    model::Domain d = TC_TRY(c.Services().DomainService()->CreateDomain(c, &u, dp));
    out.AuthToken = c.Services().AuthService()->GenerateDomainToken(d);
    auto roles = TC_TRY(c.Services().RoleService()->ListRolesByDomain(c, d));
    // A domain with no role or one role passes. From two on the call fails, and since the error
    // leaves the lambda, the token generated above is never sent.
    if (roles.size() >= 2) return util::NewServerError(core::Errorf("domain %d contains more than one role", d.ID));
    TC_CHECK(c.Services().SynchronizationService()->MarkSecurityConfigurationSynced(c, d));
    out.UserID = u.ID;
    out.UserName = u.Title;
    out.DomainID = d.ID;
    return nullptr;
  });
  if (err) {
    c.Log().WithError(err).Error("CreateUserAndDomain failed");
    return c.ResponseJSONError(err);
  }
  // The log gets a copy without the token, because out itself must keep it for the reply below.
  VSAASResponse logged = out;
  logged.AuthToken.clear();
  c.Log().With("response", json::Marshal(logged)).Debug("CreateUserOrgDomain");
  Bare(c, json::Marshal(out));
}

void VSAASHandler::GetCustomerDomainUserID(TVCContext& c) const {
  c.Log().Debug("vsaas.GetCustomerDomainUserID");
  std::string customer = c.Engine()->Param("customerId");
  VSAASResponse out;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    // TC_TRY returns a failed lookup as its own error, while an empty result means that no domain
    // bears the name, which is reported as a server error naming the customer.
    auto d = TC_TRY(c.Services().DomainService()->FindSingleByNameEnsure(c, customer));
    if (!d) return util::NewServerError(core::Errorf("domains for %s not found", customer));
    // A domain need not have a user; 0 stands for none in the reply.
    out.UserID = d->UserID.value_or(0);
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.Log().With("response", json::Marshal(out)).Debug("GetCustomerDomainUserID");
  Bare(c, json::Marshal(out));
}

void VSAASHandler::DeleteDomain(TVCContext& c) const {
  ForVSAASParams p;
  if (core::Error err = BindOr400(c, p)) return c.ResponseJSONError(err);
  DomainUserInfo out;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto& domains = *c.Services().DomainService();
    auto d = TC_TRY(domains.FindSingleByNameEnsure(c, p.CustomerID));
    if (!d) return util::NewServerError(core::Errorf("domains for %s not found", p.CustomerID));
    // The deletion goes by the id just found under the customer's name, in the same transaction as
    // the lookup. d was read beforehand, so its ids are still at hand for the reply.
    TC_CHECK(domains.DeleteDomain(c, nullptr, nullptr, d->ID));
    out.DomainID = d->ID;
    out.UserID = d->UserID.value_or(0);
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  Bare(c, json::Marshal(out));
}

// Works by the domain's id, not by the customer's name. The other fields of the body are accepted
// but not used.
void VSAASHandler::UnMarkDomainAsDeleted(TVCContext& c) const {
  DomainUserInfo p;
  if (core::Error err = BindOr400(c, p)) return c.ResponseJSONError(err);
  core::Error err = c.DoInCurrentContext(
      [&]() -> core::Error { return c.Services().DomainService()->UnmarkDomainAsDeleted(c, p.DomainID); });
  if (err) return c.ResponseJSONError(err);
  Bare(c, "null");
}

// The id comes from the path and is parsed first, so a malformed one is answered before a
// transaction begins.
void VSAASHandler::DeleteUser(TVCContext& c) const {
  auto id = PathID(c, "userId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  core::Error err =
      c.DoInCurrentContext([&]() -> core::Error { return c.Services().UserService()->DeleteUser(c, *id); });
  if (err) return c.ResponseJSONError(err);
  Bare(c, "null");
}

void VSAASHandler::UnMarkUserAsDeleted(TVCContext& c) const {
  auto id = PathID(c, "userId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  core::Error err =
      c.DoInCurrentContext([&]() -> core::Error { return c.Services().UserService()->UnMarkUserAsDeleted(c, *id); });
  if (err) return c.ResponseJSONError(err);
  Bare(c, "null");
}

void VSAASHandler::MigrateOldSiteResources(TVCContext& c) const {
  auto id = PathID(c, "siteId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  // The site service keeps its own transaction.
  core::Error err = c.Services().CustomerService()->MigrateOldSiteResources(c, *id);
  if (err) return c.ResponseJSONError(err);
  Bare(c, "null");
}

void VSAASHandler::GetDomainFieldsValues(TVCContext& c) const {
  auto id = PathID(c, "domainId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  // Declared outside the lambda so that the values outlive it and are turned into JSON only after
  // the transaction has succeeded.
  std::vector<model::DomainField> fields;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    fields = TC_TRY(c.Services().DomainService()->GetDomainFieldsValues(c, *id));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  Bare(c, json::Marshal(fields));
}

core::Result<std::pair<model::User, model::Domain>> VsaasCreateObjects(TVCContext& c, const model::AuthUserInfo& info) {
  model::User u = TC_TRY(c.Services().UserService()->GetOrCreateByInfo(c, info));
  auto found = TC_TRY(c.Services().DomainService()->FindSingleByNameEnsure(c, info.VSAASCustomerID.value_or("")));
  // The user may have been created just above. The caller therefore has to let this error out of
  // its transaction, or a user without a domain would be committed.
  if (!found) return AppError("domain not found for customer", "", 401);
  model::Domain d = std::move(*found);
  auto& roles = *c.Services().RoleService();
  bool has = TC_TRY(roles.IsUserHasRoleInDomain(c, d, u));
  // Makes repeated sign-ins harmless: the first assigns the role and marks the configuration, and
  // later ones find the role and skip all three steps.
  if (!has) {
    model::Role r = TC_TRY(roles.FindOrCreateDefaultRole(c, d));
    TC_TRY(roles.AssignRole(c, model::User{}, u, r));
    TC_CHECK(c.Services().SynchronizationService()->MarkSecurityConfigurationSynced(c, d));
  }
  // Stands outside the condition, so the user of the latest sign-in becomes the creator even when
  // the role was there already. The update is given ids only; the d returned below is still as it
  // was read.
  TC_CHECK(c.Services().DomainService()->UpdateCreateUser(c, d.ID, u.ID));
  return std::make_pair(std::move(u), std::move(d));
}

}  // namespace local_tarvocloud::handler::shared
