/*
 * Turns report requests of the REST API into calls on the report service, and the service's
 * results or errors into responses. bindApi wraps one shared Handler in callables and puts them
 * into the API's slots, so the handler lives as long as a slot holds it. A signed-in route takes
 * the caller's ids from the principal, while a secured one takes them from the request itself.
 * After the service call an error is logged and matched against the known refusals, which keep
 * their text; whatever does not match becomes a fixed internal error. On success the result is
 * copied into the wire model, or the reply has no body.
 */
#include "tarvodata/internal/app/backend/rest/report/report.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::backend::rest::report {

namespace {

namespace ops = restapi::reports;
namespace mdl = rest::models;
namespace svc = backend::report;
using Reply = std::unique_ptr<openapi::Responder>;

// Used by Lang when a request names no language or an empty one.
constexpr const char* kDefaultLang = "en";

// Both ids stay empty when the principal carries no claims, so a handler can pass them on without
// a null check.
struct Caller {
  std::string UserID, TeamID;
};
// The claims pointer is tested before it is read: no claims gives two empty ids, not an error. The
// strings are copied, so the result does not depend on the principal afterwards.
Caller Of(const std::any& principal) {
  const auto* c = pkg::auth::claims::FromPrincipal(principal);
  return c ? Caller{c->UserID, c->TeamID} : Caller{};
}

// A missing language and an empty one mean the same: no parameter and "?lang=" both give "en".
// Other values go through unchanged, so "RU" stays "RU" and is not folded to "ru".
std::string Lang(const std::optional<std::string>& lang) {
  return lang && !lang->empty() ? *lang : std::string(kDefaultLang);
}

// The caller formats params before this runs, whatever the log level, so the formatting is paid
// for on every request.
void Trying(std::string_view what, std::string params) {
  pkg::logger::Log().With("params", std::move(params)).Debug(what);
}

// The error's full text for the refusals the routes answer with their own status; the
// store's and account store's failures stay in the log.
template <class R>
Reply With(std::unique_ptr<R> r, std::string message) {
  mdl::Error e;
  e.Message = std::move(message);
  r->Payload = std::move(e);
  // The return also converts the pointer to the responder base, so R has to derive from
  // openapi::Responder and have a Payload that accepts an Error.
  return r;
}
// The error is not a parameter here, so its cause must be logged with Failed first; the client
// sees just the fixed text.
template <class R>
Reply Internal(std::unique_ptr<R> r) {
  return With(std::move(r), "internal server error");
}
// A refusal wrapped in a longer message still has to match: "update failed: report operation not
// allowed" counts as ErrOperationNotAllowed and gives a 403.
bool Is(const core::Error& err, const core::Error& target) { return core::errors::Is(err, target); }

// Handlers call this before they sort the error, so refusals answered with 403 or 404 are logged
// at error level too.
void Failed(std::string_view what, const core::Error& err) { pkg::logger::Log().WithError(err).Error(what); }

// The full form of a report, used for the create and update replies and, through the list version,
// for the secured list. Optional fields are flattened, because the wire model has no separate
// state for a missing group or preset.
mdl::Report convertReportToReportResponse(const svc::Report& r) {
  mdl::Report out;
  out.CanBeDeleted = r.CanBeDeleted;
  out.CanBeUpdated = r.CanBeUpdated;
  // Missing content becomes a default JSON value, which the reply shows as "content":null.
  out.Content = r.Content.value_or(json::Value());
  // An empty string stands for no group, mirroring FromParams, which turns an empty id back into
  // none.
  out.GroupID = r.GroupID.value_or("");
  out.GroupName = r.GroupName;
  out.ID = r.ID;
  out.Name = r.Name;
  out.NeedUpdate = r.NeedUpdate;
  out.PresetID = r.PresetID.value_or("");
  out.Template = r.Template;
  return out;
}

// The short form for lists: content and template are left out, so a client fetches them by report
// id. The order is the service's, and an empty input gives an empty array, not null.
mdl::ReportsSummaryList convertReportsToReportsSummaryListResponse(const std::vector<svc::Report>& list) {
  mdl::ReportsSummaryList out;
  for (const auto& r : list) {
    mdl::ReportSummary s;
    s.CanBeDeleted = r.CanBeDeleted;
    s.CanBeUpdated = r.CanBeUpdated;
    s.GroupID = r.GroupID.value_or("");
    s.GroupName = r.GroupName;
    s.ID = r.ID;
    s.Name = r.Name;
    s.NeedUpdate = r.NeedUpdate;
    s.PresetID = r.PresetID.value_or("");
    out.push_back(std::move(s));
  }
  return out;
}

// The long form of the list, with content and template in every entry.
mdl::ReportsList convertReportsToReportsListResponse(const std::vector<svc::Report>& list) {
  mdl::ReportsList out;
  for (const auto& r : list) out.push_back(convertReportToReportResponse(r));
  return out;
}

// The report a create or update asks for: always the caller's team; an empty group or preset
// is none.
svc::Report FromParams(const mdl::ReportParams& p, const Caller& who) {
  // ID is left unset here: a create passes it on that way, and updateReport fills it in from the
  // path. The permission flags keep their defaults as well, since a request cannot set them.
  svc::Report r;
  // A missing name and an empty one look the same to the service from here on.
  r.Name = p.Name.value_or("");
  // Null content is kept apart from empty content: null leaves the optional unset, while {} is a
  // value and is passed on. An update without content relies on this to leave the stored content
  // alone.
  if (!p.Content.IsNull()) r.Content = p.Content;
  r.Template = p.Template;
  r.TeamID = who.TeamID;
  if (!p.PresetID.empty()) r.PresetID = p.PresetID;
  if (!p.GroupID.empty()) r.GroupID = p.GroupID;
  return r;
}

// Wraps a bare value under "result", so [1,2] is answered as {"result":[1,2]}. With no value,
// Result keeps its default.
mdl::CommonResponse Result(std::optional<json::Value> v) {
  mdl::CommonResponse out;
  if (v) out.Result = std::move(*v);
  return out;
}

// Holds no state per request, just the shared service, so one instance serves all the routes.
// Failures leave the methods as responders; the service's errors are never passed up to the
// caller.
class Handler {
 public:
  explicit Handler(std::shared_ptr<svc::Service> s) : s_(std::move(s)) {}

