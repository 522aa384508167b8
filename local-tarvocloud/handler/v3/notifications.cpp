// Pushes to the mobile devices of on-site servers' users, the devices themselves, cameras
// that bind themselves behind the tunnel, and the bulk removal of exported media.
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/backend/restapi/operations_mmexport_files.h"
#include "local-tarvocloud/handler/backend/restapi/operations_notifications.h"
#include "local-tarvocloud/handler/backend/restapi/operations_plenzor.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/util/errors.h"
#include "sharedutil/json/object.h"

namespace local_tarvocloud::handler::v3 {

namespace notifications = restapi::notifications;
namespace models = backend::models;

namespace {

// What the service answers for a token no device of the domain holds; the client is told
// with its own status so it can register again.
constexpr std::string_view kNotSubscribed = "device is not subscribed for pushes";

bool IsNotSubscribed(const core::Error& err) {
  for (core::Error e = err; e; e = core::errors::Unwrap(e))
    if (e.Message() == kNotSubscribed) return true;
  return false;
}

core::Result<model::EventNotificationParams> convertNotificationParams(const notifications::NotificationEventBody& b,
                                                                       int64_t domain_id) {
  if (!b.EventData.IsObject()) return NewAppError("unable to parse event data", "unable to parse event data", 400);
  sharedutil::cast::Value decoded = sharedutil::json::FromJSON(b.EventData);
  sharedutil::json::Object data =
      decoded.IsNestedObject() ? sharedutil::json::Object(decoded.AsMap()) : sharedutil::json::Object::Make();
  data.Put("domainId", sharedutil::cast::Value(static_cast<long long>(domain_id)));
  if (!b.Title.empty()) data.Put("titleTemplate", b.Title);
  if (!b.Subtitle.empty()) data.Put("subtitleTemplate", b.Subtitle);
  if (!b.Body.empty()) data.Put("bodyTemplate", b.Body);
  // Configuration updates are silent on the devices: no category for the app to show.
  if (b.Category != "configurationUpdate") data.Put("categoryTemplate", b.Category);

  model::EventNotificationParams p;
  p.Title = b.Title;
  p.Subtitle = b.Subtitle;
  p.Body = b.Body;
  p.Category = b.Category;
  p.ContentAvailable = b.ContentAvailable;
  p.MutableContent = b.MutableContent;
  p.Recipients = b.Recipients;
  p.EventData = std::move(data);
  return p;
}

Responder createUserDevice(model::Services& services, notifications::CreateUserDeviceParams params,
                           const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-CreateUserDevice");
  const model::Domain& d = PrincipalDomain(principal);
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    auto saved = c->Services().NotificationService()->SaveDeviceWithBindToUser(*c, d, params.Body);
    return saved.ok() ? nullptr : saved.error();
  });
  if (err) return ErrorResponse(*c, err);
  return ReplyWith(notifications::NewCreateUserDeviceOK(),
                   models::Ok{.Description = "notification.create.user.device"});
}

Responder deleteUserDevice(model::Services& services, notifications::DeleteUserDeviceParams params,
                           const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-DeleteDevice");
  const model::Domain& d = PrincipalDomain(principal);
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    return c->Services().NotificationService()->DeleteUserDevice(*c, d, params.Body.VmsLogin.value_or(""),
                                                                 params.DeviceToken);
  });
  if (err) return ErrorResponse(*c, err);
  return notifications::NewDeleteUserDeviceOK();
}

Responder notificationEvent(model::Services& services, notifications::NotificationEventParams params,
                            const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-NotificationEvent");
  const model::Domain& d = PrincipalDomain(principal);
  auto p = convertNotificationParams(params.Body, d.ID);
  if (!p.ok()) return ErrorResponse(*c, p.error());
  // The pushes go out one by one as they are made; the service reads the devices in a
  // transaction of its own.
  auto sent = c->Services().NotificationService()->HandleSendEvent(*c, d, *p);
  if (!sent.ok()) return ErrorResponse(*c, sent.error());
  return ReplyWith(notifications::NewNotificationEventOK(), models::Ok{.Description = "notification.event.send"});
}

Responder snooze(model::Services& services, notifications::SnoozeParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-SnoozeNotification");
  const model::Domain& d = PrincipalDomain(principal);
  if (core::Error err = c->Services().NotificationService()->HandleSendSnooze(*c, d, params.Body))
    return ErrorResponse(*c, err);
  return notifications::NewSnoozeOK();
}

