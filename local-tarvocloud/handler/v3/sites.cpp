// Hosted sites of managed domains and the platform calculator's catalogues. The customer
// service runs its own transactions, so no operation here opens one.
#include "local-tarvocloud/handler/backend/restapi/operations_calculator.h"
#include "local-tarvocloud/handler/backend/restapi/operations_domains.h"
#include "local-tarvocloud/handler/backend/restapi/operations_site.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_services.h"
#include "platform/json/json.h"

namespace local_tarvocloud::handler::v3 {

namespace {

namespace models = ::local_tarvocloud::handler::backend::models;
namespace site = restapi::site;
namespace calculator = restapi::calculator;
namespace domains = restapi::domains;

// Builds one camera group of the answer from the stored group. The group and stream ids are passed
// on because a later calculator update sends them back to name the rows it changes.
models::CamerasParams convertCameraGroup(const model::SiteCameraGroup& g) {
  models::CamerasParams out;
  out.ID = g.ID;
  out.CameraCount = g.CamerasCount;
  out.PercentRecordsPerDay = g.PercentRecordsPerDay;
  // A group without streams, like a site without groups, shows null.
  if (g.Streams && !g.Streams->empty()) {
    // The target list is an optional that starts out disengaged, so it has to be engaged before
    // anything is pushed through it. Doing this inside the condition is what leaves it null for a
    // group without streams.
    out.Streams.emplace();
    for (const auto& s : *g.Streams) {
      models::StreamParams p;
      p.ID = s.ID;
      p.Bitrate = s.Bitrate;
      p.CodecName = s.Codec;
      p.Detectors = s.Detectors;
      p.Fps = s.FPS;
      p.Resolution = s.Resolution;
      out.Streams->push_back(std::move(p));
    }
  }
  return out;
}

// An absent list and an empty one both give nullopt, so the client sees null in either case.
// Otherwise the groups keep their stored order, one entry for each.
std::optional<std::vector<std::optional<models::CamerasParams>>> convertCamerasParams(
    const std::optional<std::vector<model::SiteCameraGroup>>& groups) {
  if (!groups || groups->empty()) return std::nullopt;
  std::vector<std::optional<models::CamerasParams>> out;
  out.reserve(groups->size());
  for (const auto& g : *groups) out.push_back(convertCameraGroup(g));
  return out;
}

// The one place where a stored site becomes an answer; the create, update, calculator recreate and
// list operations all go through it, so a field changed here changes in each of them. Missing
// texts become empty strings.
models::Site convertSiteToResponse(const model::Site& s) {
  models::Site out;
  out.Address = s.Address.value_or("");
  out.ArchiveDepth = s.ArchiveDepth;
  // The stored record keeps the six counts as separate fields while the answer nests them in one
  // object. The object is set even when the counts are zero.
  out.CamerasCount = models::SiteCamerasCount{.WithConstRecord = s.CountCamerasWithConstRec,
                                              .WithEmbeddedDetector = s.CountCamerasWithEmbeddedDetector,
                                              .WithFaceDetector = s.CountCamerasWithFace,
                                              .WithLPRDetector = s.CountCamerasWithLPR,
                                              .WithPeopleCounter = s.CountCamerasWithPeopleCounter,
                                              .WithTracker = s.CountCamerasWithTracker};
  out.CamerasParams = convertCamerasParams(s.CameraGroups);
  out.Contacts = s.Contacts.value_or("");
  out.Description = s.Description.value_or("");
  // Either half is enough to show an error, and the missing half becomes an empty string: a site
  // with the key node.down and no description answers {"description":"","key":"node.down"}. With
  // neither, the field stays unset.
  if (s.ErrorKey || s.ErrorDescription)
    out.Error = models::SiteError{.Description = s.ErrorDescription.value_or(""), .Key = s.ErrorKey.value_or("")};
  out.ID = s.ID;
  out.Name = s.Name;
  // Assigned only when the time is known; the field is otherwise left as the model's default
  // instead of being given a made-up time.
  if (s.ObjectsLimitExceededTime) out.ObjectsLimitExceededTime = *s.ObjectsLimitExceededTime;
  out.Status = s.Status;
  return out;
}

// Unlike the camera groups, an empty input stays an empty list here, so a domain without sites
// answers [] and not null. The entries are optional only because the answer's type wants them so;
// none is null.
std::vector<std::optional<models::Site>> convertSitesToResponse(const std::vector<model::Site>& sites) {
  std::vector<std::optional<models::Site>> out;
  out.reserve(sites.size());
  for (const auto& s : sites) out.push_back(convertSiteToResponse(s));
  return out;
}

// Copies the catalogue entry by entry in the order the calculator service gave it, without sorting
// or filtering, so clients see the same order as the source.
std::vector<std::optional<models::Detector>> convertDetectorsToResponse(const std::vector<model::Detector>& list) {
  std::vector<std::optional<models::Detector>> out;
  out.reserve(list.size());
  for (const auto& d : list)
    out.push_back(models::Detector{.Definition = d.Definition,
                                   .Experimental = d.Experimental,
                                   .ID = d.ID,
                                   .NoneDetector = d.NoneDetector,
                                   .X32Available = d.X32Available,
                                   .X64Available = d.X64Available});
  return out;
}

// Works like the detector conversion: the order is kept, and an empty catalogue stays an empty
// list.
std::vector<std::optional<models::Resolution>> convertResolutionsToResponse(
    const std::vector<model::Resolution>& list) {
  std::vector<std::optional<models::Resolution>> out;
  out.reserve(list.size());
  for (const auto& r : list)
    out.push_back(models::Resolution{.Definition = r.Definition,
                                     .Height = r.Height,
                                     .ID = r.ID,
                                     .Multiplication = r.Multiplication,
                                     .Resolution = r.Resolution,
                                     .Width = r.Width});
  return out;
}

// ---- from the API's records to the service's ----

template <class Counts>
model::SiteCamerasCount CountsOf(const Counts& k) {
  // A template because it needs nothing but the six field names: the create body and the update
  // body both pass their counts through it, whatever the type of the record is.
  return model::SiteCamerasCount{.WithConstRecord = k.WithConstRecord,
                                 .WithEmbeddedDetector = k.WithEmbeddedDetector,
                                 .WithFaceDetector = k.WithFaceDetector,
                                 .WithLPRDetector = k.WithLPRDetector,
                                 .WithPeopleCounter = k.WithPeopleCounter,
                                 .WithTracker = k.WithTracker};
}

// Serves both siteCreate and recreateSite, so a field added to the request has to be carried here
// to reach either of them.
model::CreateSiteParams CreateParamsOf(const models::CreateSiteParams& b) {
  model::CreateSiteParams p;
  p.Address = b.Address;
  p.ArchiveDepth = b.ArchiveDepth;
  // Absent counts stay absent and do not turn into six zeros, which leaves the customer service
  // able to tell the two apart. It refuses a create whose counts are all zero.
  if (b.CamerasCount) p.CamerasCount = CountsOf(*b.CamerasCount);
  p.Contacts = b.Contacts;
  p.Description = b.Description;
  p.DomainID = b.DomainID;
  p.Name = b.Name;
  return p;
}

// Serves the create, update and recreate operations that go through the calculator. These bodies
// describe cameras by group and stream, so no detector counts are passed on.
model::CalcSiteParams CalcParamsOf(const models::CalcSiteParams& b) {
  model::CalcSiteParams p;
  p.Address = b.Address;
  p.ArchiveDepth = b.ArchiveDepth;
  p.Contacts = b.Contacts;
  p.Description = b.Description;
  p.DomainID = b.DomainID;
  p.Name = b.Name;
  // Both levels are optional. When either is missing the camera list simply stays empty, so the
  // service sees no difference between an absent platform and one without groups.
  if (b.Platform && b.Platform->Cameras) {
    for (const auto& g : *b.Platform->Cameras) {
      // Null groups are skipped, and so are null streams below. A group whose streams are all null
      // still goes in, with an empty stream list; for example [null, {"streams":[null]}] yields
      // one group with no streams.
      if (!g) continue;
      model::SiteCamerasParams cams;
      cams.CameraCount = g->CameraCount;
      // The id is what ties the group to a stored one on update, and the streams carry theirs for
      // the same reason. On a create the client has none to send yet.
      cams.ID = g->ID;
      cams.PercentRecordsPerDay = g->PercentRecordsPerDay;
      if (g->Streams)
        for (const auto& s : *g->Streams)
          if (s)
            cams.Streams.push_back(model::SiteStreamParams{.Bitrate = s->Bitrate,
                                                           .CodecName = s->CodecName,
                                                           .Detectors = s->Detectors,
                                                           .Fps = s->Fps,
                                                           .ID = s->ID,
                                                           .Resolution = s->Resolution});
      p.Cameras.push_back(std::move(cams));
    }
  }
  return p;
}

// The update body carries no domain into the service's parameters: a site is addressed by its id
// alone, and the handler learns the domain from the updated record.
model::UpdateSiteParams UpdateParamsOf(const site::UpdateSiteBody& b) {
  model::UpdateSiteParams p;
  p.Address = b.Address;
  p.ArchiveDepth = b.ArchiveDepth;
  if (b.CamerasCount) p.CamerasCount = CountsOf(*b.CamerasCount);
  p.Contacts = b.Contacts;
  p.Description = b.Description;
  p.Name = b.Name;
  return p;
}

// The request as the audit record carries it; empty when it cannot be encoded.
template <class T>
std::string Encoded(const T& body) {
  // A body that fails to encode does not stop the request. The handler goes on with the change,
  // and only the parameters of its audit record are blank.
  auto text = json::TryMarshal(body);
  return text.ok() ? *text : std::string();
}

// A delete request has no body to record, so this small record stands in for one: deleting site
// 999999 gives the audit parameters {"SiteID":999999}.
struct DeletedSite {
  int64_t SiteID = 0;
  static constexpr auto fields() { return std::make_tuple(dyn::F("SiteID", &DeletedSite::SiteID)); }
};

// Starts the audit record that the changing operations share: who acts, on which domain and with
// what request. An unknown domain is passed as 0, and the tests find no domain_id in such a
// record. SiteID and Site are left for the caller to fill in.
model::AuditMessageParams SiteAudit(const model::User& admin, std::optional<int64_t> domain_id,
                                    std::string parameters) {
  model::AuditMessageParams a = UserAuditParams(admin);
  a.DomainID = domain_id.value_or(0);
  a.Parameters = std::move(parameters);
  return a;
}

// Sets the pattern of the changing operations: build the audit record from the request, call the
// service, send the audit with the outcome, and only then choose the answer. The stored site goes
// back with status 201.
Responder siteCreate(model::Services& services, site::SiteCreateParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-CreateSite");
  const model::User& admin = PrincipalUser(principal);
  // An absent body is handled as a record with default fields, so the handler does not refuse it
  // itself; the checks are left to the customer service.
  const auto body = params.Body.value_or(models::CreateSiteParams{});
  auto audit = SiteAudit(admin, body.DomainID, Encoded(body));
  auto created = c->Services().CustomerService()->CreateSite(*c, CreateParamsOf(body));
  // Has to come before the error return, or refused requests would leave no audit record. The
  // event name is given without its ending; the tests see .success or .failed added according to
  // the error.
  SendAudit(*c, "audit.site.create", created.error(), audit);
  if (!created.ok()) return ErrorResponse(*c, created.error());
  auto ok = site::NewSiteCreateCreated();
  ok->SetPayload(convertSiteToResponse(*created));
  return ok;
}

// Same flow as siteCreate, but the service also works out the platform from the described cameras.
// The audit event has the same name, so only the recorded parameters tell the two kinds of create
// apart.
Responder calcSiteCreate(model::Services& services, site::CalcSiteCreateParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-CalcSiteCreate");
  const model::User& admin = PrincipalUser(principal);
  const auto body = params.Body.value_or(models::CalcSiteParams{});
  auto audit = SiteAudit(admin, body.DomainID, Encoded(body));
  auto created = c->Services().CustomerService()->CreateSiteWithPlatform(*c, CalcParamsOf(body));
  SendAudit(*c, "audit.site.create", created.error(), audit);
  if (!created.ok()) return ErrorResponse(*c, created.error());
  auto ok = site::NewCalcSiteCreateCreated();
  ok->SetPayload(convertSiteToResponse(*created));
  return ok;
}

Responder updateSite(model::Services& services, site::UpdateSiteParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UpdateSite");
  const model::User& admin = PrincipalUser(principal);
  // The request names no domain, so the record starts without one and keeps it that way if the
  // update fails.
  auto audit = SiteAudit(admin, std::nullopt, Encoded(params.Body));
  audit.SiteID = params.SiteID;
  auto updated = c->Services().CustomerService()->UpdateSite(*c, params.SiteID, UpdateParamsOf(params.Body));
  // The updated record can be read only on success, and it is the only source here for the site's
  // name and domain. This must precede SendAudit, which would otherwise report a successful change
  // without them.
  if (updated.ok()) {
    audit.Site = updated->Name;
    audit.DomainID = updated->DomainID;
  }
  SendAudit(*c, "audit.site.update", updated.error(), audit);
  if (!updated.ok()) return ErrorResponse(*c, updated.error());
  auto ok = site::NewUpdateSiteOK();
  ok->SetPayload(convertSiteToResponse(*updated));
  return ok;
}

Responder updateCalcSite(model::Services& services, site::UpdateCalcSiteParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UpdateCalcSite");
  const model::User& admin = PrincipalUser(principal);
  const auto body = params.Body.value_or(models::CalcSiteParams{});
  // This body does have a domain field, yet the audit does not take it from there: the domain is
  // filled in below from the stored site once the update has succeeded.
  auto audit = SiteAudit(admin, std::nullopt, Encoded(body));
  audit.SiteID = params.SiteID;
  auto updated = c->Services().CustomerService()->UpdateSiteWithPlatform(*c, params.SiteID, CalcParamsOf(body));
  if (updated.ok()) {
    audit.Site = updated->Name;
    audit.DomainID = updated->DomainID;
  }
  SendAudit(*c, "audit.site.update", updated.error(), audit);
  if (!updated.ok()) return ErrorResponse(*c, updated.error());
  auto ok = site::NewUpdateCalcSiteOK();
  ok->SetPayload(convertSiteToResponse(*updated));
  return ok;
}

// The service returns a bare error here and no site, so success is a 200 without a payload, unlike
// recreateCalcSite. The audited domain is the one the request names.
Responder recreateSite(model::Services& services, site::RecreateSiteParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-RecreateSite");
  const model::User& admin = PrincipalUser(principal);
  const auto body = params.Body.value_or(models::CreateSiteParams{});
  auto audit = SiteAudit(admin, body.DomainID, Encoded(body));
  audit.SiteID = params.SiteID;
  core::Error err = c->Services().CustomerService()->RecreateSite(*c, params.SiteID, CreateParamsOf(body));
  SendAudit(*c, "audit.site.recreate", err, audit);
  if (err) return ErrorResponse(*c, err);
  return site::NewRecreateSiteOK();
}

// Takes the site id from the path and the description from the body, as recreateSite does, but the
// service hands back the site and the client gets it.
Responder recreateCalcSite(model::Services& services, site::RecreateCalcSiteParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-RecreateCalcSite");
  const model::User& admin = PrincipalUser(principal);
  const auto body = params.Body.value_or(models::CalcSiteParams{});
  auto audit = SiteAudit(admin, body.DomainID, Encoded(body));
  audit.SiteID = params.SiteID;
  auto recreated = c->Services().CustomerService()->RecreateSiteWithPlatform(*c, params.SiteID, CalcParamsOf(body));
  SendAudit(*c, "audit.site.recreate", recreated.error(), audit);
  if (!recreated.ok()) return ErrorResponse(*c, recreated.error());
  auto ok = site::NewRecreateCalcSiteOK();
  ok->SetPayload(convertSiteToResponse(*recreated));
  return ok;
}

Responder deleteSite(model::Services& services, site::DeleteSiteParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-DeleteSite");
  const model::User& admin = PrincipalUser(principal);
  auto audit = SiteAudit(admin, std::nullopt, Encoded(DeletedSite{params.SiteID}));
  audit.SiteID = params.SiteID;
  auto customers = c->Services().CustomerService();
  // The site is read before it is deleted because DeleteSite returns nothing but an error, and the
  // audit record needs the site's domain.
  auto found = customers->FindSiteByID(*c, params.SiteID);
  if (!found.ok()) {
    // A lookup that fails is recorded as a failed delete, and DeleteSite is not called. Finding no
    // site is a different case: the result is then ok but empty.
    SendAudit(*c, "audit.site.delete", found.error(), audit);
    return ErrorResponse(*c, found.error());
  }
  // Without a live site the deletion below refuses the id.
  if (*found) audit.DomainID = (*found)->DomainID;
  core::Error err = customers->DeleteSite(*c, params.SiteID);
  SendAudit(*c, "audit.site.delete", err, audit);
  if (err) return ErrorResponse(*c, err);
  return site::NewDeleteSiteOK();
}

// Reads only, so it sends no audit record and leaves the principal unnamed. The calculator service
// is given the plain context, where the customer service takes the whole request context.
Responder getCalcDetectors(model::Services& services, calculator::GetCalcDetectorsParams params, const std::any&) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetCalcDetectorsHandler");
  auto list = c->Services().CalculatorService()->GetDetectors(c->GetContext());
  if (!list.ok()) return ErrorResponse(*c, list.error());
  auto ok = calculator::NewGetCalcDetectorsOK();
  ok->SetPayload(convertDetectorsToResponse(*list));
  return ok;
}

// Follows getCalcDetectors step by step; a calculator failure goes out as an error answer and not
// as an empty catalogue.
Responder getCalcResolutions(model::Services& services, calculator::GetCalcResolutionsParams params, const std::any&) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetCalcResolutionsHandler");
  auto list = c->Services().CalculatorService()->GetResolutions(c->GetContext());
  if (!list.ok()) return ErrorResponse(*c, list.error());
  auto ok = calculator::NewGetCalcResolutionsOK();
  ok->SetPayload(convertResolutionsToResponse(*list));
  return ok;
}

