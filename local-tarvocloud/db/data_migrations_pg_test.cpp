// Migrations that change rows that already exist, each run once against rows seeded just
// before it: one database walks up the chain, stopping before every such migration to seed
// the rows it works on, then applying it alone and reading what it left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local-tarvocloud/db/migrate.h"
#include "testing/pg/pg.h"

namespace {

using local_tarvocloud::db::Migrate;
using local_tarvocloud::db::MigrationsUpTo;
using local_tarvocloud::db::ReadMigrations;

// Rows as text: cells joined by "|", rows by "\n", NULL as "NULL".
std::string Text(db::Pool& pool, const std::string& sql) {
  // A failed query comes back as text starting with "error: ", so the caller's string comparison
  // fails and shows the database's message without a second error path.
  auto rows = pool.Query(sql);
  if (!rows.ok()) return "error: " + rows.error().Message();
  std::string out;
  while (rows->Next()) {
    // The separator goes in front of a row once something has been written, so there is no
    // trailing newline, and a query without rows gives an empty string.
    if (!out.empty()) out += "\n";
    for (int i = 0; i < rows->ColumnCount(); i++) {
      db::Cell c = rows->At(i);
      if (i) out += "|";
      // The null flag is read before the text, which keeps NULL apart from an empty string: face
      // 55 after migration 60 has two empty strings and reads "55||", where two NULLs would read
      // "55|NULL|NULL". Booleans arrive in PostgreSQL's text form, "t" or "f".
      out += c.null ? "NULL" : std::string(c.text);
    }
  }
  return out;
}

// The wanted text must match to the character, row order included, so a query that can return
// several rows sorts them itself. Aggregates such as count(DISTINCT ...) and bool_and fold values
// that differ on each run, like the random salts, into one stable row.
struct Check {
  std::string sql, want;
};

// Cases have to stay in rising order of number, since Migrate only moves forward: a lower number
// placed later would find its migration already recorded, and the count of gorp_migrations rows
// would not grow. Seeds also lean on earlier cases: 27 files its rows under domains 10 and 11 from
// case 4, and 126 adds faces to list 80 and file 82 from case 89. Removing a seeded row can
// therefore break a later case.
struct Case {
  // Must be the leading number of exactly one embedded migration. Neighbours such as 38 and 39
  // work, because going up to number - 1 then has nothing left to apply.
  int number;                     // the migration; the database is at the one before it
  // Statements run in this order, so rows that others refer to come first. Column names are those
  // of the schema at that point: 17 is seeded through users.password and
  // token_confirm.hashed_password, and its checks read the same values back as tvn_password and
  // password. The list may be empty when earlier rows are enough, as for 38, which counts seven
  // users: 1, 2, 20, 21, 30, 31 and 32.
  std::vector<std::string> seed;  // rows in the form the tables have before it
  std::vector<Check> checks;      // read right after it
};

// Ids are unique across cases: the rows of earlier cases stay and go through the later
// migrations too, as an upgraded database's rows do.
const std::vector<Case>& Cases() {
  // Seeds pair rows that have to change with near misses. In 134 number 86 (ab12) stays live as
  // AB12 and its twin 97 in list 84 is closed, while 98 keeps its 2020 time, 101 stays live in
  // list 85, and 99 (a_1) is no twin of 100 (AX1), though an underscore would match X in a LIKE
  // pattern. In 135 only 102 becomes video/mp4: 103 is deleted, 104 ends in upper-case .MP4, 105
  // already has a specific type and 106 ends in .txt.
  static const std::vector<Case> cases = {
      {4,
       {"INSERT INTO users (id, title, password, email) VALUES (1, 'one', 'p1', 'one@x'), (2, 'two', 'p2', 'two@x')",
        "INSERT INTO domain (id, create_user_id, create_time, name, secret, mm_size) VALUES "
        "(10, 1, '2019-01-02 03:04:05', 'd10', 'k10', 0), (11, 2, '2019-02-03 04:05:06', 'd11', 'k11', 0)"},
       {{"SELECT domain_id, name, create_user_id, create_time FROM role ORDER BY domain_id",
         "10|admin|1|2019-01-02 03:04:05\n11|admin|2|2019-02-03 04:05:06"},
        {"SELECT ur.user_id, r.domain_id, ur.from_time, ur.from_user_id, ur.to_time, ur.to_user_id FROM user_role ur "
         "JOIN role r ON r.id = ur.role_id ORDER BY ur.user_id",
         "1|10|2019-01-02 03:04:05|1|NULL|NULL\n2|11|2019-02-03 04:05:06|2|NULL|NULL"}}},
      {12,
       {"INSERT INTO users (id, title, password, email) VALUES (20, 'empty', 'p', ''), (21, 'set', 'p', 'set@x')"},
       {{"SELECT id, email FROM users WHERE id IN (20, 21) ORDER BY id", "20|NULL\n21|set@x"}}},
      {17,
       {"INSERT INTO users (id, title, password, email) VALUES (30, '  ', 'p30', NULL), (31, 'Bob', 'p31', 'b@x'), "
        "(32, '', 'p32', 'c@x')",
        "INSERT INTO token_confirm (id, ttl, email, hashed_password, token, token_type, token_status, salt) "
        "VALUES (33, 60, 'b@x', 'hashed', 't33', 'signup', 'new', 'salt')"},
       {{"SELECT id, tvn_password, email, title FROM users WHERE id IN (20, 30, 31, 32) ORDER BY id",
         "20|p|unspecified20@unspecified.invalid|empty\n"
         "30|p30|unspecified30@unspecified.invalid|unspecified30@unspecified.invalid\n"
         "31|p31|b@x|Bob\n32|p32|c@x|c@x"},
        {"SELECT id, password FROM token_confirm WHERE id = 33", "33|hashed"}}},
      {27,
       {"INSERT INTO mm_export_file (id, reason, create_time, expiration_time, mime_type, file_name, original_name, "
        "size, domain_id, partial_file, delete_time) VALUES "
        "(40, 'r', '2020-01-01 00:00:00+00', '2020-02-01 00:00:00+00', 'video/mp4', 'k40', 'a.mp4', 100, 10, false, "
        "NULL), "
        "(41, 'r', '2020-01-02 00:00:00+00', '2020-02-02 00:00:00+00', 'image/jpeg', 'k41', 'b.jpg', 7, 11, false, "
        "'2020-01-03 00:00:00+00')"},
       {{"SELECT m.id, f.key, f.size, f.domain_id, f.create_time AT TIME ZONE 'UTC', f.history_time AT TIME ZONE "
         "'UTC' FROM mm_export_file m JOIN file_info f ON f.id = m.file_info_id ORDER BY m.id",
         "40|k40|100|10|2020-01-01 00:00:00|NULL\n41|k41|7|11|2020-01-02 00:00:00|2020-01-03 00:00:00"},
        {"SELECT count(*) FROM information_schema.columns WHERE (table_name = 'mm_export_file' AND column_name IN "
         "('create_time', 'delete_time', 'file_name', 'domain_id', 'size')) OR (table_name = 'file_info' AND "
         "column_name = 'mm_export_file_id')",
         "0"},
        {"SELECT is_nullable FROM information_schema.columns WHERE table_name = 'mm_export_file' AND column_name = "
         "'file_info_id'",
         "NO"}}},
      {33,
       {"INSERT INTO file_info (id, key, size, domain_id, create_time) VALUES (42, 'k42', 1, 10, now()), "
        "(43, 'k43', 1, 10, now())"},
       {{"SELECT count(*) = count(DISTINCT salt), bool_and(salt ~ '^[0-9A-Za-z]{32}$') FROM file_info", "t|t"},
        {"SELECT count(*) FROM pg_proc WHERE proname = 'gen_random_string'", "0"},
        {"SELECT column_default FROM information_schema.columns WHERE table_name = 'file_info' AND column_name = "
         "'salt'",
         "NULL"}}},
      {38,
       {},
       {{"SELECT count(*), bool_and(locale = 'en') FROM users", "7|t"},
        {"SELECT id, locale FROM token_confirm", "33|en"},
        {"SELECT table_name, column_default FROM information_schema.columns WHERE column_name = 'locale' AND "
         "table_name IN ('users', 'token_confirm') ORDER BY table_name",
         "token_confirm|NULL\nusers|NULL"}}},
      {39,
       {},
       {{"SELECT f.key, f.original_name, f.mime_type FROM file_info f WHERE f.key IN ('k40', 'k41', 'k42') ORDER BY "
         "f.key",
         "k40|a.mp4|video/mp4\nk41|b.jpg|image/jpeg\nk42|file|application/octet-stream"}}},
      {42,
       {"INSERT INTO file_info (id, key, size, domain_id, create_time, history_time) VALUES "
        "(44, 'k44', 1, 10, now(), now())"},
       {{"SELECT key, data_state FROM file_info WHERE key IN ('k40', 'k41', 'k44') ORDER BY key",
         "k40|present\nk41|deleted\nk44|deleted"}}},
      {43,
       {"INSERT INTO users (id, title, password, email, tvn_password, locale, create_time, tvn_change_time, vk_id, "
        "fb_id, google_id) VALUES "
        "(50, 't', 'p', 'u50@x', 'p', 'en', '2020-01-01 00:00:00+00', '2020-01-01 00:00:00+00', 'vk50', NULL, NULL), "
        "(51, 't', 'p', 'u51@x', 'p', 'en', '2020-01-01 00:00:00+00', '2020-06-01 00:00:00+00', NULL, NULL, 'g51'), "
        "(52, 't', 'p', 'u52@x', 'p', 'en', '2020-01-01 00:00:00+00', '2020-01-01 00:00:00+00', NULL, NULL, NULL), "
        "(53, 't', 'p', 'u53@x', 'p', 'en', '2020-01-01 00:00:00+00', '2020-01-01 00:00:00+00', NULL, 'fb53', NULL)"},
       {{"SELECT id, user_specified_password FROM users WHERE id BETWEEN 50 AND 53 ORDER BY id",
         "50|f\n51|t\n52|t\n53|f"}}},
      {53,
       {"INSERT INTO user_device (id, user_id, device_type, device_token, create_time) VALUES "
        "(45, 1, 'gcm', 't45', now())"},
       {{"SELECT id, locale FROM user_device", "45|en"},
        {"SELECT column_default FROM information_schema.columns WHERE table_name = 'user_device' AND column_name = "
         "'locale'",
         "NULL"}}},
      {59,
       {"INSERT INTO file_info (id, key, size, domain_id, create_time, data_state, salt) VALUES "
        "(60, 'thumb60', 1, 10, now(), 'present', 's')",
        "UPDATE mm_export_file SET thumbnail_id = 60 WHERE id = 40"},
       {{"SELECT key, thumbnail_id FROM file_info WHERE key IN ('k40', 'k41') ORDER BY key", "k40|60\nk41|NULL"}}},
      {60,
       {"INSERT INTO organization (id, name) VALUES (43, 'Lists')",
        "INSERT INTO users (id, title, password, email, tvn_password, locale, organization_id) VALUES "
        "(41, 't', 'p', 'u41@x', 'p', 'en', 43)",
        "INSERT INTO face_list (id, name, organization_id) VALUES (44, 'f44', 43)",
        "INSERT INTO face (id, face_list_id, file_info_id) VALUES (55, 44, 42)"},
       {{"SELECT id, name, comment FROM face", "55||"},
        {"SELECT column_name, column_default FROM information_schema.columns WHERE table_name = 'face' AND "
         "column_name IN ('name', 'comment') ORDER BY column_name",
         "comment|NULL\nname|NULL"}}},
      {64,
       {"INSERT INTO tvn_sync_armed_mode (id, domain_id, turned_on_time, turned_on_user_id, turned_off_time, "
        "turned_off_user_id) VALUES (61, 10, '2020-01-01 00:00:00+00', 1, NULL, NULL), "
        "(62, 10, '2020-01-01 00:00:00+00', 1, '2020-01-02 00:00:00+00', 1)"},
       {{"SELECT id, turned_on_status, turned_off_status FROM tvn_sync_armed_mode ORDER BY id",
         "61|expect|NULL\n62|done|done"},
        {"SELECT is_nullable FROM information_schema.columns WHERE table_name = 'tvn_sync_armed_mode' AND "
         "column_name = 'turned_on_status'",
         "NO"}}},
      {73,
       {"INSERT INTO user_device (id, user_id, device_type, device_token, create_time, locale) VALUES "
        "(63, 1, 'apns', 't63', now(), 'ru'), (64, 1, 'apns', 't64', now(), 'zh'), "
        "(65, 1, 'apns', 't65', now(), 'de'), (66, 1, 'apns', 't66', now(), NULL), "
        "(67, 1, 'apns', 't67', now(), 'RU')"},
       {{"SELECT id, locale FROM user_device WHERE id >= 63 ORDER BY id", "63|ru\n64|zh\n65|en\n66|NULL\n67|en"}}},
      {77,
       {"INSERT INTO organization (id, name) VALUES (47, 'Faces')",
        "INSERT INTO users (id, title, password, email, tvn_password, locale, organization_id) VALUES "
        "(48, 't', 'p', 'u48@x', 'p', 'en', 47)",
        "INSERT INTO face_list (id, name, organization_id) VALUES (46, 'f46', 47), (45, 'f45', 47)",
        "INSERT INTO face (id, face_list_id, file_info_id, name, comment) VALUES (56, 46, 42, 'n', 'c'), "
        "(57, 46, 43, 'n', 'c')"},
       {{"SELECT count(*), count(DISTINCT vms_id), bool_and(vms_id ~ '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-'), "
         "bool_and(description = ''), bool_and(score = 0.5) FROM face_list",
         "3|3|t|t|t"},
        {"SELECT count(*), count(DISTINCT vms_id), bool_and(vms_id ~ '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-') "
         "FROM face",
         "3|3|t"}}},
      {78,
       {},
       {{"SELECT count(DISTINCT face_list_vms_id), bool_and(face_list_vms_id ~ '^[0-9a-f]{8}-[0-9a-f]{4}-4'), "
         "count(*) FILTER (WHERE face_list_vms_id = vms_id) FROM face",
         "3|t|0"}}},
      {89,
       {"INSERT INTO organization (id, name, history_time) VALUES (70, 'Shop', NULL), (71, 'Old', now())",
        "INSERT INTO users (id, title, password, email, tvn_password, locale, organization_id) VALUES "
        "(73, 'x', 'p', 'u73@x', 'p', 'en', 70), (72, 'Shop', 'p', 'u72@x', 'p', 'en', 70), "
        "(74, 'Old', 'p', 'u74@x', 'p', 'en', 71), (79, 'Shop', 'p', 'u79@x', 'p', 'en', NULL)",
        "INSERT INTO domain (id, create_user_id, create_time, name, secret, mm_size, history_time) VALUES "
        "(75, NULL, now(), 'Shop', 'k75', 0, NULL), (76, NULL, now(), 'Old', 'k76', 0, NULL), "
        "(77, NULL, now(), 'Shop', 'k77', 0, now()), (78, 2, now(), 'Shop', 'k78', 0, NULL)",
        "INSERT INTO face_list (id, name, organization_id) VALUES (80, 'faces', 70)",
        "INSERT INTO file_info (id, key, size, domain_id, organization_id, create_time, data_state, salt) VALUES "
        "(81, 'k81', 1, NULL, 70, now(), 'present', 's'), (82, 'k82', 1, 10, NULL, now(), 'present', 's')",
        "INSERT INTO storage_quota (id, domain_id, organization_id, organization_daily_quota, "
        "organization_monthly_quota) VALUES (83, NULL, 70, 5, 150)"},
       {{"SELECT id, create_user_id FROM domain WHERE id BETWEEN 75 AND 78 ORDER BY id",
         "75|72\n76|NULL\n77|NULL\n78|2"},
        {"SELECT id, owner_id FROM face_list WHERE id IN (44, 45, 46, 80) ORDER BY id", "44|41\n45|48\n46|48\n80|72"},
        {"SELECT id, owner_id FROM file_info WHERE id IN (81, 82) ORDER BY id", "81|72\n82|NULL"},
        {"SELECT id, owner_id, user_daily_quota, user_monthly_quota FROM storage_quota WHERE id = 83", "83|72|5|150"},
        {"SELECT is_nullable FROM information_schema.columns WHERE table_name = 'face_list' AND column_name = "
         "'owner_id'",
         "NO"}}},
      {108,
       {"INSERT INTO lpr_list (id, owner_id, name) VALUES (84, 1, 'plates'), (85, 1, 'other')",
        "INSERT INTO lpr_number (id, number, lpr_list_id) VALUES (86, convert_to('ab12', 'UTF8'), 84), "
        "(87, convert_to('Ж123', 'UTF8'), 84)"},
       {{"SELECT id, number FROM lpr_number ORDER BY id", "86|ab12\n87|Ж123"}}},
      {119,
       {"INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) VALUES "
        "(88, 1, now(), 'd88', 0, 'vms/local'), (89, 1, now(), 'd89', 0, 'vms/virtual'), "
        "(90, 1, now(), 'd90', 0, 'device/tunnel')"},
       {{"SELECT id, type FROM domain WHERE id BETWEEN 88 AND 90 ORDER BY id",
         "88|vms/remote\n89|vms/managed\n90|device/tunnel"},
        {"SELECT column_default FROM information_schema.columns WHERE table_name = 'domain' AND column_name = 'type'",
         "'vms/remote'::character varying"}}},
      {123,
       {"INSERT INTO users (id, title, password, email, tvn_password, locale, salt) VALUES "
        "(91, 't', 'old', 'u91@x', 'pa\\ss', 'en', 's'), (92, 't', 'old', 'u92@x', 'x', 'en', NULL)"},
       {{"SELECT id, password FROM users WHERE id IN (91, 92) ORDER BY id",
         // SHA-512 of "spa\ss" and of "x".
         "91|3b6490d7cab4144fb0f453aabb283cc561d4da0b51ae42c8266b0e32e9390a1dc265ace7bf32b00bebcd9b7ac1a493462887010eee"
         "2fa570af301ce699c260c0\n"
         "92|a4abd4448c49562d828115d13a1fccea927f52b4d5459297f8b43e42da89238bc13626e43dcb38ddb082488927ec904fb42057443"
         "983e88585179d50551afe62"}}},
      {126,
       {"INSERT INTO face (id, face_list_id, file_info_id, change_time, name, comment, meta) VALUES "
        "(93, 80, 82, '2000-01-01 00:00:00+00', 'n', 'c', "
        "'{\"title\": \"T\", \"department\": \"D\", \"surname\": \"S\", \"additionalComment\": \"C\"}'), "
        "(94, 80, 82, '2000-01-01 00:00:00+00', 'n', 'c', '{\"title\": \"only\"}'), "
        "(95, 80, 82, '2000-01-01 00:00:00+00', 'n', 'c', NULL)"},
       {{"SELECT id, title, department, surname, additional_comment, change_time > '2001-01-01' FROM face WHERE id >= "
         "93 ORDER BY id",
         "93|T|D|S|C|t\n94|only|NULL|NULL|NULL|t\n95|NULL|NULL|NULL|NULL|t"}}},
      {129,
       {"INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type) VALUES "
        "(96, 1, now(), 'd96', 0, 'vms/remote')"},
       {{"SELECT id, type FROM domain WHERE id IN (88, 89, 90, 96) ORDER BY id",
         "88|vms/on-site\n89|vms/managed\n90|device/tunnel\n96|vms/on-site"},
        {"SELECT column_default FROM information_schema.columns WHERE table_name = 'domain' AND column_name = 'type'",
         "'vms/on-site'::character varying"}}},
      {134,
       {"INSERT INTO lpr_number (id, number, lpr_list_id, history_time) VALUES "
        "(97, 'AB12', 84, NULL), (98, 'Ab12', 84, '2020-01-01 00:00:00+00'), (99, 'a_1', 84, NULL), "
        "(100, 'AX1', 84, NULL), (101, 'aB12', 85, NULL)"},
       {{"SELECT id, number, history_time IS NOT NULL, history_time = '2020-01-01 00:00:00+00' FROM lpr_number "
         "ORDER BY id",
         // The oldest of each list's live case-twins stays; deleted ones keep their time.
         "86|AB12|f|NULL\n87|Ж123|f|NULL\n97|AB12|t|f\n98|AB12|t|t\n99|A_1|f|NULL\n100|AX1|f|NULL\n101|AB12|f|NULL"}}},
      {135,
       {"INSERT INTO file_info (id, key, size, domain_id, create_time, data_state, salt, original_name, mime_type, "
        "history_time) VALUES "
        "(102, 'k102', 1, 10, now(), 'present', 's', 'a.mp4', 'application/octet-stream', NULL), "
        "(103, 'k103', 1, 10, now(), 'deleted', 's', 'b.mp4', 'application/octet-stream', now()), "
        "(104, 'k104', 1, 10, now(), 'present', 's', 'c.MP4', 'application/octet-stream', NULL), "
        "(105, 'k105', 1, 10, now(), 'present', 's', 'd.mkv', 'video/x-matroska', NULL), "
        "(106, 'k106', 1, 10, now(), 'present', 's', 'e.mp4.txt', 'text/plain', NULL)"},
       {{"SELECT id, mime_type FROM file_info WHERE id BETWEEN 102 AND 106 ORDER BY id",
         "102|video/mp4\n103|application/octet-stream\n104|application/octet-stream\n105|video/x-matroska\n"
         "106|text/plain"}}},
      {144,
       {"INSERT INTO users (id, title, password, email, tvn_password, locale) VALUES "
        "(107, 't', 'p', 'u107@x', '', 'en'), (108, 't', 'p', 'u108@x', 'pa\\ss', 'en')"},
       {{"SELECT id, old_passwords FROM users WHERE id IN (107, 108) ORDER BY id",
         // SHA-512 of "pa\ss".
         "107|NULL\n"
         "108|{1c8a68a3bb7b63c91921a892fb81f2fa88e60af8f0256d23e471eaf872930c573693a45bc1dd37063f61bedc6673642ed21297"
         "ec56d033867e153a860c859168}"}}},
  };
  // Two cases need tracing. In 89 list 80 of organization 70 (Shop) goes to user 72, titled Shop,
  // not to 73 of the same organization or to 79, which has the title but no organization. Domain
  // 75, named Shop, gets 72 too; 76 (organization 71 has a history_time) and 77 (so has the
  // domain) stay NULL, and 78 keeps user 2. In 43 the flag is false for 50 and 53, which have an
  // outside login id and equal times; 51 changed later and 52 has no such id, so both are true.
  return cases;
}

// The chain is applied step by step into an empty database.
class DataMigrationsPg : public tctest::pg::DatabaseTest {
 protected:
  // A database that already held the finished schema would have its migrations recorded, and no
  // table would be left in the earlier form the seeds are written for.
  DataMigrationsPg() : DatabaseTest(Schema::kEmpty) {}
};

// One test walks all the cases, because each builds on the tables and rows left by those before
// it. A failed migration or seed ends the walk through ASSERT, as later steps could not make
// sense; the row count and the checks use EXPECT, so one wrong value still lets the remaining
// cases report theirs.
TEST_F(DataMigrationsPg, EachChangesTheRowsItFinds) {
  auto all = ReadMigrations();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  db::Pool& pool = Pool();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.number);
    // Closes the distance from the previous case: after case 4, the round for case 12 applies what
    // is numbered 5 to 11 and leaves 12 for after the seed.
    core::Error err = Migrate(pool, MigrationsUpTo(*all, c.number - 1));
    ASSERT_FALSE(err) << err.Message();
    for (const auto& s : c.seed) {
      // The server gets what the C++ literal leaves: 'pa\\ss' in cases 123 and 144 is pa\ss with
      // one backslash. Case 123 expects it hashed behind the salt s, hence the digest of spa\ss,
      // while user 92 with a NULL salt gets the digest of x alone.
      auto r = pool.Exec(s);
      ASSERT_TRUE(r.ok()) << s << ": " << r.error().Message();
    }
    // The migration alone.
    auto before = Text(pool, "SELECT count(*) FROM gorp_migrations");
    err = Migrate(pool, MigrationsUpTo(*all, c.number));
    ASSERT_FALSE(err) << err.Message();
    // Guards against a case that proves nothing: with no migration of this number the count would
    // stay the same, and with two it would rise by two.
    EXPECT_EQ(std::stoi(Text(pool, "SELECT count(*) FROM gorp_migrations")), std::stoi(before) + 1);
    // Has to happen before the next round, whose migrations may change the same rows again.
    for (const auto& check : c.checks) EXPECT_EQ(Text(pool, check.sql), check.want) << check.sql;
  }
  // The rows of every case go through the rest of the chain too.
  core::Error err = Migrate(pool, *all);
  // This last run covers whatever follows the last case's number, plus names without a number,
  // which MigrationsUpTo leaves out. A later migration that cannot cope with the seeded rows, say
  // by adding a constraint they break, fails here.
  ASSERT_FALSE(err) << err.Message();
}

}  // namespace
