// Cameras found by their display id or device id.
#include "local-tarvocloud/configsync/handlers/internal.h"
#include "platform/json/json.h"

namespace local_tarvocloud::configsync::handlers {

// Installs two lookups that read straight from the service's store. The request's context is used
// only for error replies, since the store calls do not take it.
void bindCameras(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc) {
  using namespace api;
  a.CamerasGetCamerasByParamsHandler =
      std::make_shared<cameras::GetCamerasByParamsHandlerFunc>([svc](cameras::GetCamerasByParamsParams p) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        auto cams = svc->store().GetCamerasByParams(p.FilterDisplayID);
        if (!cams.ok()) return Fail(c, cams.error());
        return CameraListReply(cameras::NewGetCamerasByParamsOK(), *cams);
      });
  a.CamerasGetCameraUIDByDeviceIDHandler = std::make_shared<cameras::GetCameraUIDByDeviceIDHandlerFunc>(
      [svc](cameras::GetCameraUIDByDeviceIDParams p) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        auto uid = svc->store().GetCameraUIDByDeviceID(p.DeviceID);
        if (!uid.ok()) return Fail(c, uid.error());
        json::EncodeOptions plain;
        plain.escape_html = false;
        // The payload is a string of ready JSON, so the object is encoded here by hand.
        auto text = json::Encode(std::map<std::string, std::string>{{"uid", *uid}}, plain);
        if (!text.ok()) return Fail(c, text.error());
        std::string compact = *text;
        // Drops the newline that may end the encoded text, so the payload is the bare object.
        if (!compact.empty() && compact.back() == '\n') compact.pop_back();
        auto ok = cameras::NewGetCameraUIDByDeviceIDOK();
        ok->Payload = std::move(compact);
        return ok;
      });
}

}  // namespace local_tarvocloud::configsync::handlers
