#pragma once
// Hosted sites of managed domains: their records, the status machine every change goes
// through, and the commands to the hosting manager that follow each change.
#include <memory>

#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::customer {

// Refusals of a platform update, recognised by identity (they reach callers wrapped in a
// 400 error keyed by the same text).
extern const core::Error ErrCameraGroupsNumberLess;  // "new camera groups number is less than existing groups"
extern const core::Error ErrStreamsNumberLess;       // "new streams number is less than existing streams"
extern const core::Error ErrCameraGroupDeleted;      // "existing camera group was deleted"
extern const core::Error ErrStreamDeleted;           // "existing stream was deleted"

// One per process: the machine inside is shared by every caller.
std::shared_ptr<model::CustomerService> NewCustomerService(const core::Clock& clock = core::SystemClock());

}  // namespace local_tarvocloud::service::customer
