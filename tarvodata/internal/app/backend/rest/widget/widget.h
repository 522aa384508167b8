#pragma once
// The widget routes: the predefined widgets, the caller's own widgets and their update from
// the predefined ones. A user id in the path must be the caller's own.
#include <memory>

#include "tarvodata/internal/app/backend/widget/widget.h"

namespace tarvodata::internal::app::backend::rest::restapi {
class TarvoDataBackendAPI;
}  // namespace tarvodata::internal::app::backend::rest::restapi

namespace tarvodata::internal::app::backend::rest::widget {

void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<backend::widget::Service> s);

}  // namespace tarvodata::internal::app::backend::rest::widget
