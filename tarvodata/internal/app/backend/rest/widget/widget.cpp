/*
 * Answers the widget routes by turning each request into a call on the widget service and the
 * result into a typed reply. bindApi puts one shared Handler behind six API slots, and Bind adapts
 * its methods to the function types those slots take. Where the path names a user, the method
 * compares that id with the one in the token's claims before it calls the service, so a mismatch
 * ends in 403 without touching the store. Service errors are logged in full and then mapped to a
 * status: 403 for a refused update or delete, 500 for the rest.
 */
#include "tarvodata/internal/app/backend/rest/widget/widget.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::backend::rest::widget {

namespace {

namespace ws = restapi::widgets;
namespace mdl = rest::models;
using backend::widget::ErrWidgetOperationNotAllowed;
using backend::widget::Widget;
using Reply = std::unique_ptr<openapi::Responder>;

// A principal without claims gives the empty string, so the methods can compare or pass on the
// result without a null check.
std::string Caller(const std::any& principal) {
  const auto* c = pkg::auth::claims::FromPrincipal(principal);
  return c ? c->UserID : "";
}

// Internal holds a fixed text, so a reply built from it tells the client nothing of the cause,
// which goes to the log alone.
mdl::Error Message(std::string text) { return mdl::Error{.Message = std::move(text)}; }
mdl::Error Internal() { return Message("internal server error"); }

// The owner's id is left out: the reply model is filled only with the members named here. A field
// added to the service's Widget stays invisible to clients until it is copied here too.
mdl::Widget Convert(const Widget& w) {
  mdl::Widget m;
  m.Description = w.Description;
  m.ID = w.ID;
  m.Name = w.Name;
  m.NeedUpdate = w.NeedUpdate;
  m.Properties = w.Properties;
  m.Type = w.Type;
  return m;
}

// Keeps the service's order. An empty vector gives an empty list, which the client reads as []
// with status 200, not as an error.
mdl::WidgetsList ConvertList(const std::vector<Widget>& l) {
  mdl::WidgetsList out;
  for (const auto& w : l) out.push_back(Convert(w));
  return out;
}

// The widget a create or update asks for: path and body, version 0.
Widget FromRequest(const std::string& user_id, const mdl::WidgetParams& p) {
  // The ID stays unset: a create has none yet, and updateWidget fills it from the path afterwards.
  // A missing name, description or type becomes the empty string, so from here on omitted and
  // empty look the same.
  Widget w;
  w.UserID = user_id;
  w.Name = p.Name.value_or("");
  w.Description = p.Description.value_or("");
  w.Type = p.Type.value_or("");
  w.Properties = p.Properties;
  return w;
}

// Keeps no state of its own besides the service pointer, so one instance can stand behind all the
// routes.
class Handler {
 public:
  explicit Handler(std::shared_ptr<backend::widget::Service> s) : s_(std::move(s)) {}

  // The principal is ignored because the predefined widgets do not depend on who asks.
  Reply getWidgets(ws::GetWidgetsParams, const std::any&) {
    auto log = pkg::logger::Log();
    log.Debug("trying to get predefined widgets");
    auto l = s_->GetPredefinedWidgets(ctx::Context::Background());
    if (!l.ok()) {
      log.WithError(l.error()).Error("failed to get predefined widgets");
      auto r = ws::NewGetWidgetsInternalServerError();
      r->Payload = Internal();
      return r;
    }
    auto r = ws::NewGetWidgetsOK();
    r->Payload = ConvertList(*l);
    return r;
  }

  // This route has no user id in its path; the user comes from the token, so there is nothing to
  // compare and no 403. Success is a 204 without a payload.
  Reply updateWidgetsFromPresets(ws::UpdateWidgetsFromPresetsParams, const std::any& principal) {
    auto log = pkg::logger::Log();
    std::string user = Caller(principal);
    log.With("params", core::Sprintf("{UserID:%s}", user)).Debug("trying to update user widgets from presets");
    if (auto e = s_->UpdateWidgetsFromPresets(ctx::Context::Background(), user)) {
      log.WithError(e).Error("failed to update widget from presets");
      auto r = ws::NewUpdateWidgetsFromPresetsInternalServerError();
      r->Payload = Internal();
      return r;
    }
    return ws::NewUpdateWidgetsFromPresetsNoContent();
  }

  Reply getUserWidgets(ws::GetUserWidgetsParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{UserID:%s}", p.UserID)).Debug("trying to get user widgets");
    // Checked before the service is called, since the id handed on is the path's and the service
    // is told nothing of the token.
    if (p.UserID != Caller(principal)) {
      auto r = ws::NewGetUserWidgetsForbidden();
      r->Payload = Message("invalid user id");
      return r;
    }
    auto l = s_->GetUserWidgets(ctx::Context::Background(), p.UserID);
    if (!l.ok()) {
      log.WithError(l.error()).Error("failed to get user widgets");
      auto r = ws::NewGetUserWidgetsInternalServerError();
      r->Payload = Internal();
      return r;
    }
    auto r = ws::NewGetUserWidgetsOK();
    r->Payload = ConvertList(*l);
    return r;
  }

