/*
 * Answers the dashboard routes by turning request parameters into calls on the dashboard service
 * and its results into typed responses. bindApi makes one Handler and puts its nine methods on the
 * api as route functions, which share the handler and, through it, the service. A method logs its
 * parameters, takes the caller's id from the principal where the route depends on the caller, and
 * calls the service with a background context. A failure is logged and goes through Fail, which
 * picks the status; a success goes through one of the converters at the end, which decide what a
 * client gets to see.
 */
#include "tarvodata/internal/app/backend/rest/dashboard/dashboard.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::backend::rest::dashboard {

namespace {

namespace ds = restapi::dashboards;
namespace mdl = rest::models;
namespace bd = backend::dashboard;
using Reply = std::unique_ptr<openapi::Responder>;

constexpr int64_t kDefaultRowsPerPage = 10;

// A principal that yields no claims gives the empty id, which is passed on like any other; the
// methods do not test for it.
std::string Caller(const std::any& principal) {
  const auto* c = pkg::auth::claims::FromPrincipal(principal);
  return c ? c->UserID : "";
}

// The reply of a failure: the fixed errors the route declares with their own text, anything
// else 500 without its text, which goes to the log only.
struct Mapping {
  // An unset error matches nothing. Each field works together with the template argument of the
  // same name in Fail: a status is answered only when the route names a response type and also
  // sets the error here.
  core::Error bad_request, forbidden, not_found;
};

// A route passes void for a status it does not declare. The "if constexpr" tests then drop that
// branch at compile time; without them make_unique<void> would not compile. Delete, for instance,
// passes void, void and a not-found type, so its failures end as 404 or 500.
template <class BadRequest, class Forbidden, class NotFound, class Internal>
Reply Fail(const core::Error& e, const Mapping& m) {
  // The responders are unrelated types to this template beyond having a Payload, hence the generic
  // parameter; the declared return type converts the pointer to Reply.
  auto with = [&](auto r, std::string text) -> Reply {
    r->Payload = mdl::Error{.Message = std::move(text)};
    return r;
  };
  // The tests run in the order 400, 403, 404 and the first match wins. The text sent is that of e
  // itself, not of the fixed error it matched.
  if constexpr (!std::is_void_v<BadRequest>)
    if (m.bad_request && core::errors::Is(e, m.bad_request)) return with(std::make_unique<BadRequest>(), e.Message());
  if constexpr (!std::is_void_v<Forbidden>)
    if (m.forbidden && core::errors::Is(e, m.forbidden)) return with(std::make_unique<Forbidden>(), e.Message());
  if constexpr (!std::is_void_v<NotFound>)
    if (m.not_found && core::errors::Is(e, m.not_found)) return with(std::make_unique<NotFound>(), e.Message());
  // Whatever matched nothing above ends here with a constant text. The callers log the real error
  // before they call Fail, so the detail is kept there.
  return with(std::make_unique<Internal>(), "internal server error");
}

// Absent optional fields become empty strings and version 0, so an update replaces the whole
// dashboard: a title left out reaches the service as "", not as "keep the old one". The ID stays
// unset; updateDashboard fills it from the path.
bd::Dashboard FromRequest(const std::string& user_id, const mdl::DashboardParams& p) {
  bd::Dashboard d;
  d.Title = p.Title.value_or("");
  d.Description = p.Description.value_or("");
  d.Tags = p.Tags.value_or("");
  d.Lang = p.Lang.value_or("");
  d.Version = p.Version.value_or(0);
  d.Revision = p.Revision.value_or("");
  d.Public = p.Public;
  d.Widgets = p.Widgets;
  d.Layout = p.Layout;
  d.Style = p.Style;
  d.CommonFilter = p.CommonFilter;
  // An empty fork id counts as none, so "forkId":"" leaves the field unset rather than pointing at
  // a dashboard with an empty id.
  if (!p.ForkID.empty()) d.ForkID = p.ForkID;
  // The owner is the authenticated caller; nothing in the request body can name another.
  d.UserID = user_id;
  return d;
}

class Handler {
 public:
  explicit Handler(std::shared_ptr<bd::Service> s) : service_(std::move(s)) {}

