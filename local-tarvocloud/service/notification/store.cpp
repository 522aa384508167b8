/*
 * Runs the SQL behind device registration, muting and removal, through whatever Queryer the caller
 * passes in. Reads go through Where, which fixes the column list, so lists and single look-ups
 * fill the same fields; First then narrows a list to one optional record. Removal only stamps
 * delete_time, and the reads filter on that column, so a removed row stays in the table but is no
 * longer found. Nothing is logged here: errors go back to the caller, and an UPDATE that matches
 * no row is not reported as one.
 */
#include "local-tarvocloud/service/notification/store.h"

#include "local-tarvocloud/model/more_fields.h"
#include "platform/db/db.h"

namespace local_tarvocloud::service::notification::store {

namespace {

// Shared by the reads only. save spells out its own list in another order, so a new column has to
// be added in both places.
constexpr std::string_view kColumns =
    "id, user_id, device_type, device_token, domain_id, server_name, locale, mobile_app_server_id, sandbox, "
    "bundle_id, timezone, snooze_until, snooze_from, snooze_to, create_time, delete_time";

// cond is pasted into the statement as it stands, so it must be fixed text; values belong in $1,
// $2 and so on, bound by the caller. Where("domain_id = $1") ends in "FROM user_device WHERE
// domain_id = $1".
std::string Where(std::string_view cond) {
  return core::Sprintf("SELECT %s FROM user_device WHERE %s", kColumns, cond);
}

// Keeps three outcomes apart: a failed query stays an error, an empty list becomes a good result
// holding nothing, and otherwise the front row is moved out. Further rows are dropped, and with no
// ORDER BY in the statements the database decides which one is in front.
core::Result<std::optional<model::UserDevice>> First(core::Result<std::vector<model::UserDevice>> r) {
  if (!r.ok()) return r.error();
  if (r->empty()) return std::optional<model::UserDevice>();
  return std::optional<model::UserDevice>(std::move(r->front()));
}

}  // namespace

// Works on its own copy of the device and returns it with the new ID; an ID set by the caller is
// not sent. Neither is the delete time, as the INSERT doesn't name that column.
core::Result<model::UserDevice> save(db::Queryer& q, model::UserDevice d) {
  // Values are bound by position, so the arguments must keep the order of the column list: $1 is
  // the user, $2 the domain, $14 the timezone.
  auto rows = TC_TRY(q.Query(
      "INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time, server_name, locale, "
      "mobile_app_server_id, sandbox, bundle_id, snooze_until, snooze_from, snooze_to, timezone) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id",
      d.UserID, d.DomainID, d.DeviceType, d.DeviceToken, d.CreateTime, d.ServerName, d.Locale, d.MobileAppServerID,
      d.Sandbox, d.BundleID, d.SnoozeUntil, d.SnoozeFrom, d.SnoozeTo, d.Timezone));
  // Next has to step onto the returned row before Scan can read it. Stopping here keeps a device
  // without a fresh ID from reaching the caller.
  if (!rows.Next()) return core::errors::New("user_device insert returned no id");
  TC_CHECK(rows.Scan(d.ID));
  return d;
}

// Finds rows by domain and token, not by d.ID, and refreshes the timezone along with the time.
// delete_time is left alone, so this does not bring back a removed device.
core::Error updateCreateTime(db::Queryer& q, const model::UserDevice& d) {
  return q
      .Exec("UPDATE user_device SET create_time = $1, timezone = $2 WHERE domain_id = $3 AND device_token = $4",
            d.CreateTime, d.Timezone, d.DomainID, d.DeviceToken)
      .error();
}

// There is no domain filter: the result spans all domains in which the user has devices.
core::Result<std::vector<model::UserDevice>> listActiveByUser(db::Queryer& q, int64_t user_id) {
  return db::Select<model::UserDevice>(q, Where("user_id = $1 AND delete_time IS NULL"), user_id);
}

core::Result<std::vector<model::UserDevice>> listActiveByDomain(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::UserDevice>(q, Where("domain_id = $1 AND delete_time IS NULL"), domain_id);
}

core::Result<std::optional<model::UserDevice>> getByUserTokenAndType(db::Queryer& q, int64_t user_id,
                                                                     std::string_view kind, const std::string& token,
                                                                     int64_t domain_id) {
  // The condition takes the token before the type, the reverse of the parameter list, so the bound
  // values are swapped to match: $2 is token, $3 is kind.
  return First(db::Select<model::UserDevice>(
      q, Where("user_id = $1 AND device_token = $2 AND device_type = $3 AND domain_id = $4 AND delete_time IS NULL"),
      user_id, token, std::string(kind), domain_id));
}

// Leaves the user out, so it finds the device whichever user of the domain it is registered to.
core::Result<std::optional<model::UserDevice>> getByDomainTokenAndType(db::Queryer& q, int64_t domain_id,
                                                                       std::string_view kind,
                                                                       const std::string& token) {
  return First(db::Select<model::UserDevice>(
      q, Where("domain_id = $1 AND device_token = $2 AND device_type = $3 AND delete_time IS NULL"), domain_id, token,
      std::string(kind)));
}

// Stamps the rows of this token for all users of the domain. Rows already stamped match too, so a
// repeated call replaces the earlier time.
core::Error deleteDomainDevice(db::Queryer& q, int64_t domain_id, const std::string& token, core::Time now) {
  return q
      .Exec("UPDATE user_device SET delete_time = $1 WHERE domain_id = $2 AND device_token = $3", now, domain_id, token)
      .error();
}

// As deleteDomainDevice, but for one user's rows. The domain comes before the user in the
// parameters and after it in the SQL; both are int64_t, so the compiler won't notice a swap.
core::Error deleteUserDevice(db::Queryer& q, int64_t domain_id, int64_t user_id, const std::string& token,
                             core::Time now) {
  return q
      .Exec("UPDATE user_device SET delete_time = $1 WHERE user_id = $2 AND domain_id = $3 AND device_token = $4", now,
            user_id, domain_id, token)
      .error();
}

core::Result<std::vector<model::UserDevice>> listDevicesByDomain(db::Queryer& q, int64_t domain_id) {
  return listActiveByDomain(q, domain_id);
}

// Takes the user first and the domain second, the opposite of deleteUserDevice.
core::Result<std::vector<model::UserDevice>> listActiveDevicesByUserIDAndDomainID(db::Queryer& q, int64_t user_id,
                                                                                  int64_t domain_id) {
  return db::Select<model::UserDevice>(q, Where("user_id = $1 AND domain_id = $2 AND delete_time IS NULL"), user_id,
                                       domain_id);
}

// Changes snooze_until alone; the snooze_from and snooze_to of the row keep their values.
core::Error setSnoozeUserDevice(db::Queryer& q, std::optional<core::Time> until, const std::string& token,
                                int64_t domain_id) {
  return q
      .Exec("UPDATE user_device SET snooze_until = $1 WHERE device_token = $2 AND domain_id = $3", until, token,
            domain_id)
      .error();
}

// Matches on token and domain only, so the caller learns the user and the device type from the
// record.
core::Result<std::optional<model::UserDevice>> getDeviceByToken(db::Queryer& q, const std::string& token,
                                                                int64_t domain_id) {
  return First(db::Select<model::UserDevice>(q, Where("device_token = $1 AND domain_id = $2 AND delete_time IS NULL"),
                                             token, domain_id));
}

}  // namespace local_tarvocloud::service::notification::store
