#include "local-tarvocloud/service/domain/domain.h"

#include <algorithm>
#include <map>

#include "local-tarvocloud/dao/dao.h"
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
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/url_map.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::domain {

using internal::kDomainColumns;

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

namespace {
core::Result<std::optional<model::Domain>> First(core::Result<std::vector<model::Domain>> r) {
  if (!r.ok()) return r.error();
  if (r->empty()) return std::optional<model::Domain>();
  return std::optional<model::Domain>(std::move(r->front()));
}
}  // namespace

core::Result<std::optional<model::Domain>> LoadDomain(db::Queryer& q, int64_t id) {
  return First(db::Select<model::Domain>(
      q, "SELECT " + std::string(kDomainColumns) + " FROM domain d WHERE d.id = $1 AND d.history_time IS NULL", id));
}

core::Result<std::optional<model::Domain>> LoadAnyDomain(db::Queryer& q, int64_t id) {
  return First(
      db::Select<model::Domain>(q, "SELECT " + std::string(kDomainColumns) + " FROM domain d WHERE d.id = $1", id));
}

}  // namespace internal

namespace {

// Whether the domain's installation holds its latest security change, as ListSecuritySyncedStatus
// reads it.
constexpr std::string_view kSecuritySyncedColumn =
    "EXISTS (SELECT 1 FROM tvn_sync_security s WHERE s.domain_id = d.id AND s.domain_version >= s.sync_version) AS "
    "security_synced";

// The role, the domain and its armed flag, as the lists and the detail view read them.
std::string DomainWithRoleColumns() {
  return "r.id AS \"role.id\", r.name AS \"role.name\", " + std::string(kDomainColumns) +
         ", EXISTS (SELECT 1 FROM tvn_sync_armed_mode am WHERE am.domain_id = d.id AND am.turned_off_time IS NULL) "
         "AS armed_mode";
}

}  // namespace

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
  auto d = internal::LoadDomain(c.GetTx(), id);
  if (!d.ok()) return util::NewServerError(d.error());
  return d;
}

core::Result<model::Domain> Service::FindByIDEnsureExist(model::DBContext& c, int64_t id) {
  auto d = TC_TRY(internal::LoadDomain(c.GetTx(), id));
  if (!d) return core::Errorf("domain with id [%d] not found", id);
  return std::move(*d);
}

core::Result<std::optional<model::Domain>> Service::GetDomainAnyByID(model::DBContext& c, int64_t id) {
  return internal::LoadAnyDomain(c.GetTx(), id);
}

core::Result<model::Domain> Service::FindSingleByNameEnsure(model::DBContext& c, const std::string& name) {
  auto rows = TC_TRY(db::Select<model::Domain>(
      c.GetTx(),
      "SELECT " + std::string(kDomainColumns) + " FROM domain d WHERE d.name = $1 AND d.history_time IS NULL", name));
  if (rows.empty()) return model::Domain{};
  if (rows.size() > 1) return util::NewServerError(core::Errorf("too many domains with name %s", name));
  return std::move(rows.front());
}

core::Result<std::vector<model::Domain>> Service::ListDomainsByUser(model::DBContext& c, const model::User& u) {
  return db::Select<model::Domain>(
      c.GetTx(),
      "SELECT " + std::string(kDomainColumns) +
          " FROM domain d WHERE d.history_time IS NULL AND EXISTS (SELECT 1 FROM role r JOIN user_role ur ON "
          "ur.role_id = r.id WHERE r.domain_id = d.id AND ur.user_id = $1 AND ur.to_time IS NULL)",
      u.ID);
}

core::Result<std::vector<model::Domain>> Service::ListDomainsByCreateUserIDs(model::DBContext& c,
                                                                             const std::vector<int64_t>& user_ids) {
  if (user_ids.empty()) return std::vector<model::Domain>{};
  return db::Select<model::Domain>(c.GetTx(),
                                   "SELECT " + std::string(kDomainColumns) +
                                       " FROM domain d WHERE d.history_time IS NULL AND d.create_user_id = ANY($1)",
                                   user_ids);
}

core::Result<model::Domain> Service::FindDomainByUploadedFileID(model::DBContext& c,
                                                                const std::string& uploaded_file_id) {
  auto d = TC_TRY(internal::First(db::Select<model::Domain>(
      c.GetTx(),
      "SELECT " + std::string(kDomainColumns) +
          " FROM domain d WHERE d.history_time IS NULL AND EXISTS (SELECT 1 FROM mm_export_file mm JOIN file_info f "
          "ON mm.file_info_id = f.id WHERE mm.id::text = $1 AND f.domain_id = d.id AND f.history_time IS NULL AND "
          "f.ready)",
      uploaded_file_id)));
  return d.value_or(model::Domain{});
}

