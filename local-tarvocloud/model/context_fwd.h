#pragma once
// Names only, for the service interface headers: the two contexts, the shared resources
// and the records. A header that takes a record by value includes the record's own header.
//
// Names only: nothing here looks a record up or holds state that threads could share.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records_fwd.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace ctx {
class Context;
}
namespace db {
class Pool;
class Tx;
}  // namespace db
namespace logging {
class Logger;
}
namespace redis {
class Pool;
}
namespace local_tarvocloud::util {
class ListPageParams;
class LogMap;
struct URLMap;
}  // namespace local_tarvocloud::util
namespace local_tarvocloud::util::config {
class Config;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}
namespace local_tarvocloud::util::queue {
class Queue;
}
namespace local_tarvocloud::service::helper {
class TVCContext;
}

namespace local_tarvocloud::model {

using TVCContext = service::helper::TVCContext;
class DBContext;
class Services;

}  // namespace local_tarvocloud::model
