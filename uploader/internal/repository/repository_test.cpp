/*
 * Runs the PostgreSQL repository against a live test database, mostly through the Repository
 * interface. Raw SQL steps in where a test must age a period, mark a row deleted or read a row the
 * interface hides. Repo starts from a database that already has the cloud's file_info table, while
 * RepoTestMode starts empty and has InitModel create it. InitModel has to succeed before the other
 * repository calls, as they rely on its tables. The last test ties the created columns to the
 * records' field tables, so a column added on one side alone fails there.
 */
#include "uploader/internal/repository/repository.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "testing/pg/pg.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::repository {
namespace {

using model::Quota;

class Repo : public tctest::pg::DatabaseTest {
 protected:
  // False leaves file_info to the database, which already has it here; the other tables come from
  // this call.
  void SetUpDatabase() override {
    auto pool = db_->NewPool();
    ASSERT_TRUE(pool.ok());
    repo_ = NewPostgresRepositoryOnPool(*pool);
    ASSERT_FALSE(repo_->InitModel(false));
    ASSERT_FALSE(repo_->InitModel(false)) << "the schema set-up runs again unchanged";
  }
  // An allowance is a Quota whose used fields hold the limits: Allow(10, 100) permits 10 bytes a
  // day and 100 a month. RollbackQuota reads the same fields as the amounts to give back.
  static std::optional<Quota> Allow(int64_t daily, int64_t monthly, std::string id = "1") {
    Quota q;
    q.entity_type = "domain";
    q.entity_id = std::move(id);
    q.daily_used = daily;
    q.monthly_used = monthly;
    return q;
  }
  // A failed read or a missing row fails the test but still returns a zeroed Quota, so callers can
  // compare fields without dereferencing nothing.
  Quota Stored(std::string id = "1") {
    auto q = repo_->GetEntityQuota("domain", id);
    EXPECT_TRUE(q.ok() && *q);
    return q.ok() && *q ? **q : Quota{};
  }
  // Moves a period's start into the past by the database's own clock. The column is joined into
  // the text because SQL takes no parameter for a name, and without a WHERE every quota row
  // changes.
  void Age(const char* column, double hours) {
    ASSERT_FALSE(
        db_->Pool()
            .Exec(std::string("UPDATE quota SET ") + column + " = now() - make_interval(secs => $1)", hours * 3600)
            .error());
  }
  std::unique_ptr<Repository> repo_;
};

TEST_F(Repo, ChargesUpToTheAllowanceAndRefusesBeyond) {
  ASSERT_TRUE(repo_->CheckAndUpdateQuota(8, Allow(10, 100)).ok());
  // 8 + 2 lands exactly on the limit of 10, which is still accepted.
  auto ok = repo_->CheckAndUpdateQuota(2, Allow(10, 100));
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(*ok);
  // The result carries what this call charged, 2, while the stored total is 10.
  EXPECT_EQ((*ok)->daily_used, 2);
  auto over = repo_->CheckAndUpdateQuota(1, Allow(10, 100));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(utils::StatusOf(over.error()), 413);
  EXPECT_EQ(over.error().Message(), "request violates daily quota. allowed: 10, used: 10, need: 1 bytes");
  // The refused byte left both counters as they were.
  EXPECT_EQ(Stored().daily_used, 10);
  EXPECT_EQ(Stored().monthly_used, 10);
  // No allowance: nothing is checked or charged.
  auto none = repo_->CheckAndUpdateQuota(1 << 20, std::nullopt);
  // Success with an empty optional means nothing was charged, which callers must tell apart from a
  // refusal.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(Repo, PeriodsRenewAfterTheirLengthOnly) {
  ASSERT_TRUE(repo_->CheckAndUpdateQuota(10, Allow(10, 100)).ok());
  Age("daily_started", 23.9);
  EXPECT_FALSE(repo_->CheckAndUpdateQuota(1, Allow(10, 100)).ok());
  // The charge runs a moment after this statement, so the period is then at least 24 hours old and
  // renews.
  Age("daily_started", 24.0);
  EXPECT_TRUE(repo_->CheckAndUpdateQuota(3, Allow(10, 100)).ok());
  // The daily count restarts at this charge's 3, while the month, not yet over, goes from 10 to
  // 13.
  EXPECT_EQ(Stored().daily_used, 3);
  EXPECT_EQ(Stored().monthly_used, 13);
  // A monthly refusal keeps no renewal of the daily period.
  Age("daily_started", 30);
  // The daily side would pass, renewed and with 1000 allowed; the month refuses, as 13 + 95 = 108
  // is over 100.
  auto over = repo_->CheckAndUpdateQuota(95, Allow(1000, 100));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Message().find("monthly quota. allowed: 100, used: 13, need: 95"), std::string::npos);
  EXPECT_EQ(Stored().daily_used, 3);
}