  // The principal has no name because it is not used: the catalogue does not depend on who asks
  // for it.
  Reply getPredefinedDashboards(ds::GetPredefinedDashboardsParams p, const std::any&) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{Lang:%v Page:%v Q:%v RowsPerPage:%v}", p.Lang.value_or(""),
                                     p.Page ? std::to_string(*p.Page) : "", p.Q.value_or(""),
                                     p.RowsPerPage ? std::to_string(*p.RowsPerPage) : ""))
        .Debug("trying to get predefined dashboards");
    // Absent values and values below 1 fall back to a default instead of being refused: page=0
    // with rowsPerPage=-5 asks for page 1 with 10 rows. The null test must come before the
    // dereference.
    int64_t page = p.Page && *p.Page >= 1 ? *p.Page : 1;
    int64_t rows = p.RowsPerPage && *p.RowsPerPage >= 1 ? *p.RowsPerPage : kDefaultRowsPerPage;
    auto l = service_->GetPredefinedDashboards(ctx::Context::Background(), p.Q.value_or(""), p.Lang.value_or(""), page,
                                               rows);
    if (!l.ok()) {
      log.WithError(l.error()).Error("failed to get predefined dashboards");
      // With three void types and an empty mapping, each failure of this route is a 500.
      return Fail<void, void, void, ds::GetPredefinedDashboardsInternalServerError>(l.error(), {});
    }
    restapi::GetPredefinedDashboardsOKBody body;
    body.Result = convertDashboardToDashboardInfoListResponse(*l);
    // The total is read from the first row, which carries the count of the whole search, not of
    // the page. A page without rows has nowhere to read it from and reports 0: with 13 dashboards
    // and 10 rows a page, page 2 says 13 and page 3 says 0.
    body.Total = l->empty() ? 0 : l->front().RowsCount;
    auto r = ds::NewGetPredefinedDashboardsOK();
    r->Payload = std::move(body);
    return r;
  }

  Reply createDashboard(ds::CreateDashboardParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    std::string user = Caller(principal);
    log.With("params", core::Sprintf("%+v", p.Dashboard.value_or(mdl::DashboardParams{})))
        .Debug("trying to create dashboard");
    // A request without a parsed body is treated as one with empty fields, so the optional is not
    // dereferenced while empty.
    auto made = service_->CreateDashboard(ctx::Context::Background(),
                                          FromRequest(user, p.Dashboard.value_or(mdl::DashboardParams{})));
    if (!made.ok()) {
      log.WithError(made.error()).Error("failed to create dashboard");
      return Fail<void, void, void, ds::CreateDashboardInternalServerError>(made.error(), {});
    }
    log.Debug("dashboard successfully created");
    auto r = ds::NewCreateDashboardOK();
    // Built from what the service returned and not from the request, as the new dashboard's id is
    // known only there.
    r->Payload = convertDashboardToDashboardResponse(user, *made);
    return r;
  }

  Reply getDashboard(ds::GetDashboardParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{DashboardID:%s}", p.DashboardID)).Debug("trying to get dashboard");
    std::string user = Caller(principal);
    auto d = service_->GetDashboard(ctx::Context::Background(), p.DashboardID, user);
    if (!d.ok()) {
      log.WithError(d.error()).Error("failed to get dashboard");
      // The service decides on access. A refusal becomes 403 and an unknown id 404; the first
      // error is null because the route has no 400.
      return Fail<void, ds::GetDashboardForbidden, ds::GetDashboardNotFound, ds::GetDashboardInternalServerError>(
          d.error(), {nullptr, bd::ErrDashboardAccessDenied, bd::ErrDashboardNotFound});
    }
    auto r = ds::NewGetDashboardOK();
    r->Payload = convertDashboardToDashboardResponse(user, *d);
    return r;
  }

  Reply updateDashboard(ds::UpdateDashboardParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{Dashboard:%+v DashboardID:%s}", p.Dashboard.value_or(mdl::DashboardParams{}),
                                     p.DashboardID))
        .Debug("trying to update dashboard");
    std::string user = Caller(principal);
    bd::Dashboard d = FromRequest(user, p.Dashboard.value_or(mdl::DashboardParams{}));
    // The id comes from the path and must be set before the service call, since FromRequest leaves
    // it empty.
    d.ID = p.DashboardID;
    if (auto e = service_->UpdateDashboard(ctx::Context::Background(), d)) {
      log.WithError(e).Error("failed to update dashboard");
      // Updating has its own refusal, ErrUpdateNotAllowed, apart from the access error that
      // reading maps: a dashboard one may read is not thereby one to change.
      return Fail<void, ds::UpdateDashboardForbidden, ds::UpdateDashboardNotFound,
                  ds::UpdateDashboardInternalServerError>(e,
                                                          {nullptr, bd::ErrUpdateNotAllowed, bd::ErrDashboardNotFound});
    }
    log.Debug("dashboard successfully updated");
    auto r = ds::NewUpdateDashboardOK();
    // The reply is made from the same d that went to the service, without a second read, so it
    // shows content in the form of the request rather than as the store would give it back.
    r->Payload = convertDashboardToDashboardResponse(user, d);
    return r;
  }

  Reply deleteDashboard(ds::DeleteDashboardParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{DashboardID:%s}", p.DashboardID)).Debug("trying to delete dashboard");
    if (auto e = service_->DeleteDashboard(ctx::Context::Background(), p.DashboardID, Caller(principal))) {
      log.WithError(e).Error("failed to delete dashboard");
      // Only the unknown id has a status of its own here; an access error from the service would
      // come out as 500.
      return Fail<void, void, ds::DeleteDashboardNotFound, ds::DeleteDashboardInternalServerError>(
          e, {nullptr, nullptr, bd::ErrDashboardNotFound});
    }
    log.Debug("dashboard successfully deleted");
    return ds::NewDeleteDashboardNoContent();
  }

  Reply forkDashboard(ds::ForkDashboardParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{DashboardID:%s}", p.DashboardID)).Debug("trying to fork dashboard");
    std::string user = Caller(principal);
    // The reply describes the dashboard the service returns, the caller's fork, and not the source
    // named in the path.
    auto d = service_->ForkDashboard(ctx::Context::Background(), p.DashboardID, user);
    if (!d.ok()) {
      log.WithError(d.error()).Error("failed to fork dashboard");
      return Fail<void, ds::ForkDashboardForbidden, ds::ForkDashboardNotFound, ds::ForkDashboardInternalServerError>(
          d.error(), {nullptr, bd::ErrDashboardAccessDenied, bd::ErrDashboardNotFound});
    }
    log.Debug("dashboard successfully forked");
    auto r = ds::NewForkDashboardOK();
    r->Payload = convertDashboardToDashboardResponse(user, *d);
    return r;
  }

  Reply cloneDashboard(ds::CloneDashboardParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{DashboardID:%s}", p.DashboardID)).Debug("trying to clone dashboard");
    std::string user = Caller(principal);
    // Refused on the same grounds as a fork; the two routes differ in the service call and in
    // their response types.
    auto d = service_->CloneDashboard(ctx::Context::Background(), p.DashboardID, user);
    if (!d.ok()) {
      log.WithError(d.error()).Error("failed to clone dashboard");
      return Fail<void, ds::CloneDashboardForbidden, ds::CloneDashboardNotFound, ds::CloneDashboardInternalServerError>(
          d.error(), {nullptr, bd::ErrDashboardAccessDenied, bd::ErrDashboardNotFound});
    }
    log.Debug("dashboard successfully cloned");
    auto r = ds::NewCloneDashboardOK();
    r->Payload = convertDashboardToDashboardResponse(user, *d);
    return r;
  }

  Reply installDashboard(ds::InstallDashboardParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{DashboardID:%s}", p.DashboardID)).Debug("trying to install dashboard");
    std::string user = Caller(principal);
    auto d = service_->InstallDashboard(ctx::Context::Background(), p.DashboardID, user);
    if (!d.ok()) {
      log.WithError(d.error()).Error("failed to install dashboard");
      // The one route that fills all three errors: installing one's own dashboard is a 400,
      // distinct from the 403 for a dashboard the caller has no access to.
      return Fail<ds::InstallDashboardBadRequest, ds::InstallDashboardForbidden, ds::InstallDashboardNotFound,
                  ds::InstallDashboardInternalServerError>(
          d.error(), {bd::ErrInstallOwnDashboard, bd::ErrDashboardAccessDenied, bd::ErrDashboardNotFound});
    }
    log.Debug("dashboard successfully installed");
    auto r = ds::NewInstallDashboardOK();
    // The user id matters here: an installed dashboard may belong to somebody else, and then goes
    // out with owner false.
    r->Payload = convertDashboardToDashboardResponse(user, *d);
    return r;
  }

  Reply getUserDashboards(ds::GetUserDashboardsParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{UserID:%s}", p.UserID)).Debug("trying to get user dashboards");
    std::string user = Caller(principal);
    // The comparison is exact, so "my" and the caller's own id pass while "MY" or another user's
    // id gets 401 before the service is asked.
    if (p.UserID != "my" && p.UserID != user) return ds::NewGetUserDashboardsUnauthorized();
    // Called with the id from the principal and not with the path's value, which may be the word
    // "my".
    auto l = service_->GetUserDashboards(ctx::Context::Background(), user);
    if (!l.ok()) {
      log.WithError(l.error()).Error("failed to get user dashboards");
      return Fail<void, void, void, ds::GetUserDashboardsInternalServerError>(l.error(), {});
    }
    auto r = ds::NewGetUserDashboardsOK();
    r->Payload = convertDashboardsToDashboardsListResponse(user, *l);
    return r;
  }

 private:
  std::shared_ptr<bd::Service> service_;
};

