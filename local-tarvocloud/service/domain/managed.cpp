// Managed domains, whose sites are hosted, and the one hidden service domain.
#include "local-tarvocloud/handler/backend/models/models.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/keys.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::domain {

using internal::HTTPErr;

namespace {

std::string Params(const std::vector<FieldInput>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + std::to_string(i.ID) + "=" + i.Value;
  return out;
}

}  // namespace

core::Result<int64_t> Service::CreateManagedDomainOnTx(model::DBContext& c, const model::User& u,
                                                       const std::vector<FieldInput>& items) {
  std::string name;
  auto values = TC_TRY(MakeDomainFieldsValuesAndValidate(c, items, name));
  if (name.empty()) return HTTPErr(c, 400, "domain.name.required", "domain name is required");
  model::DomainCreateParams p;
  p.DomainType = std::string(model::kDomainTypeManaged);
  p.DomainName = name;
  model::Domain d = TC_TRY(CreateDomain(c, &u, p));
  for (auto& v : values) v.DomainID = d.ID;
  TC_CHECK(SaveDomainFieldsValues(c, values));
  return d.ID;
}

core::Result<int64_t> Service::CreateManagedDomainFromFields(model::TVCContext& c, const model::User& u,
                                                             const std::vector<FieldInput>& items) {
  int64_t id = 0;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    id = TC_TRY(CreateManagedDomainOnTx(c, u, items));
    return nullptr;
  }));
  return id;
}

core::Result<model::SingleNodeManagedDomain> Service::CreateSingleNodeManagedDomainFromFields(
    model::TVCContext& c, const model::User& u, const std::vector<FieldInput>& items) {
  logging::Logger log = c.Log().With("where", "CreateSingleNodeManagedDomain");
  int64_t limit = services_.Config().App().VSAASModeDomainWithSingleNodeMaxNumber;
  int64_t id = 0;
  // The count and the creation share one transaction, and concurrent creations of one user
  // wait for each other, so the limit holds; it counts all the user's managed domains.
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto& tx = c.GetTx();
    TC_CHECK(store::lockManagedDomainsOfUser(tx, u.ID));
    int64_t n = TC_TRY(store::countManagedDomainsOfUser(tx, u.ID));
    if (n >= limit) return HTTPErr(c, 400, "domain.creation.limit.exceeded", "domains creation limit exceeded");
    auto created = CreateManagedDomainOnTx(c, u, items);
    if (!created.ok()) {
      log.With("error", created.error().Message()).With("params", Params(items)).Error("failed creating a new domain");
      return created.error();
    }
    id = *created;
    return nullptr;
  });
  if (err) return err;
  log.With("id", id).Debug("New domain created successfully");
  std::optional<model::Domain> d;
  err = services_.DoInNewContext([&](model::TVCContext& nc) -> core::Error {
    d = TC_TRY(FindByID(nc, id));
    if (!d) return internal::DomainNotFound(nc, id);
    return nullptr;
  });
  if (err) {
    log.With("error", err.Message()).With("id", id).Error("domain not found");
    return err;
  }
  model::CreateSiteParams site;
  std::string name;
  for (char ch : d->Name)
    if (ch != ' ') name += ch;
  site.Name = name;
  site.Description = d->Description.value_or("");
  site.DomainID = id;
  site.ArchiveDepth = 0;
  site.CamerasCount = model::SiteCamerasCount{};
  site.CamerasCount->WithConstRecord = 0;
  site.CamerasCount->WithEmbeddedDetector = 16;
  site.CamerasCount->WithFaceDetector = 0;
  site.CamerasCount->WithTracker = 0;
  site.CamerasCount->WithPeopleCounter = 0;
  site.CamerasCount->WithLPRDetector = 0;
  auto made = services_.CustomerService()->CreateSite(c, site);
  if (!made.ok()) {
    log.With("error", made.error().Message()).With("params", json::Marshal(site)).Error("failed creating a new site");
    return made.error();
  }
  log.With("id", made->ID).Debug("New site created successfully");
  return model::SingleNodeManagedDomain{id, made->ID};
}

core::Result<int64_t> Service::ResolveManagedDomain(model::DBContext& c, const ManagedDomainRef& ref) {
  if (ref.DomainID) {
    auto d = FindByIDEnsureExist(c, *ref.DomainID);
    if (!d.ok()) return HTTPErr(c, 400, "domain.not.found", d.error().Message());
    return d->ID;
  }
  if (ref.FieldName) return GetDomainIDByField(c, *ref.FieldName, ref.FieldValue);
  return HTTPErr(c, 400, "params.not.set", "domainId or field not set");
}

core::Error Service::DeleteManagedDomainBy(model::TVCContext& c, const model::User& u, const ManagedDomainRef& ref) {
  int64_t id = 0;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    id = TC_TRY(ResolveManagedDomain(c, ref));
    return store::dropDomain(c.GetTx(), id, u.ID, clock_.Now());
  }));
  core::Error sites = services_.CustomerService()->DeleteDomainSites(c, id);
  if (!sites) return nullptr;
  core::Error undo = services_.DoInNewContext([&](model::TVCContext& nc) { return UnmarkDomainAsDeleted(nc, id); });
  // The undo's own failure is what the log needs; the sites' failure is the reply.
  if (undo)
    c.Log()
        .With("domainId", std::to_string(id))
        .With("error", undo.Message())
        .Error("failed un mark domain as deleted");
  return sites;
}

core::Error Service::SwitchManagedDomainBy(model::TVCContext& c, const ManagedDomainRef& ref,
                                           const std::string& status) {
  int64_t id = 0;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    id = TC_TRY(ResolveManagedDomain(c, ref));
    return nullptr;
  }));
  return services_.CustomerService()->SwitchDomainSites(c, id, status);
}

core::Result<std::optional<model::Domain>> Service::FindServiceDomainWithCheck(model::DBContext& c) {
  auto rows = TC_TRY(store::listServiceDomains(c.GetTx()));
  if (rows.size() > 1) return core::errors::New("multiple service domains created");
  if (rows.empty()) return std::optional<model::Domain>();
  return std::optional<model::Domain>(rows.front());
}

core::Result<model::Domain> Service::GetServiceDomainOrCreateIfNeeded(model::DBContext& c) {
  auto found = TC_TRY(FindServiceDomainWithCheck(c));
  model::Domain d;
  if (found) {
    d = std::move(*found);
  } else {
    auto keys = util::CreateRSAKeys();
    if (!keys.ok()) return core::Errorf("failed to create service domain: %w", keys.error());
    d.Type = std::string(model::kDomainTypeOnSite);
    d.Name = "ServiceDomain-" + util::RandString(10);
    d.Created = clock_.Now();
    d.RunDataLoader = false;
    d.RunProxy = true;
    d.IsService = true;
    d.IsVisible = false;
    d.PrivateKey = keys->private_pem;
    d.PublicKey = keys->public_pem;
    auto id = store::insertDomain(c.GetTx(), d);
    if (!id.ok()) return core::Errorf("failed to create service domain: %w", id.error());
    d.ID = *id;
  }
  core::Error err = services_.RoleService()->AssignServiceDomainRoleToAllUsers(c, d);
  if (err) return err;
  return d;
}

}  // namespace local_tarvocloud::service::domain