TEST_F(Repo, RefundsNeverGoNegative) {
  ASSERT_TRUE(repo_->CheckAndUpdateQuota(3, Allow(10, 100)).ok());
  ASSERT_FALSE(db_->Pool().Exec("UPDATE quota SET monthly_used = 9").error());
  // The counters stand at 3 and 9. Taking 5 from 3 would go below zero, so the daily count stays 3
  // instead of dropping to 0; the monthly one becomes 9 - 5 = 4.
  ASSERT_FALSE(repo_->RollbackQuota(Allow(5, 5)));
  EXPECT_EQ(Stored().daily_used, 3);
  EXPECT_EQ(Stored().monthly_used, 4);
  // A refund for an entity with no quota row is no error.
  EXPECT_FALSE(repo_->RollbackQuota(Allow(1, 1, "nobody")));
}

// Eight threads try 40 one-byte charges against 20 allowed. The entity has no row yet, so the
// first charges also race to create it. Exactly 20 must pass: more would be overspending, fewer a
// charge lost to something other than the limit.
TEST_F(Repo, ConcurrentChargesNeverOverspend) {
  std::atomic<int> accepted{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (repo_->CheckAndUpdateQuota(1, Allow(20, 1000, "race")).ok()) accepted++;
    });
  // Destroying the jthreads joins them, so the counts below are final.
  ts.clear();
  EXPECT_EQ(accepted.load(), 20);
  EXPECT_EQ(Stored("race").daily_used, 20);
}

TEST_F(Repo, FilesPartsThumbnailsAndTheCloudMark) {
  model::File f;
  f.key = core::NewUUID();
  f.state = 2;
  f.size = 10;
  f.parent_entity_type = "domain";
  f.parent_entity_id = "1";
  f.parts = {{.part_number = 1, .info = "e1", .size = 4}};
  // Charges the file's 10 bytes up front, so that the deletion further down has something to
  // refund.
  ASSERT_TRUE(repo_->CheckAndUpdateQuota(10, Allow(100, 100)).ok());
  ASSERT_FALSE(repo_->CreateFileMetadata(f));
  // Creation writes the new row's id back into f; the thumbnail below refers to it.
  ASSERT_NE(f.id, 0u);
  f.parts.push_back({.part_number = 2, .info = "e2", .size = 6});
  // The update now carries three entries, part 1 again and part 2 twice. Rows are kept per part
  // number, so two remain and the later "e2b" wins.
  f.parts.push_back({.part_number = 2, .info = "e2b", .size = 6});
  ASSERT_FALSE(repo_->UpdateFileMetadata(f));
  auto got = repo_->GetFileMetadataByKey(f.key);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->parts.size(), 2u) << "a part sent again replaces the earlier one";
  EXPECT_EQ(got->parts[1].info, "e2b");

  model::Thumbnail t;
  t.key = core::NewUUID();
  t.file_id = f.id;
  t.mime_type = "image/jpeg";
  ASSERT_FALSE(repo_->CreateThumbnail(t));
  // The file reads back with the thumbnail's id, though the test never set it on the file.
  EXPECT_EQ(repo_->GetFileMetadataByID(f.id)->thumbnail_id, t.id);
  EXPECT_EQ(repo_->GetThumbnail(0).error().Message(), "thumbnail not found by id=0");

  ASSERT_FALSE(repo_->DeleteFileMetadata(*got));
  // Deleting the metadata also refunds the file's size to its parent entity: 10 - 10 = 0.
  EXPECT_EQ(Stored().daily_used, 0);
  auto gone = repo_->GetFileMetadataByKey(f.key);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(utils::StatusOf(gone.error()), 404);
  EXPECT_EQ(gone.error().Message(), "file metadata not found by key=" + f.key);

  // No file_info row has this key. The mark looks in that table, not in files, hence the different
  // wording of its 404.
  auto mark = repo_->UpdateFileInfoAsDeleted(f.key, core::Now());
  EXPECT_EQ(utils::StatusOf(mark), 404);
  EXPECT_EQ(mark.Message(), "file info not found by key=" + f.key);
}

