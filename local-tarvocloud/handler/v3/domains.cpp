// Bringing domains into the cloud and managing them: the tunnel agent's address, connecting
// an installation by a domain-add code, managed domains, renames, fields, reads, deletion,
// the user's code, the two domain lists and the data loader switch.
#include "local-tarvocloud/model/domains.h"

#include "local-tarvocloud/handler/backend/restapi/operations_domains.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/log/log.h"

namespace local_tarvocloud::handler::v3 {

namespace models = backend::models;
namespace ops = restapi::domains;

// ---- conversions ----

models::Domain convertDomain(const model::DomainWithAdditionalData& d) {
  // The stored row and the data added to it are flattened into one wire object. Optional values
  // lose their "not set" state here: a missing description becomes "" and a missing user ID
  // becomes 0.
  const model::Domain& s = d.DomainWithRole.Domain;
  models::Domain out;
  out.DomainID = s.ID;
  out.Name = s.Name;
  out.Description = s.Description.value_or("");
  out.Type = s.Type;
  out.CreateTime = openapi::DateTime(s.Created);
  out.UserID = s.UserID.value_or(0);
  out.MmSize = s.MmSize;
  out.EmailLimit = s.EmailLimitPerDay;
  out.EventLimit = s.EventLimit;
  out.PublicURL = d.PublicURL;
  out.WebClientURL = d.WebClientURL;
  out.WebConfiguratorURL = d.WebConfiguratorURL;
  out.FailoverURL = d.FailoverURL;
  out.Status = d.Status;
  // Both are always written, empty when the tunnel filled nothing.
  out.CloudAuthority = d.CloudAuthority;
  out.CloudConnKey = d.CloudConnKey;
  out.IsVisible = s.IsVisible;
  out.IsService = s.IsService;
  return out;
}

// No fields give nullopt, so the reply leaves the member out and does not show an empty list.
// Within a field a missing description or value becomes "", and enum values are set only where the
// field has them.
std::optional<models::DomainManagedFields> convertDomainManagedFields(const std::vector<model::DomainField>& fields) {
  if (fields.empty()) return std::nullopt;
  models::DomainManagedFields out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    models::DomainManagedFieldsItems0 item;
    item.ID = f.ID;
    item.Name = f.Name;
    item.Type = f.Type;
    item.Required = f.Required;
    item.Description = f.Description.value_or("");
    if (f.EnumValues) item.EnumValues = *f.EnumValues;
    item.Value = f.Value.value_or("");
    out.emplace_back(std::move(item));
  }
  return out;
}

// Each comma-separated part becomes a domain that carries nothing but its ID. The first bad part
// ends the parse with ParseInt's error and no partial list. Empty parts and spaces are not
// skipped, so "", "1,,2" and "1, 2" all fail, while "+5,-6" gives 5 and -6. Neither the sign nor
// duplicates are checked.
core::Result<std::vector<model::Domain>> domainsByParamsString(std::string_view ids) {
  std::vector<model::Domain> out;
  for (std::string_view part : core::strings::Split(ids, ",")) {
    model::Domain d;
    d.ID = TC_TRY(core::strconv::ParseInt(part, 10, 64));
    out.push_back(std::move(d));
  }
  return out;
}

// The counterpart for IDs that are already numbers, which therefore cannot fail. Order and
// duplicates are kept, and members other than the ID keep their defaults.
std::vector<model::Domain> domainsByParamsSlice(const std::vector<int64_t>& ids) {
  std::vector<model::Domain> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i].ID = ids[i];
  return out;
}

