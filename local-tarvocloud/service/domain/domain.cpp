#include "local-tarvocloud/service/domain/domain.h"

#include <algorithm>
#include <map>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/domains_fields.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/url_map.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::domain {

namespace internal {

core::Error HTTPErr(model::DBContext& c, int code, std::string key, std::string description) {
  return core::Error(util::NewHTTPError(&c.GetContext(), code, std::move(key), std::move(description)));
}

core::Error DomainNotFound(model::DBContext& c, int64_t id) {
  auto e =
      util::NewHTTPError(&c.GetContext(), 404, "domain.not.found", core::Sprintf("domain with id [%d] not found", id));
  e->SetValue("id", std::to_string(id));
  return core::Error(e);
}

std::string URLBase64(std::string_view data) { return crypto::Base64URLEncode(data); }

core::Result<std::string> URLBase64Decode(std::string_view text) { return crypto::Base64URLDecode(text); }

}  // namespace internal

core::Result<std::string> ValidateAndCleanDomainName(std::string_view name) {
  std::string clean(core::strings::TrimSpace(name));
  if (clean.empty()) return internal::AppError("error.domain.name.cant.be.blank", "domain name can't be blank", 400);
  if (clean.size() > 100) return internal::AppError("error.domain.name.too.long", "domain name is too long", 400);
  return clean;
}

Service::Service(model::Services& services, crypto::DHGroup dh, crypto::DSAKey dsa, const util::URLMap& links,
                 const core::Clock& clock)
    : services_(services), dh_(std::move(dh)), dsa_(std::move(dsa)), links_(links), clock_(clock) {}

core::Result<std::shared_ptr<Service>> Service::New(model::Services& services, const model::DhParams& dh,
                                                    const model::DsaParams& dsa, const util::URLMap& links,
                                                    const core::Clock& clock) {
  auto group = crypto::DHGroup::FromDecimal(dh.P, dh.G);
  if (!group.ok()) return core::Errorf("Diffie-Hellman parameters: %w", group.error());
  auto key = crypto::DSAKey::FromDecimal(dsa.P, dsa.Q, dsa.G, dsa.Pub, dsa.Priv);
  if (!key.ok()) return core::Errorf("DSA key: %w", key.error());
  return std::shared_ptr<Service>(new Service(services, std::move(*group), std::move(*key), links, clock));
}

// ---- lookups ----

core::Result<std::optional<model::Domain>> Service::FindByID(model::DBContext& c, int64_t id) {
  auto d = store::getDomain(c.GetTx(), id);
  if (!d.ok()) return util::NewServerError(d.error());
  return d;
}

core::Result<model::Domain> Service::FindByIDEnsureExist(model::DBContext& c, int64_t id) {
  auto d = TC_TRY(store::getDomain(c.GetTx(), id));
  if (!d) return core::Errorf("domain with id [%d] not found", id);
  return std::move(*d);
}

core::Result<std::optional<model::Domain>> Service::GetDomainAnyByID(model::DBContext& c, int64_t id) {
  return store::getAnyDomain(c.GetTx(), id);
}

core::Result<std::optional<model::Domain>> Service::FindSingleByNameEnsure(model::DBContext& c,
                                                                           const std::string& name) {
  auto rows = TC_TRY(store::findDomainsByName(c.GetTx(), name));
  if (rows.empty()) return std::optional<model::Domain>();
  if (rows.size() > 1) return util::NewServerError(core::Errorf("too many domains with name %s", name));
  return std::optional<model::Domain>(std::move(rows.front()));
}

core::Result<std::vector<model::Domain>> Service::ListDomainsByUser(model::DBContext& c, const model::User& u) {
  return store::listDomainsByUser(c.GetTx(), u.ID);
}

core::Result<std::vector<model::Domain>> Service::ListDomainsByCreateUserIDs(model::DBContext& c,
                                                                             const std::vector<int64_t>& user_ids) {
  if (user_ids.empty()) return std::vector<model::Domain>{};
  return store::listDomainsByCreators(c.GetTx(), user_ids);
}

core::Result<std::optional<model::Domain>> Service::FindDomainByUploadedFileID(model::DBContext& c,
                                                                               const std::string& uploaded_file_id) {
  return store::findDomainByExport(c.GetTx(), uploaded_file_id);
}