// Params is deduced from the method pointer, so a caller names only the Func type. The closure
// holds the shared handler by value, which keeps the handler and its service alive as long as the
// api holds the route function.
template <class Func, class Params>
std::shared_ptr<Func> Bind(std::shared_ptr<Handler> h, Reply (Handler::*op)(Params, const std::any&)) {
  return std::make_shared<Func>(
      [h, op](Params p, const std::any& principal) { return ((*h).*op)(std::move(p), principal); });
}

}  // namespace

// Unset fork fields become empty strings. The reply carries no owner id, only whether the caller
// is the owner.
models::Dashboard convertDashboardToDashboardResponse(const std::string& user_id, const bd::Dashboard& d) {
  models::Dashboard m;
  m.CommonFilter = d.CommonFilter;
  m.Description = d.Description;
  m.ForkID = d.ForkID.value_or("");
  m.ForkRevision = d.ForkRevision.value_or("");
  m.ID = d.ID;
  m.Lang = d.Lang;
  m.Layout = d.Layout;
  // The optional is tested first: a predefined dashboard has no user id and so belongs to no
  // caller.
  m.Owner = d.UserID && *d.UserID == user_id;
  m.Public = d.Public;
  m.Revision = d.Revision;
  m.Style = d.Style;
  m.Tags = d.Tags;
  m.Title = d.Title;
  m.Version = d.Version;
  m.Widgets = d.Widgets;
  return m;
}