namespace {

// The installation settings that decide permissions. listUserDomains gathers them once per
// request, so all rows of a page are judged by the same values.
struct PermissionSettings {
  std::string supervisor_addr;
  bool vsaas = false;
  bool media_files = false;
};

// Nothing when the domain was read without the user's role.
std::optional<models::Permission> convertPermission(const model::DomainWithAdditionalData& d,
                                                    const PermissionSettings& s, const model::User& u) {
  const auto& role = d.DomainWithRole.Role;
  if (!role) return std::nullopt;
  // This is the role held in this one domain. u.IsAdmin below belongs to the user as a whole, and
  // either can be true without the other.
  bool admin = role->IsAdmin();
  models::Permission p;
  // With vsaas on, even the domain's administrator may neither rename nor delete, and managing
  // roles needs u.IsAdmin on top of the role. The flags only tell the client what to offer:
  // updateDomain and deleteDomain do not consult them, so a rule changed here is not thereby
  // changed there.
  p.CanRename = admin && !s.vsaas;
  p.CanBeDeleted = admin && !s.vsaas;
  p.CanManageRoles = admin && (!s.vsaas || u.IsAdmin);
  p.CanUseMiniconf = s.vsaas;
  p.CanUseMediaFiles = s.media_files;
  // Ownership counts here, not the role. UserID is optional, and an unset one compares unequal to
  // any ID, so a domain without an owner gives this right to nobody.
  p.CanDeleteMediaFiles = d.DomainWithRole.Domain.UserID == u.ID;
  // An empty supervisor address switches this off even for a user with IsAdmin set.
  p.CanManageSites = u.IsAdmin && !s.supervisor_addr.empty();
  p.CanWebConfigurator = admin || u.IsAdmin;
  p.CanSupervisor = admin || u.IsAdmin;
  return p;
}

models::PresentDomainList convertPresentDomainList(const model::DomainPage& page, const PermissionSettings& s,
                                                   const model::User& u) {
  models::PresentDomainList out;
  out.CountInPage = page.CountInPage();
  out.TotalCount = page.TotalCount();
  // The list is optional in the model. Creating it before the loop makes an empty page come out as
  // "domains":[] and not as a missing member.
  out.Domains.emplace();
  out.Domains->reserve(page.Domains.size());
  for (const auto& d : page.Domains) {
    models::PresentDomain pd;
    pd.Domain = convertDomain(d);
    pd.Permission = convertPermission(d, s, u);
    pd.DomainManagedFields = convertDomainManagedFields(d.DomainManagedFields);
    // Set only for domains that carry camera properties, so that a missing object and a camera
    // that is not connected stay distinct.
    if (d.CameraProperties) pd.CameraProperties = models::CameraProperties{d.CameraProperties->IsConnected};
    out.Domains->emplace_back(std::move(pd));
  }
  return out;
}

// The administrators' list is read without a user's role, so it has no permissions and no
// connection status. The result is set even for an empty page; the optional is merely the form the
// reply takes.
std::optional<models::ListAllDomains> convertAllDomainsList(const model::DomainPage& page) {
  models::ListAllDomains out;
  out.Count = page.CountInPage();
  out.Total = page.TotalCount();
  out.Domains.emplace();
  for (const auto& d : page.Domains) {
    const model::Domain& s = d.DomainWithRole.Domain;
    models::ListAllDomainsDomainsItems0 item;
    // Filled by position: creation time, ID, name. The order must follow the members of the model.
    item.Domain = models::ListAllDomainsDomainsItems0Domain{openapi::DateTime(s.Created), s.ID, s.Name};
    item.DomainManagedFields = convertDomainManagedFields(d.DomainManagedFields);
    out.Domains->emplace_back(std::move(item));
  }
  return out;
}

// An absent list and an empty one both give no inputs. A missing ID becomes 0 and a missing value
// becomes "", and neither is refused here; judging them is left to the service.
std::vector<model::DomainFieldInput> fieldInputs(const std::optional<models::DomainManagedUpdateFields>& items) {
  std::vector<model::DomainFieldInput> out;
  if (!items) return out;
  for (const auto& i : *items) {
    if (!i) continue;  // the runtime refuses null items; nothing to take from one anyway
    out.push_back({i->ID.value_or(0), i->Value.value_or("")});
  }
  return out;
}

// Builds the reference by which the service finds a managed domain, by ID or by a field's name and
// value. An ID of 0 counts as not given and stays unset, while a field that is present is passed
// on even if its name is empty. Both parts may be set or both missing, as nothing is chosen or
// refused here. The field's type is a parameter so that the delete and the switch bodies can each
// bring their own.
template <class Field>
model::ManagedDomainRef managedRef(int64_t domain_id, const std::optional<Field>& field) {
  model::ManagedDomainRef ref;
  if (domain_id != 0) ref.DomainID = domain_id;
  if (field) {
    ref.FieldName = field->Name.value_or("");
    ref.FieldValue = field->Value.value_or("");
  }
  return ref;
}

core::Error accessNotAllowed(model::TVCContext& c) {
  return core::Error(util::NewHTTPError(&c.GetContext(), 403, "access.not.allowed", "access not allowed"));
}

core::Error notFound(model::TVCContext& c) {
  return core::Error(util::NewHTTPError(&c.GetContext(), 404, "not.found", "not found"));
}

// A domain the caller holds no role in is answered as one that is not there.
core::Error notFoundForUser(model::TVCContext& c, const core::Error& err) {
  // The cast gives null for an error of another type, which is then passed on untouched. Only a
  // 404 is exchanged, so that whatever key the service gave it, the client reads "not.found".
  const auto* h = dynamic_cast<const util::HTTPError*>(err.get());
  if (!h || h->Code != 404) return err;
  return notFound(c);
}

// ---- operations ----

Responder getTVRConnectAddr(model::Services& services, ops::GetTVRConnectAddrParams params) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetTVRConnectAddr");
  // There is no principal in this operation: the Authorization value goes to the service as it
  // came, and the service finds the domain from it. A deleted domain is not an error but an
  // ordinary reply with a Reason.
  auto info = c->Services().DomainService()->GetTvrConnectAddr(*c, params.Authorization, params.Body.Area);
  if (!info.ok()) return ErrorResponse(*c, info.error());
  ops::GetTVRConnectAddrOKBody body;
  body.ConnAddr = info->TvrConnectAddr;
  body.ConnSecured = info->TvrConnectSecured;
  body.Reason = info->Reason;
  body.RunProxy = info->RunProxy;
  body.RunDataLoader = info->RunDataLoader;
  body.RunConfigSync = info->RunConfigSync;
  body.GetAllUnitsInterval = info->GetAllUnitsInterval;
  return WithPayload(ops::NewGetTVRConnectAddrOK(), std::move(body));
}

