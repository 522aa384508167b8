// The rules the cloud schema enforces, tried against the migrated database.
#include <gtest/gtest.h>

#include "local-tarvocloud/db/migrate.h"
#include "testing/pg/pg.h"

namespace {

// Two users, two domains, a file row, a node, a plate list and a face list to refer to.
constexpr const char* kSeed[] = {
    "INSERT INTO users (id, title, password, email, tvn_password, locale) VALUES "
    "(1, 'one', 'p', 'one@example.com', 't', 'en'), (2, 'two', 'p', 'two@example.com', 't', 'en')",
    "INSERT INTO domain (id, create_user_id, create_time, name, mm_size) VALUES (1, 1, now(), 'd1', 0), (2, 1, now(), "
    "'d2', 0)",
    "INSERT INTO file_info (id, key, size, create_time) VALUES (1, 'k1', 10, now())",
    "INSERT INTO domain_node (id, domain_id, name, status) VALUES (1, 1, 'n1', 'online')",
    "INSERT INTO lpr_list (id, owner_id, name, vms_id) VALUES (1, 1, 'plates', 'list-vms-1')",
    "INSERT INTO face_list (id, name, owner_id) VALUES (1, 'faces', 1)",
    "INSERT INTO site (id, domain_id, archive_depth, count_cams_with_face, count_cams_with_tracker, "
    "count_cams_with_const_rec, count_cams_with_emd_detector, name, vms_node_name) VALUES (1, 1, 7, 0, 0, 0, 0, 's1', "
    "'node1')",
    "SELECT setval(pg_get_serial_sequence(t, 'id'), 100) FROM unnest(ARRAY['users', 'domain', 'file_info', "
    "'domain_node', 'lpr_list', 'face_list', 'site']) AS t",
};

// One statement and the outcome it must have. A step without an sqlstate has to succeed, and its
// effect stays for the later steps of the same case.
struct Step {
  // Run as it stands, without parameters, so any value has to be written into the text.
  const char* sql;
  const char* sqlstate = "";    // empty: must succeed
  // Looked at only for a step that expects an sqlstate. Left empty, the code alone is compared.
  const char* constraint = "";  // the constraint the refusal names, when given
};

// A short story told in order: each step sees the rows that earlier accepted steps left, on top of
// kSeed. Moving a step can change its outcome, for instance when an UPDATE sets history_time and
// so frees a name for the next INSERT.
struct Case {
  // Put into the trace of each failure, as the SQL alone does not say which rule was on trial.
  const char* name;
  std::vector<Step> steps;
};

// A unique index lets any number of nulls through unless told otherwise, which is why two
// tvn_sync_lpr rows without a server_name are accepted while two with 's' are not.
const char* kUnique = "23505";
// The cases go to the edges of a range: a plate list score of 1.01 or -0.01 is refused and 1 is
// accepted. In PostgreSQL a check that comes out as null passes, so a row lacking one end of an
// interval is not refused by comparing the two.
const char* kCheck = "23514";
// PostgreSQL reports the column for this kind of refusal, so the steps that expect it give no
// constraint name.
const char* kNotNull = "23502";
// Raised from both sides of a reference: by inserting an export for file 999, which does not
// exist, and by deleting file 1 while an export still points to it.
const char* kForeign = "23503";
// Comes from EXCLUDE constraints, so a second live role 'ops' in one domain fails with this code
// and not with kUnique. For organizations it guards periods: one ending on 2024-02-01 and another
// starting that day do not overlap, while a start on 2024-01-15 does.
const char* kExclusion = "23P01";

// Builds an INSERT for a user with the required columns filled in. The extra columns and values
// are pasted in behind the fixed ones, so both must begin with a comma, match in number and carry
// their own quotes: ", vk_id" goes with ", 'vk1'".
std::string User(int id, const char* email, const char* extra_cols = "", const char* extra_vals = "") {
  return core::Sprintf(
      "INSERT INTO users (id, title, password, email, tvn_password, locale%s) VALUES (%d, 't', 'p', '%s', 't', 'en'%s)",
      extra_cols, id, email, extra_vals);
}

// Most refusals stand next to a close variant that is accepted, such as the same node name in
// domain 2 or after the old row was marked deleted, which shows the columns and rows a rule
// covers. The ids 1 and 2 refer to kSeed; users added here start at 10. The seed moves the
// sequences of its tables to 100, so rows inserted without an id start at 101 and meet neither.
std::vector<Case> Cases() {
  // Steps hold bare pointers, so the built texts must outlive this function. A growing vector
  // moves its strings, and a moved long string hands over its heap buffer, so pointers given out
  // earlier keep pointing at it. A text short enough to be stored inside the string object would
  // not have that property.
  static std::vector<std::string> keep;  // owns built texts
  // Stores the text and returns a pointer into the stored copy; a pointer into the parameter would
  // dangle as soon as the lambda returned.
  auto s = [](std::string v) { return keep.emplace_back(std::move(v)).c_str(); };
  return {
      {"live e-mail unique, deleted account frees it",
       {{s(User(10, "a@x"))},
        {s(User(11, "a@x")), kUnique, "users_email_unique_history_not_null_idx"},
        {"UPDATE users SET history_time = now() WHERE id = 10"},
        {s(User(11, "a@x"))}}},
      {"social ids and phones: many nulls, never two equal, deleted ones included",
       {{s(User(10, "b@x", ", vk_id, phone_number", ", 'vk1', '+1'"))},
        {s(User(11, "c@x"))},
        {s(User(12, "d@x"))},
        {"UPDATE users SET history_time = now() WHERE id = 10"},
        {s(User(13, "e@x", ", vk_id", ", 'vk1'")), kUnique, "users__vk_id_unique"},
        {s(User(14, "f@x", ", phone_number", ", '+1'")), kUnique, "users__phone_unique"},
        {s(User(15, "g@x", ", google_id", ", 'g'"))},
        {s(User(16, "h@x", ", google_id", ", 'g'")), kUnique, "users__google_id_unique"},
        {s(User(17, "i@x", ", fb_id", ", 'f'"))},
        {s(User(18, "j@x", ", fb_id", ", 'f'")), kUnique, "users__fb_id_unique"}}},
      {"local user info unique, deleted accounts included",
       {{s(User(10, "k@x", ", local_user_info, history_time", ", 'site\\admin', now()"))},
        {s(User(11, "l@x", ", local_user_info", ", 'site\\admin'")), kUnique,
         "users__local_user_info_unique_when_not_null"}}},
      {"required user columns have no default",
       {{"INSERT INTO users (title, password, email, tvn_password) VALUES ('t', 'p', 'm@x', 't')", kNotNull},
        {"INSERT INTO users (password, email, tvn_password, locale) VALUES ('p', 'm@x', 't', 'en')", kNotNull},
        {"INSERT INTO users (title, email, tvn_password, locale) VALUES ('t', 'm@x', 't', 'en')", kNotNull},
        {"INSERT INTO users (title, password, tvn_password, locale) VALUES ('t', 'p', 't', 'en')", kNotNull},
        {"INSERT INTO users (title, password, email, locale) VALUES ('t', 'p', 'm@x', 'en')", kNotNull}}},
      {"one session per user and client",
       {{"INSERT INTO user_session (client_id, refresh_token, ip, expires_at, user_id) VALUES ('web', 'r', 'i', now(), "
         "1)"},
        {"INSERT INTO user_session (client_id, refresh_token, ip, expires_at, user_id) VALUES ('web', 'r2', 'i', "
         "now(), "
         "1)",
         kUnique, "user_session__client_id_user_id_unique"},
        {"INSERT INTO user_session (client_id, refresh_token, ip, expires_at, user_id) VALUES ('app', 'r3', 'i', "
         "now(), "
         "1)"}}},
      {"domain secrets unique, any number without",
       {{"UPDATE domain SET secret = '\\x01' WHERE id = 1"},
        {"UPDATE domain SET secret = '\\x01' WHERE id = 2", kUnique, "domain__secret_unique"},
        {"INSERT INTO domain (create_time, name, mm_size) VALUES (now(), 'n', 0), (now(), 'm', 0)"}}},
      {"live node names unique per domain",
       {{"INSERT INTO domain_node (domain_id, name, status) VALUES (1, 'n1', 'x')", kUnique,
         "domain_node__unique_name_index"},
        {"INSERT INTO domain_node (domain_id, name, status) VALUES (2, 'n1', 'x')"},
        {"UPDATE domain_node SET history_time = now() WHERE id = 1"},
        {"INSERT INTO domain_node (domain_id, name, status) VALUES (1, 'n1', 'x')"}}},
      {"tunnel node keys",
       {{"INSERT INTO tvr_domain_nodes (domain_id, node_name, node_id, tvr_conn_key) VALUES (1, 'a', 'ia', 'k1')"},
        {"INSERT INTO tvr_domain_nodes (domain_id, node_name, node_id, tvr_conn_key) VALUES (1, 'b', 'ia', 'k2')",
         kUnique, "tvr_domain_nodes__domain_node_id_unique"},
        {"INSERT INTO tvr_domain_nodes (domain_id, node_name, node_id, tvr_conn_key) VALUES (1, 'a', 'ib', 'k3')",
         kUnique, "tvr_domain_nodes__domain_node_name_unique"},
        {"INSERT INTO tvr_domain_nodes (domain_id, node_name, node_id, tvr_conn_key) VALUES (2, 'a', 'ia', 'k1')",
         kUnique, "tvr_domain_nodes__key_unique"},
        {"INSERT INTO tvr_domain_nodes (domain_id, node_name, node_id, tvr_conn_key) VALUES (2, 'a', 'ia', 'k4')"}}},
      {"one unused domain-add code per user",
       {{"INSERT INTO domain_add_token (user_id, token) VALUES (1, 'c1')"},
        {"INSERT INTO domain_add_token (user_id, token) VALUES (1, 'c2')", kUnique,
         "domain_add_token__user_id__unique_index"},
        {"UPDATE domain_add_token SET use_time = now() WHERE token = 'c1'"},
        {"INSERT INTO domain_add_token (user_id, token) VALUES (1, 'c2')"},
        {"INSERT INTO domain_add_token (user_id, token) VALUES (2, 'c2')", kUnique, "domain_add_token__token_unique"}}},
      {"one value per field and domain",
       {{"INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES (5, 1, 'x')"},
        {"INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES (5, 1, 'y')", kUnique,
         "domain_fields_value_unique_index"},
        {"INSERT INTO domain_fields (name, type, required) VALUES ('bad', 'list', false)", kCheck, "type_check"}}},
      {"face and plate synchronization rows per domain and server",
       {{"INSERT INTO tvn_sync_faces (domain_id, domain_version, sync_version, server_name) VALUES (1, 'a', 'b', 's')"},
        {"INSERT INTO tvn_sync_faces (domain_id, domain_version, sync_version, server_name) VALUES (1, 'c', 'd', 's')",
         kUnique, "tvn_sync_faces_unique_index"},
        {"INSERT INTO tvn_sync_faces (domain_id, domain_version, sync_version) VALUES (1, 'a', 'b'), (1, 'a', 'b')"},
        {"INSERT INTO tvn_sync_lpr (domain_id, server_name) VALUES (1, 's')"},
        {"INSERT INTO tvn_sync_lpr (domain_id, server_name) VALUES (1, 's')", kUnique, "tvn_sync_lpr_unique_index"},
        {"INSERT INTO tvn_sync_lpr (domain_id) VALUES (1), (1)"}}},
      {"armed intervals",
       {{"INSERT INTO tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id, turned_off_time, "
         "turned_on_status) VALUES (1, '2024-01-01T10:00:00Z', 1, '2024-01-01T10:00:00Z', 'done')",
         kCheck, "tvn_sync_armed_mode__turned_on_less_turned_off_time"},
        {"INSERT INTO tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id, turned_off_time, "
         "turned_on_status) VALUES (1, '2024-01-01T10:00:00Z', 1, '2024-01-01T09:00:00Z', 'done')",
         kCheck, "tvn_sync_armed_mode__turned_on_less_turned_off_time"},
        {"INSERT INTO tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id, turned_off_time, "
         "turned_on_status) VALUES (1, '2024-01-01T10:00:00Z', 1, '2024-01-01T11:00:00Z', 'done')"},
        {"INSERT INTO tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id, turned_off_time, "
         "turned_on_status) VALUES (1, '2024-01-01T09:00:00Z', 1, '2024-01-01T11:00:00Z', 'done')",
         kUnique, "tvn_sync_armed_mode__domain_id_turned_off_time"},
        {"INSERT INTO tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id, turned_on_status) VALUES "
         "(1, now(), 1, 'expect'), (1, now(), 1, 'expect')"},
        {"INSERT INTO tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id) VALUES (1, now(), 1)",
         kNotNull}}},
      {"one awaited backup command of a kind per node",
       {{"INSERT INTO tvn_sync_backup (node_id, command, status, local, shared, tickets) VALUES (1, 'backup', "
         "'expect', true, true, true)"},
        {"INSERT INTO tvn_sync_backup (node_id, command, status, local, shared, tickets) VALUES (1, 'backup', "
         "'expect', true, true, true)",
         kUnique, "tvn_sync_backup__command_unique_constraint"},
        {"INSERT INTO tvn_sync_backup (node_id, command, status, local, shared, tickets) VALUES (1, 'restore', "
         "'expect', true, true, true), (1, 'backup', 'done', true, true, true), (1, 'backup', 'done', true, true, "
         "true)"}}},
      {"live role names unique per domain",
       {{"INSERT INTO role (name, domain_id) VALUES ('ops', 1)"},
        {"INSERT INTO role (name, domain_id) VALUES ('ops', 1)", kExclusion, "role__domain_name_unique"},
        {"INSERT INTO role (name, domain_id) VALUES ('ops', 2)"},
        {"UPDATE role SET delete_time = now() WHERE domain_id = 1"},
        {"INSERT INTO role (name, domain_id) VALUES ('ops', 1)"}}},
      {"role assignments end after they start",
       {{"INSERT INTO role (id, name, domain_id) VALUES (50, 'r', 1)"},
        {"INSERT INTO user_role (user_id, role_id, from_time, to_time) VALUES (1, 50, '2024-01-02', '2024-01-02')",
         kCheck, "user_role__from_time_less_to_time"},
        {"INSERT INTO user_role (user_id, role_id, from_time, to_time) VALUES (1, 50, '2024-01-02', '2024-01-01')",
         kCheck, "user_role__from_time_less_to_time"},
        {"INSERT INTO user_role (user_id, role_id) VALUES (1, 50), (1, 50)"}}},
      {"face list names per owner among live lists",
       {{"INSERT INTO face_list (name, owner_id) VALUES ('faces', 1)", kUnique, "face_list_name_unique_index"},
        {"INSERT INTO face_list (name, owner_id) VALUES ('faces', 2)"},
        {"UPDATE face_list SET history_time = now() WHERE id = 1"},
        {"INSERT INTO face_list (name, owner_id, score) VALUES ('faces', 1, 7)"},
        {"INSERT INTO face (face_list_id, file_info_id) VALUES (1, 1)", kNotNull},
        {"INSERT INTO face (face_list_id, file_info_id, name, comment, gender) VALUES (1, 1, 'n', 'c', 'other')",
         kCheck, "gender_type_check"}}},
      {"plate lists and numbers",
       {{"INSERT INTO lpr_list (owner_id, name, score) VALUES (1, 'plates', 1.01)", kCheck, "score_interval_check"},
        {"INSERT INTO lpr_list (owner_id, name, score) VALUES (1, 'plates', -0.01)", kCheck, "score_interval_check"},
        {"INSERT INTO lpr_list (owner_id, name, score) VALUES (1, 'plates', 1)"},
        {"INSERT INTO lpr_number (number, lpr_list_id) VALUES ('ab123', 1)", kCheck, "lpr_number__number_is_up"},
        {"INSERT INTO lpr_number (number, lpr_list_id) VALUES ('AB123', 1)"},
        {"INSERT INTO lpr_number (number, lpr_list_id) VALUES ('AB123', 1)", kUnique, "plate_number_unique_index"},
        {"UPDATE lpr_number SET history_time = now() WHERE number = 'AB123'"},
        {"INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id) VALUES ('AB123', 1, 'list-vms-1')"},
        {"INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id) VALUES ('CD1', 1, 'no-such-list')", kForeign,
         "lpr_number_lpr_list_vms_id_fkey"}}},
      {"one share in force per list and user",
       {{"INSERT INTO lpr_list_share (lpr_list_id, role, user_id, from_user_id, from_time) VALUES (1, 'view', 2, 1, "
         "now())"},
        {"INSERT INTO lpr_list_share (lpr_list_id, role, user_id, from_user_id, from_time) VALUES (1, 'edit', 2, 1, "
         "now())",
         kUnique, "lpr_list_share_unique_index"},
        {"UPDATE lpr_list_share SET to_time = now(), to_user_id = 1"},
        {"INSERT INTO lpr_list_share (lpr_list_id, role, user_id, from_user_id, from_time) VALUES (1, 'edit', 2, 1, "
         "now())"},
        {"INSERT INTO lpr_list_share (lpr_list_id, role, user_id, from_user_id, from_time) VALUES (1, 'own', 1, 1, "
         "now())",
         kCheck, "role_type_check"},
        {"INSERT INTO face_list_share (face_list_id, role, user_id, from_user_id, from_time) VALUES (1, 'add', 2, 1, "
         "now())"},
        {"INSERT INTO face_list_share (face_list_id, role, user_id, from_user_id, from_time) VALUES (1, 'add', 2, 1, "
         "now())",
         kUnique, "face_list_share_unique_index"}}},
      {"file rows and exports",
       {{"INSERT INTO file_info (key, size, create_time) VALUES ('k1', 1, now())"},
        {"INSERT INTO mm_export_file (reason) VALUES ('r')", kNotNull},
        {"INSERT INTO mm_export_file (reason, file_info_id) VALUES ('r', 999)", kForeign,
         "mm_export_file_file_info_id_fkey"},
        {"INSERT INTO mm_export_file (reason, file_info_id) VALUES ('r', 1)"},
        {"DELETE FROM file_info WHERE id = 1", kForeign, "mm_export_file_file_info_id_fkey"}}},
      {"one quota row per positive domain",
       {{"INSERT INTO storage_quota (domain_id) VALUES (1)"},
        {"INSERT INTO storage_quota (domain_id) VALUES (1)", kUnique, "storage_quota_unique_domain"},
        {"INSERT INTO storage_quota (domain_id, owner_id) VALUES (NULL, 1), (NULL, 1)"}}},
      {"sites",
       {{"INSERT INTO site (domain_id, archive_depth, count_cams_with_face, count_cams_with_tracker, "
         "count_cams_with_const_rec, count_cams_with_emd_detector, name, vms_node_name, status) VALUES (1, 7, 0, 0, 0, "
         "0, 'x', 'y', 'paused')",
         kCheck, "status_type_check"},
        {"INSERT INTO site (domain_id, archive_depth, count_cams_with_face, count_cams_with_tracker, "
         "count_cams_with_const_rec, count_cams_with_emd_detector, name, vms_node_name) VALUES (1, 7, 0, 0, 0, 0, "
         "'s1', 'other')",
         kUnique, "site_name_unique_index"},
        {"INSERT INTO site (domain_id, archive_depth, count_cams_with_face, count_cams_with_tracker, "
         "count_cams_with_const_rec, count_cams_with_emd_detector, name, vms_node_name) VALUES (1, 7, 0, 0, 0, 0, "
         "'other', 'node1')",
         kUnique, "site_node_name_unique_index"},
        {"INSERT INTO site (domain_id, archive_depth, count_cams_with_face, count_cams_with_tracker, "
         "count_cams_with_const_rec, count_cams_with_emd_detector, name, vms_node_name, status) VALUES (2, 7, 0, 0, 0, "
         "0, 's1', 'node1', 'deactivating')"},
        {"UPDATE site SET history_time = now() WHERE id = 1"},
        {"INSERT INTO site (domain_id, archive_depth, count_cams_with_face, count_cams_with_tracker, "
         "count_cams_with_const_rec, count_cams_with_emd_detector, name, vms_node_name) VALUES (1, 7, 0, 0, 0, 0, "
         "'s1', 'node1')"}}},
      {"push registrations",
       {{"INSERT INTO user_device (domain_id, device_type, device_token, create_time) VALUES (1, 'apple_push', 't', "
         "now())"},
        {"INSERT INTO user_device (domain_id, device_type, device_token, create_time) VALUES (1, 'apple_push', 't', "
         "now())",
         kUnique, "user_device__domain_index"},
        {"INSERT INTO user_device (domain_id, device_type, device_token, create_time) VALUES (1, 'android_gcm', 't', "
         "now())"},
        {"INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time) VALUES (1, 2, "
         "'apple_push', 'u', now())"},
        {"INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time) VALUES (1, 2, "
         "'apple_push', 'u', now())",
         kUnique},
        {"INSERT INTO user_device (user_id, device_type, device_token, create_time) VALUES (2, 'apple_push', 'w', "
         "now())"},
        // Only a registration with a domain is limited per user.
        {"INSERT INTO user_device (user_id, device_type, device_token, create_time) VALUES (2, 'apple_push', 'w', "
         "now())"},
        {"UPDATE user_device SET delete_time = now()"},
        {"INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time) VALUES (1, 2, "
         "'apple_push', 'u', now())"},
        {"INSERT INTO user_device (device_type, device_token, create_time) VALUES ('apple_push', 'v', now())"}}},
      {"subscriptions and blocked addresses",
       {{"INSERT INTO domain_subscriptions (domain_id, user_id, type) VALUES (1, 1, 'sms')"},
        {"INSERT INTO domain_subscriptions (domain_id, user_id, type) VALUES (1, 1, 'email')", kUnique,
         "subscription_type_unique_index"},
        {"INSERT INTO domain_subscriptions (domain_id, user_id, type) VALUES (2, 1, 'fax')", kCheck, "type_check"},
        {"INSERT INTO blocked_email (email, time_created, reason) VALUES ('z@x', now(), 'r')"},
        {"INSERT INTO blocked_email (email, time_created, reason) VALUES ('z@x', now(), 'r')", kUnique,
         "blocked_email__email_unique"}}},
      {"organization periods never overlap",
       {{"INSERT INTO organization (id, name) VALUES (1, 'o')"},
        {"INSERT INTO domain_organization (domain_id, organization_id, from_time, to_time) VALUES (1, 1, "
         "'2024-01-01', '2024-02-01')"},
        {"INSERT INTO domain_organization (domain_id, organization_id, from_time) VALUES (1, 1, '2024-01-15')",
         kExclusion, "domain_organization_exclude_overlapping_by_domain"},
        {"INSERT INTO domain_organization (domain_id, organization_id, from_time) VALUES (1, 1, '2024-02-01')"},
        {"INSERT INTO domain_organization (domain_id, organization_id, from_time, to_time) VALUES (2, 1, "
         "'2024-02-01', '2024-01-01')",
         kCheck, "domain_organization__from_time_lt_to_time"}}},
  };
}

// Unlike the fixtures built with kEmpty it passes no schema. Its tests insert rows at once and do
// not call Migrate, so they rely on starting with the cloud schema in place.
class SchemaPg : public tctest::pg::DatabaseTest {
 protected:
  db::Pool& pool() { return Pool(); }
};

// Plays the cases one by one, each in a transaction that is rolled back at the end. No case sees
// the rows of another, and the seed can go in with the same ids each time.
TEST_F(SchemaPg, RulesOfEveryTable) {
  for (const Case& c : Cases()) {
    // Adds the case's name to each failure reported until the end of this round of the loop.
    SCOPED_TRACE(c.name);
    auto tx = pool().Begin();
    ASSERT_TRUE(tx.ok());
    // A seed that fails ends the whole test, because the steps would then be refused for the wrong
    // reason.
    for (const char* seed : kSeed) ASSERT_TRUE((*tx)->Exec(seed).ok()) << seed;
    for (const Step& st : c.steps) {
      // PostgreSQL refuses further statements in a transaction after an error until it is rolled
      // back. The savepoint confines an expected refusal to its own step, so the case can go on.
      ASSERT_TRUE((*tx)->Exec("SAVEPOINT step").ok());
      auto r = (*tx)->Exec(st.sql);
      // An empty code marks a step that must succeed; the database's message is printed when it
      // does not.
      if (*st.sqlstate == '\0') {
        EXPECT_TRUE(r.ok()) << st.sql << ": " << r.error().Message();
      } else {
        EXPECT_EQ(db::SQLState(r.error()), st.sqlstate) << st.sql << ": " << r.error().Message();
        // The code alone does not tell which rule fired: tvr_domain_nodes has three unique
        // constraints that all answer 23505, and only the name tells the node id from the node
        // name and the key.
        if (*st.constraint) {
          EXPECT_EQ(db::ConstraintName(r.error()), st.constraint) << st.sql;
        }
      }
      // Follows what happened and not what was expected, so a surprise does not spoil the later
      // steps. Release keeps an accepted row for them. Rolling back clears the error and leaves
      // the savepoint in place, where the next one of the same name simply covers it.
      ASSERT_TRUE((*tx)->Exec(r.ok() ? "RELEASE SAVEPOINT step" : "ROLLBACK TO SAVEPOINT step").ok());
    }
    // Sequences do not take part in a rollback. The setval in kSeed puts those of its tables back
    // to 100 when the next case begins.
    ASSERT_FALSE((*tx)->Rollback());
  }
}

// Reads back columns that kSeed leaves out, so the values seen are the ones the schema itself
// supplies.
TEST_F(SchemaPg, DefaultsOfANewDomainFileAndSite) {
  // Runs without a transaction, so each row is committed and visible to the queries below on
  // whichever connection of the pool they run.
  for (const char* seed : kSeed) ASSERT_TRUE(pool().Exec(seed).ok()) << seed;
  std::string type, version;
  int32_t email_limit = 0;
  // Optional because this limit can be read as null; a null would fail the comparison with 10000
  // and not the scan.
  std::optional<int32_t> event_limit;
  // Each flag starts as the opposite of what is expected, so a value that was not written cannot
  // pass.
  bool proxy = false, loader = true, visible = false, service = true;
  ASSERT_FALSE(pool()
                   .QueryRow("SELECT type, email_limit_per_day, event_limit, run_proxy, run_data_loader, is_visible, "
                             "is_service, vms_version::text FROM domain WHERE id = 1")
                   .Scan(type, email_limit, event_limit, proxy, loader, visible, service, version));
  EXPECT_EQ(type, "vms/on-site");
  EXPECT_EQ(email_limit, 10);
  EXPECT_EQ(event_limit, 10000);
  EXPECT_TRUE(proxy);
  EXPECT_FALSE(loader);
  EXPECT_TRUE(visible);
  EXPECT_FALSE(service);
  // Compared as text, so key order and spacing count. A jsonb column would print the same object
  // with different spacing, and changing the type would fail here.
  EXPECT_EQ(version, R"({"product_name":"", "version":"", "revision":""})");

  std::string mime, name;
  // Begins at -1 because the expected default is 0.
  int64_t part = -1;
  bool ready = false;
  ASSERT_FALSE(pool()
                   .QueryRow("SELECT mime_type, original_name, part_index, ready FROM file_info WHERE id = 1")
                   .Scan(mime, name, part, ready));
  EXPECT_EQ(mime, "application/octet-stream");
  EXPECT_EQ(name, "file");
  EXPECT_EQ(part, 0);
  EXPECT_TRUE(ready);

  // The seeded site gives no status. The check on that column admits 'active' among others, and
  // this pins which of them a new site gets.
  std::string status;
  ASSERT_FALSE(pool().QueryRow("SELECT status FROM site WHERE id = 1").Scan(status));
  EXPECT_EQ(status, "active");

  // Both rows come from one statement and leave out vms_id. A default computed once and shared
  // would give them the same value.
  ASSERT_TRUE(pool().Exec("INSERT INTO lpr_number (number, lpr_list_id) VALUES ('A1', 1), ('B2', 1)").ok());
  int64_t distinct = 0, uuid_like = 0;
  ASSERT_FALSE(
      pool()
          .QueryRow("SELECT count(DISTINCT vms_id), count(*) FILTER (WHERE length(vms_id) = 36) FROM lpr_number")
          .Scan(distinct, uuid_like));
  // Two distinct values show that the default is worked out for each row; 36 characters is the
  // length of a UUID in text form with its hyphens.
  EXPECT_EQ(distinct, 2);
  EXPECT_EQ(uuid_like, 2);
}

// Checks the rows that the migrations themselves insert, by value and not only by number.
TEST_F(SchemaPg, SeedRows) {
  struct Field {
    int64_t id = 0;
    std::string name, type;
    bool required = false;
    // Optional, so that a field without a list of values stays apart from one with an empty list.
    std::optional<std::vector<std::string>> enum_values;
    std::optional<std::string> description;
    // Lists the members for db::Select, each with its names; enumValues and enum_values show that
    // the two spellings can differ.
    static constexpr auto fields() {
      return std::make_tuple(dyn::F("id", &Field::id, dyn::kNone, "id"),
                             dyn::F("name", &Field::name, dyn::kNone, "name"),
                             dyn::F("type", &Field::type, dyn::kNone, "type"),
                             dyn::F("required", &Field::required, dyn::kNone, "required"),
                             dyn::F("enumValues", &Field::enum_values, dyn::kNone, "enum_values"),
                             dyn::F("description", &Field::description, dyn::kNone, "description"));
    }
  };
  // Sorted by id, because the loop below pairs the rows with want by position.
  auto fields = db::Select<Field>(pool(), "SELECT * FROM domain_fields ORDER BY id");
  ASSERT_TRUE(fields.ok()) << fields.error().Message();
  using V = std::vector<std::string>;
  // The expected rows in order of id, so the position is part of the expectation: want[4], "name",
  // must have id 5.
  struct Want {
    const char* name;
    const char* type;
    bool required;
    // nullopt stands for a null in the table: the field takes any value of its type.
    std::optional<V> values;
  } want[] = {{"analytic", "string", false, V{"Basic", "Standard", "Advanced"}},
              {"contacts", "string", false, std::nullopt},
              {"description", "string", false, std::nullopt},
              {"expirationDate", "dateTime", false, std::nullopt},
              {"name", "string", true, std::nullopt},
              {"maxCamerasCount", "integer", false, std::nullopt},
              {"storageDepth", "integer", false, V{"7", "14", "28"}}};
  // Must hold before the loop, which indexes both lists up to 7.
  ASSERT_EQ(fields->size(), 7u);
  for (size_t i = 0; i < 7; i++) {
    const Field& f = (*fields)[i];
    // Other rows refer to these ids, as domain_fields_values does in its field_id, so the
    // numbering itself is checked: the first field has id 1 and the last has 7.
    EXPECT_EQ(f.id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(f.type, want[i].type);
    EXPECT_EQ(f.required, want[i].required);
    EXPECT_EQ(f.enum_values, want[i].values) << f.name;
    EXPECT_FALSE(f.description.has_value());
  }
  // Reads by position and without column names, so the order of the columns in the table is part
  // of what is compared.
  auto res = pool().Query("SELECT * FROM site_resources");
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(res->Count(), 1);
  ASSERT_TRUE(res->Next());
  std::vector<int32_t> row;
  // Begins at 1, which leaves the first column out of the comparison, and runs to the last column.
  // A column added later would lengthen the row and fail the comparison below.
  for (int i = 1; i < res->ColumnCount(); i++) {
    int32_t v = 0;
    // Each value is decoded as a 32-bit integer, and a column that does not decode as one ends the
    // test.
    ASSERT_FALSE(db::Codec<int32_t>::Decode(res->At(i), v));
    row.push_back(v);
  }
  EXPECT_EQ(row, (std::vector<int32_t>{1265, 726, 250, 250, 35, 35, 35, 55, 2178, 55, 2178, 55}));
}

// Rows that exist before the later migrations run: an older database being upgraded.
class DataMigrations : public tctest::pg::DatabaseTest {
 protected:
  // Starts empty, so that the test decides how far the chain runs before it inserts its old rows.
  DataMigrations() : DatabaseTest(Schema::kEmpty) {}
};

// Runs the chain in three stretches, up to 122, up to 133 and to the end, and adds rows in between
// as an installation of that age would hold them. It then reads what the later migrations made of
// them.
TEST_F(DataMigrations, UpgradeOfExistingRows) {
  db::Pool& pool = Pool();
  auto all = local_tarvocloud::db::ReadMigrations();
  ASSERT_TRUE(all.ok());
  // Later migrations change how passwords are kept, so the user has to go in at a point where the
  // old columns still take plain text.
  ASSERT_FALSE(local_tarvocloud::db::Migrate(pool, local_tarvocloud::db::MigrationsUpTo(*all, 122)));
  // A password with backslashes, which a bytea escape reading would refuse or alter.
  ASSERT_TRUE(pool.Exec("INSERT INTO users (id, title, password, email, tvn_password, locale, salt) VALUES "
                        "(1, 't', 'old', 'u@x', $1, 'en', 's')",
                        std::string("pa\\ss\\x41"))
                  .ok());
  // Goes on from the recorded 122. At 133 the plate tables accept numbers in lower case, which the
  // finished schema refuses.
  ASSERT_FALSE(local_tarvocloud::db::Migrate(pool, local_tarvocloud::db::MigrationsUpTo(*all, 133)));
  // Two lists, because a number may occur once in each: equal numbers in different lists are no
  // duplicates.
  ASSERT_TRUE(pool.Exec("INSERT INTO lpr_list (id, owner_id, name) VALUES (1, 1, 'l'), (2, 1, 'm')").ok());
  // ids in insertion order; "_" and "%" must not act as wildcards.
  ASSERT_TRUE(pool.Exec("INSERT INTO lpr_number (lpr_list_id, number) VALUES "
                        "(1, 'ab_1'), (1, 'AB_1'), (1, 'abX1'), (1, 'a%'), (1, 'A%'), (1, 'aZZ'), (2, 'Ab_1')")
                  .ok());
  // Already deleted before the upgrade. It comes in last and so gets id 8.
  ASSERT_TRUE(pool.Exec("INSERT INTO lpr_number (lpr_list_id, number, history_time) VALUES (1, 'ab_1', now())").ok());
  // Runs what is left of the chain. The finished schema demands upper case and one live row per
  // number and list, so the rows above have to be brought into line on the way for this to
  // succeed.
  ASSERT_FALSE(local_tarvocloud::db::Migrate(pool));

  // Asks only whether a deletion time is set, since the time itself depends on when the test ran.
  auto rows = pool.Query("SELECT id, number, history_time IS NOT NULL FROM lpr_number ORDER BY id");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  while (rows->Next()) {
    int64_t id;
    std::string number;
    bool deleted;
    ASSERT_FALSE(rows->Scan(id, number, deleted));
    got.push_back(std::to_string(id) + " " + number + (deleted ? " deleted" : ""));
  }
  // In list 1, ids 1 and 2 both become AB_1; the lower id stays live and the other is marked
  // deleted, and so it goes with 4 and 5 for A%. ABX1 would match "AB_1" and AZZ would match "A%"
  // if they were read as patterns, yet both stay live. Id 7 belongs to list 2 and has no rival. Id
  // 8 stays deleted and is put in upper case as well.
  EXPECT_EQ(got, (std::vector<std::string>{"1 AB_1", "2 AB_1 deleted", "3 ABX1", "4 A%", "5 A% deleted", "6 AZZ",
                                           "7 AB_1", "8 AB_1 deleted"}));

  std::string password;
  std::vector<std::string> old;
  // The hashed text comes from tvn_password; the 'old' that stood in the password column goes into
  // neither value. The leading "s" in the first one is the user's salt.
  ASSERT_FALSE(pool.QueryRow("SELECT password, old_passwords FROM users WHERE id = 1").Scan(password, old));
  // SHA-512 of the bytes "spa\ss\x41" and of "pa\ss\x41".
  EXPECT_EQ(password,
            "297095b36ab1b12079a34f4fe7b5600894ccd99148c3ea4e047a575eec0697a27a487200cdcf29e01a02cc66c7047e0b15f6664cc4"
            "86fe397d08b46b609b9389");
  // The list holds a single entry, the hash made without the salt. The two values differ by that
  // one leading byte of input, so mixing them up would fail both checks.
  EXPECT_EQ(old, (std::vector<std::string>{"673ddd5c311702085811ffbca32ea1c26198b22605af4c9bed4eb329ca5bb9e134fb1084"
                                           "d184f6d86f99ffc917c00b0477a18c85988834eccfcd3559aa8bc970"}));
}

}  // namespace
