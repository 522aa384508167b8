#include "local-tarvocloud/service/user/session.h"

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/context.h"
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

// Inserts the session or overwrites the row of its user and client; true when a row existed.
core::Result<bool> upsertSession(db::Queryer& q, const model::UserSession& s) {
  bool existed = false;
  TC_CHECK(q.QueryRow("INSERT INTO user_session (client_id, refresh_token, user_id, expires_at, ip) "
                      "VALUES ($1, $2, $3, $4, $5) "
                      "ON CONFLICT (client_id, user_id) DO UPDATE SET refresh_token = EXCLUDED.refresh_token, "
                      "expires_at = EXCLUDED.expires_at, ip = EXCLUDED.ip "
                      "RETURNING (xmax <> 0)",
                      s.ClientID, s.RefreshToken, s.UserID, s.ExpiresAt, s.IP)
               .Scan(existed));
  return existed;
}

core::Result<int64_t> updateSession(db::Queryer& q, const model::UserSession& s, core::Time now) {
  auto r =
      TC_TRY(q.Exec("UPDATE user_session SET refresh_token = $1, expires_at = $2 "
                    "WHERE client_id = $3 AND user_id = $4 AND refresh_token = $5 AND expires_at > $6",
                    s.RefreshToken, s.ExpiresAt, s.ClientID, s.UserID, s.OldRefreshToken, now));
  return r.RowsAffected();
}

}  // namespace

core::Error SessionService::CreateSession(model::DBContext& c, const model::UserSession& s) {
  auto existed = upsertSession(c.GetTx(), s);
  if (!existed.ok()) return util::NewServerError(existed.error());
  ForgetAfterCommit(c, s.UserID, s.ClientID);
  return *existed ? helper::ErrSuspiciousActivityDetected : nullptr;
}

core::Error SessionService::ReplaceSession(model::DBContext& c, const model::UserSession& s) {
  auto changed = updateSession(c.GetTx(), s, clock_.Now());
  if (!changed.ok()) return util::NewServerError(changed.error());
  if (*changed == 0) return ErrNoSuchSession;
  ForgetAfterCommit(c, s.UserID, s.ClientID);
  return nullptr;
}

core::Result<bool> SessionService::IsSessionActive(model::DBContext& c, const std::string& client_id, int64_t user_id) {
  auto rows = c.GetTx().Query("SELECT 1 FROM user_session WHERE client_id = $1 AND user_id = $2 AND expires_at > $3",
                              client_id, user_id, clock_.Now());
  if (!rows.ok()) return rows.error();
  return rows->Next();
}

core::Result<model::UserSessionsPage> SessionService::ListSessionsByUser(model::DBContext& c, const model::User& u,
                                                                         const util::ListPageParams& page) {
  model::UserSessionsPage p;
  core::Error err =
      dao::PageQuery(c.GetTx(), "SELECT {SELECT_COLUMNS} FROM user_session WHERE user_id = $1 AND expires_at >= $2",
                     "ORDER BY id DESC", page, p.Page.Total, p.Sessions, {db::Arg(u.ID), db::Arg(clock_.Now())});
  if (err) return util::NewServerError(err);
  p.Page.Count = static_cast<long long>(p.Sessions.size());
  return p;
}

core::Error SessionService::DeleteSessionsByUser(model::DBContext& c, const model::User& u) {
  auto rows = c.GetTx().Query("DELETE FROM user_session WHERE user_id = $1 RETURNING client_id", u.ID);
  if (!rows.ok()) return util::NewServerError(rows.error());
  while (rows->Next()) {
    std::string client_id;
    if (core::Error e = rows->Scan(client_id)) return util::NewServerError(e);
    ForgetAfterCommit(c, u.ID, client_id);
  }
  return nullptr;
}

core::Error SessionService::FinishSession(model::DBContext& c, const std::string& client_id, int64_t user_id) {
  auto r = c.GetTx().Exec("UPDATE user_session SET expires_at = $1 WHERE client_id = $2 AND user_id = $3", clock_.Now(),
                          client_id, user_id);
  if (!r.ok()) return util::NewServerError(r.error());
  ForgetAfterCommit(c, user_id, client_id);
  return nullptr;
}

core::Error SessionService::FinishAllSessions(model::DBContext& c, const model::User& u) {
  // Every session of the user, however many, loses its memoized answer.
  auto rows = c.GetTx().Query("UPDATE user_session SET expires_at = $1 WHERE user_id = $2 RETURNING client_id",
                              clock_.Now(), u.ID);
  if (!rows.ok()) return util::NewServerError(rows.error());
  while (rows->Next()) {
    std::string client_id;
    if (core::Error e = rows->Scan(client_id)) return util::NewServerError(e);
    ForgetAfterCommit(c, u.ID, client_id);
  }
  return nullptr;
}

}  // namespace local_tarvocloud::service::user
