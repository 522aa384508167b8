// Changes of a live domain: rename, quota, data loader, creator, and deletion with its undo.
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::domain {

using internal::AppError;
using internal::HTTPErr;

namespace {

core::Error NotAdmin(model::DBContext& c, int status, int64_t domain_id) {
  return HTTPErr(c, status, "error.not.admin.role.in.domain",
                 core::Sprintf("Error: the user does not have an admin role in this domain%d", domain_id));
}

}  // namespace

core::Result<model::DomainWithAdditionalData> Service::UpdateDomain(model::DBContext& c, const model::Domain* caller,
                                                                    const model::User& u, int64_t domain_id,
                                                                    const std::string& new_name) {
  int64_t id = caller ? caller->ID : domain_id;
  auto found = TC_TRY(FindByID(c, id));
  if (!found) return internal::DomainNotFound(c, id);
  if (found->Type == model::kDomainTypeManaged)
    return HTTPErr(c, 403, "error.forbidden.update.domain.name", "update domain name forbidden for managed domain");
  if (u.ID != 0) {
    bool admin = TC_TRY(services_.RoleService()->IsUserHasAdminRoleInDomain(c, *found, u));
    if (!admin) return NotAdmin(c, 401, id);
  }
  model::DomainWithAdditionalData out;
  out.DomainWithRole.Domain = *found;
  if (!new_name.empty()) {
    auto clean = ValidateAndCleanDomainName(new_name);
    if (!clean.ok()) return AppError(clean.error().Message(), "", 400);
    if (*clean != found->Name) {
      if (core::Error err = store::renameDomain(c.GetTx(), id, *clean)) return util::NewServerError(err);
      out.DomainWithRole.Domain.Name = *clean;
    }
  }
  // The field "name" follows the rename, with the text exactly as given.
  auto name_field = TC_TRY(store::findFieldID(c.GetTx(), "name"));
  if (name_field) {
    model::DomainFieldValue v;
    v.FieldID = *name_field;
    v.DomainID = id;
    v.Value = new_name;
    TC_CHECK(UpsertDomainFieldValue(c, v));
  }
  return out;
}

core::Error Service::UpdateQuotaByDomainID(model::TVCContext& c, int64_t domain_id, const model::User& admin,
                                           int64_t size) {
  auto found = TC_TRY(FindByID(c, domain_id));
  if (!found) return internal::DomainNotFound(c, domain_id);
  if (admin.ID == 0) return HTTPErr(c, 400, "user.not.found", "user is not found");
  if (!admin.IsAdmin) return HTTPErr(c, 400, "admin.not.found", "admin is not found");
  if (size == 0) return nullptr;
  if (core::Error err = store::setDomainMMSize(c.GetTx(), domain_id, size)) return util::NewServerError(err);
  TC_TRY(services_.UploaderService()->UpdateQuotaForDomainAndUser(c, found, admin, size));
  return nullptr;
}

core::Result<model::DataLoaderStateChange> Service::ChangeDomainDataLoaderStateNotTx(model::TVCContext& c,
                                                                                     const model::User& u,
                                                                                     int64_t domain_id, bool enabled) {
  model::Domain d;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    auto found = TC_TRY(FindByID(c, domain_id));
    if (!found) return internal::DomainNotFound(c, domain_id);
    bool admin = TC_TRY(services_.RoleService()->IsUserHasAdminRoleInDomain(c, *found, u));
    if (!admin) return NotAdmin(c, 403, domain_id);
    TC_CHECK(store::setRunDataLoader(c.GetTx(), domain_id, enabled));
    d = std::move(*found);
    d.RunDataLoader = enabled;
    return nullptr;
  }));
  return model::DataLoaderStateChange{services_.TVRServerClient()->ChangeDomainDataLoaderState(d, enabled)};
}

core::Error Service::UpdateCreateUser(model::DBContext& c, int64_t domain_id, int64_t user_id) {
  return store::setCreateUserIfNone(c.GetTx(), domain_id, user_id);
}

core::Error Service::DeleteDomain(model::DBContext& c, const model::Domain* caller, const model::User* u,
                                  int64_t domain_id) {
  if (caller && caller->ID != domain_id) {
    c.Log()
        .With("domainFromAuth", std::to_string(caller->ID))
        .With("domainFromParam", std::to_string(domain_id))
        .Error("domainID can delete only himself");
    return core::errors::New("domainID can delete only himself");
  }
  auto found = TC_TRY(FindByID(c, domain_id));
  if (!found) return internal::DomainNotFound(c, domain_id);
  if (u) {
    bool admin = TC_TRY(services_.RoleService()->IsUserHasAdminRoleInDomain(c, *found, *u));
    if (!admin) return NotAdmin(c, 401, domain_id);
  }
  TC_CHECK(store::dropDomain(c.GetTx(), domain_id, std::nullopt, clock_.Now()));
  // Whatever others see happens only once the deletion is committed.
  util::metrics::BackendRegistry* metrics = services_.Metrics();
  c.AfterCommit("deleteDomain", [metrics] {
    if (metrics) metrics->CountDomainDeleted();
  });
  model::Services& s = services_;
  model::Domain d = *found;
  logging::Logger log = c.Log();
  ctx::Context bg = c.GetContext();
  c.AfterCommit("deleteDomainUnbindVMS", [&s, d, log] {
    if (core::Error err = s.TVRServerClient()->UnbindVMS(d)) log.WithError(err).Debug("failed unbind vms");
  });
  c.AfterCommit("deleteDomainShareDomains", [&s, d, log, bg] {
    model::ShareDomainsEvent e;
    e.Type = "tvdEventDeleteDomain";
    e.UserID = d.UserID.value_or(0);
    e.SharedUserID = 0;
    e.DomainIDs = std::vector<int64_t>{d.ID};
    if (core::Error err = s.QueueService()->PublishSharedDomains(bg, e))
      log.With("err", err.Message()).Error("failed send share domains msg");
  });
  return nullptr;
}

core::Error Service::Drop(model::DBContext& c, const model::User& u, int64_t domain_id) {
  auto found = TC_TRY(store::getDomain(c.GetTx(), domain_id));
  if (!found) return AppError("domain.not.found", "domain is not found", 400);
  if (domain_id == services_.Config().App().DemoDomainID)
    return AppError("cant.delete.demo.domain", "user can't delete demo domain", 400);
  bool admin = TC_TRY(services_.RoleService()->IsUserHasAdminRoleInDomain(c, *found, u));
  if (!admin) return AppError("not.admin.of.domain", "user is not admin of domain", 403);
  TC_CHECK(store::dropDomain(c.GetTx(), domain_id, u.ID, clock_.Now()));
  model::Services& s = services_;
  model::Domain d = *found;
  logging::Logger log = c.Log();
  c.AfterCommit("dropUnbindVMS", [&s, d, log] {
    if (core::Error err = s.TVRServerClient()->UnbindVMS(d)) log.WithError(err).Error("failed unbind vms");
  });
  return nullptr;
}

core::Error Service::DropDomainWithoutUser(model::DBContext& c, const model::Domain& d) {
  return store::dropDomain(c.GetTx(), d.ID, std::nullopt, clock_.Now());
}

core::Error Service::UnmarkDomainAsDeleted(model::DBContext& c, int64_t domain_id) {
  return store::undropDomain(c.GetTx(), domain_id);
}

}  // namespace local_tarvocloud::service::domain
