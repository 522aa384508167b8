#pragma once
// Backend API records that notification operations take by reference; their definitions
// live with the backend API's generated notification operations.
//
// Names only: nothing here looks a record up or holds state that threads could share.

namespace local_tarvocloud::handler::backend::restapi::notifications {
struct ClearBody;
struct CreateUserDeviceBody;
struct SendMessageBody;
struct SnoozeBody;
}  // namespace local_tarvocloud::handler::backend::restapi::notifications
