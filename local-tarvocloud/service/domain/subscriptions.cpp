// Who receives a domain's alerts, and the periods during which its installation was armed.
#include <set>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/helper/context.h"

namespace local_tarvocloud::service::domain {

using internal::HTTPErr;

namespace {

constexpr std::string_view kIntervalColumns =
    "id, domain_id, turned_on_time, turned_on_user_id, turned_on_status, turned_on_sync_time, turned_off_time, "
    "turned_off_user_id, turned_off_status, turned_off_sync_time";

std::vector<db::Arg> IntervalArgs(const model::TvnSyncArmedMode& a) {
  return {db::Arg(a.DomainID),
          db::Arg(a.TurnedOnTime),
          db::Arg(a.TurnedOnUserID),
          db::Arg(a.TurnedOnStatus),
          a.TurnedOnSyncTime ? db::Arg(*a.TurnedOnSyncTime) : db::Arg(),
          a.TurnedOffTime ? db::Arg(*a.TurnedOffTime) : db::Arg(),
          a.TurnedOffUserID ? db::Arg(*a.TurnedOffUserID) : db::Arg(),
          a.TurnedOffStatus ? db::Arg(*a.TurnedOffStatus) : db::Arg(),
          a.TurnedOffSyncTime ? db::Arg(*a.TurnedOffSyncTime) : db::Arg()};
}

// The row of the same domain and turning-on time takes the values, else one is inserted.
core::Error upsertArmedModeInterval(db::Queryer& q, model::ArmedModeInterval& interval) {
  if (interval.Record.Changed) {
    auto r = q.ExecArgs(
        "WITH upd AS (UPDATE tvn_sync_armed_mode SET turned_on_user_id = $3, turned_on_status = $4, "
        "turned_on_sync_time = $5, turned_off_time = $6, turned_off_user_id = $7, turned_off_status = $8, "
        "turned_off_sync_time = $9 WHERE domain_id = $1 AND turned_on_time = $2 RETURNING id) INSERT INTO "
        "tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id, turned_on_status, turned_on_sync_time, "
        "turned_off_time, turned_off_user_id, turned_off_status, turned_off_sync_time) SELECT $1, $2, $3, $4, $5, $6, "
        "$7, $8, $9 WHERE NOT EXISTS (SELECT 1 FROM upd)",
        IntervalArgs(interval.Record));
    if (!r.ok()) return r.error();
    interval.Record.Changed = false;
  }
  if (interval.Previous && interval.Previous->Changed) {
    std::vector<db::Arg> args = IntervalArgs(*interval.Previous);
    args.emplace_back(interval.Previous->ID);
    auto r = q.ExecArgs(
        "UPDATE tvn_sync_armed_mode SET domain_id = $1, turned_on_time = $2, turned_on_user_id = $3, "
        "turned_on_status = $4, turned_on_sync_time = $5, turned_off_time = $6, turned_off_user_id = $7, "
        "turned_off_status = $8, turned_off_sync_time = $9 WHERE id = $10",
        args);
    interval.Previous->Changed = false;
    if (!r.ok()) return r.error();
  }
  return nullptr;
}

}  // namespace

core::Error Service::CreateDomainSubscription(model::DBContext& c, const model::User& subscriber, int64_t user_id,
                                              int64_t domain_id, const std::string& type) {
  return c.DoInCurrentContext([&]() -> core::Error {
    auto d = FindByIDEnsureExist(c, domain_id);
    if (!d.ok()) return HTTPErr(c, 400, "domain.not.found", d.error().Message());
    auto roles = services_.RoleService();
    if (!TC_TRY(roles->IsUserHasAdminRoleInDomain(c, *d, subscriber)))
      return HTTPErr(c, 403, "subscriber.user.has.no.admin.role.in.domain",
                     "subscriber.user.has.no.admin.role.in.domain");
    auto u = TC_TRY(services_.UserService()->GetUserByID(c, user_id));
    if (!u) return HTTPErr(c, 400, "subscribed.user.not.found", core::Sprintf("user with id %d not found", user_id));
    if (!TC_TRY(roles->IsUserHasRoleInDomain(c, *d, *u)))
      return HTTPErr(c, 403, "subscribed.user.has.no.role.in.domain", "subscribed.user.has.no.role.in.domain");
    if (type == "sms" && !u->PhoneNumber.Valid)
      return HTTPErr(c, 400, "subscribed.user.has.not.phone.number", "subscribed.user.has.not.phone.number");
    TC_TRY(c.GetTx().Exec(
        "WITH upd AS (UPDATE domain_subscriptions SET type = $3 WHERE domain_id = $2 AND user_id = $1 RETURNING id) "
        "INSERT INTO domain_subscriptions (user_id, domain_id, type) SELECT $1, $2, $3 WHERE NOT EXISTS (SELECT 1 "
        "FROM upd)",
        user_id, domain_id, type));
    return nullptr;
  });
}

core::Error Service::DeleteDomainSubscription(model::DBContext& c, const model::User& subscriber, int64_t user_id,
                                              int64_t domain_id) {
  return c.DoInCurrentContext([&]() -> core::Error {
    auto d = FindByIDEnsureExist(c, domain_id);
    if (!d.ok()) return HTTPErr(c, 400, "domain.not.found", d.error().Message());
    if (!TC_TRY(services_.RoleService()->IsUserHasAdminRoleInDomain(c, *d, subscriber)))
      return HTTPErr(c, 403, "unsubscriber.user.has.no.admin.role.in.domain",
                     "unsubscriber.user.has.no.admin.role.in.domain");
    auto u = TC_TRY(services_.UserService()->GetUserByID(c, user_id));
    if (!u) return HTTPErr(c, 400, "unsubscribed.user.not.found", core::Sprintf("user with id %d not found", user_id));
    TC_TRY(
        c.GetTx().Exec("DELETE FROM domain_subscriptions WHERE domain_id = $1 AND user_id = $2", domain_id, user_id));
    return nullptr;
  });
}

core::Result<model::DomainSubscription> Service::GetDomainSubscription(model::DBContext& c, int64_t domain_id,
                                                                       int64_t user_id) {
  auto rows = TC_TRY(db::Select<model::DomainSubscription>(
      c.GetTx(), "SELECT id, user_id, domain_id, type FROM domain_subscriptions WHERE user_id = $1 AND domain_id = $2",
      user_id, domain_id));
  if (rows.empty()) return model::DomainSubscription{};
  return rows.front();
}

core::Result<std::optional<model::ArmedModeInterval>> Service::FindCurrentArmedModeIntervalByDomain(
    model::DBContext& c, const model::Domain& d) {
  auto rows = db::Select<model::TvnSyncArmedMode>(
      c.GetTx(),
      "SELECT " + std::string(kIntervalColumns) +
          " FROM tvn_sync_armed_mode WHERE domain_id = $1 ORDER BY turned_off_time DESC NULLS FIRST LIMIT 2",
      d.ID);
  if (!rows.ok()) return util::NewServerError(rows.error());
  if (rows->empty()) return std::optional<model::ArmedModeInterval>();
  model::ArmedModeInterval out;
  out.Record = (*rows)[0];
  if (rows->size() > 1) out.Previous = (*rows)[1];
  return std::optional<model::ArmedModeInterval>(std::move(out));
}

core::Error Service::FindCurrentAndPendingArmedModeIntervalsByDomain(model::DBContext& c, const model::Domain& d,
                                                                     std::optional<model::ArmedModeInterval>& current,
                                                                     std::optional<model::ArmedModeInterval>& pending) {
  current = TC_TRY(FindCurrentArmedModeIntervalByDomain(c, d));
  pending.reset();
  auto rows = db::Select<model::TvnSyncArmedMode>(
      c.GetTx(),
      "SELECT " + std::string(kIntervalColumns) +
          " FROM tvn_sync_armed_mode WHERE domain_id = $1 AND (turned_on_status = $2 OR turned_off_status = $2) "
          "LIMIT 1",
      d.ID, std::string("pending"));
  if (!rows.ok()) return util::NewServerError(rows.error());
  if (rows->empty()) return nullptr;
  // The same row as the current one comes as an equal copy; storing both writes it once.
  if (current && (*rows)[0].ID == current->Record.ID) {
    pending = current;
    return nullptr;
  }
  model::ArmedModeInterval p;
  p.Record = (*rows)[0];
  pending = std::move(p);
  return nullptr;
}

core::Error Service::UpsertDomainArmedModeIntervals(model::DBContext& c,
                                                    const std::vector<model::ArmedModeInterval*>& intervals) {
  // The current period may come twice (as current and as pending), as two copies: only the
  // last changed copy of a stored row is written, and every copy's mark is cleared.
  std::vector<model::ArmedModeInterval*> list;
  for (auto* i : intervals)
    if (i) list.push_back(i);
  for (size_t k = 0; k < list.size(); k++) {
    model::ArmedModeInterval* i = list[k];
    bool later_copy = false;
    if (i->Record.ID != 0)
      for (size_t j = k + 1; j < list.size(); j++)
        if (list[j]->Record.ID == i->Record.ID && list[j]->Record.Changed) later_copy = true;
    if (later_copy) {
      i->Record.Changed = false;
      if (i->Previous) i->Previous->Changed = false;
      continue;
    }
    if (core::Error err = upsertArmedModeInterval(c.GetTx(), *i)) return util::NewServerError(err);
    for (size_t j = k + 1; j < list.size(); j++)
      if (i->Record.ID != 0 && list[j]->Record.ID == i->Record.ID) list[j]->Record.Changed = false;
  }
  return nullptr;
}

core::Error Service::UpsertDomainArmedModeInterval(model::DBContext& c, model::ArmedModeInterval& interval) {
  if (core::Error err = upsertArmedModeInterval(c.GetTx(), interval)) return util::NewServerError(err);
  return nullptr;
}

}  // namespace local_tarvocloud::service::domain