Responder connectDomain(model::Services& services, ops::ConnectDomainParams params) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-ConnectDomain");
  std::string name = params.Body.Name.value_or("");
  // Filled inside the lambda and read after it, for the audit record as well as the reply.
  model::DomainAddInfoJWT info;
  // A null core::Error means success. TC_TRY leaves the lambda early with the error, in which case
  // info keeps its defaults.
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    info = TC_TRY(c->Services().DomainService()->AddDomainWithJWTByUserToken(*c, std::string(model::kDomainTypeOnSite),
                                                                             params.Body.UserCode.value_or(""), name));
    return nullptr;
  });
  // Sent ahead of the error check so that a refused code is recorded too. On failure there is no
  // domain to describe, hence the null pointer.
  sendAuditConnectByKey(*c, err, name, err ? nullptr : &info, "audit.domain.connect");
  if (err) return ErrorResponse(*c, err);
  ops::ConnectDomainOKBody body{info.ID, info.AuthToken, info.PublicKey};
  return WithPayload(ops::NewConnectDomainOK(), std::move(body));
}

Responder createManagedDomain(model::Services& services, ops::CreateManagedDomainParams params,
                              const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-createManagedDomain");
  const model::User& admin = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(admin);
  auto id = c->Services().DomainService()->CreateManagedDomain(*c, admin, fieldInputs(params.Body.DomainManagedFields));
  // A failed creation is recorded without a domain ID, since none exists yet; the success path
  // below adds it first.
  if (!id.ok()) {
    SendAudit(*c, "audit.managed.domain.create", id.error(), std::move(audit));
    return ErrorResponse(*c, id.error());
  }
  audit.DomainID = *id;
  SendAudit(*c, "audit.managed.domain.create", nullptr, std::move(audit));
  return WithPayload(ops::NewCreateManagedDomainCreated(), ops::CreateManagedDomainCreatedBody{*id});
}

Responder deleteManagedDomain(model::Services& services, ops::DeleteManagedDomainParams params,
                              const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-deleteManagedDomain");
  const model::User& admin = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(admin);
  // The record takes the ID from the body. When the domain is named by a field alone, the ID the
  // service finds does not come back to this record.
  audit.DomainID = params.Body.DomainID;
  core::Error err = c->Services().DomainService()->DeleteManagedDomain(
      *c, admin, managedRef(params.Body.DomainID, params.Body.Field));
  SendAudit(*c, "audit.managed.domain.delete", err, std::move(audit));
  if (err) return ErrorResponse(*c, err);
  return ops::NewDeleteManagedDomainOK();
}

