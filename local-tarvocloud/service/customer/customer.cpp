/*
 * Creates, changes, switches and deletes the sites of a domain, keeping each stored row in step
 * with the command sent to the queue. An operation that commands a site checks and writes it in
 * one transaction and publishes after that has ended. If the publish, or a resource calculation
 * before it, fails, a second write restores the row read earlier or deletes the new site.
 * SiteStatuses decides whether an event is allowed in a status and which status follows. The
 * domain lock is what keeps the checks true until the write.
 */
#include "local-tarvocloud/service/customer/customer.h"

#include <algorithm>
#include <map>
#include <vector>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/customer/machine.h"
#include "local-tarvocloud/service/customer/platform.h"
#include "local-tarvocloud/service/customer/resources.h"
#include "local-tarvocloud/service/customer/store.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::customer {

const core::Error ErrCameraGroupsNumberLess =
    core::errors::New("new camera groups number is less than existing groups");
const core::Error ErrStreamsNumberLess = core::errors::New("new streams number is less than existing streams");
const core::Error ErrCameraGroupDeleted = core::errors::New("existing camera group was deleted");
const core::Error ErrStreamDeleted = core::errors::New("existing stream was deleted");

namespace {

using model::Site;

constexpr std::string_view kZeroCounts = "all cameras count params can`t be zero";

core::Error AppError(const std::string& text) { return util::AsError(std::make_shared<util::Error>(text, text, 400)); }
core::Error AsError(util::HTTPErrorPtr h) { return core::Error(std::shared_ptr<const core::ErrorBase>(std::move(h))); }

// A refusal of a platform change: 400 keyed by the check's text, the check's own error
// underneath so callers still recognise it.
class Refusal final : public util::Error {
 public:
  explicit Refusal(core::Error inner) : util::Error(inner.Message(), inner.Message(), 400), inner_(std::move(inner)) {}
  core::Error Unwrap() const override { return inner_; }

 private:
  core::Error inner_;
};

// A null error stays null, so a check's result can go straight into TC_CHECK; wrapping it
// regardless would turn a passed check into a refusal.
core::Error Refuse(core::Error e) { return e ? util::AsError(std::make_shared<Refusal>(std::move(e))) : nullptr; }

using store::Columns;

core::Error WithGroups(db::Queryer& q, Site& s) {
  s.CameraGroups = TC_TRY(store::listCameraGroups(q, s.ID));
  return nullptr;
}

core::Result<model::SiteResources> GetSiteResourcesWithCheck(db::Queryer& q) {
  // Sizes cannot be computed without this row, so its absence is an error. The callers ask after
  // writing the site, and the error then rolls that write back.
  auto r = TC_TRY(store::getSiteResources(q));
  if (!r) return core::errors::New("site resources not found in store");
  return std::move(*r);
}

core::Error CheckForExistModifySites(db::Queryer& q, int64_t domain_id) {
  // The answer holds only while the domain is locked, so callers take the lock first. Ids are
  // joined by spaces: sites 3 and 7 give "sites with ids: [3 7] is modify now".
  auto r = TC_TRY(store::findModifyingSites(q, domain_id));
  if (r.empty()) return nullptr;
  std::string ids = "[";
  for (size_t i = 0; i < r.size(); ++i) ids += (i ? " " : "") + std::to_string(r[i].ID);
  return AppError("sites with ids: " + ids + "] is modify now");
}

// One count other than zero is enough. A missing list, a list without counts and a list of zeros
// are refused alike: tracker 0 with face 2 passes, tracker 0 alone does not.
core::Error CheckCameraCountsOnZero(const std::optional<model::SiteCamerasCount>& c) {
  if (c)
    for (const auto* v : {&c->WithEmbeddedDetector, &c->WithFaceDetector, &c->WithTracker, &c->WithConstRecord,
                          &c->WithPeopleCounter, &c->WithLPRDetector})
      if (v->has_value() && **v != 0) return nullptr;
  return AppError(std::string(kZeroCounts));
}

core::Error CheckDomainIsVirtual(model::DBContext& c, int64_t domain_id) {
  auto d = TC_TRY(c.Services().DomainService()->FindByID(c, domain_id));
  if (!d) return AppError(core::Sprintf("domain with id: %d not exist", domain_id));
  if (d->Type != model::kDomainTypeManaged)
    return AppError(core::Sprintf("domain with id: %d is not virtual", domain_id));
  return nullptr;
}

// Names are unique within a domain, not across domains. Both creations hold the domain lock here;
// without it two requests with the same name could both find nothing and both insert.
core::Error CheckSiteNameUnique(db::Queryer& q, const std::string& name, int64_t domain_id) {
  auto r = TC_TRY(store::findSitesByName(q, domain_id, name));
  if (!r.empty()) return AppError(core::Sprintf("site with name: [%s] already exist for domain [%d]", name, domain_id));
  return nullptr;
}

// Serves creation and re-creation alike, both under the command "create". With an existing site
// the message names that site's node; with none it carries a generated domain token instead, so
// the two fields are not filled together. Domain 12 gets the name "D-12".
model::SiteModifyMessage MakeCreateSiteEvent(model::DBContext& c, const Site& s, const std::optional<Site>& existing,
                                             int64_t archive_depth, const model::SiteResourcesSupervisor& res) {
  model::SiteModifyMessage m;
  m.Command = "create";
  m.SiteID = s.ID;
  m.VMSNodeName = s.VMSNodeName;
  m.VMSNodeFriendlyName = s.Name;
  m.VMSGroupName = s.Name;
  m.VMSDomainName = core::Sprintf("D-%d", s.DomainID);
  m.Resources = res;
  m.ArchiveDepth = archive_depth;
  if (existing) {
    m.VMSExistNodeName = existing->VMSNodeName;
  } else {
    model::Domain d;
    d.ID = s.DomainID;
    m.CloudDomainToken = c.Services().AuthService()->GenerateDomainToken(d);
  }
  return m;
}

// Keeps nothing between calls but the clock and the status rules. What an operation needs after
// its transaction is carried out of the lambda in locals.
class Service : public model::CustomerService {
 public:
  explicit Service(const core::Clock& clock) : clock_(clock) {}

