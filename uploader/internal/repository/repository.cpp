/*
 * Stores upload records, thumbnails and quota counters in Postgres, and also reads and marks the
 * separate "file_info" table. The factories at the end wrap a connection pool in a
 * `PostgresRepository`; on a database without the tables, `InitModel` has to run before the other
 * calls. Steps that must hold together run through `InTx`, and rows are marked with a time instead
 * of being removed, so queries for live rows filter on that mark. `CheckAndUpdateQuota` charges an
 * entity's counters up front, and the charge comes back through `RollbackQuota`, the replacement
 * of a part or the deletion of the file, which all end in `Refund`.
 */
#include "uploader/internal/repository/repository.h"

#include <algorithm>
#include <map>

#include "uploader/internal/repository/columns.h"
#include "uploader/internal/utils/utils.h"

// A file's parts are no column; they are read from their own table.
template <>
struct db::Codec<std::vector<uploader::internal::model::FilePart>> {};

namespace uploader::internal::repository {

namespace {

using model::File;
using model::FileInfo;
using model::FilePart;
using model::Quota;
using model::Thumbnail;
using utils::NewHTTPError;

// Can be run again on a database that has the tables: a missing column is added, while a column
// already there keeps its type even if the text here changes. `files` comes first because the
// other tables reference it. The unique indexes do not look at `deleted_at`, so a file marked
// deleted still holds its key and a thumbnail marked deleted still holds its `file_id`.
// `ExecScript` cuts the text at each semicolon, so no statement may contain one.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (id serial PRIMARY KEY);
ALTER TABLE files ADD COLUMN IF NOT EXISTS created_at timestamptz,
  ADD COLUMN IF NOT EXISTS updated_at timestamptz, ADD COLUMN IF NOT EXISTS deleted_at timestamptz,
  ADD COLUMN IF NOT EXISTS key text, ADD COLUMN IF NOT EXISTS type text,
  ADD COLUMN IF NOT EXISTS parent_entity_type text, ADD COLUMN IF NOT EXISTS parent_entity_id text,
  ADD COLUMN IF NOT EXISTS mime_type text, ADD COLUMN IF NOT EXISTS original_name text,
  ADD COLUMN IF NOT EXISTS size bigint, ADD COLUMN IF NOT EXISTS state integer,
  ADD COLUMN IF NOT EXISTS multipart_write_id text, ADD COLUMN IF NOT EXISTS thumbnail_id integer,
  ADD COLUMN IF NOT EXISTS download_link text, ADD COLUMN IF NOT EXISTS preview_link text,
  ADD COLUMN IF NOT EXISTS share_link text, ADD COLUMN IF NOT EXISTS expire_time timestamptz;
CREATE INDEX IF NOT EXISTS idx_files_deleted_at ON files (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS uix_files_key ON files (key);
CREATE INDEX IF NOT EXISTS idx_files_thumbnail_id ON files (thumbnail_id);

CREATE TABLE IF NOT EXISTS file_parts (id serial PRIMARY KEY);
ALTER TABLE file_parts ADD COLUMN IF NOT EXISTS created_at timestamptz,
  ADD COLUMN IF NOT EXISTS updated_at timestamptz, ADD COLUMN IF NOT EXISTS deleted_at timestamptz,
  ADD COLUMN IF NOT EXISTS file_id integer REFERENCES files (id), ADD COLUMN IF NOT EXISTS part_number integer,
  ADD COLUMN IF NOT EXISTS info text, ADD COLUMN IF NOT EXISTS size bigint,
  ADD COLUMN IF NOT EXISTS parent_entity_type text, ADD COLUMN IF NOT EXISTS parent_entity_id text;
CREATE INDEX IF NOT EXISTS idx_file_parts_deleted_at ON file_parts (deleted_at);
CREATE INDEX IF NOT EXISTS idx_file_parts_file_id ON file_parts (file_id);

CREATE TABLE IF NOT EXISTS thumbnails (id serial PRIMARY KEY);
ALTER TABLE thumbnails ADD COLUMN IF NOT EXISTS created_at timestamptz,
  ADD COLUMN IF NOT EXISTS updated_at timestamptz, ADD COLUMN IF NOT EXISTS deleted_at timestamptz,
  ADD COLUMN IF NOT EXISTS key text, ADD COLUMN IF NOT EXISTS file_id integer REFERENCES files (id),
  ADD COLUMN IF NOT EXISTS mime_type text, ADD COLUMN IF NOT EXISTS size bigint;
CREATE INDEX IF NOT EXISTS idx_thumbnails_deleted_at ON thumbnails (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS uix_thumbnails_key ON thumbnails (key);
CREATE UNIQUE INDEX IF NOT EXISTS uix_thumbnails_file_id ON thumbnails (file_id);

CREATE TABLE IF NOT EXISTS quota (id serial PRIMARY KEY);
ALTER TABLE quota ADD COLUMN IF NOT EXISTS created_at timestamptz,
  ADD COLUMN IF NOT EXISTS updated_at timestamptz, ADD COLUMN IF NOT EXISTS deleted_at timestamptz,
  ADD COLUMN IF NOT EXISTS entity_type text NOT NULL, ADD COLUMN IF NOT EXISTS entity_id text NOT NULL,
  ADD COLUMN IF NOT EXISTS daily_started timestamptz NOT NULL, ADD COLUMN IF NOT EXISTS daily_used bigint,
  ADD COLUMN IF NOT EXISTS monthly_started timestamptz NOT NULL, ADD COLUMN IF NOT EXISTS monthly_used bigint;
CREATE INDEX IF NOT EXISTS idx_quota_deleted_at ON quota (deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_entity_quota ON quota (entity_type, entity_id);
)sql";

// Run only when `InitModel` is asked for it. Where the table is absent, `AddFileInfo` ends with
// its "does not exist" error.
constexpr std::string_view kFileInfoSchema = R"sql(
CREATE TABLE IF NOT EXISTS file_info (id bigserial PRIMARY KEY);
ALTER TABLE file_info ADD COLUMN IF NOT EXISTS key text, ADD COLUMN IF NOT EXISTS create_user_id bigint,
  ADD COLUMN IF NOT EXISTS domain_id bigint, ADD COLUMN IF NOT EXISTS owner_id bigint,
  ADD COLUMN IF NOT EXISTS size bigint, ADD COLUMN IF NOT EXISTS history_time timestamptz,
  ADD COLUMN IF NOT EXISTS history_user_id bigint, ADD COLUMN IF NOT EXISTS history_reason text,
  ADD COLUMN IF NOT EXISTS salt text, ADD COLUMN IF NOT EXISTS mime_type text,
  ADD COLUMN IF NOT EXISTS original_name text, ADD COLUMN IF NOT EXISTS part_index integer,
  ADD COLUMN IF NOT EXISTS ready boolean, ADD COLUMN IF NOT EXISTS data_state text,
  ADD COLUMN IF NOT EXISTS creation_time timestamptz, ADD COLUMN IF NOT EXISTS preview_link text,
  ADD COLUMN IF NOT EXISTS share_link text;
)sql";

using columns::kFileCols;
using columns::kPartCols;
using columns::kQuotaCols;
using columns::kThumbCols;

// Builds a statement from fixed pieces, mostly a column list between two halves of SQL. It adds no
// blanks, so the pieces must bring their own. Values go through the numbered parameters instead.
std::string S(std::string_view a, std::string_view b, std::string_view c = "") {
  return std::string(a) + std::string(b) + std::string(c);
}

// An absent time stays absent instead of turning into some formatted moment: the expiry queries
// ask for `expire_time IS NOT NULL`, so a file without an expiry is never picked up by them.
std::optional<std::string> Opt(const std::optional<core::Time>& t) {
  if (!t) return std::nullopt;
  return db::detail::FormatTime(*t);
}

// Rows of the "file_info" queries.
struct ColumnName {
  // `AddFileInfo` selects `column_name` under the alias `name` to fit this field.
  std::string name;
  static constexpr auto fields() { return std::make_tuple(dyn::F("name", &ColumnName::name, dyn::kNone, "name")); }
};
struct KeyRow {
  std::string key;
  static constexpr auto fields() { return std::make_tuple(dyn::F("key", &KeyRow::key, dyn::kNone, "key")); }
};
// The query in `GetFilesToProcess` selects these columns in the order of `fields()`; change both
// together. The two owner ids are optional because a row may have neither.
struct ToProcess {
  int64_t id = 0, size = 0;
  std::string key, mime_type, original_name;
  std::optional<int64_t> domain_id, organization_id;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &ToProcess::id, dyn::kNone, "id"),
                           dyn::F("key", &ToProcess::key, dyn::kNone, "key"),
                           dyn::F("size", &ToProcess::size, dyn::kNone, "size"),
                           dyn::F("mime_type", &ToProcess::mime_type, dyn::kNone, "mime_type"),
                           dyn::F("original_name", &ToProcess::original_name, dyn::kNone, "original_name"),
                           dyn::F("domain_id", &ToProcess::domain_id, dyn::kNone, "domain_id"),
                           dyn::F("organization_id", &ToProcess::organization_id, dyn::kNone, "organization_id"));
  }
};
// Keeps no state but the pool, so what one call leaves for the next is in the database. Single
// statements mostly run straight on the pool; a method whose statements must succeed or fail
// together passes them to `InTx`.
class PostgresRepository : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // The statements run one by one outside a transaction. After a failure the earlier ones stay
  // done, and a later call passes over them thanks to their `IF NOT EXISTS`.
  core::Error InitModel(bool with_file_info) override {
    if (with_file_info) TC_CHECK(ExecScript(kFileInfoSchema));
    return ExecScript(kSchema);
  }

  // Writes the file and its parts in one transaction and fills in the ids the tables gave. After
  // an error the rows are rolled back, but `f` may already carry ids from the attempt, so use them
  // only on success. The quota is not touched here.
  core::Error CreateFileMetadata(File& f) override {
    return InTx([&](db::Tx& tx) -> core::Error {
      auto rows = TC_TRY(tx.Query(
          S("INSERT INTO files (", columns::kFileInsert,
            ") VALUES (now(), now(), $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id"),
          f.key, f.type, f.parent_entity_type, f.parent_entity_id, f.mime_type, f.original_name, f.size, f.state,
          f.multipart_write_id, f.thumbnail_id, f.download_link, f.preview_link, f.share_link, Opt(f.expire_time)));
      if (!rows.Next()) return db::ErrNoRows;
      TC_CHECK(rows.Scan(f.id));
      // The parts need the id just returned: `file_parts.file_id` references `files`, so the
      // file's row has to be inserted before them.
      for (auto& p : f.parts) {
        p.file_id = f.id;
        TC_CHECK(InsertPart(tx, p));
      }
      return nullptr;
    });
  }

  // Rewrites the file's row from `f` and inserts those of its parts that are not stored yet. A
  // stored state of 2 accepts any new state; another one accepts only itself. With 3 stored, an
  // update carrying 3 passes and one carrying 2 gets the 409.
  core::Error UpdateFileMetadata(File& f) override {
    return InTx([&](db::Tx& tx) -> core::Error {
      // The statement that rewrites the row checks its state: a file completed meanwhile is never
      // set back to partial. The row stays locked to the end, so a deletion or another part of
      // the same file waits: a part sent twice at once is replaced (and refunded) once, and a
      // deleted file gains none.
      auto updated = TC_TRY(tx.Query(
          "UPDATE files SET updated_at = now(), key = $2, type = $3, parent_entity_type = $4, "
          "parent_entity_id = $5, mime_type = $6, original_name = $7, size = $8, state = $9, "
          "multipart_write_id = $10, thumbnail_id = $11, download_link = $12, preview_link = $13, "
          "share_link = $14, expire_time = $15 WHERE id = $1 AND deleted_at IS NULL AND (state = 2 OR state = $9) "
          "RETURNING id",
          f.id, f.key, f.type, f.parent_entity_type, f.parent_entity_id, f.mime_type, f.original_name, f.size, f.state,
          f.multipart_write_id, f.thumbnail_id, f.download_link, f.preview_link, f.share_link, Opt(f.expire_time)));
      // No row came back either because the file is gone or because its state forbids the change.
      // The second query tells the two apart by whether a live row exists; the value of the state
      // plays no part in the choice.
      if (!updated.Next()) {
        int32_t state = 0;
        core::Error e =
            tx.QueryRow("SELECT coalesce(state, 0) FROM files WHERE id = $1 AND deleted_at IS NULL", f.id).Scan(state);
        if (e == db::ErrNoRows) return NewHTTPError(404, core::Sprintf("file metadata not found by id=%d", f.id));
        if (e) return e;
        return NewHTTPError(409, "Invalid file state: file is not partial");
      }
      for (auto& p : f.parts) {
        // A part with a file id is taken as stored. A caller can therefore read a file with its
        // parts through `GetFileMetadataByKey`, append one with `file_id` 0 and have only that one
        // written.
        if (p.file_id != 0) continue;
        p.file_id = f.id;
        // A part sent again replaces the earlier record of its number; what the replaced one
        // was charged goes back to whom it was charged to.
        auto replaced =
            TC_TRY(tx.Query("UPDATE file_parts SET deleted_at = now() WHERE file_id = $1 AND part_number = $2 AND "
                            "deleted_at IS NULL RETURNING coalesce(size, 0)::bigint, "
                            "coalesce(parent_entity_type, ''), coalesce(parent_entity_id, '')",
                            p.file_id, p.part_number));
        Refunds back;
        while (replaced.Next()) {
          int64_t size = 0;
          std::string type, id;
          TC_CHECK(replaced.Scan(size, type, id));
          back.Add(type, id, size);
        }
        // The refund and the new row share the transaction: if the insert fails, the earlier part
        // is live again and its charge stands. The charge for the new part is not made here.
        TC_CHECK(back.Pay(tx));
        TC_CHECK(InsertPart(tx, p));
      }
      return nullptr;
    });
  }

  // Marks the file and its parts and refunds their charges in one transaction. `f.id` selects the
  // row; the amounts come from the database, not from `f`. The thumbnail's own row is left as it
  // is; `f.thumbnail_id` tells the caller which one it was.
  core::Error DeleteFileMetadata(File& f) override {
    bool gone = false;
    TC_CHECK(InTx([&](db::Tx& tx) -> core::Error {
      // The mark comes first and only the deletion that made it refunds: of two deletions of one
      // file (two requests, a request and a cleaner) the later changes no row and pays nothing back.
      auto marked = TC_TRY(tx.Query(
          S("UPDATE files SET deleted_at = now() WHERE id = $1 AND deleted_at IS NULL", kMarkedFileReturns), f.id));
      // `InTx` hands back only an error, so whether a row was marked leaves through the captured
      // `gone`. With no row marked the transaction commits without a change, and the 404 is made
      // afterwards.
      gone = TC_TRY(SettleDeleted(tx, marked, f));
      return nullptr;
    }));
    if (!gone) return NewHTTPError(404, core::Sprintf("file metadata not found by id=%d", f.id));
    return nullptr;
  }

  // Differs from `DeleteFileMetadata` in that a file that no longer qualifies is a plain false and
  // no error, since a list of expired files may be out of date by the time each is deleted. An
  // expiry equal to `now` counts as passed.
  core::Result<bool> DeleteExpiredPartialFileMetadata(File& f, core::Time now) override {
    bool gone = false;
    TC_CHECK(InTx([&](db::Tx& tx) -> core::Error {
      // One statement decides: a file committed, deleted or given a later expiry since it was
      // read is left alone.
      auto marked = TC_TRY(tx.Query(S("UPDATE files SET deleted_at = now() WHERE id = $1 AND deleted_at IS NULL AND "
                                      "state = 2 AND expire_time IS NOT NULL AND expire_time <= $2",
                                      kMarkedFileReturns),
                                    f.id, db::detail::FormatTime(now)));
      gone = TC_TRY(SettleDeleted(tx, marked, f));
      return nullptr;
    }));
    return gone;
  }

  // Leaves `parts` unfilled, unlike the lookup by key.
  core::Result<File> GetFileMetadataByID(uint32_t id) override {
    auto r = db::Get<File>(*pool_, S("SELECT ", kFileCols, " FROM files WHERE id = $1 AND deleted_at IS NULL"), id);
    if (!r.ok() && r.error() == db::ErrNoRows)
      return NewHTTPError(404, core::Sprintf("file metadata not found by id=%d", id));
    return r;
  }

  // The file and its parts are read by two statements outside a transaction, so a change made
  // between them can show in the parts and not in the file.
  core::Result<File> GetFileMetadataByKey(const std::string& key) override {
    auto r = db::Get<File>(*pool_, S("SELECT ", kFileCols, " FROM files WHERE key = $1 AND deleted_at IS NULL"), key);
    if (!r.ok() && r.error() == db::ErrNoRows)
      return NewHTTPError(404, core::Sprintf("file metadata not found by key=%s", key));
    if (!r.ok()) return r.error();
    r->parts = TC_TRY(Parts(r->id));
    return r;
  }

  core::Result<std::vector<File>> GetExpiredPartialFilesMetadata(core::Time now, int limit) override {
    return GetExpiredPartialFilesMetadataAfter(now, 0, limit);
  }

  // Pages by id instead of by offset, so files deleted between two calls do not shift the next
  // page. With expired partial files 4, 9 and 12, `after_id` 4 and a limit of 2 give 9 and 12;
  // passing 12 then gives an empty list. A caller that fails to delete some file can still move
  // past it.
  core::Result<std::vector<File>> GetExpiredPartialFilesMetadataAfter(core::Time now, uint32_t after_id,
                                                                      int limit) override {
    // Zero or a negative limit means the default page of 50, not an empty or unlimited one.
    if (limit <= 0) limit = 50;
    auto files = TC_TRY(db::Select<File>(*pool_,
                                         S("SELECT ", kFileCols,
                                           " FROM files WHERE deleted_at IS NULL AND expire_time IS NOT NULL AND "
                                           "expire_time <= $1 AND state = $2 AND id > $3 ORDER BY id LIMIT $4"),
                                         db::detail::FormatTime(now), 2, after_id, limit));
    // One more query for each file of the page, so the limit also bounds the number of queries.
    for (auto& f : files) f.parts = TC_TRY(Parts(f.id));
    return files;
  }

  // Asks for state 3 where the partial queries ask for 2. It has no limit and does not fill
  // `parts`.
  core::Result<std::vector<File>> GetExpiredFilesMetadata(core::Time now) override {
    return db::Select<File>(*pool_,
                            S("SELECT ", kFileCols,
                              " FROM files WHERE deleted_at IS NULL AND expire_time IS NOT NULL AND "
                              "expire_time <= $1 AND state = $2"),
                            db::detail::FormatTime(now), 3);
  }

  // Inserts the thumbnail and points the file at it in one transaction, so neither is seen without
  // the other. `uix_thumbnails_file_id` allows one row per file, counting rows marked deleted, so
  // an insert for a file that already has one fails.
  core::Error CreateThumbnail(Thumbnail& t) override {
    return InTx([&](db::Tx& tx) -> core::Error {
      // The file's row is locked first: a deletion either came before (and no live file is
      // found here) or waits, and then finds this thumbnail on the row it marks.
      uint32_t live = 0;
      if (core::Error e =
              tx.QueryRow("SELECT id FROM files WHERE id = $1 AND deleted_at IS NULL FOR UPDATE", t.file_id).Scan(live))
        return e == db::ErrNoRows ? NewHTTPError(404, core::Sprintf("file metadata not found by id=%d", t.file_id)) : e;
      auto rows = TC_TRY(tx.Query(
          S("INSERT INTO thumbnails (", columns::kThumbInsert, ") VALUES (now(), now(), $1, $2, $3, $4) RETURNING id"),
          t.key, t.file_id, t.mime_type, t.size));
      if (!rows.Next()) return db::ErrNoRows;
      TC_CHECK(rows.Scan(t.id));
      return tx
          .Exec("UPDATE files SET updated_at = now(), thumbnail_id = $1 WHERE id = $2 AND deleted_at IS NULL", t.id,
                t.file_id)
          .error();
    });
  }

  // Marking a thumbnail that is unknown or already marked changes no row and is still a success.
  // The file's `thumbnail_id` keeps its value.
  core::Error DeleteThumbnail(const Thumbnail& t) override {
    return InTx([&](db::Tx& tx) -> core::Error {
      return tx.Exec("UPDATE thumbnails SET deleted_at = now() WHERE id = $1 AND deleted_at IS NULL", t.id).error();
    });
  }

  core::Result<Thumbnail> GetThumbnail(uint32_t id) override {
    auto r = db::Get<Thumbnail>(*pool_,
                                S("SELECT ", kThumbCols, " FROM thumbnails WHERE id = $1 AND deleted_at IS NULL"), id);
    if (!r.ok() && r.error() == db::ErrNoRows)
      return NewHTTPError(404, core::Sprintf("thumbnail not found by id=%d", id));
    return r;
  }

  // An entity without a row is an empty optional and not an error: it has not been charged yet.
  // The counters are returned as stored, even when their period has run out; only
  // `CheckAndUpdateQuota` starts a new period.
  core::Result<std::optional<Quota>> GetEntityQuota(const std::string& type, const std::string& id) override {
    auto r = db::Get<Quota>(*pool_,
                            S("SELECT ", kQuotaCols,
                              " FROM quota WHERE entity_type = $1 AND entity_id = $2 AND deleted_at IS NULL "
                              "ORDER BY id LIMIT 1"),
                            type, id);
    if (!r.ok() && r.error() == db::ErrNoRows) return std::optional<Quota>();
    if (!r.ok()) return r.error();
    return std::optional<Quota>(std::move(*r));
  }

  // Checks and charges `size` in one step. In `allow` the `daily_used` and `monthly_used` fields
  // hold the allowances, not what was used. In the result they hold the amount just charged, ready
  // to be passed to `RollbackQuota`. Without `allow` nothing is checked or charged and the result
  // is empty, which `RollbackQuota` accepts as nothing to do.
  core::Result<std::optional<Quota>> CheckAndUpdateQuota(int64_t size, const std::optional<Quota>& allow) override {
    if (!allow) return std::optional<Quota>();
    Quota charge;
    core::Error err = InTx([&](db::Tx& tx) -> core::Error {
      // The row lock makes charges to one entity wait for each other. Without it, two requests of
      // 10 bytes could both read 90 used of 100 and both pass, leaving 110.
      auto lock = [&]() {
        return db::Get<Quota>(tx,
                              S("SELECT ", kQuotaCols,
                                " FROM quota WHERE entity_type = $1 AND entity_id = $2 AND deleted_at IS NULL "
                                "ORDER BY id LIMIT 1 FOR UPDATE"),
                              allow->entity_type, allow->entity_id);
      };
      core::Time now = core::Now();
      std::string nows = db::detail::FormatTime(now);
      auto row = lock();
      // The first charge of an entity finds no row to lock, so one is created with zero counters
      // and then locked. If another request creates it at the same moment, the upsert adds 0 to
      // that row and the second `lock` reads its counters.
      if (!row.ok() && row.error() == db::ErrNoRows) {
        TC_CHECK(Upsert(tx, allow->entity_type, allow->entity_id, nows, nows, 0));
        row = lock();
      }
      if (!row.ok()) return row.error();
      Quota q = *row;
      // A period runs from its stored start and not from midnight: a day begun at 10:00 still
      // counts a request at 09:59 the next morning, while one at 10:00 starts a new day from zero.
      // The month below is 720 hours, that is 30 days, whatever the calendar says.
      if (now.Sub(q.daily_started).Hours() >= 24.0) {
        q.daily_used = 0;
        q.daily_started = now;
        TC_CHECK(WriteCounters(tx, q));
      }
      if (now.Sub(q.monthly_started).Hours() >= 720.0) {
        q.monthly_used = 0;
        q.monthly_started = now;
        TC_CHECK(WriteCounters(tx, q));
      }
      // A sum past the largest count is over any allowance.
      int64_t daily = 0, monthly = 0;
      // Reaching the allowance exactly is permitted: with 90 used of 100, a size of 10 passes and
      // 11 is refused. A refusal rolls the transaction back, including a reset or a new row made
      // above; the next request simply makes them again.
      if (__builtin_add_overflow(q.daily_used, size, &daily) || daily > allow->daily_used)
        return NewHTTPError(413, core::Sprintf("request violates daily quota. allowed: %d, used: %d, need: %d bytes",
                                               allow->daily_used, q.daily_used, size));
      if (__builtin_add_overflow(q.monthly_used, size, &monthly) || monthly > allow->monthly_used)
        return NewHTTPError(413, core::Sprintf("request violates monthly quota. allowed: %d, used: %d, need: %d bytes",
                                               allow->monthly_used, q.monthly_used, size));
      // `Upsert` adds `size` to the counters but overwrites the period starts, so the current ones
      // must be handed in, or the charge would also move the periods.
      TC_CHECK(Upsert(tx, q.entity_type, q.entity_id, db::detail::FormatTime(q.daily_started),
                      db::detail::FormatTime(q.monthly_started), size));
      charge.entity_type = q.entity_type;
      charge.entity_id = q.entity_id;
      charge.daily_used = charge.monthly_used = size;
      charge.daily_started = q.daily_started;
      charge.monthly_started = q.monthly_started;
      return nullptr;
    });
    if (err) return err;
    return std::optional<Quota>(charge);
  }

  // Gives back a charge made by `CheckAndUpdateQuota`. Reading `daily_used` alone is enough,
  // because that method sets both amounts to the same size.
  core::Error RollbackQuota(const std::optional<Quota>& charge) override {
    if (!charge) return nullptr;
    return InTx([&](db::Tx& tx) { return Refund(tx, charge->entity_type, charge->entity_id, charge->daily_used); });
  }

  // When several rows share the key, only the one with the lowest id is marked. A row already
  // marked gets the new time and counts as found.
  core::Error UpdateFileInfoAsDeleted(const std::string& key, core::Time t) override {
    // Only the deletion mark changes; the cloud owns the rest of the row.
    auto r =
        TC_TRY(pool_->Exec("UPDATE file_info SET history_time = $1 WHERE id = (SELECT id FROM file_info WHERE "
                           "key = $2 ORDER BY id LIMIT 1) AND key = $2",
                           db::detail::FormatTime(t), key));
    if (r.rows_affected == 0) return NewHTTPError(404, core::Sprintf("file info not found by key=%s", key));
    return nullptr;
  }

  // The live file with the highest id, without its parts. When there is none, `db::ErrNoRows`
  // comes back as it is and not as a 404.
  core::Result<File> GetLastFileMetadata() override {
    return db::Get<File>(*pool_,
                         S("SELECT ", kFileCols, " FROM files WHERE deleted_at IS NULL ORDER BY id DESC LIMIT 1"));
  }

  // Overwrites the counters with those in `q`, where a charge adds to them. It takes no lock
  // between the caller's read and this write, so a charge made in between is lost. An id without a
  // live row is no error.
  core::Error UpdateQuota(const Quota& q) override {
    return pool_
        ->Exec(
            "UPDATE quota SET updated_at = now(), daily_started = $2, daily_used = $3, monthly_started = $4, "
            "monthly_used = $5 WHERE id = $1 AND deleted_at IS NULL",
            q.id, db::detail::FormatTime(q.daily_started), q.daily_used, db::detail::FormatTime(q.monthly_started),
            q.monthly_used)
        .error();
  }

  core::Error AddFileInfo(FileInfo& info) override {
    // The cloud's table lacks some of the record's columns: only the ones there are written.
    auto cols = TC_TRY(db::Select<ColumnName>(*pool_,
                                              "SELECT column_name::text AS name FROM information_schema.columns "
                                              "WHERE table_schema = current_schema() AND table_name = $1",
                                              FileInfo::kTable));
    if (cols.empty()) return core::errors::New("fileInfo table does not exist");
    auto has = [&](std::string_view c) {
      return std::any_of(cols.begin(), cols.end(), [&](const ColumnName& n) { return n.name == c; });
    };
    std::string names, params;
    std::vector<db::Arg> args;
    // Names, placeholders and arguments grow together, and the number is taken after the argument
    // is stored, so a skipped column leaves no gap. If the table has no `domain_id`, then `key` is
    // $1, `create_user_id` $2 and `owner_id` $3.
    auto add = [&](std::string_view col, db::Arg a) {
      if (!has(col)) return;
      names += (names.empty() ? "" : ", ") + std::string(col);
      args.push_back(std::move(a));
      params += (params.empty() ? "$" : ", $") + std::to_string(args.size());
    };
    add("key", info.key), add("create_user_id", info.create_user_id), add("domain_id", info.domain_id);
    add("owner_id", info.owner_id), add("size", info.size), add("history_time", OptTime(info.history_time));
    add("history_user_id", info.history_user_id), add("history_reason", info.history_reason);
    add("salt", info.salt), add("mime_type", info.mime_type), add("original_name", info.original_name);
    add("part_index", info.part_index), add("ready", info.ready), add("data_state", info.data_state);
    add("creation_time", OptTime(info.creation_time)), add("preview_link", info.preview_link);
    add("share_link", info.share_link);
    // The number of arguments is known only at run time, hence the list form of the query.
    auto rows = TC_TRY(pool_->QueryArgs(
        "INSERT INTO " + std::string(FileInfo::kTable) + " (" + names + ") VALUES (" + params + ") RETURNING id",
        args));
    if (!rows.Next()) return db::ErrNoRows;
    return rows.Scan(info.id);
  }

  // Uses the same conditions as `GetFilesToProcess`, so for one `start_id` it counts what the
  // pages from there on will deliver, as long as the table does not change.
  core::Result<int64_t> CountTotalFilesToProcess(int64_t start_id) override {
    int64_t n = 0;
    TC_CHECK(pool_->QueryRow("SELECT COUNT(*) from file_info WHERE id > $1 AND ready=true", start_id).Scan(n));
    return n;
  }

  // Returns up to 20 files and the highest id among them, which is the `start_id` for the next
  // page. An empty page comes with 0 and ends the walk; passing that 0 on would start again from
  // the beginning. The files get no id of their own, as the row's id belongs to `file_info`.
  core::Result<std::pair<std::vector<File>, int64_t>> GetFilesToProcess(int64_t start_id) override {
    auto rows = TC_TRY(db::Select<ToProcess>(
        *pool_,
        "SELECT id, key, size, mime_type, original_name, domain_id, organization_id FROM file_info "
        "WHERE ready = true AND id > $1 ORDER BY id LIMIT 20",
        start_id));
    std::pair<std::vector<File>, int64_t> out{{}, 0};
    for (const auto& r : rows) {
      File f;
      f.key = r.key;
      f.size = r.size;
      f.mime_type = r.mime_type;
      f.original_name = r.original_name;
      // The domain wins when both owners are set, and 0 counts as absent like NULL. A row with
      // domain 0 and organization 7 becomes "organization" with id "7"; a row with neither leaves
      // both fields unset.
      if (r.domain_id.value_or(0) != 0) {
        f.parent_entity_type = "domain";
        f.parent_entity_id = std::to_string(*r.domain_id);
      } else if (r.organization_id.value_or(0) != 0) {
        f.parent_entity_type = "organization";
        f.parent_entity_id = std::to_string(*r.organization_id);
      }
      out.first.push_back(std::move(f));
      out.second = std::max(out.second, r.id);
    }
    return out;
  }

  // Joins the table to itself: `f` is the row that refers to a thumbnail and `t` the thumbnail's
  // own row. A thumbnail referred to by two rows is listed twice. Read the keys before
  // `RemoveThumbnailsFromFileInfo`, whose mark takes rows out of this result.
  core::Result<std::vector<std::string>> GetThumbnailsKeysFromFileInfo() override {
    auto rows = TC_TRY(db::Select<KeyRow>(*pool_,
                                          "SELECT t.key FROM file_info f JOIN file_info t ON t.id = f.thumbnail_id "
                                          "WHERE t.history_time IS NULL"));
    std::vector<std::string> keys;
    for (auto& r : rows) keys.push_back(std::move(r.key));
    return keys;
  }

  // The inner `history_time` is that of the referring row, so thumbnails are marked when a row not
  // yet marked points at them.
  core::Error RemoveThumbnailsFromFileInfo() override {
    return pool_
        ->Exec(
            "UPDATE file_info SET history_time = now() WHERE id IN (SELECT thumbnail_id FROM file_info WHERE "
            "thumbnail_id IS NOT NULL AND history_time IS NULL)")
        .error();
  }

  // Closes the pool itself, also for others that share it.
  void Close() override { pool_->Close(); }

 private:
  // Does for the argument list of `AddFileInfo` what `Opt` does for a typed query.
  static db::Arg OptTime(const std::optional<core::Time>& t) {
    return t ? db::Arg(db::detail::FormatTime(*t)) : db::Arg();
  }

  // One statement at a time: prepared statements take no lists.
  core::Error ExecScript(std::string_view script) {
    // The last piece needs no closing semicolon, and blank pieces are skipped: "A; B;" followed by
    // a line break runs A and B and drops the rest. The first error ends the run.
    size_t i = 0;
    while (i < script.size()) {
      size_t j = script.find(';', i);
      if (j == std::string_view::npos) j = script.size();
      std::string_view stmt = script.substr(i, j - i);
      if (stmt.find_first_not_of(" \n\t") != std::string_view::npos) TC_CHECK(pool_->Exec(stmt).error());
      i = j + 1;
    }
    return nullptr;
  }

  // Commits when `steps` returns no error and rolls back otherwise. The steps must use the
  // transaction they are given: a statement sent through `pool_` would not be part of it and would
  // survive a rollback.
  template <class F>
  core::Error InTx(F&& steps) {
    auto tx = TC_TRY(pool_->Begin());
    core::Error err = steps(*tx);
    // The caller gets the error that stopped the steps; the outcome of the rollback is dropped so
    // that it cannot hide it.
    if (err) {
      (void)tx->Rollback();
      return err;
    }
    return tx->Commit();
  }

  // Expects `p.file_id` to be set already and fills in `p.id`.
  static core::Error InsertPart(db::Tx& tx, FilePart& p) {
    auto rows = TC_TRY(tx.Query(S("INSERT INTO file_parts (", columns::kPartInsert,
                                  ") VALUES (now(), now(), $1, $2, $3, $4, $5, $6) RETURNING id"),
                                p.file_id, p.part_number, p.info, p.size, p.parent_entity_type, p.parent_entity_id));
    if (!rows.Next()) return db::ErrNoRows;
    return rows.Scan(p.id);
  }

  // Sorted by id, the order of arrival, and not by part number: if part 1 is sent again after part
  // 2, the list is 2, 1. Code that needs the numbers in order has to sort.
  core::Result<std::vector<FilePart>> Parts(uint32_t file_id) {
    return db::Select<FilePart>(
        *pool_, S("SELECT ", kPartCols, " FROM file_parts WHERE file_id = $1 AND deleted_at IS NULL ORDER BY id"),
        file_id);
  }

  // The same $5 feeds both counters, as a charge counts for the day and the month alike. For an
  // existing row the amounts are added and the period starts replaced; a size of 0 therefore only
  // makes sure that the row exists.
  static core::Error Upsert(db::Tx& tx, const std::string& type, const std::string& id, const std::string& daily,
                            const std::string& monthly, int64_t size) {
    return tx
        .Exec(S("INSERT INTO quota (", columns::kQuotaInsert,
                ") VALUES (now(), now(), $1, $2, $3, $5, $4, $5) "
                "ON CONFLICT (entity_type, entity_id) DO UPDATE SET updated_at = now(), "
                "daily_started = EXCLUDED.daily_started, monthly_started = EXCLUDED.monthly_started, "
                "daily_used = quota.daily_used + EXCLUDED.daily_used, "
                "monthly_used = quota.monthly_used + EXCLUDED.monthly_used"),
              type, id, daily, monthly, size)
        .error();
  }

  // Stores the values as they are, which is right only while the caller holds the row's lock, as
  // `CheckAndUpdateQuota` does when it starts a new period.
  static core::Error WriteCounters(db::Tx& tx, const Quota& q) {
    return tx
        .Exec(
            "UPDATE quota SET updated_at = now(), daily_started = $2, daily_used = $3, monthly_started = $4, "
            "monthly_used = $5 WHERE id = $1",
            q.id, db::detail::FormatTime(q.daily_started), q.daily_used, db::detail::FormatTime(q.monthly_started),
            q.monthly_used)
        .error();
  }

  // What a deleted file's row and parts were charged, gathered by the entity charged.
  class Refunds {
   public:
    // Amounts without a complete entity, or not above zero, have nobody to go back to or nothing
    // to give. The rest are summed, so parts of 30 and 40 charged to one entity become a single
    // refund of 70.
    void Add(const std::string& type, const std::string& id, int64_t amount) {
      if (type.empty() || id.empty() || amount <= 0) return;
      int64_t& sum = by_entity_[{type, id}];
      // On overflow the builtin has already stored the wrapped sum, so it is replaced by the
      // largest value.
      if (__builtin_add_overflow(sum, amount, &sum)) sum = INT64_MAX;
    }
    core::Error Pay(db::Tx& tx) const {
      for (const auto& [entity, amount] : by_entity_) TC_CHECK(Refund(tx, entity.first, entity.second, amount));
      return nullptr;
    }

   private:
    std::map<std::pair<std::string, std::string>, int64_t> by_entity_;
  };

  // Appended directly to the condition of an `UPDATE`, hence the leading blank. The order must
  // match the `Scan` in `SettleDeleted`, and the `coalesce` calls turn NULL into plain values its
  // variables can hold.
  static constexpr std::string_view kMarkedFileReturns =
      " RETURNING coalesce(size, 0)::bigint, coalesce(state, 0), coalesce(parent_entity_type, ''), "
      "coalesce(parent_entity_id, ''), coalesce(thumbnail_id, 0)";

  // After a file's row was marked deleted (`marked`: what the mark returned, no row when none
  // was): marks its parts and gives back what they and the file were charged; f's thumbnail id
  // becomes the row's, which a thumbnail made meanwhile may have set.
  static core::Result<bool> SettleDeleted(db::Tx& tx, db::Rows& marked, File& f) {
    // No row means that this call did not make the mark, so it must neither touch the parts nor
    // refund.
    if (!marked.Next()) return false;
    int64_t size = 0;
    int32_t state = 0;
    std::string entity_type, entity_id;
    uint32_t thumbnail = 0;
    TC_CHECK(marked.Scan(size, state, entity_type, entity_id, thumbnail));
    f.thumbnail_id = thumbnail;
    auto parts =
        TC_TRY(tx.Query("UPDATE file_parts SET deleted_at = now() WHERE file_id = $1 AND deleted_at IS NULL "
                        "RETURNING coalesce(size, 0)::bigint, coalesce(parent_entity_type, ''), "
                        "coalesce(parent_entity_id, '')",
                        f.id));
    Refunds back;
    int64_t parts_sum = 0;
    bool charged_by_part = false;
    while (parts.Next()) {
      int64_t part = 0;
      std::string type, id;
      TC_CHECK(parts.Scan(part, type, id));
      if (__builtin_add_overflow(parts_sum, part, &parts_sum)) parts_sum = INT64_MAX;
      // One part with a complete entity is enough to decide that the upload was charged by its
      // parts, even if that part's size is 0.
      if (!type.empty() && !id.empty()) charged_by_part = true;
      back.Add(type, id, part);
    }
    // Parts charged one by one carry the whole charge of their upload. Otherwise the file's
    // entity paid its size; a partial upload without a declared size whose parts carry no
    // charge (rows from before parts kept theirs) paid for its parts.
    if (!charged_by_part) {
      // With uncharged parts of 40 and 60, a partial file of size 0 gives its entity 100 back.
      // With a size of 150 the refund is 150, whatever the parts add up to. Had the parts named
      // their entities, each would get its own amount and the file's size would not be refunded on
      // top.
      bool by_parts = state == static_cast<int32_t>(model::FileState::kPartial) && size == 0;
      back.Add(entity_type, entity_id, by_parts ? parts_sum : size);
    }
    TC_CHECK(back.Pay(tx));
    return true;
  }

  // A counter is never made negative.
  static core::Error Refund(db::Tx& tx, const std::string& type, const std::string& id, int64_t amount) {
    // The two counters are changed by separate statements because they start over at different
    // times. If 50 comes back after a new day has begun, a daily counter of 0 stays as it is while
    // a monthly one of 300 drops to 250. A counter below the amount is left alone, not cut to
    // zero.
    TC_CHECK(tx.Exec("UPDATE quota SET updated_at = now(), daily_used = daily_used - $3 WHERE entity_type = $1 AND "
                     "entity_id = $2 AND deleted_at IS NULL AND daily_used >= $3",
                     type, id, amount)
                 .error());
    return tx
        .Exec(
            "UPDATE quota SET updated_at = now(), monthly_used = monthly_used - $3 WHERE entity_type = $1 AND "
            "entity_id = $2 AND deleted_at IS NULL AND monthly_used >= $3",
            type, id, amount)
        .error();
  }

  // Shared with whoever passed it in, so it may be in use outside this class.
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace

// The ping makes an unreachable database fail here instead of at the first query. The tables are
// not created; that is left to `InitModel`.
core::Result<std::unique_ptr<Repository>> NewPostgresRepository(const std::string& url) {
  auto pool = TC_TRY(db::Pool::Open(url));
  TC_CHECK(pool->Ping());
  return std::unique_ptr<Repository>(std::make_unique<PostgresRepository>(std::move(pool)));
}

// For a caller that already has a pool. Nothing is checked here, so a connection problem shows at
// the first call, and `Close` on the repository closes the caller's pool too.
std::unique_ptr<Repository> NewPostgresRepositoryOnPool(std::shared_ptr<db::Pool> pool) {
  return std::make_unique<PostgresRepository>(std::move(pool));
}

}  // namespace uploader::internal::repository