Responder switchManagedDomain(model::Services& services, ops::SwitchManagedDomainParams params,
                              const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-switchManagedDomain");
  const model::User& admin = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(admin);
  audit.DomainID = params.Body.DomainID;
  // The service is not given the user here, unlike in deletion; the user appears only in the audit
  // record. A missing status is passed on as "".
  core::Error err = c->Services().DomainService()->SwitchManagedDomain(
      *c, managedRef(params.Body.DomainID, params.Body.Field), params.Body.Status.value_or(""));
  SendAudit(*c, "audit.managed.domain.switch", err, std::move(audit));
  if (err) return ErrorResponse(*c, err);
  return ops::NewSwitchManagedDomainOK();
}

Responder createSingleNodeManagedDomain(model::Services& services, ops::CreateSingleNodeManagedDomainParams params,
                                        const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-createSingleNodeManagedDomain");
  const model::User& u = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(u);
  const auto& app = c->Services().Config().App();
  model::SingleNodeManagedDomain made;
  core::Error err;
  // Hosted single-node domains exist only where the installation offers them.
  if (!app.VSAASModeDomainWithSingleNode || app.VSAASManagerSupervisorAddr.empty()) {
    err = accessNotAllowed(*c);
  } else {
    auto r = c->Services().DomainService()->CreateSingleNodeManagedDomain(*c, u,
                                                                          fieldInputs(params.Body.DomainManagedFields));
    if (r.ok())
      made = *r;
    else
      err = r.error();
  }
  // A refusal by the settings and an error from the service meet here, so both leave the same
  // failed creation record.
  if (err) {
    SendAudit(*c, "audit.managed.domain.create", err, std::move(audit));
    return ErrorResponse(*c, err);
  }
  audit.DomainID = made.DomainID;
  audit.SiteID = made.SiteID;
  // One request makes a domain and a site, so it leaves two records, each with both IDs. The first
  // call has to copy audit because the second still needs it; only the last may move it.
  SendAudit(*c, "audit.managed.domain.create", nullptr, audit);
  SendAudit(*c, "audit.site.create", nullptr, std::move(audit));
  return WithPayload(ops::NewCreateSingleNodeManagedDomainCreated(),
                     ops::CreateSingleNodeManagedDomainCreatedBody{made.DomainID, made.SiteID});
}

Responder updateDomain(model::Services& services, ops::UpdateDomainParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UpdateDomain");
  model::AuditMessageParams audit;
  audit.DomainID = params.DomainID;
  audit.NewName = params.Body.NewName;
  audit.IPAddress = ClientIP(params.HTTPRequest);
  // The caller may be a user or a domain. If the principal cannot be resolved, the request ends
  // here and leaves no audit record.
  UserDomainAuth who = getUserDomainAuth(principal);
  if (who.err) return ErrorResponse(*c, who.err);
  // UpdateDomain takes a user object, so this stays empty when a domain is calling. deleteDomain
  // can pass a null pointer for the same case.
  model::User user;
  if (who.user) {
    user = *who.user;
    audit.UserID = user.ID;
    audit.Email = user.Email;
  }
  // A domain token renames its own domain whatever the path says, so the record must name that
  // one: a token of domain 5 sent to the path of domain 8 is recorded as 5. It has to follow the
  // assignment from the path above.
  if (who.domain) audit.DomainID = who.domain->ID;
  model::DomainWithAdditionalData updated;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    updated = TC_TRY(
        c->Services().DomainService()->UpdateDomain(*c, who.domain.get(), user, params.DomainID, params.Body.NewName));
    return nullptr;
  });
  SendAudit(*c, "audit.domain.update", err, std::move(audit));
  if (err) return ErrorResponse(*c, err);
  return WithPayload(ops::NewUpdateDomainOK(), convertDomain(updated));
}

Responder updateDomainFields(model::Services& services, ops::UpdateDomainFieldsParams params,
                             const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UpdateDomainFields");
  const model::User& u = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(u);
  audit.DomainID = params.DomainID;
  audit.IPAddress = ClientIP(params.HTTPRequest);
  core::Error err = c->Services().DomainService()->UpsertDomainFields(*c, u, params.DomainID,
                                                                      fieldInputs(params.Body.DomainManagedFields));
  SendAudit(*c, "audit.domain.fields.update", err, std::move(audit));
  if (err) return ErrorResponse(*c, err);
  return ops::NewUpdateDomainFieldsOK();
}

