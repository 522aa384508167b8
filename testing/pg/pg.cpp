/*
 * Creates and drops PostgreSQL databases through short administrative connections, and gives each
 * one to an owning handle whose destructor drops it. Empty and Clone are the two ways to a handle.
 * CloudDatabase migrates one template on first use and clones it from then on, so a test pays for
 * a copy and not for the migrations. DatabaseTest gets its own and its further databases through
 * Make.
 */
#include "testing/pg/pg.h"

#include <cstdlib>
#include <mutex>

#include "local-tarvocloud/db/migrate.h"
#include "platform/db/find.h"

namespace tctest::pg {

std::string ServerURL() {
  const char* u = std::getenv("TC_PG_URL");
  return u ? std::string(u) : std::string();
}

std::string WithDatabase(const std::string& url, const std::string& dbname) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url + " dbname=" + dbname;
  size_t path = url.find('/', scheme + 3);
  size_t query = url.find('?', scheme + 3);
  std::string head = url.substr(0, std::min(path, query));
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + dbname + tail;
}

namespace {

std::string NewName(const char* prefix) {
  std::string id = core::NewUUID();
  std::string out = prefix;
  for (char c : id)
    if (c != '-') out += c;
  return out.substr(0, 40);
}

// Database names here are ours (letters, digits, underscores): safe as identifiers.
core::Error Admin(const std::string& stmt) {
  // Connects to the server's own address, since PostgreSQL refuses to drop the database a session
  // is connected to.
  auto pool = db::Pool::Open(ServerURL(), {.max_open_conns = 1, .max_idle_conns = 0});
  if (!pool.ok()) return pool.error();
  core::Error err;
  // Success or any other error ends the loop at once; a busy template is tried for about 5 s (50
  // times 100 ms), then its error is returned.
  for (int attempt = 0; attempt < 50; attempt++) {
    err = (*pool)->Exec(stmt).error();
    // A template that another session is copying right now: try again shortly.
    if (db::SQLState(err) != "55006") break;
    core::SleepFor(100 * core::Millisecond);
  }
  return err;
}

}  // namespace

// The handle's own pool closes first; FORCE then ends sessions still open elsewhere, such as those
// of a NewPool pool.
Database::~Database() {
  if (pool_) pool_->Close();
  pool_.reset();
  (void)Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

db::Pool& Database::Pool() {
  if (!pool_) pool_ = std::move(db::Pool::Open(url_).value());
  return *pool_;
}

core::Result<std::shared_ptr<db::Pool>> Database::NewPool(db::PoolOptions opts) const {
  return db::Pool::Open(url_, opts);
}

core::Result<std::unique_ptr<Database>> Database::Empty() {
  if (ServerURL().empty()) return core::errors::New("TC_PG_URL is not set");
  std::string name = NewName("tc_");
  TC_CHECK(Admin("CREATE DATABASE " + name));
  return std::unique_ptr<Database>(new Database(name, WithDatabase(ServerURL(), name)));
}

core::Result<std::unique_ptr<Database>> Database::Clone(const std::string& template_name) {
  if (ServerURL().empty()) return core::errors::New("TC_PG_URL is not set");
  std::string name = NewName("tc_");
  // PostgreSQL will not copy a database that has other sessions, hence the retries in Admin and
  // the pool closed in Template.
  TC_CHECK(Admin("CREATE DATABASE " + name + " TEMPLATE " + template_name));
  return std::unique_ptr<Database>(new Database(name, WithDatabase(ServerURL(), name)));
}

namespace {

// The migrated template of this test binary, dropped when the binary ends.
struct CloudTemplate {
  std::unique_ptr<Database> db;
  core::Error err;
};

// The static is set up once, even with several threads. A failure is kept too, so later calls
// report the same error without migrating again.
CloudTemplate& Template() {
  static CloudTemplate t = [] {
    CloudTemplate t;
    auto d = Database::Empty();
    if (!d.ok()) {
      t.err = d.error();
      return t;
    }
    {
      auto pool = (*d)->NewPool();
      if (!pool.ok()) {
        t.err = pool.error();
        return t;
      }
      t.err = local_tarvocloud::db::Migrate(**pool);
      (*pool)->Close();
    }
    t.db = std::move(d).value();
    return t;
  }();
  return t;
}

}  // namespace

core::Result<std::unique_ptr<Database>> CloudDatabase() {
  CloudTemplate& t = Template();
  if (t.err) return core::Errorf("migrating the template database: %w", t.err);
  return Database::Clone(t.db->Name());
}

std::vector<std::string> TableColumns(db::Queryer& q, std::string_view table) {
  auto cols = db::SelectColumn<std::string>(
      q,
      "SELECT column_name::text FROM information_schema.columns WHERE table_schema = current_schema() AND "
      "table_name = $1 ORDER BY ordinal_position",
      std::string(table));
  if (!cols.ok()) {
    ADD_FAILURE() << "the columns of " << table << ": " << cols.error().Message();
    return {};
  }
  if (cols->empty()) ADD_FAILURE() << "no table " << table;
  return std::move(*cols);
}

namespace {
core::Result<std::unique_ptr<Database>> Make(bool cloud) { return cloud ? CloudDatabase() : Database::Empty(); }
}  // namespace

void DatabaseTest::SetUp() {
  // A skip or a failed assertion returns from SetUp, so SetUpDatabase runs only once db_ is set.
  TC_REQUIRE_PG();
  auto d = Make(schema_ == Schema::kCloud);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  db_ = std::move(*d);
  SetUpDatabase();
}

Database* DatabaseTest::AddDatabase(Schema schema) {
  auto d = Make(schema == Schema::kCloud);
  if (!d.ok()) {
    ADD_FAILURE() << "a further database: " << d.error().Message();
    return nullptr;
  }
  // The vector holds owning pointers, so the address given out stays valid when it grows.
  more_.push_back(std::move(*d));
  return more_.back().get();
}

}  // namespace tctest::pg