  // The principal is ignored, since the preset list does not depend on who asks. The log line
  // shows the language as sent, so an empty one there means the default was used.
  Reply getPredefinedReports(ops::GetPredefinedReportsParams p, const std::any&) {
    Trying("trying to get predefined reports", core::Sprintf("{Lang:%s}", p.Lang.value_or("")));
    auto list = s_->GetPredefinedReports(Context(), Lang(p.Lang));
    if (!list.ok()) {
      Failed("failed to get predefined reports", list.error());
      return Internal(ops::NewGetPredefinedReportsInternalServerError());
    }
    auto ok = ops::NewGetPredefinedReportsOK();
    ok->Payload = convertReportsToReportsSummaryListResponse(*list);
    return ok;
  }

  Reply createReport(ops::CreateReportParams p, const std::any& principal) {
    Caller who = Of(principal);
    // A request without a body is treated as an empty ReportParams, so the service sees an empty
    // name and no content.
    const mdl::ReportParams body = p.Report.value_or(mdl::ReportParams{});
    Trying("trying to create report", core::Sprintf("{Report:%+v}", body));
    auto r = s_->CreateReport(Context(), FromParams(body, who), who.UserID, {true, true, true});
    if (!r.ok()) {
      Failed("failed to create create report", r.error());
      // This is the one refusal with its own status here. Other failures, such as a report without
      // content, end as a 500.
      if (Is(r.error(), svc::ErrOperationNotAllowed)) return With(ops::NewCreateReportForbidden(), r.error().Message());
      return Internal(ops::NewCreateReportInternalServerError());
    }
    pkg::logger::Log().Debug("report successfully created");
    auto ok = ops::NewCreateReportOK();
    // Built from the report the service returns, which is where the new id comes from.
    ok->Payload = convertReportToReportResponse(*r);
    return ok;
  }

  // The request has no parameters to read: the work covers the user and team of the token. The
  // refusal is ErrUserNotAdmin here, not ErrOperationNotAllowed as in the single-report routes.
  Reply updateReportsFromPresets(ops::UpdateReportsFromPresetsParams, const std::any& principal) {
    Caller who = Of(principal);
    Trying("trying to update reports from presets", core::Sprintf("{UserID:%s TeamID:%s}", who.UserID, who.TeamID));
    // Methods with nothing to return give back the error itself, which is true on failure, the
    // reverse of ok() on a result.
    if (auto err = s_->UpdateReportsFromPresets(Context(), who.UserID, who.TeamID)) {
      Failed("failed to update reports from presets", err);
      if (Is(err, svc::ErrUserNotAdmin)) return With(ops::NewUpdateReportsFromPresetsForbidden(), err.Message());
      return Internal(ops::NewUpdateReportsFromPresetsInternalServerError());
    }
    return ops::NewUpdateReportsFromPresetsNoContent();
  }