Responder getDomain(model::Services& services, ops::GetDomainParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetDomain");
  const model::User& u = PrincipalUser(principal);
  auto d = c->Services().DomainService()->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      *c, params.DomainID, u.ID);
  // A missing domain and one in which the caller has no role both end as the same 404; other
  // errors keep their own status and key.
  if (!d.ok()) return ErrorResponse(*c, notFoundForUser(*c, d.error()));
  // A lookup can also succeed with nothing in it. ID 0 marks a domain that was never filled in,
  // and converting it would answer 200 with an empty object.
  if (d->DomainWithRole.Domain.ID == 0) return ErrorResponse(*c, notFound(*c));
  return WithPayload(ops::NewGetDomainOK(), convertDomain(*d));
}

Responder deleteDomain(model::Services& services, ops::DeleteDomainParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-DeleteDomain");
  model::AuditMessageParams audit;
  audit.DomainID = params.DomainID;
  audit.IPAddress = ClientIP(params.HTTPRequest);
  UserDomainAuth who = getUserDomainAuth(principal);
  if (who.err) return ErrorResponse(*c, who.err);
  if (who.user) {
    audit.UserID = who.user->ID;
    audit.Email = who.user->Email;
  }
  // The record names the calling domain, but the ID from the path still goes to the service, which
  // refuses the deletion when the two differ.
  if (who.domain) audit.DomainID = who.domain->ID;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // Either pointer may be null. Together they tell the service who is asking, and the path's ID
    // tells it what to delete.
    return c->Services().DomainService()->DeleteDomain(*c, who.domain.get(), who.user.get(), params.DomainID);
  });
  SendAudit(*c, "audit.domain.delete", err, std::move(audit));
  if (err) return ErrorResponse(*c, err);
  return WithPayload(ops::NewDeleteDomainOK(), models::Ok{"ok"});
}

Responder getOrGenerateDomainAddToken(model::Services& services, ops::GetOrGenerateDomainAddTokenParams params,
                                      const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetOrGenerateDomainAddToken");
  const model::User& u = PrincipalUser(principal);
  std::string code;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // An unused code is handed out again, so repeated calls give the same text until a domain is
    // connected with it.
    code = TC_TRY(c->Services().UserService()->GetOrGenerateDomainAddToken(*c, u));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  return WithPayload(ops::NewGetOrGenerateDomainAddTokenOK(), models::DomainAddToken{code});
}

Responder listUserDomains(model::Services& services, ops::ListUserDomainsParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-DomainsListUserDomainsHandler");
  const model::User& u = PrincipalUser(principal);
  std::vector<std::string> kinds;
  // Words other than these three are dropped without an error. If none is left, kinds is empty
  // just as it is without a type, and the list is then not narrowed by kind.
  for (const auto& word : params.Type) {
    if (word == "tunnel") kinds.emplace_back(model::kDomainTypeTunnelDevice);
    if (word == "managed") kinds.emplace_back(model::kDomainTypeManaged);
    if (word == "on-site") kinds.emplace_back(model::kDomainTypeOnSite);
  }
  util::ListPageParamsImpl page;
  // As every client list pages: no limit (or 0) is 20, no offset the first row.
  int64_t limit = params.PageLimit.value_or(20);
  // Bounded before the cast, so the narrowing to int cannot overflow: an absent limit, 0 and -3
  // all give 20, 50 stays 50, and 1000 becomes 200.
  page.LimitInternal = static_cast<int>(limit <= 0 ? 20 : std::min<int64_t>(limit, 200));
  page.OffsetInternal = std::max<int64_t>(params.PageOffset.value_or(0), 0);
  auto found = c->Services().DomainService()->ListDomainsByUserPagedNotTx(*c, kinds, u, page);
  if (!found.ok()) return ErrorResponse(*c, found.error());
  const auto& app = c->Services().Config().App();
  // Filled by position: address, vsaas, media_files. The last two are both bool, so exchanging
  // them would still compile and give out the wrong rights.
  PermissionSettings s{app.VSAASManagerSupervisorAddr, app.VSAASMode, app.UserPermissionDomainMediaFiles};
  return WithPayload(ops::NewListUserDomainsOK(), convertPresentDomainList(*found, s, u));
}

