// The nodes of a domain, kept in step with the installation's reports. Reports repeat
// themselves, so the previous one is kept in Redis and an unchanged report costs one call.
#include <set>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::service::domain {

namespace {

// Reads the cached report and, when it is the same as this one, renews its expiry, in one
// call. A changed report is cached only once its rows are committed: a report whose
// transaction fails must be applied again when it is repeated. A changed report also takes
// the next number of the domain's reports (KEYS[2]), so that only the latest one is cached.
const redis::Script& CompareScript() {
  static const redis::Script s(2,
                               "local old = redis.call('GET', KEYS[1])\n"
                               "if old == ARGV[1] then redis.call('EXPIRE', KEYS[1], ARGV[2]) return {old, 0} end\n"
                               "local n = redis.call('INCR', KEYS[2])\n"
                               "redis.call('EXPIRE', KEYS[2], ARGV[2])\n"
                               "return {old, n}\n");
  return s;
}

// After the commit: the report is cached when no later one has come since; otherwise the
// cache is dropped, since the later report may have committed first and the rows now hold
// a mix of both, which the next report must compare with again.
const redis::Script& StoreScript() {
  static const redis::Script s(2,
                               "if redis.call('GET', KEYS[2]) == ARGV[3] then\n"
                               "  redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) return 1\n"
                               "end\n"
                               "redis.call('DEL', KEYS[1]) return 0\n");
  return s;
}

constexpr std::string_view kCacheSeconds = "60";

std::string LatestReportKey(int64_t domain_id) { return core::Sprintf("domain:%d:domainNodesCache:latest", domain_id); }

}  // namespace

std::string DomainNodesCacheKey(int64_t domain_id) { return core::Sprintf("domain:%d:domainNodesCache", domain_id); }

core::Error Service::UpdateDomainNodes(model::DBContext& c, const model::Domain& d,
                                       const std::vector<model::DomainNode>& nodes) {
  std::string report = json::Marshal(nodes);
  std::string previous;
  int64_t number = 0;
  auto pool = services_.RedisPool();
  if (pool) {
    auto got = CompareScript().Do(
        *pool, {DomainNodesCacheKey(d.ID), LatestReportKey(d.ID), report, std::string(kCacheSeconds)});
    if (!got.ok()) return util::NewServerError(got.error());
    if (got->type != redis::Reply::kArray || got->elements.size() != 2 ||
        got->elements[1].type != redis::Reply::kInteger)
      return util::NewServerError(core::errors::New("unexpected reply to the node report exchange"));
    const redis::Reply& old = got->elements[0];
    if (old.type == redis::Reply::kString)
      previous = old.str;
    else if (!old.IsNil())
      return util::NewServerError(core::errors::New("unexpected reply to the node report exchange"));
    number = got->elements[1].integer;
  }
  if (pool && previous == report) return nullptr;

  auto& tx = c.GetTx();
  auto live = store::listNodes(tx, d.ID);
  if (!live.ok()) return util::NewServerError(live.error());

  std::vector<model::DomainNode> changed;
  core::Time now = clock_.Now();
  std::set<std::string> live_names;
  for (auto& n : *live) {
    live_names.insert(n.Name);
    const model::DomainNode* reported = nullptr;
    for (const auto& r : nodes)
      if (r.Name == n.Name) {
        reported = &r;
        break;
      }
    if (reported && reported->Status == n.Status) continue;
    if (reported)
      n.Status = reported->Status;
    else
      n.HistoryTime = now;
    changed.push_back(n);
  }
  if (core::Error err = store::updateNodes(tx, changed)) return util::NewServerError(err);

  std::vector<model::DomainNode> added;
  std::set<std::string> inserted;
  for (const auto& r : nodes) {
    if (inserted.count(r.Name)) {
      c.Log()
          .With("domainId", std::to_string(d.ID))
          .With("node", json::Marshal(r))
          .Error("Received multiple statuses for same node");
      continue;
    }
    if (live_names.count(r.Name)) continue;
    inserted.insert(r.Name);
    added.push_back(r);
  }
  TC_CHECK(store::insertNodes(tx, d.ID, added));
  if (pool) {
    std::string key = DomainNodesCacheKey(d.ID), latest = LatestReportKey(d.ID);
    logging::Logger log = c.Log();
    c.AfterCommit("cache node report " + key, [pool, key, latest, report, number, log] {
      if (auto r = StoreScript().Do(*pool, {key, latest, report, std::string(kCacheSeconds), std::to_string(number)});
          !r.ok())
        log.With("error", r.error().Message()).Warn("cannot cache the node report");
    });
  }
  return nullptr;
}

core::Result<std::vector<model::DomainNode>> Service::ListDomainNodes(model::DBContext& c, const model::Domain& d) {
  return store::listNodes(c.GetTx(), d.ID);
}

core::Result<model::DomainNodePage> Service::ListDomainNodesPaged(model::DBContext& c, const model::Domain& d,
                                                                  const util::ListPageParams& page) {
  return store::listNodesPage(c.GetTx(), d.ID, page);
}

core::Result<std::optional<model::DomainNode>> Service::FindNodeByID(model::DBContext& c, int64_t id) {
  return store::findNode(c.GetTx(), id);
}

}  // namespace local_tarvocloud::service::domain