  Reply updateReport(ops::UpdateReportParams p, const std::any& principal) {
    Caller who = Of(principal);
    const mdl::ReportParams body = p.Report.value_or(mdl::ReportParams{});
    Trying("trying to update report", core::Sprintf("{ReportID:%s Report:%+v}", p.ReportID, body));
    svc::Report r = FromParams(body, who);
    // The id comes from the path and must be set before the service call: it selects the report to
    // change and is also echoed in the reply.
    r.ID = p.ReportID;
    if (auto err = s_->UpdateReport(Context(), r, who.UserID)) {
      Failed("failed to update report", err);
      if (Is(err, svc::ErrOperationNotAllowed)) return With(ops::NewUpdateReportForbidden(), err.Message());
      if (Is(err, svc::ErrReportNotFound)) return With(ops::NewUpdateReportNotFound(), err.Message());
      return Internal(ops::NewUpdateReportInternalServerError());
    }
    pkg::logger::Log().Debug("report successfully updated");
    auto ok = ops::NewUpdateReportOK();
    // The reply is built from the request's report, not from the stored one. A PUT with
    // {"name":"renamed"} answers "content":null although the stored content stays as it was.
    ok->Payload = convertReportToReportResponse(r);
    return ok;
  }

  // Forbidden and not found are told apart for the client, and success is a 204 without a body.
  Reply deleteReport(ops::DeleteReportParams p, const std::any& principal) {
    Caller who = Of(principal);
    Trying("trying to delete report", core::Sprintf("{ReportID:%s}", p.ReportID));
    if (auto err = s_->DeleteReport(Context(), p.ReportID, who.UserID, who.TeamID)) {
      Failed("failed to delete report", err);
      if (Is(err, svc::ErrOperationNotAllowed)) return With(ops::NewDeleteReportForbidden(), err.Message());
      if (Is(err, svc::ErrReportNotFound)) return With(ops::NewDeleteReportNotFound(), err.Message());
      return Internal(ops::NewDeleteReportInternalServerError());
    }
    pkg::logger::Log().Debug("report successfully deleted");
    return ops::NewDeleteReportNoContent();
  }

  // The team goes along with the user, because access to a report depends on both; a user of
  // another team gets a 403.
  Reply getReportContent(ops::GetReportContentParams p, const std::any& principal) {
    Caller who = Of(principal);
    Trying("trying to get report content", core::Sprintf("{ReportID:%s}", p.ReportID));
    auto content = s_->GetReportContent(Context(), p.ReportID, who.UserID, who.TeamID);
    if (!content.ok()) {
      Failed("failed to get report content", content.error());
      if (Is(content.error(), svc::ErrOperationNotAllowed))
        return With(ops::NewGetReportContentForbidden(), content.error().Message());
      if (Is(content.error(), svc::ErrReportNotFound))
        return With(ops::NewGetReportContentNotFound(), content.error().Message());
      return Internal(ops::NewGetReportContentInternalServerError());
    }
    auto ok = ops::NewGetReportContentOK();
    ok->Payload = Result(std::move(*content));
    return ok;
  }

  Reply getReportTemplate(ops::GetReportTemplateParams p, const std::any& principal) {
    Caller who = Of(principal);
    Trying("trying to get report template", core::Sprintf("{ReportID:%s}", p.ReportID));
    auto t = s_->GetReportTemplate(Context(), p.ReportID, who.UserID, who.TeamID);
    if (!t.ok()) {
      Failed("failed to get report template", t.error());
      if (Is(t.error(), svc::ErrOperationNotAllowed))
        return With(ops::NewGetReportTemplateForbidden(), t.error().Message());
      if (Is(t.error(), svc::ErrReportNotFound)) return With(ops::NewGetReportTemplateNotFound(), t.error().Message());
      return Internal(ops::NewGetReportTemplateInternalServerError());
    }
    auto ok = ops::NewGetReportTemplateOK();
    // The template is text and is wrapped as a JSON string, not parsed: t2 becomes
    // {"result":"t2"}.
    ok->Payload = Result(json::Value(std::move(*t)));
    return ok;
  }

