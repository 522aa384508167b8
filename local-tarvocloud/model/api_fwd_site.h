#pragma once
// Backend API records that notification operations take by reference; their definitions
// live with the backend API.

namespace local_tarvocloud::handler::backend::operations {
struct ClearBody;
struct CreateUserDeviceBody;
struct SendMessageBody;
struct SnoozeBody;
}  // namespace local_tarvocloud::handler::backend::operations