Responder notificationTest(model::Services& services, notifications::NotificationTestParams params,
                           const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::Domain& d = PrincipalDomain(principal);
  const auto& b = params.Body;
  model::TestNotificationParams p;
  p.DeviceToken = b.DeviceToken.empty() ? b.DeviceID : b.DeviceToken;
  p.ServerID = b.ServerID;
  p.Title = b.Title;
  p.Subtitle = b.Subtitle;
  p.Body = b.Body;
  p.V = b.V;
  c->Log().With("params", json::Marshal(p)).Debug("tvc-NotificationTest");
  core::Error err = c->Services().NotificationService()->HandleSendTest(*c, d, p);
  if (err && IsNotSubscribed(err))
    return ReplyWith(notifications::NewNotificationTestStatus512(),
                     models::Unsibscribed{.Description = std::string(kNotSubscribed)});
  if (err) return ErrorResponse(*c, err);
  return notifications::NewNotificationTestOK();
}

Responder clear(model::Services& services, notifications::ClearParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-ClearNotification");
  const model::Domain& d = PrincipalDomain(principal);
  if (core::Error err = c->Services().NotificationService()->HandleSendClear(*c, d, params.Body))
    return ErrorResponse(*c, err);
  return notifications::NewClearOK();
}

Responder sendMessage(model::Services& services, notifications::SendMessageParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-SendMessageNotification");
  const model::Domain& d = PrincipalDomain(principal);
  if (core::Error err = c->Services().NotificationService()->HandleSendMessage(*c, d, params.Body))
    return ErrorResponse(*c, err);
  return notifications::NewSendMessageOK();
}

Responder connectTunnelDevice(model::Services& services, restapi::plenzor::ConnectTunnelDeviceParams params) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-ConnectTunnelDevice");
  const auto& b = params.Body;
  model::TunnelDeviceDescription desc;
  if (b.Description) {
    desc.Brand = b.Description->Brand.value_or("");
    desc.Model = b.Description->Model.value_or("");
    desc.Firmware = b.Description->Firmware.value_or("");
  }
  const std::string name = b.Name.value_or("");
  auto info = c->Services().DomainService()->ConnectTunnelDevice(*c, b.UserCode.value_or(""), name, desc);
  sendAuditConnectByKey(*c, info.ok() ? nullptr : info.error(), name, info.ok() ? &*info : nullptr,
                        "audit.tunnel.device.connect");
  if (!info.ok()) return ErrorResponse(*c, info.error());
  return ReplyWith(restapi::plenzor::NewConnectTunnelDeviceOK(),
                   restapi::plenzor::ConnectTunnelDeviceOKBody{.DomainID = info->ID, .DomainToken = info->AuthToken});
}

Responder bulkDeleteMMExport(model::Services& services, restapi::mmexport_files::BulkDeleteMMExportParams params,
                             const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-BulkDeleteMMExportHandler");
  const model::User& u = PrincipalUser(principal);
  const std::vector<int64_t> ids = params.Ids.MmexportFileIds.value_or(std::vector<int64_t>{});
  core::Error err =
      DoInTx(*c, [&]() -> core::Error { return c->Services().FileService()->BulkDeleteMMExportFiles(*c, u, ids); });
  SendAudit(*c, "audit.mmexportFile.bulk.delete", err, UserAuditParams(u));
  if (err) return ErrorResponse(*c, err);
  return ReplyWith(restapi::mmexport_files::NewBulkDeleteMMExportOK(),
                   restapi::mmexport_files::BulkDeleteMMExportOKBody{.Result = "ok"});
}

}  // namespace

void bindNotifications(restapi::BackendAPI& api, model::Services& services) {
  api.NotificationsCreateUserDeviceHandler =
      Bind<notifications::CreateUserDeviceHandlerFunc>(services, createUserDevice);
  api.NotificationsDeleteUserDeviceHandler =
      Bind<notifications::DeleteUserDeviceHandlerFunc>(services, deleteUserDevice);
  api.NotificationsNotificationEventHandler =
      Bind<notifications::NotificationEventHandlerFunc>(services, notificationEvent);
  api.NotificationsSnoozeHandler = Bind<notifications::SnoozeHandlerFunc>(services, snooze);
  api.NotificationsNotificationTestHandler =
      Bind<notifications::NotificationTestHandlerFunc>(services, notificationTest);
  api.NotificationsClearHandler = Bind<notifications::ClearHandlerFunc>(services, clear);
  api.NotificationsSendMessageHandler = Bind<notifications::SendMessageHandlerFunc>(services, sendMessage);
  api.PlenzorConnectTunnelDeviceHandler =
      Bind<restapi::plenzor::ConnectTunnelDeviceHandlerFunc>(services, connectTunnelDevice);
  api.MmexportFilesBulkDeleteMMExportHandler =
      Bind<restapi::mmexport_files::BulkDeleteMMExportHandlerFunc>(services, bulkDeleteMMExport);
}

}  // namespace local_tarvocloud::handler::v3
