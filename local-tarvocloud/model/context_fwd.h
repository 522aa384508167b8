#pragma once
// What every service interface header needs: the records, the two contexts by name,
// and the shared types of their signatures.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "local-tarvocloud/util/url_map.h"
#include "platform/ctx/ctx.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace redis {
class Pool;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}
namespace local_tarvocloud::util {
class ListPageParams;
}
namespace local_tarvocloud::service::helper {
class TVCContext;
}

namespace local_tarvocloud::model {

using TVCContext = service::helper::TVCContext;
class DBContext;

}  // namespace local_tarvocloud::model