  Reply createWidget(ws::CreateWidgetParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{UserID:%s}", p.UserID)).Debug("trying to create widget");
    if (p.UserID != Caller(principal)) {
      auto r = ws::NewCreateWidgetForbidden();
      r->Payload = Message("invalid user id");
      return r;
    }
    // A request without a widget is treated as one with every member absent, which FromRequest
    // turns into empty strings.
    auto made =
        s_->CreateWidget(ctx::Context::Background(), FromRequest(p.UserID, p.Widget.value_or(mdl::WidgetParams{})));
    if (!made.ok()) {
      log.WithError(made.error()).Error("failed to create widget");
      auto r = ws::NewCreateWidgetInternalServerError();
      r->Payload = Internal();
      return r;
    }
    log.Debug("widget successfully created");
    auto r = ws::NewCreateWidgetOK();
    // Built from what the service returned rather than from the request, because only the returned
    // widget carries an ID.
    r->Payload = Convert(*made);
    return r;
  }

  Reply updateWidget(ws::UpdateWidgetParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{UserID:%s WidgetID:%s}", p.UserID, p.WidgetID)).Debug("trying to update widget");
    if (p.UserID != Caller(principal)) {
      auto r = ws::NewUpdateWidgetForbidden();
      r->Payload = Message("widget not belongs to user");
      return r;
    }
    Widget w = FromRequest(p.UserID, p.Widget.value_or(mdl::WidgetParams{}));
    // Must be set before the call: FromRequest knows only the body and the owner, and the service
    // needs the ID to find the widget.
    w.ID = p.WidgetID;
    if (auto e = s_->UpdateWidget(ctx::Context::Background(), w)) {
      log.WithError(e).Error("failed to update widget");
      // This route shows the service's text in both statuses.
      if (core::errors::Is(e, ErrWidgetOperationNotAllowed)) {
        auto r = ws::NewUpdateWidgetForbidden();
        r->Payload = Message(e.Message());
        return r;
      }
      auto r = ws::NewUpdateWidgetInternalServerError();
      r->Payload = Message(e.Message());
      return r;
    }
    log.Debug("widget successfully updated");
    auto r = ws::NewUpdateWidgetOK();
    // Echoes the request, not the stored row. Sending an empty description over a stored "d"
    // answers "" here, while the next list still shows "d".
    r->Payload = Convert(w);
    return r;
  }

  Reply deleteWidget(ws::DeleteWidgetParams p, const std::any& principal) {
    auto log = pkg::logger::Log();
    log.With("params", core::Sprintf("{UserID:%s WidgetID:%s}", p.UserID, p.WidgetID)).Debug("trying to delete widget");
    if (p.UserID != Caller(principal)) {
      auto r = ws::NewDeleteWidgetForbidden();
      r->Payload = Message("widget not belongs to user");
      return r;
    }
    // The widget id goes first and the user id second. Both are text, so swapping them would still
    // compile.
    if (auto e = s_->DeleteWidget(ctx::Context::Background(), p.WidgetID, p.UserID)) {
      log.WithError(e).Error("failed to delete widget");
      // Is looks through wrapping, so an error with a longer text around
      // ErrWidgetOperationNotAllowed still becomes 403. Other errors, a widget that was not found
      // among them, end in the 500 below with the fixed text.
      if (core::errors::Is(e, ErrWidgetOperationNotAllowed)) {
        auto r = ws::NewDeleteWidgetForbidden();
        r->Payload = Message(e.Message());
        return r;
      }
      auto r = ws::NewDeleteWidgetInternalServerError();
      r->Payload = Internal();
      return r;
    }
    log.Debug("widget successfully deleted");
    return ws::NewDeleteWidgetNoContent();
  }

 private:
  std::shared_ptr<backend::widget::Service> s_;
};

// Func has to be named by the caller, while Params is deduced from the method pointer. The lambda
// holds its own shared_ptr to the Handler, which keeps it alive as long as a bound route exists.
template <class Func, class Params>
std::shared_ptr<Func> Bind(std::shared_ptr<Handler> h, Reply (Handler::*op)(Params, const std::any&)) {
  return std::make_shared<Func>(
      [h, op](Params p, const std::any& principal) { return ((*h).*op)(std::move(p), principal); });
}

}  // namespace

// Replaces the six handler slots of the API, so it has to run before the server starts taking
// requests.
void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<backend::widget::Service> s) {
  auto h = std::make_shared<Handler>(std::move(s));
  api.WidgetsGetWidgetsHandler = Bind<ws::GetWidgetsHandlerFunc>(h, &Handler::getWidgets);
  api.WidgetsUpdateWidgetsFromPresetsHandler =
      Bind<ws::UpdateWidgetsFromPresetsHandlerFunc>(h, &Handler::updateWidgetsFromPresets);
  api.WidgetsGetUserWidgetsHandler = Bind<ws::GetUserWidgetsHandlerFunc>(h, &Handler::getUserWidgets);
  api.WidgetsCreateWidgetHandler = Bind<ws::CreateWidgetHandlerFunc>(h, &Handler::createWidget);
  api.WidgetsUpdateWidgetHandler = Bind<ws::UpdateWidgetHandlerFunc>(h, &Handler::updateWidget);
  api.WidgetsDeleteWidgetHandler = Bind<ws::DeleteWidgetHandlerFunc>(h, &Handler::deleteWidget);
}

}  // namespace tarvodata::internal::app::backend::rest::widget