// A row moves from partial to complete, never back: the statement that writes it checks the
// state it finds, so a writer that read the row earlier cannot undo a commit.
TEST_F(Repo, FilesOnlyMoveForwardToComplete) {
  struct Case {
    int32_t stored;
    bool deleted;
    int32_t written;
    int status;  // 0: written
  };
  // State 2 is partial, 3 complete. A partial row may be rewritten or committed; a complete one
  // refuses even a second commit with 409. Deletion is judged before state, so a deleted complete
  // row answers 404, not 409.
  const std::vector<Case> cases = {
      {2, false, 2, 0}, {2, false, 3, 0}, {3, false, 3, 0}, {3, false, 2, 409}, {2, true, 2, 404}, {3, true, 3, 404},
  };
  for (const auto& c : cases) {
    std::string name = core::Sprintf("%d%s -> %d", c.stored, c.deleted ? " deleted" : "", c.written);
    model::File f;
    f.key = core::NewUUID();
    f.state = c.stored;
    f.size = 3;
    ASSERT_FALSE(repo_->CreateFileMetadata(f));
    if (c.deleted) {
      ASSERT_FALSE(db_->Pool().Exec("UPDATE files SET deleted_at = now() WHERE id = $1", f.id).error());
    }
    // The write differs from the stored row in expiry and parts as well as state, so a refusal
    // that let through just one of them would show below.
    model::File w = f;
    w.state = c.written;
    w.expire_time = core::Now();
    w.parts = {{.part_number = 2, .info = "e", .size = 1}};
    core::Error e = repo_->UpdateFileMetadata(w);
    EXPECT_EQ(e ? utils::StatusOf(e) : 0, c.status) << name << (e ? ": " + e.Message() : "");
    if (c.status == 409) {
      EXPECT_EQ(e.Message(), "Invalid file state: file is not partial");
    }
    int64_t parts = -1;
    int32_t state = 0;
    bool expires = false;
    // Reads the tables directly, because the repository's own lookups do not return deleted rows.
    ASSERT_FALSE(db_->Pool()
                     .QueryRow("SELECT state, expire_time IS NOT NULL, (SELECT count(*) FROM file_parts WHERE "
                               "file_id = $1) FROM files WHERE id = $1",
                               f.id)
                     .Scan(state, expires, parts));
    EXPECT_EQ(state, c.status == 0 ? c.written : c.stored) << name;
    EXPECT_EQ(expires, c.status == 0) << name;
    EXPECT_EQ(parts, c.status == 0 ? 1 : 0) << name << ": a refused update adds no part";
  }
}

