// User administration by cloud administrators, a domain's users with their roles, and the
// reply records of users (with the permissions the settings give them).
#include <algorithm>
#include <limits>

#include "local-tarvocloud/handler/backend/restapi/operations_user.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::handler::v3 {

namespace models = ::local_tarvocloud::handler::backend::models;

namespace {

namespace user = restapi::user;

// Gives one item per user in the order the service returned them, which is the order of the reply.
// The elements are optional only because the reply model asks for it; each one pushed here holds a
// value. No users give an empty vector, which goes out as [].
std::vector<std::optional<models::AllUsersItem>> convertAllUsers(const std::vector<model::User>& users) {
  std::vector<std::optional<models::AllUsersItem>> out;
  out.reserve(users.size());
  for (const auto& u : users) {
    models::AllUsersItem i;
    i.ID = u.ID;
    i.Login = u.Email;
    // A NULL number leaves the field unset, so the reply has no phoneNumber key for that user.
    if (u.PhoneNumber.Valid) i.PhoneNumber = u.PhoneNumber.String;
    i.IsAdmin = u.IsAdmin;
    // The field is filled even for a NULL limit, so NULL and a stored 0 both read as 0 in the
    // reply.
    i.IndicesLimit = u.IndicesLimit.Valid ? u.IndicesLimit.Int64 : 0;
    out.push_back(std::move(i));
  }
  return out;
}

// Role and subscription are carried over only when the service attached them to the row; otherwise
// the field stays unset and its key is missing from the reply.
models::PresentedUser convertPresentUser(const model::UserWithRelationships& r) {
  models::PresentedUser out;
  out.UserID = r.User.ID;
  out.Name = r.User.Title;
  out.Email = r.User.Email;
  if (r.Role) out.Role = models::PresentedRole{.Name = r.Role->Name, .RoleID = r.Role->ID};
  if (r.DomainSubscription) {
    models::DomainSubscription s;
    // A subscription without a type gets an empty string here, and the reply then shows no
    // "actual" key, as the domain test expects for its second member.
    s.Actual = r.DomainSubscription->Type.value_or("");
    // What the user could subscribe to, not what is chosen: "email" for everybody, "sms" added
    // when a non-empty number is stored. Phone "+1" gives ["email","sms"], no phone gives
    // ["email"].
    s.Can = std::vector<std::string>{"email"};
    if (r.User.PhoneNumber.Valid && !r.User.PhoneNumber.String.empty()) s.Can->push_back("sms");
    out.Subscription = std::move(s);
  }
  return out;
}

models::UsersWithRelations convertPresentUsers(const model::UsersWithRelationshipsPage& page) {
  models::UsersWithRelations out;
  // Makes the list exist before the loop. Without it an empty page would leave the optional unset,
  // and the push_back and size() below rely on its being set.
  out.Users.emplace();
  for (const auto& r : page.Users) out.Users->push_back(convertPresentUser(r));
  // A page past the last user counts nothing at all.
  out.CountInPage = static_cast<int64_t>(out.Users->size());
  // The service's total is used only when the page has users. With a total of 7 and 3 users the
  // reply says 3 and 7; with the same total and no users it says 0 and 0.
  out.TotalCount = page.Users.empty() ? 0 : page.Total;
  return out;
}

}  // namespace

