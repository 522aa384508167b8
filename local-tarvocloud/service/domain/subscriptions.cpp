// Who receives a domain's alerts, and the periods during which its installation was armed.
#include <set>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"

namespace local_tarvocloud::service::domain {

using internal::HTTPErr;

namespace {

// The row of the same domain and turning-on time takes the values, else one is inserted.
core::Error upsertArmedModeInterval(db::Queryer& q, model::ArmedModeInterval& interval) {
  if (interval.Record.Changed) {
    TC_CHECK(store::upsertArmedMode(q, interval.Record));
    interval.Record.Changed = false;
  }
  if (interval.Previous && interval.Previous->Changed) {
    core::Error err = store::updateArmedMode(q, *interval.Previous);
    interval.Previous->Changed = false;
    if (err) return err;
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
    return store::upsertSubscription(c.GetTx(), domain_id, user_id, type);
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
    return store::deleteSubscription(c.GetTx(), domain_id, user_id);
  });
}

core::Result<std::optional<model::DomainSubscription>> Service::GetDomainSubscription(model::DBContext& c,
                                                                                      int64_t domain_id,
                                                                                      int64_t user_id) {
  return store::findSubscription(c.GetTx(), domain_id, user_id);
}

core::Result<std::optional<model::ArmedModeInterval>> Service::FindCurrentArmedModeIntervalByDomain(
    model::DBContext& c, const model::Domain& d) {
  auto rows = store::listLatestArmedModes(c.GetTx(), d.ID);
  if (!rows.ok()) return util::NewServerError(rows.error());
  if (rows->empty()) return std::optional<model::ArmedModeInterval>();
  model::ArmedModeInterval out;
  out.Record = (*rows)[0];
  if (rows->size() > 1) out.Previous = (*rows)[1];
  return std::optional<model::ArmedModeInterval>(std::move(out));
}

core::Result<model::ArmedModeIntervals> Service::FindCurrentAndPendingArmedModeIntervalsByDomain(
    model::DBContext& c, const model::Domain& d) {
  model::ArmedModeIntervals out;
  out.Current = TC_TRY(FindCurrentArmedModeIntervalByDomain(c, d));
  auto row = store::findPendingArmedMode(c.GetTx(), d.ID);
  if (!row.ok()) return util::NewServerError(row.error());
  if (!*row) return out;
  // The same row as the current one comes as an equal copy; storing both writes it once.
  if (out.Current && (*row)->ID == out.Current->Record.ID) {
    out.Pending = out.Current;
    return out;
  }
  model::ArmedModeInterval p;
  p.Record = **row;
  out.Pending = std::move(p);
  return out;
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