// The cleaner's deletion takes only a row that is still partial and expired when it runs,
// and refunds only then.
TEST_F(Repo, ExpiredPartialDeletionOnlyWhileStillSo) {
  struct Case {
    std::string name;
    int32_t state;
    // Offset of the expiry from now: negative is already past, nullopt leaves the file without
    // one.
    std::optional<core::Duration> expires_in;
    bool deleted, taken;
  };
  const std::vector<Case> cases = {
      {"expired partial", 2, -core::Hour, false, true}, {"expiry moved later", 2, core::Hour, false, false},
      {"committed", 3, -core::Hour, false, false},      {"no expiry", 2, std::nullopt, false, false},
      {"already deleted", 2, -core::Hour, true, false},
  };
  for (const auto& c : cases) {
    // Each case charges its own entity, "exp-0" onwards, so one case's refund cannot hide in
    // another's count. The index comes from c's address, so c must stay a reference into cases.
    std::string entity = "exp-" + std::to_string(&c - cases.data());
    ASSERT_TRUE(repo_->CheckAndUpdateQuota(7, Allow(100, 100, entity)).ok());
    model::File f;
    f.key = core::NewUUID();
    f.state = c.state;
    f.size = 7;
    f.parent_entity_type = "domain";
    f.parent_entity_id = entity;
    if (c.expires_in) f.expire_time = core::Now().Add(*c.expires_in);
    ASSERT_FALSE(repo_->CreateFileMetadata(f));
    if (c.deleted) {
      ASSERT_FALSE(db_->Pool().Exec("UPDATE files SET deleted_at = now() WHERE id = $1", f.id).error());
    }
    // A row that no longer qualifies gives false, not an error. In the already deleted case f
    // still looks expired and partial, so the answer has to come from the stored row.
    auto taken = repo_->DeleteExpiredPartialFileMetadata(f, core::Now());
    ASSERT_TRUE(taken.ok()) << c.name << ": " << taken.error().Message();
    EXPECT_EQ(*taken, c.taken) << c.name;
    // Taken rows give their 7 bytes back; the others keep the charge.
    EXPECT_EQ(Stored(entity).daily_used, c.taken ? 0 : 7) << c.name;
    EXPECT_EQ(repo_->GetFileMetadataByKey(f.key).ok(), !c.taken && !c.deleted) << c.name;
  }
}

TEST_F(Repo, ExpiryQueries) {
  for (int i = 0; i < 60; ++i) {
    model::File f;
    f.key = core::NewUUID();
    // 55 partial files and 5 complete ones, all expired a minute ago.
    f.state = i < 55 ? 2 : 3;
    f.expire_time = core::Now().Add(-core::Minute);
    ASSERT_FALSE(repo_->CreateFileMetadata(f));
  }
  auto partial = repo_->GetExpiredPartialFilesMetadata(core::Now(), 0);
  ASSERT_TRUE(partial.ok());
  // One call returns at most 50 rows, so 5 of the 55 are left for a later one.
  EXPECT_EQ(partial->size(), 50u);
  auto complete = repo_->GetExpiredFilesMetadata(core::Now());
  ASSERT_TRUE(complete.ok());
  EXPECT_EQ(complete->size(), 5u);
  // Every expiry is later than this cut-off of an hour ago, so nothing matches.
  EXPECT_EQ(repo_->GetExpiredFilesMetadata(core::Now().Add(-core::Hour))->size(), 0u);
}

TEST_F(Repo, LastFileAndCounterWrites) {
  auto none = repo_->GetLastFileMetadata();
  ASSERT_FALSE(none.ok());
  // An empty table gives the database's own no-rows error, which callers have to compare against.
  EXPECT_EQ(none.error(), db::ErrNoRows);
  std::vector<model::File> files(3);
  for (auto& f : files) {
    f.key = core::NewUUID();
    f.state = 3;
    ASSERT_FALSE(repo_->CreateFileMetadata(f));
  }
  ASSERT_FALSE(repo_->DeleteFileMetadata(files[2]));
  auto last = repo_->GetLastFileMetadata();
  ASSERT_TRUE(last.ok());
  // The newest file is deleted, so the one before it counts as the last.
  EXPECT_EQ(last->key, files[1].key);

  ASSERT_TRUE(repo_->CheckAndUpdateQuota(5, Allow(10, 100)).ok());
  // Starting from the stored quota keeps the entity's type and id, which name the row to write.
  Quota q = Stored();
  q.daily_used = 1;
  q.monthly_used = 2;
  q.daily_started = core::Now().Add(-core::Hour);
  ASSERT_FALSE(repo_->UpdateQuota(q));
  // UpdateQuota sets the counters outright: 5 becomes 1, neither added to nor reduced by it.
  EXPECT_EQ(Stored().daily_used, 1);
  EXPECT_EQ(Stored().monthly_used, 2);
  // Had the start not been written, it would lie about 3600 seconds after q's and break this
  // bound.
  EXPECT_LT(Stored().daily_started.Sub(q.daily_started).Seconds(), 1.0);
}