// Joins three sources into one record: the user's row, the current settings and the domain's
// fields. The settings are read anew on each call, so a changed setting shows in the next record.
// It stands outside the unnamed namespaces because code in other files, such as the tests, calls
// it.
models::UserWithPermissions convertUserWithPermissions(model::Services& s, const model::User& u,
                                                       const std::vector<model::DomainField>& fields) {
  const auto& app = s.Config().App();
  models::User user;
  user.UserID = u.ID;
  user.Title = u.Title;
  user.Email = u.Email;
  user.Locale = u.Locale;
  if (u.PhoneNumber.Valid) user.PhoneNumber = u.PhoneNumber.String;
  user.CreatedTime = u.Created;
  user.UserSpecifiedPassword = u.UserSpecifiedPassword;
  // NULL and empty keys both mean no picture, and the upload service is not asked at all.
  if (u.AvatarKey.Valid && !u.AvatarKey.String.empty()) {
    // A link that cannot be made leaves the picture out; the rest of the record stands.
    auto links = s.UploaderService()->CreateLinks(model::FileID{0, u.AvatarKey.String});
    if (links.ok()) user.AvatarDownloadLink = links->DownloadLink;
  }
  models::UserPermission p;
  // A NULL flag counts as no demo profile.
  bool demo = u.DemoProfile.Valid && u.DemoProfile.Bool;
  // A configured supervisor address is what both managed permissions below depend on; an empty one
  // switches them off whatever the modes say.
  bool manager = !app.VSAASManagerSupervisorAddr.empty();
  p.CanAdmin = u.IsAdmin;
  p.CanBindOnSite = app.UserPermissionBindOnSite;
  // The setting alone is not enough: a demo profile is refused the password change even when it is
  // on.
  p.CanChangePassword = app.UserPermissionBindChangePassword && !demo;
  p.CanFace = app.UserPermissionFace;
  p.CanLPR = app.UserPermissionLPR;
  p.CanUseMiniconf = app.VSAASModeMiniConfigurator;
  // Needs the administrator flag, the mode and the supervisor together. The single-node permission
  // on the next line asks for neither the flag nor this mode, so an ordinary user can have it.
  p.CanRunManaged = u.IsAdmin && app.VSAASMode && manager;
  p.CanRunManagedWithNode = app.VSAASModeDomainWithSingleNode && manager;
  p.CanUseCamerasPage = app.UserPermissionCamerasPage;
  p.CanReports = app.UserPermissionReports;
  p.CanDashboards = app.UserPermissionDashboards;
  p.CanClassifier = app.UserPermissionClassifier;
  p.CanDiagnostics = app.UserPermissionDiagnostics;
  p.CanPlatformCalculator = app.UserPermissionPlatformCalculator;
  models::UserWithPermissions out;
  out.User = std::move(user);
  out.Permission = p;
  out.DomainManagedFields = convertDomainManagedFields(fields);
  return out;
}

namespace {

// Both outcomes are audited under the same event name, the error argument telling them apart. The
// classifier is told between the service's success and the audit record.
Responder createUser(model::Services& services, user::CreateUserParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UserCreateUserHandler");
  const model::User& admin = PrincipalUser(principal);
  // A request without a body is treated as one with no fields set. Missing login and password then
  // reach the service as empty strings, and it is the service that refuses them.
  const models::CreateUserParams body = params.Body.value_or(models::CreateUserParams{});
  // Passed twice in the call below, as the address and as the title, so a new account is titled
  // with its login.
  std::string login = body.Login.value_or("");
  // The service runs its own transaction.
  auto created = c->Services().UserService()->CreateUser(*c, admin, login, login, body.Password.value_or(""),
                                                         body.PhoneNumber, body.IsAdmin, body.IndicesLimit);
  if (!created.ok()) {
    SendAudit(*c, "audit.user.create", created.error(), UserAuditParams(admin));
    return ErrorResponse(*c, created.error());
  }
  // Must stay after the check above: on failure there is no user to dereference, and the
  // classifier would hear of an account that does not exist.
  c->Services().ClassifierService()->SendCreateUser(*c, *created);
  // The record names the administrator as its user, not the account just made, unlike update and
  // delete below, which record the changed user's id.
  SendAudit(*c, "audit.user.create", nullptr, UserAuditParams(admin));
  auto ok = user::NewCreateUserOK();
  ok->SetPayload(user::CreateUserOKBody{.ID = created->ID});
  return ok;
}

Responder getAllUsers(model::Services& services, user::GetAllUsersParams params, const std::any&) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetAllUsersHandler");
  model::UsersQuery q;
  // An empty filter is dropped, so "filter[any]=" lists the same users as no filter.
  if (params.FilterAny && !params.FilterAny->empty()) q.FilterAny = params.FilterAny;
  // A negative page is the default one, as in every list; the statement never sees it.
  if (params.PageLimit && *params.PageLimit >= 0) q.PageLimit = params.PageLimit;
  // Limit and offset are judged apart: a limit of -1 with an offset of 5 drops the limit and keeps
  // the offset. Zero is passed on as given.
  if (params.PageOffset && *params.PageOffset >= 0) q.PageOffset = params.PageOffset;
  auto users = c->Services().UserService()->GetAllUsers(*c, q);
  if (!users.ok()) return ErrorResponse(*c, users.error());
  auto ok = user::NewGetAllUsersOK();
  ok->SetPayload(convertAllUsers(*users));
  return ok;
}

// The audit record is filled before the service is called, so a refused change is recorded with
// the same target and administrator as a successful one.
Responder updateUser(model::Services& services, user::UpdateUserParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UpdateUserHandler");
  const model::User& admin = PrincipalUser(principal);
  model::AuditMessageParams audit;
  audit.UserID = params.UserID;  // the changed user
  audit.Email = admin.Email;
  model::UserAdminUpdate p;
  p.UserID = params.UserID;
  // The three fields go on as the request gave them. Rules about their values, such as not
  // changing one's own administrator flag, are applied by the service.
  p.Admin = params.Body.Admin;
  p.IndicesLimit = params.Body.IndicesLimit;
  p.PhoneNumber = params.Body.PhoneNumber;
  auto updated = c->Services().UserService()->UpdateUserByAdmin(*c, p, admin);
  if (!updated.ok()) {
    SendAudit(*c, "audit.user.update", updated.error(), audit);
    return ErrorResponse(*c, updated.error());
  }
  c->Services().ClassifierService()->SendUpdateUser(*c, *updated);
  SendAudit(*c, "audit.user.update", nullptr, audit);
  return user::NewUpdateUserOK();
}

