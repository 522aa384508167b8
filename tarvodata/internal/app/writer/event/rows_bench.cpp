// A message of 500 events, as the supplier sends them, made into rows: straight from its text, and decoded into objects
// first as a message that is not plain is.
#include <benchmark/benchmark.h>

#include "platform/core/core.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/writer/event/event.h"

namespace {

namespace event = tarvodata::internal::app::writer::event;
namespace datatype = tarvodata::internal::pkg::storage::datatype;

// Times two ways of turning one message text into rows. BM_RowsFromText hands the text and the
// column types to RowsFromPayload, while BM_RowsThroughObjects decodes it into an EventsDTO and
// lets a Service make the rows. Both build the message before the timed loop, expect exactly 500
// rows and report throughput in bytes of message text, so their figures can be set side by side.
// The column types come from one catalogue, whose keys must cover the fields that the message
// carries.
datatype::StorageColumnsTypes Catalogue() {
  datatype::StorageColumnsTypes c;
  // Keys read table.column, so a column is entered once for each table: these 14 columns over 5
  // tables give 70 entries.
  for (const char* t : {"events", "pos_events", "alerts", "audit_events", "counter_events"})
    for (auto [k, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"type", "String"},        {"domain__id", "Int64"},    {"team__id", "UUID"},
             {"detector_type", "String"}, {"detector_name", "String"}, {"detector_id", "String"},
             {"camera_id", "String"},   {"camera_name", "String"},  {"server_id", "String"},
             {"server_name", "String"}, {"datetime", "DateTime"},   {"group_ids", "Json"},
             {"confidence", "Float64"}, {"zone", "Int32"}})
      c[std::string(t) + "." + k] = type;
  // The calendar fields the supplier adds to every event.
  for (const char* t : {"events", "pos_events", "alerts", "audit_events", "counter_events"}) {
    for (const char* k : {"weekday", "year_month", "date", "time", "min_of_day", "min_of_day_x5", "min_of_day_x10",
                          "min_of_day_x15", "min_of_day_x30"})
      c[std::string(t) + "." + k] = "String";
    for (const char* k : {"week", "year", "month", "hour", "hour_x2", "hour_x4", "utc_offset"})
      c[std::string(t) + "." + k] = "Int32";
    for (const char* k : {"nanoseconds", "utc_nanoseconds"}) c[std::string(t) + "." + k] = "Int64";
  }
  // With the 18 calendar columns the map holds 32 columns for each of 5 tables, 160 entries.
  return c;
}

// A field added to the events here needs its column in Catalogue too, as a key without a type
// makes the text route give no rows.
std::string Message() {
  std::string events = "[";
  for (int i = 0; i < 500; i++) {
    // The comma goes before an event, not after it, so the list has no trailing comma, which JSON
    // forbids.
    if (i) events += ',';
    // The remainders vary the values while the keys and their order stay the same: event 17 gets
    // door 1, d1, confidence 0.7 and zone 1.
    events += core::Sprintf(
        R"({"type":"detector","detector_type":"People","detector_name":"door %d","detector_id":"d%d",)"
        R"("camera_id":"hosts/cam-7","camera_name":"Gate","server_id":"srv","server_name":"Server",)"
        R"("datetime":"2024-01-02T03:04:05","confidence":0.%d,"zone":%d,"group_ids":["g"],)"
        R"("weekday":"tuesday","week":1,"year":2024,"month":1,"year_month":"2024-01","date":"2024-01-02",)"
        R"("time":"03:04:05.000","hour":3,"nanoseconds":0,"utc_nanoseconds":0,"utc_offset":0,"min_of_day":"03:04",)"
        R"("min_of_day_x5":"03:00","min_of_day_x10":"03:00","min_of_day_x15":"03:00","min_of_day_x30":"03:00",)"
        R"("hour_x2":2,"hour_x4":0})",
        i % 16, i % 16, i % 10, i % 4);
  }
  return R"({"team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","team_cloud_id":9501,"domain_id":51,"events":)" + events +
         R"(],"account_number":""})";
}

class Columns final : public event::DictionaryClient {
 public:
  core::Result<datatype::StorageColumnsTypes> GetSchemaColumns() override { return Catalogue(); }
};

void BM_RowsFromText(benchmark::State& state) {
  const std::string msg = Message();
  const auto columns = Catalogue();
  for (auto _ : state) {
    auto rows = event::RowsFromPayload(msg, columns);
    // An empty result is tested first, since the size may only be read when there are rows.
    if (!rows || rows->size() != 500) state.SkipWithError("no rows");
    // Keeps the compiler from dropping work whose result is otherwise unused.
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_RowsFromText);

void BM_RowsThroughObjects(benchmark::State& state) {
  const std::string msg = Message();
  // The nulls stand where the store, queue and metrics go; Start is not called, and only the
  // catalogue is supplied for making rows.
  event::Service prep(event::Service::Options{nullptr, nullptr, nullptr, std::make_shared<Columns>(), 1, core::Second});
  for (auto _ : state) {
    // A new object for each iteration, so its allocation is timed and nothing carries over from
    // the previous decode.
    tarvodata::internal::pkg::event::EventsDTO dto;
    json::Decoder d(msg);
    d.UseNumber();
    // Decode returns an error, which is true on failure.
    if (d.Decode(dto)) state.SkipWithError("undecodable");
    auto rows = prep.PrepareEventsStmts(dto);
    if (!rows.ok() || rows->size() != 500) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_RowsThroughObjects);

}  // namespace

BENCHMARK_MAIN();
