#pragma once
// The records of this tunnel server's live agent connections, in Redis (shared by every
// tunnel server on that database) or in process.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/tunnel.h"
#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/log/log.h"

namespace redis {
class Pool;
}

namespace local_tarvocloud::tarvorp::server {

// What the store reads of a live connection.
struct StoredConn {
  model::DomainInfoMsg domainInfo;
  std::string Key;
  std::string publicHost;
  std::string tvrserverPrefix;
  std::string tvrInstanceS2SAddress;
  std::string tvrInstanceAddress;
};

using DomainConnections = std::optional<std::vector<model::DomainConnectionInfo>>;

class ConnStore {
 public:
  virtual ~ConnStore() = default;
  // Every call takes a context: the stop cuts short what a store that does not answer holds.
  virtual core::Error DeleteConnectionInfo(const ctx::Context& cx, const StoredConn& c) = 0;
  // Deletes the record only while it is the one c's save writes: after a save whose outcome is
  // unknown (cut short), a record of another holder of the key stays.
  virtual core::Error DeleteSavedConnectionInfo(const ctx::Context& cx, const StoredConn& c) = 0;
  // Renews the record's lifetime; fails when the record is gone.
  virtual core::Error ExtendConnectionInfoTTL(const ctx::Context& cx, const StoredConn& c) = 0;
  virtual core::Result<DomainConnections> GetAllConnectionInfos(const ctx::Context& cx) = 0;
  // Domains in the order given, those without records left out; with the flag each
  // domain's connections come by "httpErrTimestamp", never-failed ones first.
  virtual core::Result<DomainConnections> GetConnectionInfosByIDs(const ctx::Context& cx,
                                                                  const std::vector<std::string>& ids,
                                                                  bool sortByErrorTime = false) = 0;
  // Records the time of the connection's last proxy error, keeping the record's lifetime.
  virtual core::Error MarkConnInfoAsError(const ctx::Context& cx, const StoredConn& c) = 0;
  // Fails with "already.online" while a live record holds the key.
  virtual core::Error SaveConnectionInfo(const ctx::Context& cx, const StoredConn& c) = 0;
};

extern const core::Error ErrAlreadyOnline;  // "already.online"
// A renewal that found no record: "connection.not.in.redis", or in memory
// "item not exists with id " followed by the domain id.
extern const core::Error ErrNotInRedis;
extern const core::Error ErrItemNotExists;
bool IsRecordGone(const core::Error& err);

// "tvrDomain:<domain id>:<connection key>"
std::string ConnectionKey(const StoredConn& c);
// The record saved for a connection (tokens left out).
model::ConnectionInfo ConnectionInfoOf(const StoredConn& c);

std::shared_ptr<ConnStore> NewRedisConnStore(std::shared_ptr<redis::Pool> pool, logging::Logger log,
                                             core::Clock& clock = core::SystemClock());
std::shared_ptr<ConnStore> NewInMemoryConnStore(core::Clock& clock = core::SystemClock());

}  // namespace local_tarvocloud::tarvorp::server