core::Result<std::optional<model::Domain>> Service::FindDomainByFileInfoID(model::DBContext& c, int64_t file_info_id) {
  return store::findDomainByFileInfo(c.GetTx(), file_info_id);
}

core::Result<std::optional<model::DomainWithAdditionalData>> Service::FindDomainWithAdditionalDataByIDAndUserID(
    model::DBContext& c, int64_t domain_id, int64_t user_id) {
  auto d = store::findUserDomain(c.GetTx(), domain_id, user_id);
  if (!d.ok()) return util::NewServerError(d.error());
  return d;
}

core::Result<model::DomainCounts> Service::CountDomains(model::DBContext& c) { return store::countDomains(c.GetTx()); }

// ---- lists ----

core::Result<model::DomainPage> Service::ListDomainsByUserPagedNotTx(model::TVCContext& c,
                                                                     const std::vector<std::string>& types,
                                                                     const model::User& u,
                                                                     const util::ListPageParams& page) {
  model::DomainPage out;
  SecuritySyncedFlags flags;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    out = TC_TRY(store::listUserDomainsPage(c.GetTx(), u.ID, types, page));
    TC_CHECK(FillDomainManagedFields(c, out, false));
    TC_CHECK(FillCameraProperties(c, out));
    for (const auto& d : out.Domains) flags.push_back(d.SecuritySynced);
    return nullptr;
  }));
  FillTvrDomainConnections(c, out, flags);
  return out;
}

core::Result<model::DomainPage> Service::ListAllDomains(model::TVCContext& c, std::optional<int64_t> limit,
                                                        std::optional<int64_t> offset) {
  int64_t lim = std::min<int64_t>(limit.value_or(20), 10000);
  int64_t off = offset.value_or(0);
  model::DomainPage out;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    out.Domains = TC_TRY(store::listAllDomains(c.GetTx(), lim, off));
    out.Page.Total = TC_TRY(store::countAllDomains(c.GetTx()));
    out.Page.Count = static_cast<long long>(out.Domains.size());
    return FillDomainManagedFields(c, out, true);
  }));
  return out;
}

core::Result<SecuritySyncedFlags> Service::ListSecuritySyncedStatus(model::DBContext& c,
                                                                    const model::DomainPage& page) {
  if (page.Domains.empty()) return SecuritySyncedFlags{};
  std::vector<int64_t> ids;
  ids.reserve(page.Domains.size());
  for (const auto& d : page.Domains) ids.push_back(d.DomainWithRole.Domain.ID);
  std::map<int64_t, bool> synced = TC_TRY(store::listSecuritySynced(c.GetTx(), ids));
  SecuritySyncedFlags out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    auto it = synced.find(id);
    out.push_back(it != synced.end() && it->second);
  }
  return out;
}

void Service::FillTvrDomainConnections(model::DBContext& c, model::DomainPage& page, const SecuritySyncedFlags& flags) {
  model::DomainList domains;
  domains.reserve(page.Domains.size());
  for (auto& d : page.Domains) {
    d.Status = "offline";
    domains.push_back(d.DomainWithRole.Domain);
  }
  if (domains.empty()) return;
  auto tvr = services_.TVRServerClient();
  core::Result<std::map<std::string, std::vector<model::ConnectionInfo>>> conns =
      tvr ? tvr->ListTvrDomainConnections(domains, true) : core::errors::New("no tunnel client");
  if (!conns.ok()) {
    c.Log().WithError(conns.error()).Error("error on connecting to tvr");
    return;
  }
  for (size_t i = 0; i < page.Domains.size(); i++) {
    auto& d = page.Domains[i];
    const model::Domain& rec = d.DomainWithRole.Domain;
    auto it = conns->find(std::to_string(rec.ID));
    if (it == conns->end() || it->second.empty()) continue;
    bool device = rec.Type == model::kDomainTypeTunnelDevice;
    if (!device && !(i < flags.size() && flags[i])) continue;
    const model::ConnectionInfo& ci = it->second.front();
    std::string web = ci.GetWebClientURL();
    d.PublicURL = web;
    d.WebClientURL = device ? "" : web;
    d.FailoverURL = ci.GetFailoverURL();
    d.Status = "online";
    if (ci.DomainInfoMsg && ci.DomainInfoMsg->Capabilities) {
      const auto& caps = *ci.DomainInfoMsg->Capabilities;
      if (caps.HasWebConfiguratorCap()) d.WebConfiguratorURL = core::Sprintf("%sconfigurator/", web);
      if (caps.HasNblProxyCap()) {
        d.CloudAuthority = ci.NameTvrServer;
        d.CloudConnKey = ci.ConnKey;
      }
    }
  }
}

