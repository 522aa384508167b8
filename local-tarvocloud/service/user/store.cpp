#include "local-tarvocloud/service/user/store.h"

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/identity_fields.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/user/diff.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::user::store {
namespace {

// The id and e-mail of users (with the few columns a list gives), not the whole record.
core::Result<std::vector<model::User>> selectUsers(db::Queryer& q, const std::string& sql, auto&&... args) {
  auto rows = TC_TRY(q.Query(sql, args...));
  std::vector<model::User> out;
  while (rows.Next()) {
    model::User u;
    TC_CHECK(rows.Scan(u.ID, u.Email));
    out.push_back(std::move(u));
  }
  return out;
}

// The page counts first; {SELECT_COLUMNS} becomes the columns only for the rows.
const std::string kDomainUsers =
    "SELECT {SELECT_COLUMNS} FROM users u JOIN user_role ur ON ur.user_id = u.id AND ur.to_time IS NULL "
    "JOIN role r ON r.id = ur.role_id AND r.domain_id = $1 "
    "LEFT JOIN domain_subscriptions ds ON ds.user_id = u.id AND ds.domain_id = $1 WHERE u.history_time IS NULL";

}  // namespace

core::Result<std::optional<model::User>> findUserByEmail(db::Queryer& q, const std::string& email) {
  return db::Find<model::User>(
      q, "SELECT " + std::string(kUserColumns) + " FROM users WHERE lower(email) = lower($1) AND history_time IS NULL",
      email);
}

core::Result<std::optional<model::User>> findUserByID(db::Queryer& q, int64_t id) {
  return db::Find<model::User>(
      q, "SELECT " + std::string(kUserColumns) + " FROM users WHERE id = $1 AND history_time IS NULL", id);
}

core::Result<std::optional<model::User>> findUserBy(db::Queryer& q, std::string_view column, const std::string& v) {
  return db::Find<model::User>(q,
                               "SELECT " + std::string(kUserColumns) + " FROM users WHERE " + std::string(column) +
                                   " = $1 AND history_time IS NULL",
                               v);
}

core::Result<std::optional<model::User>> findUserByLocalUserInfo(db::Queryer& q, const std::string& info) {
  return db::Find<model::User>(
      q,
      "SELECT " + std::string(kUserColumns) +
          " FROM users WHERE local_user_info = lower($1) AND history_time IS NULL ORDER BY id LIMIT 1",
      info);
}

core::Result<std::optional<model::User>> findUserByLocalUserInfoInDomain(db::Queryer& q, const std::string& info,
                                                                         int64_t domain_id) {
  return db::Find<model::User>(
      q,
      "SELECT " + std::string(kUserColumns) +
          " FROM users WHERE local_user_info = lower($1) AND history_time IS NULL AND EXISTS ("
          "SELECT 1 FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE ur.user_id = users.id AND "
          "r.domain_id = $2) ORDER BY id LIMIT 1",
      info, domain_id);
}

core::Result<std::vector<model::User>> listAllUsers(db::Queryer& q) {
  return db::Select<model::User>(q, "SELECT " + std::string(kUserColumns) + " FROM users");
}

core::Result<std::vector<model::User>> listUsersWithDevicesInDomain(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::User>(q,
                                 "SELECT " + std::string(kUserColumns) +
                                     " FROM users WHERE history_time IS NULL AND EXISTS (SELECT 1 FROM user_device "
                                     "WHERE user_device.user_id = users.id AND user_device.domain_id = $1)",
                                 domain_id);
}

core::Result<int64_t> countDomainUsers(db::Queryer& q, int64_t domain_id) {
  int64_t total = 0;
  auto count =
      TC_TRY(q.Query(core::strings::ReplaceAll(kDomainUsers, std::string(dao::kSelectColumns), "count(*)"), domain_id));
  if (count.Next()) TC_CHECK(count.Scan(total));
  return total;
}

core::Result<std::vector<model::UserWithRelationships>> listDomainUsersWithRoles(db::Queryer& q, int64_t domain_id,
                                                                                 int64_t limit, int64_t offset) {
  const std::string columns =
      "u.id, u.create_time, u.title, u.password, u.old_passwords, COALESCE(u.salt, '') AS salt, u.email, "
      "u.local_user_info, u.locale, u.history_time, u.avatar_key, u.is_demo, u.phone_number, u.vk_id, u.fb_id, "
      "u.google_id, u.apple_id, u.tvn_password, u.tvn_change_time, u.user_specified_password, u.reports, "
      "u.dashboards, u.is_admin, u.is_blocked, u.last_activity_time, u.indices_limit";
  std::string select_sql = core::strings::ReplaceAll(
      kDomainUsers, std::string(dao::kSelectColumns),
      columns + ", r.id AS \"role.id\", r.name AS \"role.name\", ds.type AS \"domain_subscriptions.type\"");
  auto rows = TC_TRY(q.Query(select_sql + " ORDER BY u.id LIMIT $2 OFFSET $3", domain_id, limit, offset));
  std::vector<model::UserWithRelationships> out;
  while (rows.Next()) {
    model::UserWithRelationships w;
    TC_CHECK(rows.ScanStruct(w));
    out.push_back(std::move(w));
  }
  return out;
}

core::Result<std::vector<model::UserWithDomainSubscription>> listDomainSubscribers(db::Queryer& q, int64_t domain_id) {
  auto rows =
      TC_TRY(q.Query("SELECT u.id, u.email, u.locale, u.phone_number, s.id, s.domain_id, s.type FROM users u "
                     "JOIN domain_subscriptions s ON s.user_id = u.id JOIN domain d ON d.id = s.domain_id "
                     "WHERE s.domain_id = $1 AND u.history_time IS NULL AND d.history_time IS NULL ORDER BY u.id",
                     domain_id));
  std::vector<model::UserWithDomainSubscription> out;
  while (rows.Next()) {
    model::UserWithDomainSubscription w;
    TC_CHECK(rows.Scan(w.User.ID, w.User.Email, w.User.Locale, w.User.PhoneNumber, w.DomainSubscription.ID,
                       w.DomainSubscription.DomainID, w.DomainSubscription.Type));
    w.DomainSubscription.UserID = w.User.ID;
    out.push_back(std::move(w));
  }
  return out;
}

core::Result<std::vector<model::User>> listActiveUserEmails(db::Queryer& q) {
  return selectUsers(q, "SELECT id, email FROM users WHERE history_time IS NULL ORDER BY id");
}

core::Result<std::vector<model::User>> listUserEmailsNotAssignedToRole(db::Queryer& q, int64_t role_id) {
  return selectUsers(q,
                     "SELECT id, email FROM users WHERE history_time IS NULL AND NOT EXISTS (SELECT 1 FROM "
                     "user_role WHERE user_role.user_id = users.id AND user_role.role_id = $1 AND "
                     "user_role.to_user_id IS NULL) ORDER BY id",
                     role_id);
}

core::Result<std::vector<model::User>> listUsersPage(db::Queryer& q, const std::string& filter, int64_t limit,
                                                     int64_t offset) {
  auto rows = TC_TRY(
      q.Query("SELECT id, email, is_admin, phone_number, indices_limit FROM users WHERE history_time IS NULL AND "
              "($1 = '' OR email ILIKE '%' || $1 || '%') ORDER BY create_time DESC, id DESC LIMIT $2 OFFSET $3",
              filter, limit, offset));
  std::vector<model::User> out;
  while (rows.Next()) {
    model::User u;
    TC_CHECK(rows.Scan(u.ID, u.Email, u.IsAdmin, u.PhoneNumber, u.IndicesLimit));
    out.push_back(std::move(u));
  }
  return out;
}

core::Result<std::vector<model::User>> listUsersPackAfter(db::Queryer& q, int64_t last) {
  auto rows =
      TC_TRY(q.Query("SELECT id, title FROM users WHERE history_time IS NULL AND id > $1 ORDER BY id LIMIT 100", last));
  std::vector<model::User> out;
  while (rows.Next()) {
    model::User u;
    TC_CHECK(rows.Scan(u.ID, u.Title));
    out.push_back(std::move(u));
  }
  return out;
}

core::Result<bool> phoneNumberTaken(db::Queryer& q, const std::string& phone) {
  bool taken = false;
  TC_CHECK(q.QueryRow("SELECT EXISTS (SELECT 1 FROM users WHERE phone_number = $1)", phone).Scan(taken));
  return taken;
}

core::Error insertUser(db::Queryer& q, model::User& u, const std::string& tvn) {
  return q
      .QueryRow(
          "INSERT INTO users (title, create_time, password, email, phone_number, salt, vk_id, fb_id, "
          "google_id, apple_id, tvn_password, tvn_change_time, last_activity_time, old_passwords, locale, "
          "user_specified_password, local_user_info, reports, dashboards, is_admin, is_blocked, "
          "indices_limit) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
          "$17, $18, $19, $20, $21, $22) RETURNING id, indices_limit",
          u.Title, u.Created, u.Password, u.Email, u.PhoneNumber, u.Salt, u.VkID, u.FacebookID, u.GoogleID, u.AppleID,
          tvn, u.TVNChangeTime, u.LastActivityTime, u.OldPasswords, u.Locale, u.UserSpecifiedPassword, u.LocalUserInfo,
          u.Reports, u.Dashboards, u.IsAdmin, u.IsBlocked, u.IndicesLimit)
      .Scan(u.ID, u.IndicesLimit);
}

core::Error updateAdminFields(db::Queryer& q, const model::User& u) {
  return q
      .Exec("UPDATE users SET is_admin = $2, phone_number = $3, indices_limit = $4 WHERE id = $1", u.ID, u.IsAdmin,
            u.PhoneNumber, u.IndicesLimit)
      .error();
}

core::Error updateAdminStatus(db::Queryer& q, const model::User& u) {
  return q
      .Exec("UPDATE users SET is_admin = $2, indices_limit = $3 WHERE id = $1 AND history_time IS NULL", u.ID,
            u.IsAdmin, u.IndicesLimit)
      .error();
}

core::Error updateOutsideIDs(db::Queryer& q, const model::User& u) {
  return q
      .Exec(
          "UPDATE users SET vk_id = $2, fb_id = $3, google_id = $4, apple_id = $5 WHERE id = $1 AND history_time IS "
          "NULL",
          u.ID, u.VkID, u.FacebookID, u.GoogleID, u.AppleID)
      .error();
}

core::Error updatePassword(db::Queryer& q, const model::User& u, const std::string& tvn) {
  return q
      .Exec(
          "UPDATE users SET password = $2, salt = $3, old_passwords = $4, tvn_password = $5, "
          "user_specified_password = true, tvn_change_time = $6 WHERE id = $1",
          u.ID, u.Password, u.Salt, u.OldPasswords, tvn, u.TVNChangeTime)
      .error();
}

core::Error updateLastActivityTime(db::Queryer& q, int64_t id, core::Time t) {
  return q.Exec("UPDATE users SET last_activity_time = $1 WHERE id = $2 AND history_time IS NULL", t, id).error();
}

core::Error updateLocale(db::Queryer& q, int64_t id, const std::string& locale) {
  return q.Exec("UPDATE users SET locale = $2 WHERE id = $1 AND history_time IS NULL", id, locale).error();
}

core::Error updateTVNChangeTime(db::Queryer& q, int64_t id, core::Time t) {
  return q.Exec("UPDATE users SET tvn_change_time = $2 WHERE id = $1 AND history_time IS NULL", id, t).error();
}

core::Error updateAvatarKey(db::Queryer& q, int64_t id, const std::string& key) {
  return q.Exec("UPDATE users SET avatar_key = $2 WHERE id = $1", id, key).error();
}

core::Error updatePhoneNumber(db::Queryer& q, int64_t id, const std::string& phone) {
  return q.Exec("UPDATE users SET phone_number = $2 WHERE id = $1 AND history_time IS NULL", id, phone).error();
}

core::Error updatePhoneNumber(db::Queryer& q, int64_t id, const model::NullString& phone) {
  return q.Exec("UPDATE users SET phone_number = $2 WHERE id = $1 AND history_time IS NULL", id, phone).error();
}

core::Error unblockUser(db::Queryer& q, int64_t id) {
  return q.Exec("UPDATE users SET is_blocked = false WHERE id = $1 AND history_time IS NULL", id).error();
}

core::Error markUserDeleted(db::Queryer& q, int64_t id, core::Time t) {
  return q.Exec("UPDATE users SET history_time = $2 WHERE id = $1 AND history_time IS NULL", id, t).error();
}

core::Error unmarkUserDeleted(db::Queryer& q, int64_t id) {
  return q.Exec("UPDATE users SET history_time = NULL WHERE id = $1 AND history_time IS NOT NULL", id).error();
}

core::Error enableReportsForAll(db::Queryer& q) { return q.Exec("UPDATE users SET reports = true").error(); }

core::Result<int64_t> expireUserPasswords(db::Queryer& q, core::Time now, int64_t days) {
  auto r =
      TC_TRY(q.Exec("UPDATE users SET user_specified_password = false WHERE user_specified_password AND "
                    "EXTRACT(DAY FROM ($1::timestamptz - tvn_change_time)) >= $2",
                    now, days));
  return r.RowsAffected();
}

core::Result<int64_t> blockInactiveUsers(db::Queryer& q, core::Time now, int64_t days) {
  auto r =
      TC_TRY(q.Exec("UPDATE users SET is_blocked = true WHERE NOT is_blocked AND last_activity_time IS NOT NULL AND "
                    "EXTRACT(DAY FROM ($1::timestamptz - last_activity_time)) >= $2",
                    now, days));
  return r.RowsAffected();
}

core::Error lockUser(db::Queryer& q, int64_t user_id) {
  return q.Exec("SELECT pg_advisory_xact_lock($1, $2)", int32_t(0x75736572), static_cast<int32_t>(user_id)).error();
}

core::Result<int64_t> userDataSizeExcept(db::Queryer& q, int64_t user_id, const std::string& key) {
  int64_t others = 0;
  TC_CHECK(q.QueryRow("SELECT COALESCE(sum(length(value)), 0)::bigint FROM user_data WHERE user_id = $1 AND key <> $2",
                      user_id, key)
               .Scan(others));
  return others;
}

core::Result<bool> updateUserData(db::Queryer& q, int64_t user_id, const std::string& key, core::Time now,
                                  const std::vector<uint8_t>& value) {
  auto updated = TC_TRY(q.Exec("UPDATE user_data SET change_time = $3, value = $4 WHERE user_id = $1 AND key = $2",
                               user_id, key, now, value));
  return updated.RowsAffected() > 0;
}

core::Error insertUserData(db::Queryer& q, int64_t user_id, const std::string& key, core::Time now,
                           const std::vector<uint8_t>& value) {
  return q
      .Exec("INSERT INTO user_data (change_time, user_id, key, value) VALUES ($3, $1, $2, $4)", user_id, key, now,
            value)
      .error();
}

core::Result<std::optional<model::UserData>> findUserData(db::Queryer& q, int64_t user_id, const std::string& key) {
  return db::Find<model::UserData>(
      q, "SELECT id, change_time, user_id, key, value FROM user_data WHERE user_id = $1 AND key = $2", user_id, key);
}

core::Error deleteUserData(db::Queryer& q, int64_t user_id, const std::string& key) {
  return q.Exec("DELETE FROM user_data WHERE user_id = $1 AND key = $2", user_id, key).error();
}

core::Result<std::optional<model::DomainAddToken>> findDomainAddToken(db::Queryer& q, const std::string& code) {
  return db::Find<model::DomainAddToken>(
      q, "SELECT user_id, create_time, token, use_time FROM domain_add_token WHERE token = $1", code);
}

core::Result<std::optional<std::string>> findUnusedDomainAddToken(db::Queryer& q, int64_t user_id) {
  auto rows = TC_TRY(q.Query("SELECT token FROM domain_add_token WHERE user_id = $1 AND use_time IS NULL", user_id));
  if (!rows.Next()) {
    return std::optional<std::string>();
  }
  std::string t;
  TC_CHECK(rows.Scan(t));
  return std::optional<std::string>(std::move(t));
}

core::Error insertDomainAddToken(db::Queryer& q, const model::DomainAddToken& t) {
  return q
      .Exec("INSERT INTO domain_add_token (user_id, create_time, token) VALUES ($1, $2, $3)", t.UserID, t.Created,
            t.Token)
      .error();
}

// One conditional update decides: of concurrent redemptions exactly one finds the code unused.
core::Result<std::optional<model::DomainAddToken>> useDomainAddToken(db::Queryer& q, const std::string& code,
                                                                     core::Time now) {
  return db::Find<model::DomainAddToken>(
      q,
      "UPDATE domain_add_token SET use_time = $2 WHERE token = $1 AND use_time IS NULL "
      "RETURNING user_id, create_time, token, use_time",
      code, now);
}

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

core::Result<bool> sessionActive(db::Queryer& q, const std::string& client_id, int64_t user_id, core::Time now) {
  auto rows = TC_TRY(q.Query("SELECT 1 FROM user_session WHERE client_id = $1 AND user_id = $2 AND expires_at > $3",
                             client_id, user_id, now));
  return rows.Next();
}

core::Error listSessionsPage(db::Queryer& q, int64_t user_id, core::Time now, const util::ListPageParams& page,
                             int64_t& total, std::vector<model::UserSession>& out) {
  return dao::PageQuery(q, "SELECT {SELECT_COLUMNS} FROM user_session WHERE user_id = $1 AND expires_at >= $2",
                        "ORDER BY id DESC", page, total, out, {db::Arg(user_id), db::Arg(now)});
}

core::Result<std::vector<std::string>> deleteSessions(db::Queryer& q, int64_t user_id) {
  return db::SelectColumn<std::string>(q, "DELETE FROM user_session WHERE user_id = $1 RETURNING client_id", user_id);
}

core::Error finishSession(db::Queryer& q, const std::string& client_id, int64_t user_id, core::Time now) {
  return q
      .Exec("UPDATE user_session SET expires_at = $1 WHERE client_id = $2 AND user_id = $3", now, client_id, user_id)
      .error();
}

core::Result<std::vector<std::string>> finishAllSessions(db::Queryer& q, int64_t user_id, core::Time now) {
  return db::SelectColumn<std::string>(
      q, "UPDATE user_session SET expires_at = $1 WHERE user_id = $2 RETURNING client_id", now, user_id);
}

}  // namespace local_tarvocloud::service::user::store

