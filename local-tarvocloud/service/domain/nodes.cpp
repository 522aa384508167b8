// The nodes of a domain, kept in step with the installation's reports. Reports repeat
// themselves, so the previous one is kept in Redis and an unchanged report costs one call.
#include <set>

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::service::domain {

namespace {

constexpr std::string_view kNodeColumns = "id, domain_id, name, status, history_time";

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

core::Result<std::vector<model::DomainNode>> getDomainNodes(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::DomainNode>(
      q, "SELECT " + std::string(kNodeColumns) + " FROM domain_node WHERE domain_id = $1 AND history_time IS NULL",
      domain_id);
}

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
  auto live = getDomainNodes(tx, d.ID);
  if (!live.ok()) return util::NewServerError(live.error());

  std::vector<db::Arg> args;
  std::string values;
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
    size_t i = args.size();
    if (!values.empty()) values += ", ";
    values += core::Sprintf("($%d::bigint, $%d, $%d::timestamptz)", i + 1, i + 2, i + 3);
    args.emplace_back(n.ID);
    args.emplace_back(n.Status);
    args.emplace_back(n.HistoryTime ? db::Arg(*n.HistoryTime) : db::Arg());
  }
  if (!args.empty()) {
    auto r = tx.ExecArgs(
        "UPDATE domain_node SET status = value_map.status, history_time = value_map.history_time "
        "FROM (VALUES " +
            values + ") AS value_map (id, status, history_time) WHERE value_map.id = domain_node.id",
        args);
    if (!r.ok()) return util::NewServerError(r.error());
  }

  args.clear();
  values.clear();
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
    size_t i = args.size();
    if (!values.empty()) values += ", ";
    values += core::Sprintf("($%d::bigint, $%d, $%d)", i + 1, i + 2, i + 3);
    args.emplace_back(d.ID);
    args.emplace_back(r.Name);
    args.emplace_back(r.Status);
  }
  if (!args.empty()) TC_TRY(tx.ExecArgs("INSERT INTO domain_node (domain_id, name, status) VALUES " + values, args));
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
  return getDomainNodes(c.GetTx(), d.ID);
}

core::Result<model::DomainNodePage> Service::ListDomainNodesPaged(model::DBContext& c, const model::Domain& d,
                                                                  const util::ListPageParams& page) {
  model::DomainNodePage out;
  TC_CHECK(
      dao::PageQuery(c.GetTx(),
                     "SELECT {SELECT_COLUMNS} FROM (SELECT dn.id, dn.domain_id, dn.name, dn.status, "
                     "dn.history_time FROM domain_node dn WHERE dn.domain_id = $1 AND dn.history_time IS NULL) sub",
                     "ORDER BY id", page, out.Page.Total, out.Nodes, {db::Arg(d.ID)}));
  out.Page.Count = static_cast<long long>(out.Nodes.size());
  return out;
}

core::Result<model::DomainNode> Service::FindNodeByID(model::DBContext& c, int64_t id) {
  return db::Get<model::DomainNode>(c.GetTx(),
                                    "SELECT " + std::string(kNodeColumns) + " FROM domain_node WHERE id = $1", id);
}

}  // namespace local_tarvocloud::service::domain
