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
// transaction fails must be applied again when it is repeated.
const redis::Script& CompareScript() {
  static const redis::Script s(1,
                               "local old = redis.call('GET', KEYS[1])\n"
                               "if old == ARGV[1] then redis.call('EXPIRE', KEYS[1], ARGV[2]) end\n"
                               "return old\n");
  return s;
}
constexpr std::string_view kCacheSeconds = "60";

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
  auto pool = services_.RedisPool();
  if (pool) {
    auto old = CompareScript().Do(*pool, {DomainNodesCacheKey(d.ID), report, std::string(kCacheSeconds)});
    if (!old.ok()) return util::NewServerError(old.error());
    if (old->type == redis::Reply::kString)
      previous = old->str;
    else if (!old->IsNil())
      return util::NewServerError(core::errors::New("unexpected reply to the node report exchange"));
  }
  if (previous == report) return nullptr;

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
    std::string key = DomainNodesCacheKey(d.ID);
    logging::Logger log = c.Log();
    c.AfterCommit("cache node report " + key, [pool, key, report, log] {
      if (auto r = pool->Do({"SET", key, report, "EX", std::string(kCacheSeconds)}); !r.ok())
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
