// A message of 500 events made into rows: straight from its text, and decoded into objects
// first as a message that is not plain is.
#include <benchmark/benchmark.h>

#include "platform/core/core.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/writer/event/event.h"

namespace {

namespace event = tarvodata::internal::app::writer::event;
namespace datatype = tarvodata::internal::pkg::storage::datatype;

datatype::StorageColumnsTypes Catalogue() {
  datatype::StorageColumnsTypes c;
  for (const char* t : {"events", "pos_events", "alerts", "audit_events", "counter_events"})
    for (auto [k, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"type", "String"},        {"domain__id", "Int64"},    {"team__id", "UUID"},
             {"detector_type", "String"}, {"detector_name", "String"}, {"detector_id", "String"},
             {"camera_id", "String"},   {"camera_name", "String"},  {"server_id", "String"},
             {"server_name", "String"}, {"datetime", "DateTime"},   {"group_ids", "Json"},
             {"confidence", "Float64"}, {"zone", "Int32"}})
      c[std::string(t) + "." + k] = type;
  return c;
}

std::string Message() {
  std::string events = "[";
  for (int i = 0; i < 500; i++) {
    if (i) events += ',';
    events += core::Sprintf(
        R"({"type":"detector","detector_type":"People","detector_name":"door %d","detector_id":"d%d",)"
        R"("camera_id":"hosts/cam-7","camera_name":"Gate","server_id":"srv","server_name":"Server",)"
        R"("datetime":"2024-01-02T03:04:05","confidence":0.%d,"zone":%d,"group_ids":["g"]})",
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
    if (!rows || rows->size() != 500) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_RowsFromText);

void BM_RowsThroughObjects(benchmark::State& state) {
  const std::string msg = Message();
  event::Service prep(event::Service::Options{nullptr, nullptr, nullptr, std::make_shared<Columns>(), 1, core::Second});
  for (auto _ : state) {
    tarvodata::internal::pkg::event::EventsDTO dto;
    json::Decoder d(msg);
    d.UseNumber();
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