// The cloud's own table: counted; the queries over the columns it lacks fail.
TEST_F(Repo, CloudFileInfoQueries) {
  // PostgreSQL enforces foreign keys through triggers, so with them off the rows below need no
  // matching domain.
  ASSERT_FALSE(db_->Pool().Exec("ALTER TABLE file_info DISABLE TRIGGER ALL").error());
  ASSERT_FALSE(db_->Pool()
                   .Exec("INSERT INTO file_info (key, size, domain_id, create_time, ready) VALUES ('a', 1, 1, now(), "
                         "true), ('b', 2, 1, now(), false), ('c', 3, 1, now(), true)")
                   .error());
  auto n = repo_->CountTotalFilesToProcess(0);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // Only ready rows count: a and c, not b.
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(repo_->GetFilesToProcess(0).ok());
  EXPECT_FALSE(repo_->GetThumbnailsKeysFromFileInfo().ok());
  // An Error is true when it holds a failure, so this expects one, as the two checks above do.
  EXPECT_TRUE(repo_->RemoveThumbnailsFromFileInfo());
}

// The test mode's own table, with the two columns the pack and thumbnail queries read.
class RepoTestMode : public tctest::pg::DatabaseTest {
 protected:
  RepoTestMode() : DatabaseTest(Schema::kEmpty) {}
};

TEST_F(RepoTestMode, FileInfoRecordsAndQueries) {
  auto pool = DB().NewPool();
  ASSERT_TRUE(pool.ok());
  auto repo = NewPostgresRepositoryOnPool(*pool);
  model::FileInfo none;
  // Without the test mode the set-up makes no file_info, and AddFileInfo reports that in words of
  // its own. The later call with true adds the table to a schema already set up.
  ASSERT_FALSE(repo->InitModel(false));
  EXPECT_EQ(repo->AddFileInfo(none).Message(), "fileInfo table does not exist");
  ASSERT_FALSE(repo->InitModel(true));
  ASSERT_FALSE(
      Pool().Exec("ALTER TABLE file_info ADD COLUMN organization_id bigint, ADD COLUMN thumbnail_id bigint").error());

  std::vector<model::FileInfo> rows(25);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    r.key = "k" + std::to_string(i);
    r.size = static_cast<int64_t>(i);
    r.mime_type = "image/jpeg";
    r.original_name = "n" + std::to_string(i);
    // k3 alone is not ready, which leaves 24 of the 25 rows to process.
    r.ready = i != 3;
    // Odd rows belong to domain 7, even ones to none.
    r.domain_id = i % 2 ? std::optional<int64_t>(7) : std::nullopt;
    r.salt = "s";
    r.data_state = "1";
    r.creation_time = core::Now();
    ASSERT_FALSE(repo->AddFileInfo(r));
    ASSERT_NE(r.id, 0);
  }
  auto stored = db::Get<model::FileInfo>(Pool(),
                                         "SELECT id, key, create_user_id, domain_id, owner_id, size, history_time, "
                                         "history_user_id, history_reason, salt, mime_type, original_name, part_index, "
                                         "ready, data_state, creation_time, preview_link, share_link FROM file_info "
                                         "WHERE key = 'k5'");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(stored->domain_id, 7);
  EXPECT_EQ(stored->salt, "s");
  EXPECT_TRUE(stored->creation_time.has_value());
  EXPECT_FALSE(stored->history_time.has_value());
  // k0 has no domain, so its parent can come only from the organization.
  ASSERT_FALSE(Pool().Exec("UPDATE file_info SET organization_id = 9 WHERE key = 'k0'").error());

  EXPECT_EQ(*repo->CountTotalFilesToProcess(0), 24);
  // The argument is an id to start after, itself excluded: k21 to k24 remain.
  EXPECT_EQ(*repo->CountTotalFilesToProcess(rows[20].id), 4);
  auto pack = repo->GetFilesToProcess(0);
  ASSERT_TRUE(pack.ok()) << pack.error().Message();
  // A pack holds up to 20 files, here k0 to k20 without k3.
  ASSERT_EQ(pack->first.size(), 20u);
  // The packed files are matched to their rows by key, whatever their order, to find the largest
  // row id among them.
  int64_t highest = 0;
  for (const auto& r : rows)
    for (const auto& f : pack->first)
      if (f.key == r.key) {
        highest = std::max(highest, r.id);
        EXPECT_EQ(f.size, r.size);
        EXPECT_EQ(f.original_name, r.original_name);
        EXPECT_EQ(f.mime_type, "image/jpeg");
        if (r.key == "k0") {
          EXPECT_EQ(f.parent_entity_type, "organization");
          EXPECT_EQ(f.parent_entity_id, "9");
        } else if (r.domain_id) {
          EXPECT_EQ(f.parent_entity_type, "domain");
          EXPECT_EQ(f.parent_entity_id, "7");
        } else {
          EXPECT_EQ(f.parent_entity_type, "");
        }
      }
  // The second value is where the next call continues. Below it the pack's last id would send a
  // file twice, above it one could be skipped.
  EXPECT_EQ(pack->second, highest);
  auto rest = repo->GetFilesToProcess(pack->second);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->first.size(), 24u - 20u);
  // Nothing follows the last row, and the mark is then 0. Passed on as a start it would begin
  // again at the first row, so a caller has to stop on it.
  EXPECT_EQ(repo->GetFilesToProcess(rows.back().id)->second, 0);

  // k1 and k2 name k10 as their thumbnail, k3 names k11, which is already gone.
  ASSERT_FALSE(Pool()
                   .Exec("UPDATE file_info SET thumbnail_id = (SELECT id FROM file_info WHERE key = 'k10') WHERE key "
                         "IN ('k1', 'k2')")
                   .error());
  ASSERT_FALSE(Pool()
                   .Exec("UPDATE file_info SET thumbnail_id = (SELECT id FROM file_info WHERE key = 'k11') WHERE key "
                         "= 'k3'")
                   .error());
  ASSERT_FALSE(Pool().Exec("UPDATE file_info SET history_time = now() WHERE key = 'k11'").error());
  auto keys = repo->GetThumbnailsKeysFromFileInfo();
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  // One key per file that names a thumbnail, so k10 comes twice; k11 is left out because its
  // history_time is set.
  EXPECT_EQ(*keys, (std::vector<std::string>{"k10", "k10"}));
  // Removal sets history_time on the thumbnails' rows and keeps the rows, which is why a second
  // query finds no keys.
  ASSERT_FALSE(repo->RemoveThumbnailsFromFileInfo());
  int64_t marked = 0;
  ASSERT_FALSE(Pool().QueryRow("SELECT count(*) FROM file_info WHERE history_time IS NOT NULL").Scan(marked));
  EXPECT_EQ(marked, 2);  // k10 now, k11 before
  EXPECT_TRUE(repo->GetThumbnailsKeysFromFileInfo()->empty());
}

