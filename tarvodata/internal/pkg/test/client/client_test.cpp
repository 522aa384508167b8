// The in-process dictionary client over freshly migrated catalogues: the four maps, and a
// stored descriptor that is not JSON.
#include "tarvodata/internal/pkg/test/client/client.h"

#include <gtest/gtest.h>

#include "tarvodata/internal/app/dictionary/schema/registry.h"
#include "tarvodata/internal/app/dictionary/table/table.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::pkg::test::client {
namespace {

// Gives each test its own empty database with both catalogues migrated, so the changes one test
// makes to the tables are not seen by another.
class DictionaryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    // Migrate returns an error that is false on success. Both migrations are needed, since the
    // client reads the schema catalogue and the table catalogue.
    ASSERT_FALSE(app::dictionary::schema::PostgresRepository(db).Migrate());
    ASSERT_FALSE(app::dictionary::table::PostgresRepository(db).Migrate());
    client = NewDictionaryClient(db);
  }
  // A failed ASSERT here returns from this helper only; the calling test is marked failed but
  // carries on with its next statement.
  void Exec(std::string_view sql) {
    auto r = db->GetConnection().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  // Members are destroyed in reverse order, so client and db let go of their connection before the
  // database itself goes.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<postgres::Postgres> db;
  std::shared_ptr<DictionaryClient> client;
};

TEST_F(DictionaryClientTest, Maps) {
  auto tables = client->GetEventsTables();
  ASSERT_TRUE(tables.ok()) << tables.error().Message();
  // These tables come from the migration alone; the test inserts none.
  EXPECT_EQ(*tables, (engine::EventsTables{"events", "alerts", "pos_events", "audit_events", "counter_events"}));

  auto cols = client->GetSchemaColumns();
  ASSERT_TRUE(cols.ok()) << cols.error().Message();
  EXPECT_TRUE(cols->empty());  // no storage migration has registered a column yet
  // The second read must see this row, which also shows that the client does not reuse its earlier
  // empty answer.
  Exec("INSERT INTO columns (name, type, is_nullable, table_name) VALUES ('camera', 'String', false, 'events')");
  cols = client->GetSchemaColumns();
  ASSERT_TRUE(cols.ok()) << cols.error().Message();
  EXPECT_EQ(*cols, (storage::datatype::StorageColumnsTypes{{"events.camera", "String"}}));

  auto fields = client->GetFieldsDescriptors();
  ASSERT_TRUE(fields.ok()) << fields.error().Message();
  // The count is tied to the seeded catalogue, so adding or removing a seeded field means changing
  // it, as with the translations below.
  EXPECT_EQ(fields->size(), 100u);
  ASSERT_TRUE(fields->count("listedItem.item_id"));
  EXPECT_EQ(fields->at("listedItem.item_id").Key, "detector_listedItem_item_id");

  auto tr = client->GetFieldsValuesTranslations();
  ASSERT_TRUE(tr.ok()) << tr.error().Message();
  EXPECT_EQ(tr->size(), 422u);
  // The same field, language and value with two vendors must give two texts, which proves that the
  // vendor is part of the key.
  EXPECT_EQ(tr->Get("detector.type", "ru", "NoHeadSegment", "quomela"), "Каска");
  EXPECT_EQ(tr->Get("detector.type", "ru", "NoHeadSegment", "acme"), "Детектор экипировки (СИЗ): Голова");
}

TEST_F(DictionaryClientTest, ADescriptorThatIsNotJSONFailsTheRead) {
  // A jsonb column would refuse the malformed text at the UPDATE, so the column becomes text first
  // and the error arises in the client's read.
  Exec("ALTER TABLE events_fields ALTER COLUMN descriptor TYPE text");
  Exec("UPDATE events_fields SET descriptor = '{broken' WHERE name = 'camera'");
  auto fields = client->GetFieldsDescriptors();
  ASSERT_FALSE(fields.ok());
  EXPECT_TRUE(fields.error().Message().starts_with("failed to fetch events fields from the database: "))
      << fields.error().Message();
}

TEST_F(DictionaryClientTest, AJSONBDescriptorOfTheWrongShapeFailsTheRead) {
  // Valid JSON, so the column accepts it, but key holds a number where the descriptor needs a
  // string. One bad row fails the whole read rather than being left out.
  Exec(R"(UPDATE events_fields SET descriptor = '{"key":5,"type":"set"}' WHERE name = 'camera')");
  auto fields = client->GetFieldsDescriptors();
  ASSERT_FALSE(fields.ok());
  EXPECT_EQ(fields.error().Message(),
            "failed to fetch events fields from the database: json: cannot unmarshal number into Go struct field "
            "FieldDescriptor.key of type string");
}

}  // namespace
}  // namespace tarvodata::internal::pkg::test::client