  Reply getUserReports(ops::GetUserReportsParams p, const std::any& principal) {
    Caller who = Of(principal);
    Trying("trying to get user reports", core::Sprintf("{Lang:%s UserID:%s}", p.Lang.value_or(""), p.UserID));
    // Only one's own list: the path names the user, the token proves who asks.
    if (p.UserID != who.UserID) return ops::NewGetUserReportsUnauthorized();
    // Past the check above, the path's user and the token's user are equal. The team comes from
    // the token, as the path names none.
    auto list = s_->GetUserReports(Context(), who.UserID, who.TeamID, Lang(p.Lang));
    if (!list.ok()) {
      Failed("failed to get user reports", list.error());
      return Internal(ops::NewGetUserReportsInternalServerError());
    }
    auto ok = ops::NewGetUserReportsOK();
    ok->Payload = convertReportsToReportsSummaryListResponse(*list);
    return ok;
  }

  // Filters belong to a preset and a user, so no team is passed. The id in the path is a preset's,
  // and a report's own id ends in the 404.
  Reply getUserReportFilters(ops::GetUserReportFiltersParams p, const std::any& principal) {
    Caller who = Of(principal);
    Trying("trying to get user report filters", core::Sprintf("{PresetID:%s}", p.PresetID));
    auto f = s_->GetUserReportFilters(Context(), p.PresetID, who.UserID);
    if (!f.ok()) {
      Failed("failed to get user reports filters", f.error());
      if (Is(f.error(), svc::ErrFilterNotFound))
        return With(ops::NewGetUserReportFiltersNotFound(), f.error().Message());
      return Internal(ops::NewGetUserReportFiltersInternalServerError());
    }
    auto ok = ops::NewGetUserReportFiltersOK();
    ok->Payload = Result(std::move(*f));
    return ok;
  }

  Reply editReportFilters(ops::EditReportFiltersParams p, const std::any& principal) {
    Caller who = Of(principal);
    Trying("trying to edit reports filters", core::Sprintf("{PresetID:%s}", p.PresetID));
    // Only Body is moved from, and it is not read again; PresetID is a separate member and stays
    // intact.
    if (auto err = s_->EditReportFilters(Context(), p.PresetID, who.UserID, std::move(p.Body))) {
      Failed("failed to edit report filters", err);
      // Writing fails on an unknown preset, while reading the same path reports a missing filter,
      // hence the different error.
      if (Is(err, svc::ErrPresetNotFound)) return With(ops::NewEditReportFiltersNotFound(), err.Message());
      return Internal(ops::NewEditReportFiltersInternalServerError());
    }
    return ops::NewEditReportFiltersNoContent();
  }

  // The layout of a preset as seen by one user, unlike getReportTemplate, which reads a report's
  // own. There is no 404 branch: an id that no preset has gives an empty string with a 200.
  Reply getUserReportTemplate(ops::GetUserReportTemplateParams p, const std::any& principal) {
    Caller who = Of(principal);
    Trying("trying to get user report template", core::Sprintf("{PresetID:%s}", p.PresetID));
    auto t = s_->GetUserReportTemplate(Context(), p.PresetID, who.UserID);
    if (!t.ok()) {
      Failed("failed to get user report template", t.error());
      return Internal(ops::NewGetUserReportTemplateInternalServerError());
    }
    auto ok = ops::NewGetUserReportTemplateOK();
    ok->Payload = Result(json::Value(std::move(*t)));
    return ok;
  }

  // No principal is passed: user and team come from the request.
  Reply securedGetUserReports(ops::SecuredGetUserReportsParams p) {
    Trying("trying to get user reports", core::Sprintf("{TeamID:%s UserID:%s}", p.TeamID, p.UserID));
    // Stays unset when the request has no body. No body, {} and {"ids":[]} all lead to the full
    // list; named ids narrow it.
    std::optional<std::vector<std::string>> ids;
    if (p.Reports) ids = p.Reports->Ids;
    auto list = s_->GetUserFullReports(Context(), p.UserID, p.TeamID, ids);
    if (!list.ok()) {
      Failed("failed to get user reports", list.error());
      return Internal(ops::NewSecuredGetUserReportsInternalServerError());
    }
    auto ok = ops::NewSecuredGetUserReportsOK();
    ok->Payload = convertReportsToReportsListResponse(*list);
    return ok;
  }