core::Result<model::DomainWithAdditionalData> Service::FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
    model::DBContext& c, int64_t domain_id, int64_t user_id) {
  model::DomainPage page;
  SecuritySyncedFlags flags;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto d = TC_TRY(FindDomainWithAdditionalDataByIDAndUserID(c, domain_id, user_id));
    // Neither a missing domain nor a foreign one is told apart from the other.
    if (!d) return internal::DomainNotFound(c, domain_id);
    page.Domains.push_back(std::move(*d));
    page.Page.Count = page.Page.Total = 1;
    flags = TC_TRY(ListSecuritySyncedStatus(c, page));
    return nullptr;
  });
  if (err) return err;
  FillTvrDomainConnections(c, page, flags);
  return std::move(page.Domains.front());
}

core::Error Service::UpdateDomainVersion(const model::DomainWentOnline& m) {
  core::Error err = services_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    return store::setVMSVersion(c.GetTx(), m.DomainID, m.VMSVersionInfo.ToJSON());
  });
  const logging::Logger* common = services_.LogMap().CommonLogs();
  if (!common) return err;
  logging::Logger log = common->With("event", json::Marshal(m));
  if (err)
    log.WithError(err).Error("domain vms version updated");
  else
    log.Debug("domain vms version updated");
  return err;
}

// ---- the locator's names of the field and managed-domain operations ----

core::Result<int64_t> Service::CreateManagedDomain(model::TVCContext& c, const model::User& u,
                                                   const std::vector<FieldInput>& fields) {
  return CreateManagedDomainFromFields(c, u, fields);
}
core::Result<model::SingleNodeManagedDomain> Service::CreateSingleNodeManagedDomain(
    model::TVCContext& c, const model::User& u, const std::vector<FieldInput>& fields) {
  return CreateSingleNodeManagedDomainFromFields(c, u, fields);
}
core::Error Service::DeleteManagedDomain(model::TVCContext& c, const model::User& u, const ManagedDomainRef& ref) {
  return DeleteManagedDomainBy(c, u, ref);
}
core::Result<model::DomainTvrConnectAddrInfo> Service::GetTvrConnectAddr(model::DBContext& c,
                                                                         const std::string& authorization,
                                                                         const std::string& area) {
  return TvrConnectAddr(c, authorization, area);
}
core::Error Service::Send(model::TVCContext& c, int64_t domain_id, const std::string& subject, const std::string& text,
                          const std::vector<std::string>& recipients, const std::vector<int64_t>& file_ids) {
  auto d = TC_TRY(FindByID(c, domain_id));
  if (!d) return core::Errorf("domain.not.found.by.id.%d", domain_id);
  std::vector<model::Attachment> attachments;
  for (int64_t id : file_ids) {
    // A file that cannot be found (an error, or none) is left out; the mail still goes.
    auto f = services_.FileService()->FindFileByDomainAndID(c, domain_id, id);
    if (!f.ok() || !*f) continue;
    model::Attachment a;
    a.Name = (*f)->GetFileInfo().OriginalName;
    a.DownloadURL = core::Sprintf("%s/dashboard/%d/exports?file=%d", links_.BasePath, domain_id, id);
    attachments.push_back(std::move(a));
  }
  return services_.EmailService()
      ->SendDomainEmail(c, domain_id, subject, text, recipients, attachments, d->EmailLimitPerDay)
      .error();
}
core::Error Service::SwitchManagedDomain(model::TVCContext& c, const ManagedDomainRef& ref, const std::string& status) {
  return SwitchManagedDomainBy(c, ref, status);
}
core::Error Service::UpsertDomainFields(model::TVCContext& c, const model::User& u, int64_t domain_id,
                                        const std::vector<FieldInput>& fields) {
  return UpsertDomainFieldsList(c, u, domain_id, fields);
}

}  // namespace local_tarvocloud::service::domain
