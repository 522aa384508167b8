#pragma once
// What the synchronizer's operation groups share: the request's context, the failure reply,
// the camera list reply, and one bind function per group source.
#include <memory>
#include <vector>

#include "local-tarvocloud/configsync/handlers/convert.h"
#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "platform/ctx/ctx.h"

namespace local_tarvocloud::configsync::handlers {

namespace api = ::local_tarvocloud::configsync::rest::restapi;
namespace cm = ::local_tarvocloud::model;
namespace util = ::local_tarvocloud::util;
using Reply = std::unique_ptr<::openapi::Responder>;

// The request's standard context, the background one for a request of no HTTP adapter.
const ctx::Context& ContextOf(::openapi::ServerRequest* r);

// The cloud's conversion: an HTTPError as it is, no rows 404, anything else 500.
Reply Fail(const ctx::Context& c, const core::Error& err);

// A reply without body when the list is empty, as the on-site servers expect.
template <class R>
Reply CameraListReply(std::unique_ptr<R> ok, const std::vector<model::CFCamera>& cams) {
  if (!cams.empty()) ok->Payload = models::CameraList{convertCamerasToResponse(cams)};
  return ok;
}

// ---- one bind function per group source ----

void bindSynchronize(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc);
void bindObjects(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc);
void bindAmount(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc);
void bindCameras(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc);
void bindDescription(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc);

}  // namespace local_tarvocloud::configsync::handlers