// The statement table stays apart from the store's functions: the benchmark runs it bare.
namespace local_tarvocloud::service::user {
namespace {

// Per user of the domain's assignments (deleted roles included): whether one was open at
// the moment ($2) and whether one is open now, with the newest role of each. One pass over
// the assignments, joined to the users by hash.
constexpr std::string_view kAssignments =
    "WITH a AS (SELECT ur.id, ur.user_id, ur.role_id, (ur.from_time <= $2 AND (ur.to_time IS NULL OR ur.to_time > "
    "$2)) AS open_then, ur.to_time IS NULL AS open_now FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE "
    "r.domain_id = $1), p AS (SELECT user_id, bool_or(open_then) AS had_then, bool_or(open_now) AS has_now, "
    "(array_agg(role_id ORDER BY id DESC) FILTER (WHERE open_then))[1] AS role_then, (array_agg(role_id ORDER BY id "
    "DESC) FILTER (WHERE open_now))[1] AS role_now FROM a GROUP BY user_id) ";

std::string WithAssignments(std::string_view rest) { return std::string(kAssignments).append(rest); }

}  // namespace

const ChangesetSQL& ChangesetStatements() {
  static const ChangesetSQL sql{
      WithAssignments("SELECT u.id, u.email, u.tvn_password FROM users u JOIN p ON p.user_id = u.id WHERE "
                      "u.tvn_change_time > $2 AND u.history_time IS NULL ORDER BY u.id"),
      WithAssignments("SELECT u.id, u.email, u.tvn_password FROM users u JOIN p ON p.user_id = u.id WHERE "
                      "(u.history_time IS NULL AND p.had_then AND NOT p.has_now) OR (u.history_time > $2 AND "
                      "(p.had_then OR p.has_now)) ORDER BY u.id"),
      WithAssignments("SELECT u.id, u.email, u.tvn_password FROM users u JOIN p ON p.user_id = u.id WHERE "
                      "u.tvn_change_time <= $2 AND u.history_time IS NULL AND NOT p.had_then AND p.has_now ORDER BY "
                      "u.id"),
      "SELECT id, name, delete_time IS NULL FROM role WHERE domain_id = $1 AND (tvn_change_time > $2 OR delete_time > "
      "$2) ORDER BY id",
      WithAssignments("SELECT u.id, p.role_then, p.role_now, u.history_time IS NOT NULL FROM users u JOIN p ON "
                      "p.user_id = u.id WHERE (u.history_time IS NULL OR u.history_time > $2) AND (p.role_then IS "
                      "DISTINCT FROM p.role_now OR u.history_time IS NOT NULL) ORDER BY u.id"),
  };
  return sql;
}

}  // namespace local_tarvocloud::service::user