// Walks T's field table and gathers the column names, skipping fields that have no column. A set
// makes the comparison independent of declaration order.
template <class T>
std::set<std::string> FieldColumns() {
  std::set<std::string> out;
  dyn::ForEachField<T>([&](const auto& f) {
    if (!f.column.empty()) out.emplace(f.column);
  });
  return out;
}

// Every field a record names as a column exists after the set-up, and the set-up makes no
// column that no record reads or writes.
TEST_F(RepoTestMode, SchemaHoldsExactlyTheFieldTablesColumns) {
  auto pool = DB().NewPool();
  ASSERT_TRUE(pool.ok());
  // True is needed here, or file_info would not exist to be compared.
  ASSERT_FALSE(NewPostgresRepositoryOnPool(*pool)->InitModel(true));
  auto table = [&](std::string_view name) {
    auto cols = tctest::pg::TableColumns(Pool(), name);
    return std::set<std::string>(cols.begin(), cols.end());
  };
  EXPECT_EQ(table("files"), FieldColumns<model::File>());
  EXPECT_EQ(table("file_parts"), FieldColumns<model::FilePart>());
  EXPECT_EQ(table("thumbnails"), FieldColumns<model::Thumbnail>());
  EXPECT_EQ(table("quota"), FieldColumns<model::Quota>());
  EXPECT_EQ(table(model::FileInfo::kTable), FieldColumns<model::FileInfo>());
}

}  // namespace
}  // namespace uploader::internal::repository
