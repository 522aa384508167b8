#pragma once
// The statements of the accounts on the tables "users", "user_data", "domain_add_token" and
// "user_session".
// A live user has no history time. Single-row look-ups give no record and no error when
// nothing matches; lists give an empty list; updates that match no row change nothing and
// give no error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/sync.h"
#include "platform/core/result.h"

namespace db {
class Queryer;
}
namespace local_tarvocloud::util {
class ListPageParams;
}

namespace local_tarvocloud::service::user::store {

// The columns of a whole user row; rows of old accounts may lack a salt.
inline constexpr std::string_view kUserColumns =
    "id, create_time, title, password, old_passwords, COALESCE(salt, '') AS salt, email, local_user_info, locale, "
    "history_time, avatar_key, is_demo, phone_number, vk_id, fb_id, google_id, apple_id, tvn_password, "
    "tvn_change_time, user_specified_password, reports, dashboards, is_admin, is_blocked, last_activity_time, "
    "indices_limit";

// ---- whole users (the stored password texts as they are, sealed) ----
// The address compared in lower case.
core::Result<std::optional<model::User>> findUserByEmail(db::Queryer& q, const std::string& email);
core::Result<std::optional<model::User>> findUserByID(db::Queryer& q, int64_t id);
// column: one of "vk_id", "fb_id", "google_id", "apple_id".
core::Result<std::optional<model::User>> findUserBy(db::Queryer& q, std::string_view column, const std::string& v);
// The first by id whose local identity is the lower-cased text.
core::Result<std::optional<model::User>> findUserByLocalUserInfo(db::Queryer& q, const std::string& info);
// The same, among the users holding a role of the domain.
core::Result<std::optional<model::User>> findUserByLocalUserInfoInDomain(db::Queryer& q, const std::string& info,
                                                                         int64_t domain_id);
// Every user, deleted ones included.
core::Result<std::vector<model::User>> listAllUsers(db::Queryer& q);
core::Result<std::vector<model::User>> listUsersWithDevicesInDomain(db::Queryer& q, int64_t domain_id);
// With their role in the domain (and subscription, if any): the count, and a page by id.
core::Result<int64_t> countDomainUsers(db::Queryer& q, int64_t domain_id);
core::Result<std::vector<model::UserWithRelationships>> listDomainUsersWithRoles(db::Queryer& q, int64_t domain_id,
                                                                                 int64_t limit, int64_t offset);

// ---- parts of users ----
// Id, e-mail, locale and telephone of the live subscribers of a live domain, by id.
core::Result<std::vector<model::UserWithDomainSubscription>> listDomainSubscribers(db::Queryer& q, int64_t domain_id);
// Id and e-mail of the live users, by id.
core::Result<std::vector<model::User>> listActiveUserEmails(db::Queryer& q);
// Id and e-mail of the live users without an open assignment of the role, by id.
core::Result<std::vector<model::User>> listUserEmailsNotAssignedToRole(db::Queryer& q, int64_t role_id);
// Id, e-mail, admin flag, telephone and indices limit of the live users whose address
// contains filter (all when empty), newest first.
core::Result<std::vector<model::User>> listUsersPage(db::Queryer& q, const std::string& filter, int64_t limit,
                                                     int64_t offset);
// Id and title of up to 100 live users after the id, by id.
core::Result<std::vector<model::User>> listUsersPackAfter(db::Queryer& q, int64_t last);
// Whether any user, deleted ones included, has the number.
core::Result<bool> phoneNumberTaken(db::Queryer& q, const std::string& phone);

// ---- writes ----
// Sets u.ID and u.IndicesLimit; tvn is the sealed device password.
core::Error insertUser(db::Queryer& q, model::User& u, const std::string& tvn);
// Admin flag, telephone and indices limit, deleted users included.
core::Error updateAdminFields(db::Queryer& q, const model::User& u);
// Admin flag and indices limit of a live user.
core::Error updateAdminStatus(db::Queryer& q, const model::User& u);
// The outside identities of a live user.
core::Error updateOutsideIDs(db::Queryer& q, const model::User& u);
// Password, salt, old passwords, the sealed device password tvn and its change time; the
// password counts as the user's own.
core::Error updatePassword(db::Queryer& q, const model::User& u, const std::string& tvn);
core::Error updateLastActivityTime(db::Queryer& q, int64_t id, core::Time t);
core::Error updateLocale(db::Queryer& q, int64_t id, const std::string& locale);
core::Error updateTVNChangeTime(db::Queryer& q, int64_t id, core::Time t);
// Deleted users included.
core::Error updateAvatarKey(db::Queryer& q, int64_t id, const std::string& key);
core::Error updatePhoneNumber(db::Queryer& q, int64_t id, const std::string& phone);
core::Error updatePhoneNumber(db::Queryer& q, int64_t id, const model::NullString& phone);
core::Error unblockUser(db::Queryer& q, int64_t id);
core::Error markUserDeleted(db::Queryer& q, int64_t id, core::Time t);
core::Error unmarkUserDeleted(db::Queryer& q, int64_t id);
// Every user, deleted ones included.
core::Error enableReportsForAll(db::Queryer& q);
// Passwords set at least days before now stop counting as the users' own; the count changed.
core::Result<int64_t> expireUserPasswords(db::Queryer& q, core::Time now, int64_t days);
// Users inactive for at least days before now are blocked; the count blocked.
core::Result<int64_t> blockInactiveUsers(db::Queryer& q, core::Time now, int64_t days);

// ---- user data ----
// Holds until the transaction ends: writers of one user's data take turns.
core::Error lockUser(db::Queryer& q, int64_t user_id);
// The stored bytes of the user's other keys.
core::Result<int64_t> userDataSizeExcept(db::Queryer& q, int64_t user_id, const std::string& key);
// Whether a row of the key was there to update.
core::Result<bool> updateUserData(db::Queryer& q, int64_t user_id, const std::string& key, core::Time now,
                                  const std::vector<uint8_t>& value);
core::Error insertUserData(db::Queryer& q, int64_t user_id, const std::string& key, core::Time now,
                           const std::vector<uint8_t>& value);
core::Result<std::optional<model::UserData>> findUserData(db::Queryer& q, int64_t user_id, const std::string& key);
core::Error deleteUserData(db::Queryer& q, int64_t user_id, const std::string& key);

// ---- domain-add codes ----
core::Result<std::optional<model::DomainAddToken>> findDomainAddToken(db::Queryer& q, const std::string& code);
core::Result<std::optional<std::string>> findUnusedDomainAddToken(db::Queryer& q, int64_t user_id);
core::Error insertDomainAddToken(db::Queryer& q, const model::DomainAddToken& t);
// Marks the code used at now if it was unused, and gives it; none when it was not.
core::Result<std::optional<model::DomainAddToken>> useDomainAddToken(db::Queryer& q, const std::string& code,
                                                                     core::Time now);

// ---- sessions: one row per user and client ----
// Inserts the session or overwrites the row of its user and client; true when a row existed.
core::Result<bool> upsertSession(db::Queryer& q, const model::UserSession& s);
// Renews the live session holding the old refresh token; the count renewed.
core::Result<int64_t> updateSession(db::Queryer& q, const model::UserSession& s, core::Time now);
core::Result<bool> sessionActive(db::Queryer& q, const std::string& client_id, int64_t user_id, core::Time now);
// A page of the user's sessions not expired at now, newest first.
core::Error listSessionsPage(db::Queryer& q, int64_t user_id, core::Time now, const util::ListPageParams& page,
                             int64_t& total, std::vector<model::UserSession>& out);
// The clients of the sessions deleted.
core::Result<std::vector<std::string>> deleteSessions(db::Queryer& q, int64_t user_id);
core::Error finishSession(db::Queryer& q, const std::string& client_id, int64_t user_id, core::Time now);
// The clients of the sessions finished.
core::Result<std::vector<std::string>> finishAllSessions(db::Queryer& q, int64_t user_id, core::Time now);

// ---- the security changeset of a domain since a moment ----
// A user as the changeset sends it; the device password as stored, sealed.
struct ChangesetUser {
  int64_t id = 0;
  std::string email, password;
};
// A user's newest open role at the moment and now, and whether the user is deleted.
struct ChangesetUserRole {
  int64_t user_id = 0;
  std::optional<int64_t> then, now;
  bool deleted = false;
};
// Live users of the domain whose device password changed after since.
core::Result<std::vector<ChangesetUser>> listModifiedUsers(db::Queryer& q, int64_t domain_id, core::Time since);
// Users who lost their last role of the domain since, or were deleted since while holding one.
core::Result<std::vector<ChangesetUser>> listUnassignedUsers(db::Queryer& q, int64_t domain_id, core::Time since);
// Live users unchanged since who gained their first role of the domain since.
core::Result<std::vector<ChangesetUser>> listAssignedUsers(db::Queryer& q, int64_t domain_id, core::Time since);
// Roles of the domain changed or deleted since; active unless deleted.
core::Result<std::vector<model::RoleDiff>> listChangedRoles(db::Queryer& q, int64_t domain_id, core::Time since);
// Users whose role changed since, or deleted since.
core::Result<std::vector<ChangesetUserRole>> listChangedUserRoles(db::Queryer& q, int64_t domain_id, core::Time since);

}  // namespace local_tarvocloud::service::user::store
