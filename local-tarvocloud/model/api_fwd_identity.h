#pragma once
// Records of the backend API that the identity services take as they are bound; the
// services only pass them by reference, so their names suffice here.

namespace local_tarvocloud::handler::backend::models {
struct RoleTarvoNext;
struct UserAssignmentTarvoNext;
struct UserTarvoNext;
}  // namespace local_tarvocloud::handler::backend::models

namespace local_tarvocloud::handler::backend::restapi::operations::auth {
struct RefreshAccessTokenParams;
}  // namespace local_tarvocloud::handler::backend::restapi::operations::auth

namespace local_tarvocloud::handler::backend::restapi::operations::user {
struct GetAllUsersParams;
struct UpdateUserParams;
}  // namespace local_tarvocloud::handler::backend::restapi::operations::user

namespace local_tarvocloud::model::api {
namespace models = handler::backend::models;
namespace ops = handler::backend::restapi::operations;
}  // namespace local_tarvocloud::model::api
