#include "local-tarvocloud/service/user/session.h"

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/user/store.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/db/db.h"

namespace local_tarvocloud::service::user {

const core::Error ErrNoSuchSession = core::errors::New("no.such.session");

std::string SessionMemoKey(int64_t user_id, std::string_view client_id) {
  std::string k = std::to_string(user_id);
  k += ':';
  k += client_id;
  return k;
}

namespace {

// Drops the memoized activity of the session once the scope commits; a rolled-back change
// leaves the memo as it was, since the row is too.
void ForgetAfterCommit(model::DBContext& c, int64_t user_id, std::string_view client_id) {
  std::string key = SessionMemoKey(user_id, client_id);
  auto cache = c.Services().CacheService();
  c.AfterCommit("session memo " + key, [cache, key] {
    if (cache) cache->Delete(key);
  });
}

}  // namespace

core::Error SessionService::CreateSession(model::DBContext& c, const model::UserSession& s) {
  auto existed = store::upsertSession(c.GetTx(), s);
  if (!existed.ok()) return util::NewServerError(existed.error());
  ForgetAfterCommit(c, s.UserID, s.ClientID);
  return *existed ? helper::ErrSuspiciousActivityDetected : nullptr;
}

core::Error SessionService::ReplaceSession(model::DBContext& c, const model::UserSession& s) {
  auto changed = store::updateSession(c.GetTx(), s, clock_.Now());
  if (!changed.ok()) return util::NewServerError(changed.error());
  if (*changed == 0) return ErrNoSuchSession;
  ForgetAfterCommit(c, s.UserID, s.ClientID);
  return nullptr;
}

core::Result<bool> SessionService::IsSessionActive(model::DBContext& c, const std::string& client_id, int64_t user_id) {
  return store::sessionActive(c.GetTx(), client_id, user_id, clock_.Now());
}

core::Result<model::UserSessionsPage> SessionService::ListSessionsByUser(model::DBContext& c, const model::User& u,
                                                                         const util::ListPageParams& page) {
  model::UserSessionsPage p;
  if (core::Error err = store::listSessionsPage(c.GetTx(), u.ID, clock_.Now(), page, p.Page.Total, p.Sessions))
    return util::NewServerError(err);
  p.Page.Count = static_cast<long long>(p.Sessions.size());
  return p;
}

core::Error SessionService::DeleteSessionsByUser(model::DBContext& c, const model::User& u) {
  auto ended = store::deleteSessions(c.GetTx(), u.ID);
  if (!ended.ok()) return util::NewServerError(ended.error());
  for (const auto& client_id : *ended) ForgetAfterCommit(c, u.ID, client_id);
  return nullptr;
}

core::Error SessionService::FinishSession(model::DBContext& c, const std::string& client_id, int64_t user_id) {
  if (core::Error err = store::finishSession(c.GetTx(), client_id, user_id, clock_.Now()))
    return util::NewServerError(err);
  ForgetAfterCommit(c, user_id, client_id);
  return nullptr;
}

core::Error SessionService::FinishAllSessions(model::DBContext& c, const model::User& u) {
  // Every session of the user, however many, loses its memoized answer.
  auto ended = store::finishAllSessions(c.GetTx(), u.ID, clock_.Now());
  if (!ended.ok()) return util::NewServerError(ended.error());
  for (const auto& client_id : *ended) ForgetAfterCommit(c, u.ID, client_id);
  return nullptr;
}

}  // namespace local_tarvocloud::service::user
