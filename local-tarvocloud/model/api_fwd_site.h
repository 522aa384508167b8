#pragma once
// Backend API records that site and notification operations take by reference; their
// definitions live with the backend API.

namespace local_tarvocloud::handler::backend::models {
struct CalcSiteParams;
struct CreateSiteParams;
}  // namespace local_tarvocloud::handler::backend::models

namespace local_tarvocloud::handler::backend::operations {
struct ClearBody;
struct CreateUserDeviceBody;
struct SendMessageBody;
struct SnoozeBody;
struct UpdateSiteBody;
}  // namespace local_tarvocloud::handler::backend::operations