models::DashboardList convertDashboardsToDashboardsListResponse(const std::string& user_id,
                                                                const std::vector<bd::Dashboard>& l) {
  models::DashboardList out;
  // The order of the service is kept, here and in the catalogue list below.
  for (const auto& d : l) out.push_back(convertDashboardToDashboardResponse(user_id, d));
  return out;
}

// A catalogue entry is the short form: it has downloads, trend and the owner's name, but no
// widgets, layout, style or fork fields, so a client reads those through the route of the single
// dashboard.
models::DashboardInfoList convertDashboardToDashboardInfoListResponse(const std::vector<bd::Dashboard>& l) {
  models::DashboardInfoList out;
  for (const auto& d : l) {
    models::DashboardInfo i;
    i.Description = d.Description;
    i.Downloads = d.Downloads;
    i.ID = d.ID;
    i.Lang = d.Lang;
    // This is a name to show, unlike the Owner flag of the full response, which is worked out from
    // the user id.
    i.OwnerName = d.Owner;
    i.Revision = d.Revision;
    i.Tags = d.Tags;
    i.Title = d.Title;
    i.Trend = d.Trend;
    out.push_back(std::move(i));
  }
  return out;
}

void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<bd::Service> s) {
  // The local pointer goes away at the end of this function; the copies in the route functions
  // keep the handler.
  auto h = std::make_shared<Handler>(std::move(s));
  api.DashboardsGetPredefinedDashboardsHandler =
      Bind<ds::GetPredefinedDashboardsHandlerFunc>(h, &Handler::getPredefinedDashboards);
  api.DashboardsCreateDashboardHandler = Bind<ds::CreateDashboardHandlerFunc>(h, &Handler::createDashboard);
  api.DashboardsGetDashboardHandler = Bind<ds::GetDashboardHandlerFunc>(h, &Handler::getDashboard);
  api.DashboardsUpdateDashboardHandler = Bind<ds::UpdateDashboardHandlerFunc>(h, &Handler::updateDashboard);
  api.DashboardsDeleteDashboardHandler = Bind<ds::DeleteDashboardHandlerFunc>(h, &Handler::deleteDashboard);
  api.DashboardsForkDashboardHandler = Bind<ds::ForkDashboardHandlerFunc>(h, &Handler::forkDashboard);
  api.DashboardsCloneDashboardHandler = Bind<ds::CloneDashboardHandlerFunc>(h, &Handler::cloneDashboard);
  api.DashboardsInstallDashboardHandler = Bind<ds::InstallDashboardHandlerFunc>(h, &Handler::installDashboard);
  api.DashboardsGetUserDashboardsHandler = Bind<ds::GetUserDashboardsHandlerFunc>(h, &Handler::getUserDashboards);
}

}  // namespace tarvodata::internal::app::backend::rest::dashboard