  // Makes the same service call as getUserReportFilters, with the user taken from the request
  // instead of the token.
  Reply getSecuredUserReportFilters(ops::SecuredGetUserReportFiltersParams p) {
    auto f = s_->GetUserReportFilters(Context(), p.PresetID, p.UserID);
    if (!f.ok()) {
      Failed("failed to get user reports filters", f.error());
      if (Is(f.error(), svc::ErrFilterNotFound))
        return With(ops::NewSecuredGetUserReportFiltersNotFound(), f.error().Message());
      return Internal(ops::NewSecuredGetUserReportFiltersInternalServerError());
    }
    auto ok = ops::NewSecuredGetUserReportFiltersOK();
    ok->Payload = Result(std::move(*f));
    return ok;
  }

  // The counterpart of getUserReportTemplate for a user named in the request.
  Reply getSecuredUserReportTemplate(ops::SecuredGetUserReportTemplateParams p) {
    Trying("trying to get user report template", core::Sprintf("{PresetID:%s UserID:%s}", p.PresetID, p.UserID));
    auto t = s_->GetUserReportTemplate(Context(), p.PresetID, p.UserID);
    if (!t.ok()) {
      Failed("failed to get user report template", t.error());
      return Internal(ops::NewSecuredGetUserReportTemplateInternalServerError());
    }
    auto ok = ops::NewSecuredGetUserReportTemplateOK();
    ok->Payload = Result(json::Value(std::move(*t)));
    return ok;
  }

 private:
  // A background context carries no deadline and is not cancelled, so a service call is not tied
  // to the life of its request.
  static ctx::Context Context() { return ctx::Context::Background(); }
  std::shared_ptr<svc::Service> s_;
};

}  // namespace

// Takes over the service pointer. The callables in the slots share the handler, so it outlives
// this function.
void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<backend::report::Service> s) {
  auto h = std::make_shared<Handler>(std::move(s));
  // Makes a callable from a member pointer. Forwarding whatever arguments come lets one helper
  // serve both the handlers with a principal and the secured ones without. Capturing h by value is
  // what keeps the handler alive.
  auto bind = [h](auto method) {
    return [h, method](auto&&... a) { return ((*h).*method)(std::forward<decltype(a)>(a)...); };
  };
  api.ReportsGetPredefinedReportsHandler =
      std::make_shared<ops::GetPredefinedReportsHandlerFunc>(bind(&Handler::getPredefinedReports));
  api.ReportsCreateReportHandler = std::make_shared<ops::CreateReportHandlerFunc>(bind(&Handler::createReport));
  api.ReportsUpdateReportsFromPresetsHandler =
      std::make_shared<ops::UpdateReportsFromPresetsHandlerFunc>(bind(&Handler::updateReportsFromPresets));
  api.ReportsUpdateReportHandler = std::make_shared<ops::UpdateReportHandlerFunc>(bind(&Handler::updateReport));
  api.ReportsDeleteReportHandler = std::make_shared<ops::DeleteReportHandlerFunc>(bind(&Handler::deleteReport));
  api.ReportsGetReportContentHandler =
      std::make_shared<ops::GetReportContentHandlerFunc>(bind(&Handler::getReportContent));
  api.ReportsGetReportTemplateHandler =
      std::make_shared<ops::GetReportTemplateHandlerFunc>(bind(&Handler::getReportTemplate));
  api.ReportsGetUserReportsHandler = std::make_shared<ops::GetUserReportsHandlerFunc>(bind(&Handler::getUserReports));
  api.ReportsGetUserReportFiltersHandler =
      std::make_shared<ops::GetUserReportFiltersHandlerFunc>(bind(&Handler::getUserReportFilters));
  api.ReportsEditReportFiltersHandler =
      std::make_shared<ops::EditReportFiltersHandlerFunc>(bind(&Handler::editReportFilters));
  api.ReportsGetUserReportTemplateHandler =
      std::make_shared<ops::GetUserReportTemplateHandlerFunc>(bind(&Handler::getUserReportTemplate));
  // The three secured methods take the parameters alone, so their function types are called
  // without a principal.
  api.ReportsSecuredGetUserReportsHandler =
      std::make_shared<ops::SecuredGetUserReportsHandlerFunc>(bind(&Handler::securedGetUserReports));
  api.ReportsSecuredGetUserReportFiltersHandler =
      std::make_shared<ops::SecuredGetUserReportFiltersHandlerFunc>(bind(&Handler::getSecuredUserReportFilters));
  api.ReportsSecuredGetUserReportTemplateHandler =
      std::make_shared<ops::SecuredGetUserReportTemplateHandlerFunc>(bind(&Handler::getSecuredUserReportTemplate));
}

}  // namespace tarvodata::internal::app::backend::rest::report