// An empty domain is a success with an empty list, while an unknown domain, or one that is not
// managed, comes back from the service as an error.
Responder listDomainSites(model::Services& services, domains::ListDomainSitesParams params, const std::any&) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-ListSites");
  auto sites = c->Services().CustomerService()->ListSitesByDomainID(*c, params.DomainID);
  if (!sites.ok()) return ErrorResponse(*c, sites.error());
  auto ok = domains::NewListDomainSitesOK();
  ok->SetPayload(convertSitesToResponse(*sites));
  return ok;
}

}  // namespace

// The handlers above have internal linkage, so this is how the rest of the program reaches them. A
// new operation has to be assigned to its slot here, or its handler is not connected to the API.
void bindSites(restapi::BackendAPI& api, model::Services& services) {
  api.SiteSiteCreateHandler = Bind<site::SiteCreateHandlerFunc>(services, siteCreate);
  api.SiteUpdateSiteHandler = Bind<site::UpdateSiteHandlerFunc>(services, updateSite);
  api.SiteRecreateSiteHandler = Bind<site::RecreateSiteHandlerFunc>(services, recreateSite);
  api.SiteDeleteSiteHandler = Bind<site::DeleteSiteHandlerFunc>(services, deleteSite);
  api.SiteCalcSiteCreateHandler = Bind<site::CalcSiteCreateHandlerFunc>(services, calcSiteCreate);
  api.SiteRecreateCalcSiteHandler = Bind<site::RecreateCalcSiteHandlerFunc>(services, recreateCalcSite);
  api.SiteUpdateCalcSiteHandler = Bind<site::UpdateCalcSiteHandlerFunc>(services, updateCalcSite);
  api.CalculatorGetCalcDetectorsHandler = Bind<calculator::GetCalcDetectorsHandlerFunc>(services, getCalcDetectors);
  api.CalculatorGetCalcResolutionsHandler =
      Bind<calculator::GetCalcResolutionsHandlerFunc>(services, getCalcResolutions);
  api.DomainsListDomainSitesHandler = Bind<domains::ListDomainSitesHandlerFunc>(services, listDomainSites);
}

}  // namespace local_tarvocloud::handler::v3
