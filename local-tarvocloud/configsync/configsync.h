#pragma once
// Synchronization part 1 of 3, the configuration synchronizer itself: a server of its own
// inside the process (REST API on 9006, the installations' camera and group mirrors in
// configsync/service, its settings and handlers here). Part 2, service/configsync, is the
// cloud's client of this API; part 3, service/synchronization, keeps installations'
// security configuration in step over the tunnel and only reads the camera mirror's tables.
//
// The synchronizer's REST API as the cloud's services call it: the generated client bound to
// the synchronizer's host and port over plain HTTP, base path "/api/v1/configsync".
#include <string>

#include "local-tarvocloud/configsync/rest/client/client.h"
#include "local-tarvocloud/configsync/rest/client/client_amount.h"
#include "local-tarvocloud/configsync/rest/client/client_cameras.h"
#include "local-tarvocloud/configsync/rest/client/client_description.h"
#include "local-tarvocloud/configsync/rest/client/client_objects.h"
#include "local-tarvocloud/configsync/rest/client/client_synchronize.h"

namespace local_tarvocloud::configsync {

// Sends through the shared HTTP client (20 seconds an exchange, redirects not followed). It
// cannot fail; a wrong host shows as each call's transport error. No token is sent.
rest::client::ConfigurationSynchronizer NewClient(const std::string& host);

}  // namespace local_tarvocloud::configsync