  core::Result<Site> CreateSite(model::DBContext& c, const model::CreateSiteParams& p) override {
    Site site;
    std::optional<Site> existing;
    model::SiteResources row;
    int64_t domain_id = p.DomainID.value_or(0);
    std::string name = p.Name.value_or("");
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      TC_CHECK(CheckCameraCountsOnZero(p.CamerasCount));
      TC_CHECK(CheckDomainIsVirtual(c, domain_id));
      // Others that lock this domain now wait until the transaction ends, so what the next
      // look-ups find is still true at the insertion. The existing site is looked up before the
      // new row is stored and so cannot be the new site itself.
      TC_CHECK(store::lockDomain(c.GetTx(), domain_id));
      TC_CHECK(CheckForExistModifySites(c.GetTx(), domain_id));
      TC_CHECK(CheckSiteNameUnique(c.GetTx(), name, domain_id));
      existing = TC_TRY(store::findExistingSite(c.GetTx(), domain_id));
      std::string status = TC_TRY(statuses_.DoSiteStatusTransition("", "create"));
      site = MakeSiteFromParams(p, status);
      // MakeSiteFromParams leaves the id unset, while the message and the clean-up below use it,
      // so insertSite has to fill it in.
      TC_CHECK(store::insertSite(c.GetTx(), site));
      row = TC_TRY(GetSiteResourcesWithCheck(c.GetTx()));
      return nullptr;
    }));
    // The six counts are passed by position with the archive depth after them; a swapped pair
    // would still compile and show only as wrong sizes. RecreateSite and UpdateSite use the same
    // order.
    auto res = CalcResources(site.CountCamerasWithFace, site.CountCamerasWithTracker, site.CountCamerasWithConstRec,
                             site.CountCamerasWithEmbeddedDetector, site.CountCamerasWithPeopleCounter,
                             site.CountCamerasWithLPR, site.ArchiveDepth, row);
    auto msg = MakeCreateSiteEvent(c, site, existing, p.ArchiveDepth.value_or(0), res);
    // Sent after the transaction, so the message does not announce a site whose insertion is then
    // rolled back. If it cannot be sent, the site is deleted again; a failure of that deletion is
    // only logged and the caller gets the publish error.
    if (core::Error e = c.Services().QueueService()->PublishSiteModify(c.GetContext(), msg)) {
      if (core::Error d = DeleteSiteByID(c, site.ID)) c.Log().WithError(d).Error("failed del site in rollback");
      return e;
    }
    return site;
  }

  core::Result<Site> CreateSiteWithPlatform(model::DBContext& c, const model::CalcSiteParams& p) override {
    Site site;
    std::optional<Site> existing;
    int64_t domain_id = p.DomainID.value_or(0);
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      TC_CHECK(CheckDomainIsVirtual(c, domain_id));
      TC_CHECK(store::lockDomain(c.GetTx(), domain_id));
      TC_CHECK(CheckForExistModifySites(c.GetTx(), domain_id));
      TC_CHECK(CheckSiteNameUnique(c.GetTx(), p.Name.value_or(""), domain_id));
      existing = TC_TRY(store::findExistingSite(c.GetTx(), domain_id));
      std::string status = TC_TRY(statuses_.DoSiteStatusTransition("", "create"));
      site = MakeSiteWithPlatformFromParams(p, status);
      // The groups are stored under the site's id, which exists only after the row is inserted, so
      // they are taken out first. They are put back afterwards because the calculator and the
      // caller read them from the site.
      auto groups = std::move(*site.CameraGroups);
      TC_CHECK(store::insertSite(c.GetTx(), site));
      TC_CHECK(store::insertCameraGroups(c.GetTx(), site.ID, groups));
      site.CameraGroups = std::move(groups);
      return nullptr;
    }));
    // Withdraws the stored site when a later step fails. Unlike in CreateSite, an error from the
    // deletion is returned in place of the cause.
    auto undo = [&](core::Error cause) -> core::Error {
      if (core::Error d = DeleteSiteByID(c, site.ID)) {
        c.Log().WithError(d).Error("failed deleting site while rollback");
        return d;
      }
      return cause;
    };
    auto res = c.Services().CalculatorService()->CalculateResources(c.GetContext(), site);
    if (!res.ok()) return undo(res.error());
    auto msg = MakeCreateSiteEvent(c, site, existing, p.ArchiveDepth, *res);
    if (core::Error e = c.Services().QueueService()->PublishSiteModify(c.GetContext(), msg)) return undo(e);
    return site;
  }

  // Either all sites of the domain change status or none: the first one whose status forbids
  // deletion ends the transaction with an error naming its siteId. A domain without sites succeeds
  // at once and its version is left alone.
  core::Error DeleteDomainSites(model::DBContext& c, int64_t domain_id) override {
    std::vector<Site> to_command;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      TC_CHECK(store::lockDomain(c.GetTx(), domain_id));
      auto sites = TC_TRY(store::listDomainSites(c.GetTx(), domain_id));
      if (sites.empty()) return nullptr;
      TC_CHECK(CheckForExistModifySites(c.GetTx(), domain_id));
      for (const Site& s : sites) {
        auto next = statuses_.DoSiteStatusTransition(s.Status, "delete");
        if (!next.ok()) {
          if (next.error() != ErrOperationNotAvailable) return next.error();
          auto h = util::NewHTTPError(&c.GetContext(), 400, ErrOperationNotAvailable.Message(),
                                      ErrOperationNotAvailable.Message());
          h->SetValue("siteId", std::to_string(s.ID));
          return AsError(h);
        }
        // The status rules choose the path. A site that becomes "deleted" gets its history time
        // and no command. One that becomes "deleting" is kept for a message after the transaction,
        // as a copy with its old status, which is what a rollback must write back.
        Columns cols{{"status", db::Arg(*next)}};
        if (*next == "deleted") cols.push_back({"history_time", db::Arg(clock_.Now())});
        if (*next == "deleting") to_command.push_back(s);
        TC_CHECK(store::updateSiteColumns(c.GetTx(), s.ID, cols));
      }
      return c.Services().SynchronizationService()->EmptyDomainVersion(c, domain_id);
    }));
    // Sites are commanded one by one. A failed publish restores that site and the loop goes on;
    // the method still returns success, so such a failure shows in the log only.
    for (const Site& s : to_command) {
      model::SiteModifyMessage m;
      m.Command = "delete";
      m.SiteID = s.ID;
      m.VMSNodeName = s.VMSNodeName;
      if (c.Services().QueueService()->PublishSiteModify(c.GetContext(), m)) {
        c.Log().With("siteId", s.ID).Error("failed publish delete site event");
        RollbackSitesByModel(c, s);
      }
    }
    return nullptr;
  }

  core::Error DeleteSite(model::DBContext& c, int64_t site_id) override {
    Site site;
    std::optional<Site> existing;
    bool command = false;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      // This first read only tells which domain to lock; the checks use the second one.
      auto s = TC_TRY(store::getSite(c.GetTx(), site_id));
      if (!s) return AppError(core::Sprintf("site with id [%d] not exist", site_id));
      TC_CHECK(store::lockDomain(c.GetTx(), s->DomainID));
      s = TC_TRY(store::getSite(c.GetTx(), site_id));  // as committed once the domain is ours
      if (!s) return AppError(core::Sprintf("site with id [%d] not exist", site_id));
      site = *s;
      TC_CHECK(CheckForExistModifySites(c.GetTx(), site.DomainID));
      auto next = statuses_.DoSiteStatusTransition(site.Status, "delete");
      // A forbidden transition is answered as a 400 with its own text; other errors pass
      // unchanged.
      if (!next.ok()) return next.error() == ErrOperationNotAvailable ? AppError(next.error().Message()) : next.error();
      Columns cols{{"status", db::Arg(*next)}};
      if (*next == "deleted") cols.push_back({"history_time", db::Arg(clock_.Now())});
      command = *next == "deleting";
      // The look-up decides between two outcomes: a site found is named in the message below, and
      // with none found the domain version is emptied. That happens in the transaction that
      // changes the status, so a failure undoes both.
      existing = TC_TRY(store::findExistingSite(c.GetTx(), site.DomainID, site.ID));
      if (!existing) TC_CHECK(c.Services().SynchronizationService()->EmptyDomainVersion(c, site.DomainID));
      return store::updateSiteColumns(c.GetTx(), site.ID, cols);
    }));
    if (!command) return nullptr;
    model::SiteModifyMessage m;
    m.Command = "delete";
    m.SiteID = site.ID;
    m.VMSNodeName = site.VMSNodeName;
    if (existing) m.VMSExistNodeName = existing->VMSNodeName;
    if (core::Error e = c.Services().QueueService()->PublishSiteModify(c.GetContext(), m)) {
      RollbackSitesByModel(c, site);
      return e;
    }
    return nullptr;
  }

  // Bypasses the status rules, the domain lock and the queue. The creations use it to withdraw a
  // site whose command could not be prepared or sent.
  core::Error DeleteSiteByID(model::DBContext& c, int64_t site_id) override {
    return c.DoInCurrentContext([&]() -> core::Error { return store::deleteSite(c.GetTx(), site_id, clock_.Now()); });
  }

  // An unknown id gives an empty optional, not an error. FindSiteWithPlatformByID does the same
  // but also loads the groups, in the transaction that reads the row.
  core::Result<std::optional<Site>> FindSiteByID(model::DBContext& c, int64_t site_id) override {
    std::optional<Site> s;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      s = TC_TRY(store::getSite(c.GetTx(), site_id));
      return nullptr;
    }));
    return s;
  }

  core::Result<std::optional<Site>> FindSiteWithPlatformByID(model::DBContext& c, int64_t site_id) override {
    std::optional<Site> s;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      s = TC_TRY(store::getSite(c.GetTx(), site_id));
      if (s) TC_CHECK(WithGroups(c.GetTx(), *s));
      return nullptr;
    }));
    return s;
  }
  core::Error HandleDomainsVMSObjectsChange(model::DBContext& c, int64_t domain_id) override {
    // Asked before the transaction opens, so waiting for the answer holds no transaction and a
    // failure changes nothing.
    auto amounts = c.Services().ConfigSyncService()->GetVMSObjectsAmount(c.GetContext(), {domain_id}, {"cameras"});
    if (!amounts.ok()) {
      c.Log().With("domainId", domain_id).With("error", amounts.error().Message()).Error("failed get objects amount");
      return amounts.error();
    }
    return c.DoInCurrentContext([&]() -> core::Error {
      auto sites = TC_TRY(store::listDomainSites(c.GetTx(), domain_id));
      auto d = amounts->find(domain_id);
      for (Site& s : sites) {
        bool over = false;
        // A site is over its limit only with more cameras than FullCamerasAmount: with 10 allowed,
        // 10 is within and 11 is over. A domain or node missing from the answer counts as not
        // over, which also clears an earlier mark.
        if (d != amounts->end()) {
          auto n = d->second.find(s.VMSNodeName);
          over = n != d->second.end() && n->second.Cameras > s.FullCamerasAmount();
        }
        // Only a change of state is written, so a site that stays over its limit keeps the time at
        // which it was first marked.
        if (over == s.IsObjectsLimitExceeded()) continue;
        if (over)
          s.MarkObjectsLimitExceeded(clock_.Now());
        else
          s.UnMarkObjectsLimitExceeded();
        TC_CHECK(store::updateSite(c.GetTx(), s));
      }
      return nullptr;
    });
  }

  core::Error HandleSiteStatus(model::DBContext& c, const model::VSSASManagerSiteNodeStatusEvent& e) override {
    return c.DoInCurrentContext([&]() -> core::Error {
      // Taking the row for update makes events about one site apply one after the other, each
      // judged by the status the previous one left.
      auto stored = TC_TRY(store::getSiteForUpdate(c.GetTx(), e.SiteID));
      if (!stored) return AppError(core::Sprintf("site with id: [%d] not exist", e.SiteID));
      std::string next = TC_TRY(statuses_.DoSiteStatusTransition(stored->Status, e.Event));
      // A reported record replaces the stored one, but never moves the row: the id, the
      // domain, the node name and the times stay those of the stored site.
      Site rec = e.CurrentSite ? *e.CurrentSite : *stored;
      rec.ID = stored->ID;
      rec.DomainID = stored->DomainID;
      rec.VMSNodeName = stored->VMSNodeName;
      rec.Created = stored->Created;
      rec.HistoryTime = stored->HistoryTime;
      rec.Status = next;
      // Empty texts are stored as absent, so an event without an error clears the one left by an
      // earlier event.
      rec.ErrorKey = e.ErrorKey.empty() ? std::nullopt : std::optional<std::string>(e.ErrorKey);
      rec.ErrorDescription = e.ErrorDescription.empty() ? std::nullopt : std::optional<std::string>(e.ErrorDescription);
      if (next == "deleted") rec.HistoryTime = clock_.Now();
      return store::updateSite(c.GetTx(), rec);
    });
  }

  core::Result<std::vector<Site>> ListSitesByDomainID(model::DBContext& c, int64_t domain_id) override {
    std::vector<Site> out;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      TC_CHECK(CheckDomainIsVirtual(c, domain_id));
      out = TC_TRY(store::listDomainSites(c.GetTx(), domain_id));
      for (Site& s : out) TC_CHECK(WithGroups(c.GetTx(), s));
      return nullptr;
    }));
    return out;
  }

  // Turns what the site row holds into platform parameters and applies them as a platform update,
  // with the same status event and the same message as UpdateSiteWithPlatform.
  core::Error MigrateOldSiteResources(model::DBContext& c, int64_t site_id) override {
    Site before, after;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      before = TC_TRY(LockedLiveSite(c, site_id, /*groups=*/false));
      auto next = statuses_.DoSiteStatusTransition(before.Status, "update");
      if (!next.ok())
        return next.error() == ErrOperationNotAvailable ? AppError(next.error().Message())
                                                        : util::NewServerError(next.error());
      // Read without its groups, so every generated group is added beside any it has.
      after = TC_TRY(UpdateSiteWithPlatformBackend(c, before, CalculatePlatformParamsFromSite(before), *next));
      return nullptr;
    }));
    return SendPlatformUpdate(c, before, after);
  }

  core::Error RecreateSite(model::DBContext& c, int64_t site_id, const model::CreateSiteParams& p) override {
    Site stored, site;
    std::optional<Site> existing;
    model::SiteResources row;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      auto s = TC_TRY(store::getSite(c.GetTx(), site_id));
      if (!s) return AppError(core::Sprintf("site with id: [%d] not exist", site_id));
      int64_t domain_id = p.DomainID.value_or(s->DomainID);
      // If the request names another domain, both are locked, the lower id first. A request going
      // from 7 to 3 and one going from 3 to 7 then both begin with 3, so neither holds a lock the
      // other is waiting for.
      TC_CHECK(store::lockDomain(c.GetTx(), std::min(s->DomainID, domain_id)));
      if (domain_id != s->DomainID) TC_CHECK(store::lockDomain(c.GetTx(), std::max(s->DomainID, domain_id)));
      // The site may have changed while the locks were awaited, so this second read is the one
      // that is checked, and kept for the rollback.
      s = TC_TRY(store::getSite(c.GetTx(), site_id));
      if (!s) return AppError(core::Sprintf("site with id: [%d] not exist", site_id));
      stored = *s;
      TC_CHECK(CheckForExistModifySites(c.GetTx(), stored.DomainID));
      // Tests the request alone, not the stored counts: a re-creation with no counts or only zeros
      // is refused even if the site already has cameras.
      TC_CHECK(CheckCameraCountsOnZero(p.CamerasCount));
      TC_CHECK(CheckDomainIsVirtual(c, domain_id));
      TC_CHECK(CheckForExistModifySites(c.GetTx(), domain_id));
      existing = TC_TRY(store::findExistingSite(c.GetTx(), domain_id));
      auto next = statuses_.DoSiteStatusTransition(stored.Status, "recreate");
      if (!next.ok()) return next.error() == ErrOperationNotAvailable ? AppError(next.error().Message()) : next.error();
      site = UpdateSiteFromParams(stored, p, *next);
      TC_CHECK(store::updateSite(c.GetTx(), site));
      row = TC_TRY(GetSiteResourcesWithCheck(c.GetTx()));
      return nullptr;
    }));
    auto res = CalcResources(site.CountCamerasWithFace, site.CountCamerasWithTracker, site.CountCamerasWithConstRec,
                             site.CountCamerasWithEmbeddedDetector, site.CountCamerasWithPeopleCounter,
                             site.CountCamerasWithLPR, site.ArchiveDepth, row);
    // The depth comes from the merged site, because the request may leave it out.
    auto msg = MakeCreateSiteEvent(c, site, existing, site.ArchiveDepth, res);
    if (core::Error e = c.Services().QueueService()->PublishSiteModify(c.GetContext(), msg)) {
      RollbackSitesByModel(c, stored);
      return e;
    }
    return nullptr;
  }

  core::Result<Site> RecreateSiteWithPlatform(model::DBContext& c, int64_t site_id,
                                              const model::CalcSiteParams& p) override {
    Site stored, site;
    std::optional<Site> existing;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      auto s = TC_TRY(store::getSiteWithGroups(c.GetTx(), site_id));
      if (!s) return AppError(core::Sprintf("site with id: [%d] not exist", site_id));
      int64_t domain_id = p.DomainID.value_or(s->DomainID);
      TC_CHECK(store::lockDomain(c.GetTx(), std::min(s->DomainID, domain_id)));
      if (domain_id != s->DomainID) TC_CHECK(store::lockDomain(c.GetTx(), std::max(s->DomainID, domain_id)));
      s = TC_TRY(store::getSiteWithGroups(c.GetTx(), site_id));
      if (!s) return AppError(core::Sprintf("site with id: [%d] not exist", site_id));
      stored = *s;
      TC_CHECK(CheckForExistModifySites(c.GetTx(), stored.DomainID));
      TC_CHECK(CheckDomainIsVirtual(c, domain_id));
      TC_CHECK(CheckForExistModifySites(c.GetTx(), domain_id));
      existing = TC_TRY(store::findExistingSite(c.GetTx(), domain_id));
      auto next = statuses_.DoSiteStatusTransition(stored.Status, "recreate");
      if (!next.ok()) return next.error() == ErrOperationNotAvailable ? AppError(next.error().Message()) : next.error();
      // Only works out the change; the writes start with StorePlatformChange, so a refusal comes
      // before them.
      auto change = TC_TRY(UpdateSiteWithPlatformFromParams(stored, p, *next));
      TC_CHECK(StorePlatformChange(c.GetTx(), change));
      // The change keeps added groups and streams apart from the updated ones. Reading the site
      // back joins them, which the calculator needs to size the whole site.
      auto again = TC_TRY(store::getSiteWithGroups(c.GetTx(), site_id));
      if (!again) return db::ErrNoRows;
      site = *again;
      return nullptr;
    }));
    auto res = c.Services().CalculatorService()->CalculateResources(c.GetContext(), site);
    if (!res.ok()) {
      RollbackSitesByModel(c, stored);
      return res.error();
    }
    auto msg = MakeCreateSiteEvent(c, site, existing, site.ArchiveDepth, *res);
    if (core::Error e = c.Services().QueueService()->PublishSiteModify(c.GetContext(), msg)) {
      // The row goes back; groups and streams stored by the recreation stay.
      RollbackSitesByModel(c, stored);
      return e;
    }
    return site;
  }

  // Stores the status as given, without asking SiteStatuses and without a message to the queue.
  core::Error SetSiteStatus(model::DBContext& c, int64_t site_id, const std::string& status) override {
    return c.DoInCurrentContext([&]() -> core::Error { return store::setSiteStatus(c.GetTx(), site_id, status); });
  }

  core::Error SwitchDomainSites(model::DBContext& c, int64_t domain_id, const std::string& event) override {
    std::vector<Site> switched;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      // The event later serves as status event, command and switch status, so anything but these
      // two is refused before the domain is locked.
      if (event != "activate" && event != "deactivate")
        return AsError(util::NewHTTPError(&c.GetContext(), 400, "bad.switch.event", "bad switch event"));
      TC_CHECK(store::lockDomain(c.GetTx(), domain_id));
      TC_CHECK(CheckForExistModifySites(c.GetTx(), domain_id));
      auto sites = TC_TRY(store::listDomainSites(c.GetTx(), domain_id));
      if (sites.empty())
        return AsError(util::NewHTTPError(&c.GetContext(), 400, "domain.has.no.sites", "domain has not any site"));
      // Unlike in DeleteDomainSites, a site whose status forbids the event is skipped with a
      // warning and the rest are still switched. The call succeeds even if all were skipped.
      for (const Site& s : sites) {
        auto next = statuses_.DoSiteStatusTransition(s.Status, event);
        if (!next.ok()) {
          if (next.error() != ErrOperationNotAvailable) return next.error();
          c.Log()
              .With("siteId", s.ID)
              .With("event", event)
              .With("currentStatus", s.Status)
              .Warn("failed switch site: forbidden event");
          continue;
        }
        // Copied with the status from before the switch, which the rollback below has to write
        // back.
        switched.push_back(s);
        TC_CHECK(store::updateSiteColumns(c.GetTx(), s.ID, {{"status", db::Arg(*next)}}));
      }
      return nullptr;
    }));
    for (const Site& s : switched) {
      model::SiteModifyMessage m;
      m.Command = event;
      m.SiteID = s.ID;
      m.VMSNodeName = s.VMSNodeName;
      m.SwitchStatus = event;
      if (c.Services().QueueService()->PublishSiteModify(c.GetContext(), m)) {
        c.Log().With("siteId", s.ID).Error("failed publish switch site event");
        RollbackSitesByModel(c, s);
      }
    }
    return nullptr;
  }

  core::Result<Site> UpdateSite(model::DBContext& c, int64_t site_id, const model::UpdateSiteParams& b) override {
    Site before, after;
    model::SiteResources row;
    bool changed = false;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      auto s = TC_TRY(store::getSite(c.GetTx(), site_id));
      if (!s) return AppError(core::Sprintf("site with id: [%d] not exist", site_id));
      TC_CHECK(store::lockDomain(c.GetTx(), s->DomainID));
      s = TC_TRY(store::getSite(c.GetTx(), site_id));  // as committed once the domain is ours
      if (!s) return AppError(core::Sprintf("site with id: [%d] not exist", site_id));
      before = *s;
      auto next = statuses_.DoSiteStatusTransition(before.Status, "update");
      if (!next.ok()) return next.error() == ErrOperationNotAvailable ? AppError(next.error().Message()) : next.error();
      Columns cols = TC_TRY(CreateUpdateSiteRecordsWithCheck(c, before, b, *next));
      if (cols.empty()) {
        after = before;  // nothing to change: no write and no command
        return nullptr;
      }
      changed = true;
      TC_CHECK(store::updateSiteColumns(c.GetTx(), before.ID, cols));
      auto a = TC_TRY(store::getSite(c.GetTx(), site_id));
      if (!a) return db::ErrNoRows;
      after = *a;
      row = TC_TRY(GetSiteResourcesWithCheck(c.GetTx()));
      return nullptr;
    }));
    if (!changed) return after;
    // Both sizes are computed from the same resources row, so they differ only by the site's own
    // change.
    auto old_res =
        CalcResources(before.CountCamerasWithFace, before.CountCamerasWithTracker, before.CountCamerasWithConstRec,
                      before.CountCamerasWithEmbeddedDetector, before.CountCamerasWithPeopleCounter,
                      before.CountCamerasWithLPR, before.ArchiveDepth, row);
    auto new_res =
        CalcResources(after.CountCamerasWithFace, after.CountCamerasWithTracker, after.CountCamerasWithConstRec,
                      after.CountCamerasWithEmbeddedDetector, after.CountCamerasWithPeopleCounter,
                      after.CountCamerasWithLPR, after.ArchiveDepth, row);
    // CPU and ports are sent as the new totals, but the archive as what is added: going from 500
    // to 800 sends 300, and a smaller new size sends 0, not a negative amount.
    model::SiteResourcesSupervisor res;
    res.CPUMHZ = new_res.CPUMHZ;
    res.ArchiveSize = std::max<int64_t>(0, new_res.ArchiveSize - old_res.ArchiveSize);
    res.PortSpan = new_res.PortSpan;
    if (core::Error e =
            c.Services().QueueService()->PublishSiteModify(c.GetContext(), MakeUpdateSiteEvent(before, after, res))) {
      RollbackSitesByModel(c, before);
      return e;
    }
    return after;
  }
  core::Result<Site> UpdateSiteWithPlatform(model::DBContext& c, int64_t site_id,
                                            const model::CalcSiteParams& p) override {
    Site before, after;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      // The groups are loaded because the requested cameras are compared with the stored ones, and
      // because the calculator sizes the site as it was before.
      before = TC_TRY(LockedLiveSite(c, site_id, /*groups=*/true));
      auto next = statuses_.DoSiteStatusTransition(before.Status, "update");
      if (!next.ok()) return next.error() == ErrOperationNotAvailable ? AppError(next.error().Message()) : next.error();
      after = TC_TRY(UpdateSiteWithPlatformBackend(c, before, p, *next));
      return nullptr;
    }));
    TC_CHECK(SendPlatformUpdate(c, before, after));
    return after;
  }

 private:
  // The columns an update sets; every value may only grow.
  static core::Result<Columns> CreateUpdateSiteRecordsWithCheck(model::DBContext& c, const Site& s,
                                                                const model::UpdateSiteParams& b,
                                                                const std::string& status) {
    Columns cols;
    // Only a real rename is looked up; otherwise the site would find itself under its own name and
    // be refused.
    if (b.Name && *b.Name != s.Name) {
      auto same = TC_TRY(store::findSitesByName(c.GetTx(), s.DomainID, *b.Name));
      if (!same.empty())
        return AppError(core::Sprintf("site with name: [%s] already exist for [%d] domain", *b.Name, s.DomainID));
      cols.push_back({"name", db::Arg(*b.Name)});
    }
    if (b.Description) cols.push_back({"description", db::Arg(*b.Description)});
    if (b.Contacts) cols.push_back({"contacts", db::Arg(*b.Contacts)});
    if (b.Address) cols.push_back({"address", db::Arg(*b.Address)});
    // An absent value is left alone and an equal one is accepted: with a stored depth of 30, 20 is
    // refused while 30 and 40 are both written. Repeating the stored value therefore still counts
    // as a change and leads to a command.
    auto grow = [&](const std::optional<int64_t>& want, int64_t have, const char* column) -> core::Error {
      if (!want) return nullptr;
      if (have > *want)
        return AsError(util::NewHTTPError(
            &c.GetContext(), 400, "error.field.value.must.be.greater.than",
            core::Sprintf("param [%s] with value [%d] must be more that actual [%d]", column, *want, have)));
      cols.push_back({column, db::Arg(*want)});
      return nullptr;
    };
    TC_CHECK(grow(b.ArchiveDepth, s.ArchiveDepth, "archive_depth"));
    if (b.CamerasCount) {
      const auto& k = *b.CamerasCount;
      TC_CHECK(grow(k.WithTracker, s.CountCamerasWithTracker, "count_cams_with_tracker"));
      TC_CHECK(grow(k.WithFaceDetector, s.CountCamerasWithFace, "count_cams_with_face"));
      TC_CHECK(grow(k.WithConstRecord, s.CountCamerasWithConstRec, "count_cams_with_const_rec"));
      TC_CHECK(grow(k.WithEmbeddedDetector, s.CountCamerasWithEmbeddedDetector, "count_cams_with_emd_detector"));
      TC_CHECK(grow(k.WithPeopleCounter, s.CountCamerasWithPeopleCounter, "count_cams_with_people_counter"));
      TC_CHECK(grow(k.WithLPRDetector, s.CountCamerasWithLPR, "count_cams_with_lpr"));
    }
    // The status goes in only beside another column, so a request that changes nothing leaves the
    // list empty and the status as it was.
    if (!cols.empty()) cols.push_back({"status", db::Arg(status)});
    return cols;
  }

  // The live site, read again once its domain is locked so the status test sees committed state.
  static core::Result<Site> LockedLiveSite(model::DBContext& c, int64_t site_id, bool groups) {
    // Read once to learn the domain and again under its lock. The site may have gone while the
    // lock was awaited, hence the second test for a missing row.
    auto s = TC_TRY(store::getSite(c.GetTx(), site_id));
    if (!s) return AppError(core::Sprintf("site with id: [%d] not exist", site_id));
    TC_CHECK(store::lockDomain(c.GetTx(), s->DomainID));
    s = groups ? TC_TRY(store::getSiteWithGroups(c.GetTx(), site_id)) : TC_TRY(store::getSite(c.GetTx(), site_id));
    if (!s) return AppError(core::Sprintf("site with id: [%d] not exist", site_id));
    return *s;
  }

  static model::SiteModifyMessage MakeUpdateSiteEvent(const Site& before, const Site& after,
                                                      const model::SiteResourcesSupervisor& res) {
    model::SiteModifyMessage m;
    m.Command = "update";
    m.SiteID = after.ID;
    m.VMSNodeName = after.VMSNodeName;
    // This is the site before the change. If a status event brings it back, HandleSiteStatus
    // writes these values over the changed ones.
    m.CurrentSite = before;
    m.Resources = res;
    // Names are sent only for a rename, the old beside the new. Group and node both carry the
    // site's name, so they change together.
    if (after.Name != before.Name) {
      m.VMSGroupName = m.VMSNodeFriendlyName = before.Name;
      m.VMSGroupNewName = m.VMSNodeFriendlyNewName = after.Name;
    }
    // Zero says that the depth did not grow: 30 to 60 sends 60, 30 to 30 sends 0.
    m.ArchiveDepth = after.ArchiveDepth > before.ArchiveDepth ? after.ArchiveDepth : 0;
    return m;
  }

  // After the commit of a platform change: size it and command it; either failing puts the
  // row back as it was read (groups and streams stay).
  static core::Error SendPlatformUpdate(model::DBContext& c, const Site& before, const Site& after) {
    auto calc = c.Services().CalculatorService();
    auto was = calc->CalculateResources(c.GetContext(), before);
    // A failed first calculation is carried over into now, so the one test below covers both and
    // was can be read after it.
    auto now = was.ok() ? calc->CalculateResources(c.GetContext(), after) : was;
    if (!now.ok()) {
      RollbackSitesByModel(c, before);
      return now.error();
    }
    model::SiteResourcesSupervisor res;
    res.CPUPercent = now->CPUPercent;
    res.ArchiveSize = std::max<int64_t>(0, now->ArchiveSize - was->ArchiveSize);
    if (core::Error e =
            c.Services().QueueService()->PublishSiteModify(c.GetContext(), MakeUpdateSiteEvent(before, after, res))) {
      RollbackSitesByModel(c, before);
      return e;
    }
    return nullptr;
  }

  // What a platform change has to write: the record with the updated stored groups, the new groups
  // to insert under its id, and the added streams, which have an insertion of their own.
  struct PlatformChange {
    Site record;
    std::vector<model::SiteCameraGroup> groups;
    std::vector<model::SiteCameraGroupStream> streams;
  };

  core::Result<PlatformChange> UpdateSiteWithPlatformFromParams(const Site& stored, const model::CalcSiteParams& p,
                                                                const std::string& status) const {
    TC_CHECK(Refuse(stored.CheckArchiveDepth(p.ArchiveDepth)));
    PlatformChange ch;
    Site& s = ch.record;
    // The record is built field by field and not copied from stored. Fields not set here, such as
    // the error texts and the history time, keep the defaults of a new Site, so a field added to
    // Site needs a line here to keep its stored value.
    s.ID = stored.ID;
    s.DomainID = stored.DomainID;
    s.Name = stored.Name;
    s.VMSNodeName = stored.VMSNodeName;
    s.CountCamerasWithFace = stored.CountCamerasWithFace;
    s.CountCamerasWithTracker = stored.CountCamerasWithTracker;
    s.CountCamerasWithConstRec = stored.CountCamerasWithConstRec;
    s.CountCamerasWithEmbeddedDetector = stored.CountCamerasWithEmbeddedDetector;
    s.CountCamerasWithPeopleCounter = stored.CountCamerasWithPeopleCounter;
    s.CountCamerasWithLPR = stored.CountCamerasWithLPR;
    s.ObjectsLimitExceededTime = stored.ObjectsLimitExceededTime;
    s.Status = status;
    s.ArchiveDepth = p.ArchiveDepth;
    s.Description = p.Description ? p.Description : stored.Description;
    s.Contacts = p.Contacts ? p.Contacts : stored.Contacts;
    s.Address = p.Address ? p.Address : stored.Address;
    // Writing the record clears a stored error and starts the site's time anew.
    s.Created = clock_.Now();
    // Without cameras in the request the groups stay unset and nothing is added. Otherwise the
    // comparison starts from the stored groups, or from none if they were not loaded.
    if (!p.Cameras.empty()) {
      PlatformDiff diff(stored.CameraGroups ? *stored.CameraGroups : std::vector<model::SiteCameraGroup>{});
      TC_CHECK(Refuse(diff.Update(stored.ID, p.Cameras)));
      s.CameraGroups = diff.GetUpdatedGroups();
      ch.groups = std::move(diff.GetAddedGroups());
      ch.streams = std::move(diff.GetAddedStreams());
    }
    return ch;
  }

  static core::Error StorePlatformChange(db::Queryer& q, PlatformChange& ch) {
    // These writes run on the caller's transaction, so a failure in a later one also undoes those
    // before it.
    TC_CHECK(store::updateSiteWithGroups(q, ch.record));
    TC_CHECK(store::insertCameraGroups(q, ch.record.ID, ch.groups));
    return store::insertCameraGroupStreams(q, ch.streams);
  }

  core::Result<Site> UpdateSiteWithPlatformBackend(model::DBContext& c, const Site& stored,
                                                   const model::CalcSiteParams& p, const std::string& status) const {
    if (p.Name && *p.Name != stored.Name) {
      auto same = TC_TRY(store::findSitesByName(c.GetTx(), stored.DomainID, *p.Name));
      if (!same.empty())
        return AppError(core::Sprintf("site with name: [%s] already exist for [%d] domain", *p.Name, stored.DomainID));
    }
    auto ch = TC_TRY(UpdateSiteWithPlatformFromParams(stored, p, status));
    // Set after the record is built, since that copies the stored name. A re-creation does not
    // pass through here and keeps the stored name.
    if (p.Name) ch.record.Name = *p.Name;
    TC_CHECK(StorePlatformChange(c.GetTx(), ch));
    auto again = TC_TRY(store::getSiteWithGroups(c.GetTx(), stored.ID));
    if (!again) return db::ErrNoRows;
    return *again;
  }

  static Site MakeSiteWithPlatformFromParams(const model::CalcSiteParams& p, const std::string& status) {
    Site s;
    s.Name = p.Name.value_or("");
    s.DomainID = p.DomainID.value_or(0);
    s.Status = status;
    s.ArchiveDepth = p.ArchiveDepth;
    s.Description = p.Description;
    s.Contacts = p.Contacts;
    s.Address = p.Address;
    // CreateSiteWithPlatform dereferences the groups without a test, so they must be set here even
    // when the request has no cameras.
    s.CameraGroups = MakeSiteCameraGroupsFromParams(p.Cameras);
    return s;
  }

  static Site MakeSiteFromParams(const model::CreateSiteParams& p, const std::string& status) {
    Site s;
    s.Name = p.Name.value_or("");
    s.DomainID = p.DomainID.value_or(0);
    s.Status = status;
    s.ArchiveDepth = p.ArchiveDepth.value_or(0);
    // An absent count becomes 0. CreateSite has already refused a request in which all of them are
    // absent or zero.
    if (p.CamerasCount) {
      const auto& k = *p.CamerasCount;
      s.CountCamerasWithConstRec = k.WithConstRecord.value_or(0);
      s.CountCamerasWithEmbeddedDetector = k.WithEmbeddedDetector.value_or(0);
      s.CountCamerasWithFace = k.WithFaceDetector.value_or(0);
      s.CountCamerasWithTracker = k.WithTracker.value_or(0);
      s.CountCamerasWithPeopleCounter = k.WithPeopleCounter.value_or(0);
      s.CountCamerasWithLPR = k.WithLPRDetector.value_or(0);
    }
    s.Description = p.Description;
    s.Contacts = p.Contacts;
    s.Address = p.Address;
    return s;
  }

  Site UpdateSiteFromParams(const Site& stored, const model::CreateSiteParams& p, const std::string& status) const {
    // Starts from a copy, so what the request leaves out keeps its stored value: a stored tracker
    // count of 4 and a request with face 2 alone give a site with both. A count given as 0 does
    // replace the stored one.
    Site s = stored;
    s.CameraGroups.reset();
    s.Status = status;
    s.Created = clock_.Now();
    // The error and the history time belong to the site's earlier life and would otherwise be
    // copied into the re-created one.
    s.ErrorKey.reset();
    s.ErrorDescription.reset();
    s.HistoryTime.reset();
    if (p.Description) s.Description = p.Description;
    if (p.Contacts) s.Contacts = p.Contacts;
    if (p.Address) s.Address = p.Address;
    if (p.ArchiveDepth) s.ArchiveDepth = *p.ArchiveDepth;
    if (p.CamerasCount) {
      const auto& k = *p.CamerasCount;
      if (k.WithConstRecord) s.CountCamerasWithConstRec = *k.WithConstRecord;
      if (k.WithEmbeddedDetector) s.CountCamerasWithEmbeddedDetector = *k.WithEmbeddedDetector;
      if (k.WithFaceDetector) s.CountCamerasWithFace = *k.WithFaceDetector;
      if (k.WithTracker) s.CountCamerasWithTracker = *k.WithTracker;
      if (k.WithPeopleCounter) s.CountCamerasWithPeopleCounter = *k.WithPeopleCounter;
      if (k.WithLPRDetector) s.CountCamerasWithLPR = *k.WithLPRDetector;
    }
    return s;
  }

  // Outside any transaction: the operation's own has ended.
  static void RollbackSitesByModel(model::DBContext& c, const Site& s) {
    // The site passed in must be the copy read before the change, as it is written over the row. A
    // failure is logged and not returned, so callers go on to report their own cause.
    if (core::Error e = store::updateSite(c.Services().DB(), s))
      c.Log().WithError(e).With("siteId", s.ID).Error("failed rollback site");
  }

  // Held by reference, so the clock given to NewCustomerService must outlive the service.
  const core::Clock& clock_;
  SiteStatuses statuses_;
};

}  // namespace

std::shared_ptr<model::CustomerService> NewCustomerService(const core::Clock& clock) {
  return std::make_shared<Service>(clock);
}

}  // namespace local_tarvocloud::service::customer
