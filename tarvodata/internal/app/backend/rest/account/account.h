#pragma once
// The user-info route: the caller's id and whether a role of the caller's team lets it create reports.
#include <memory>

#include "tarvodata/internal/app/backend/account/account.h"

namespace tarvodata::internal::app::backend::rest::restapi {
class TarvoDataBackendAPI;
}  // namespace tarvodata::internal::app::backend::rest::restapi

namespace tarvodata::internal::app::backend::rest::account {

void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<backend::account::Service> s);

}  // namespace tarvodata::internal::app::backend::rest::account