// The id in the audit record comes from the request, so an attempt on a user who does not exist is
// recorded too.
Responder deleteUser(model::Services& services, user::DeleteUserParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-DeleteUserHandler");
  const model::User& admin = PrincipalUser(principal);
  model::AuditMessageParams audit;
  audit.UserID = params.UserID;
  audit.Email = admin.Email;
  auto deleted = c->Services().UserService()->DeleteUserByAdmin(*c, params.UserID, admin);
  if (!deleted.ok()) {
    SendAudit(*c, "audit.user.delete", deleted.error(), audit);
    return ErrorResponse(*c, deleted.error());
  }
  // The service hands back the user it deleted, which is how the classifier can still be given a
  // full record afterwards.
  c->Services().ClassifierService()->SendDeleteUser(*c, *deleted);
  SendAudit(*c, "audit.user.delete", nullptr, audit);
  return user::NewDeleteUserOK();
}

// Pages are read only after the domain was found and the caller's administrator role in it
// confirmed; the steps share one context block, and the first error ends it.
Responder listUsersWithRolesByDomain(model::Services& services, user::ListUsersWithRolesByDomainParams params,
                                     const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UserListUsersWithRolesByDomainHandler");
  const model::User& u = PrincipalUser(principal);
  std::vector<std::string> relations{"roles"};
  // A given include replaces the default instead of adding to it: "roles,subscriptions" loads
  // these two in that order, and a list without "roles" does not ask for roles.
  if (params.Include) relations = core::strings::Split(std::string(*params.Include), ",");
  util::ListPageParamsImpl page;
  // The page size is the caller's; a value beyond an int is as good as the largest one.
  // A negative limit or offset is the default one.
  int64_t limit = params.PageLimit.value_or(util::kDefaultPageLimit);
  if (limit < 0) limit = util::kDefaultPageLimit;
  // The cap has to come before the cast. A limit of 3000000000 becomes 2147483647 here, where a
  // bare cast to int could turn it negative.
  page.SetLimit(static_cast<int>(std::min<int64_t>(limit, std::numeric_limits<int>::max())));
  page.SetOffset(std::max<int64_t>(params.PageOffset.value_or(0), 0));
  model::UsersWithRelationshipsPage result;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // This lookup finds deleted domains as well, so their administrators can still list the users.
    auto d = TC_TRY(c->Services().DomainService()->GetDomainAnyByID(*c, params.DomainID));
    if (!d) return util::AsError(util::NewNotAuthenticatedError());
    // A caller without the role gets the same error as for an unknown domain above, so the reply
    // does not tell the two apart.
    if (!TC_TRY(c->Services().RoleService()->IsUserHasAdminRoleInDomain(*c, *d, u)))
      return util::AsError(util::NewNotAuthenticatedError());
    result = TC_TRY(c->Services().RoleService()->ListUserWithRolePageByDomainID(*c, params.DomainID, page, relations));
    return nullptr;
  });
  // Checked before the result is used, because on any early return from the block it is still the
  // empty default page.
  if (err) return ErrorResponse(*c, err);
  // Success of this read is answered with 201, not 200, and the tests hold it to that.
  auto ok = user::NewListUsersWithRolesByDomainCreated();
  ok->SetPayload(convertPresentUsers(result));
  return ok;
}

}  // namespace

// One Bind template can wrap all five because every handler takes services, params and principal
// in that order; a handler added here needs the same shape.
void bindUsers(restapi::BackendAPI& api, model::Services& services) {
  api.UserCreateUserHandler = Bind<user::CreateUserHandlerFunc>(services, createUser);
  api.UserGetAllUsersHandler = Bind<user::GetAllUsersHandlerFunc>(services, getAllUsers);
  api.UserUpdateUserHandler = Bind<user::UpdateUserHandlerFunc>(services, updateUser);
  api.UserDeleteUserHandler = Bind<user::DeleteUserHandlerFunc>(services, deleteUser);
  api.UserListUsersWithRolesByDomainHandler =
      Bind<user::ListUsersWithRolesByDomainHandlerFunc>(services, listUsersWithRolesByDomain);
}

}  // namespace local_tarvocloud::handler::v3