Responder listAllDomains(model::Services& services, ops::ListAllDomainsParams params, const std::any&) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-DomainsListAllDomainsHandler");
  // A negative page would only make the statement fail.
  std::optional<int64_t> limit = params.PageLimit, offset = params.PageOffset;
  // Unlike the user's list, an absent limit stays absent here and 0 is a real limit, which gives
  // an empty page together with the full total. So -1 is answered as 0 and not with a default page
  // size.
  if (limit && *limit < 0) limit = 0;
  if (offset && *offset < 0) offset = 0;
  auto page = c->Services().DomainService()->ListAllDomains(*c, limit, offset);
  if (!page.ok()) return HTTPErrorResponse(*c, page.error());
  return WithPayload(ops::NewListAllDomainsOK(), convertAllDomainsList(*page));
}

Responder changeDomainDataLoaderState(model::Services& services, ops::ChangeDomainDataLoaderStateParams params,
                                      const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-ChangeDomainDataLoaderStateHandler");
  const model::User& u = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(u);
  // A missing flag counts as false, so a state without it switches the loader off.
  bool enabled = params.State.Enabled.value_or(false);
  // A stored change is a success even when the tunnel could not pass it on: the agent reads
  // the flag again when it connects.
  auto changed = c->Services().DomainService()->ChangeDomainDataLoaderStateNotTx(*c, u, params.DomainID, enabled);
  // Two failures are kept apart. This error, null on success, decides both the audit event and the
  // reply, while TellError is only logged and the client still gets its 204.
  core::Error err = changed.error();
  if (changed.ok() && changed->TellError)
    c->Log()
        .WithError(changed->TellError)
        .With("domainId", params.DomainID)
        .Error("failed telling the installation the data loader state");
  SendAudit(*c, "audit.domain.change.data.loader", err, std::move(audit));
  if (err) return ErrorResponse(*c, err);
  return ops::NewChangeDomainDataLoaderStateNoContent();
}

}  // namespace

// Puts each operation's handler, bound to the services, into its slot in the API. The handlers
// have internal linkage, so this is the one way to reach them from outside: a new operation needs
// its line here as well. Those without a principal are bound in the same way, as the HandlerFunc
// type carries the signature.
void bindDomains(restapi::BackendAPI& api, model::Services& services) {
  api.DomainsGetTVRConnectAddrHandler = Bind<ops::GetTVRConnectAddrHandlerFunc>(services, getTVRConnectAddr);
  api.DomainsConnectDomainHandler = Bind<ops::ConnectDomainHandlerFunc>(services, connectDomain);
  api.DomainsCreateManagedDomainHandler = Bind<ops::CreateManagedDomainHandlerFunc>(services, createManagedDomain);
  api.DomainsDeleteManagedDomainHandler = Bind<ops::DeleteManagedDomainHandlerFunc>(services, deleteManagedDomain);
  api.DomainsSwitchManagedDomainHandler = Bind<ops::SwitchManagedDomainHandlerFunc>(services, switchManagedDomain);
  api.DomainsCreateSingleNodeManagedDomainHandler =
      Bind<ops::CreateSingleNodeManagedDomainHandlerFunc>(services, createSingleNodeManagedDomain);
  api.DomainsUpdateDomainHandler = Bind<ops::UpdateDomainHandlerFunc>(services, updateDomain);
  api.DomainsUpdateDomainFieldsHandler = Bind<ops::UpdateDomainFieldsHandlerFunc>(services, updateDomainFields);
  api.DomainsGetDomainHandler = Bind<ops::GetDomainHandlerFunc>(services, getDomain);
  api.DomainsDeleteDomainHandler = Bind<ops::DeleteDomainHandlerFunc>(services, deleteDomain);
  api.DomainsGetOrGenerateDomainAddTokenHandler =
      Bind<ops::GetOrGenerateDomainAddTokenHandlerFunc>(services, getOrGenerateDomainAddToken);
  api.DomainsListUserDomainsHandler = Bind<ops::ListUserDomainsHandlerFunc>(services, listUserDomains);
  api.DomainsListAllDomainsHandler = Bind<ops::ListAllDomainsHandlerFunc>(services, listAllDomains);
  api.DomainsChangeDomainDataLoaderStateHandler =
      Bind<ops::ChangeDomainDataLoaderStateHandlerFunc>(services, changeDomainDataLoaderState);
}

}  // namespace local_tarvocloud::handler::v3