core::Result<model::Domain> Service::FindDomainByFileInfoID(model::DBContext& c, int64_t file_info_id) {
  auto d = TC_TRY(internal::First(db::Select<model::Domain>(
      c.GetTx(),
      "SELECT " + std::string(kDomainColumns) +
          " FROM domain d WHERE d.history_time IS NULL AND EXISTS (SELECT 1 FROM file_info f WHERE f.id = $1 AND "
          "f.domain_id = d.id AND f.history_time IS NULL AND f.ready)",
      file_info_id)));
  return d.value_or(model::Domain{});
}

core::Result<model::DomainWithAdditionalData> Service::FindDomainWithAdditionalDataByIDAndUserID(model::DBContext& c,
                                                                                                 int64_t domain_id,
                                                                                                 int64_t user_id) {
  auto rows = db::Select<model::DomainWithAdditionalData>(
      c.GetTx(),
      "SELECT " + DomainWithRoleColumns() +
          " FROM domain d JOIN role r ON r.domain_id = d.id JOIN user_role ur ON ur.role_id = r.id WHERE d.id = $1 "
          "AND ur.user_id = $2 AND d.history_time IS NULL AND ur.to_time IS NULL LIMIT 1",
      domain_id, user_id);
  if (!rows.ok()) return util::NewServerError(rows.error());
  if (rows->empty()) return model::DomainWithAdditionalData{};
  return std::move(rows->front());
}

core::Error Service::CountDomains(model::DBContext& c, int64_t& live, int64_t& deleted) {
  return c.GetTx()
      .QueryRow(
          "SELECT count(*) FILTER (WHERE history_time IS NULL), count(*) FILTER (WHERE history_time IS NOT "
          "NULL) FROM domain")
      .Scan(live, deleted);
}

// ---- lists ----

core::Result<model::DomainPage> Service::ListDomainsByUserPagedNotTx(model::TVCContext& c,
                                                                     const std::vector<std::string>& types,
                                                                     const model::User& u,
                                                                     const util::ListPageParams& page) {
  model::DomainPage out;
  SecuritySyncedFlags flags;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    std::vector<db::Arg> args{db::Arg(u.ID)};
    std::string kinds;
    if (!types.empty()) {
      kinds = " AND d.type = ANY($2)";
      args.emplace_back(types);
    }
    std::string sql = "SELECT {SELECT_COLUMNS} FROM (SELECT " + DomainWithRoleColumns() + ", " +
                      std::string(kSecuritySyncedColumn) +
                      " FROM domain d JOIN role r ON r.domain_id = d.id JOIN user_role ur ON ur.role_id = r.id WHERE "
                      "ur.user_id = $1" +
                      kinds + " AND d.history_time IS NULL AND ur.to_time IS NULL) sub";
    TC_CHECK(dao::PageQuery(c.GetTx(), sql, "ORDER BY id", page, out.Page.Total, out.Domains, std::move(args)));
    out.Page.Count = static_cast<long long>(out.Domains.size());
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
    auto rows = TC_TRY(db::Select<model::DomainWithAdditionalData>(
        c.GetTx(), "SELECT d.id, d.name, d.type, d.create_time FROM domain d ORDER BY d.name LIMIT $1 OFFSET $2", lim,
        off));
    out.Domains = std::move(rows);
    TC_CHECK(c.GetTx().QueryRow("SELECT count(*) FROM domain").Scan(out.Page.Total));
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
  db::Rows rows = TC_TRY(c.GetTx().Query(
      "SELECT d.id, (s.domain_id IS NOT NULL AND s.domain_version >= s.sync_version) FROM domain d LEFT JOIN "
      "tvn_sync_security s ON d.id = s.domain_id WHERE d.id = ANY($1)",
      ids));
  std::map<int64_t, bool> synced;
  while (rows.Next()) {
    int64_t id = 0;
    std::optional<bool> flag;
    TC_CHECK(rows.Scan(id, flag));
    synced[id] = flag.value_or(false);
  }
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
    if (d.DomainWithRole.Domain.ID == 0) return internal::DomainNotFound(c, domain_id);
    page.Domains.push_back(std::move(d));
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
    TC_TRY(c.GetTx().Exec("UPDATE domain SET vms_version = $2::json WHERE id = $1", m.DomainID,
                          m.VMSVersionInfo.ToJSON()));
    return nullptr;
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
core::Error Service::CreateSingleNodeManagedDomain(model::TVCContext& c, const model::User& u,
                                                   const std::vector<FieldInput>& fields, int64_t& domain_id,
                                                   int64_t& site_id) {
  return CreateSingleNodeManagedDomainFromFields(c, u, fields, domain_id, site_id);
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
    // A file that cannot be found (an error, or the empty record the file service answers
    // for none) is left out; the mail still goes.
    auto f = services_.FileService()->FindFileByDomainAndID(c, domain_id, id);
    if (!f.ok() || f->ID == 0) continue;
    model::Attachment a;
    a.Name = f->GetFileInfo().OriginalName;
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