namespace local_tarvocloud::service::user::store {
namespace {

core::Result<std::vector<ChangesetUser>> changesetUsers(db::Queryer& q, const std::string& sql, int64_t domain,
                                                        core::Time since) {
  auto rows = TC_TRY(q.Query(sql, domain, since));
  std::vector<ChangesetUser> out;
  out.reserve(rows.Count());
  while (rows.Next()) {
    ChangesetUser u;
    TC_CHECK(rows.Scan(u.id, u.email, u.password));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

core::Result<std::vector<ChangesetUser>> listModifiedUsers(db::Queryer& q, int64_t domain_id, core::Time since) {
  return changesetUsers(q, ChangesetStatements().modified, domain_id, since);
}

core::Result<std::vector<ChangesetUser>> listUnassignedUsers(db::Queryer& q, int64_t domain_id, core::Time since) {
  return changesetUsers(q, ChangesetStatements().unassigned, domain_id, since);
}

core::Result<std::vector<ChangesetUser>> listAssignedUsers(db::Queryer& q, int64_t domain_id, core::Time since) {
  return changesetUsers(q, ChangesetStatements().assigned, domain_id, since);
}

core::Result<std::vector<model::RoleDiff>> listChangedRoles(db::Queryer& q, int64_t domain_id, core::Time since) {
  auto rows = TC_TRY(q.Query(ChangesetStatements().roles, domain_id, since));
  std::vector<model::RoleDiff> out;
  while (rows.Next()) {
    model::RoleDiff r;
    TC_CHECK(rows.Scan(r.ID, r.Name, r.IsActive));
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<std::vector<ChangesetUserRole>> listChangedUserRoles(db::Queryer& q, int64_t domain_id, core::Time since) {
  auto rows = TC_TRY(q.Query(ChangesetStatements().user_roles, domain_id, since));
  std::vector<ChangesetUserRole> out;
  while (rows.Next()) {
    ChangesetUserRole r;
    TC_CHECK(rows.Scan(r.user_id, r.then, r.now, r.deleted));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace local_tarvocloud::service::user::store
