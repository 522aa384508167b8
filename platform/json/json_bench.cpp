// Encodes and decodes a realistic document of about 1 MB with platform/json and with
// nlohmann-json on the same data. Typed runs go record -> text -> record on both sides;
// the DOM runs show nlohmann without its conversion to and from records.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.h"

namespace bench {

struct Item {
  std::string sku;
  int32_t qty = 0;
  double price = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("sku", &Item::sku), dyn::F("qty", &Item::qty), dyn::F("price", &Item::price));
  }
};

struct Event {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<Item> items;
  double score = 0;
  bool active = false;
  core::Time created;
  std::optional<std::string> note;
  std::map<std::string, std::string> attrs;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &Event::id), dyn::F("name", &Event::name),
                           dyn::F("description", &Event::description), dyn::F("tags", &Event::tags),
                           dyn::F("items", &Event::items), dyn::F("score", &Event::score),
                           dyn::F("active", &Event::active), dyn::F("created", &Event::created),
                           dyn::F("note", &Event::note, dyn::kOmitEmpty), dyn::F("attrs", &Event::attrs));
  }
};

struct Document {
  std::vector<Event> events;
  int64_t total = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("events", &Document::events), dyn::F("total", &Document::total));
  }
};

void to_json(nlohmann::json& j, const Item& i) {
  j = nlohmann::json{{"sku", i.sku}, {"qty", i.qty}, {"price", i.price}};
}
void from_json(const nlohmann::json& j, Item& i) {
  j.at("sku").get_to(i.sku);
  j.at("qty").get_to(i.qty);
  j.at("price").get_to(i.price);
}
void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{{"id", e.id},
                     {"name", e.name},
                     {"description", e.description},
                     {"tags", e.tags},
                     {"items", e.items},
                     {"score", e.score},
                     {"active", e.active},
                     {"created", e.created.FormatRFC3339Nano()},
                     {"attrs", e.attrs}};
  if (e.note) j["note"] = *e.note;
}
void from_json(const nlohmann::json& j, Event& e) {
  j.at("id").get_to(e.id);
  j.at("name").get_to(e.name);
  j.at("description").get_to(e.description);
  j.at("tags").get_to(e.tags);
  j.at("items").get_to(e.items);
  j.at("score").get_to(e.score);
  j.at("active").get_to(e.active);
  e.created = *core::Time::ParseRFC3339(j.at("created").get<std::string>());
  if (auto it = j.find("note"); it != j.end()) e.note = it->get<std::string>();
  j.at("attrs").get_to(e.attrs);
}
void to_json(nlohmann::json& j, const Document& d) { j = nlohmann::json{{"events", d.events}, {"total", d.total}}; }
void from_json(const nlohmann::json& j, Document& d) {
  j.at("events").get_to(d.events);
  j.at("total").get_to(d.total);
}

Document MakeDocument() {
  Document d;
  uint64_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  const char* words[] = {"camera",        "north gate",     "motion",
                         "Zone \"A\"",    "line\ncrossing", "caf\xc3\xa9",
                         "<night>",       "plate & face",   "\xe6\x9d\xb1\xe4\xba\xac",
                         "tab\tseparated"};
  while (true) {
    Event e;
    e.id = static_cast<int64_t>(d.events.size()) * 7919 + 1;
    e.name = std::string("event-") + std::to_string(e.id);
    for (int k = 0; k < 6; ++k) {
      e.description += words[rnd() % 10];
      e.description += ' ';
    }
    for (int k = 0; k < 3; ++k) e.tags.push_back(words[rnd() % 10]);
    int n = static_cast<int>(rnd() % 5) + 1;
    for (int k = 0; k < n; ++k)
      e.items.push_back({"SKU-" + std::to_string(rnd() % 100000), static_cast<int32_t>(rnd() % 1000),
                         static_cast<double>(rnd() % 1000000) / 100.0});
    e.score = static_cast<double>(rnd()) / 3.7;
    e.active = rnd() % 2;
    e.created = core::Time::Unix(1600000000 + static_cast<int64_t>(rnd() % 100000000),
                                 static_cast<int64_t>(rnd() % 1000) * 1000000);
    if (rnd() % 3 == 0) e.note = "checked by operator";
    e.attrs = {{"site", "s" + std::to_string(rnd() % 50)}, {"model", "X-" + std::to_string(rnd() % 9)}};
    d.events.push_back(std::move(e));
    d.total = static_cast<int64_t>(d.events.size());
    if (d.events.size() % 64 == 0 && json::Marshal(d).size() >= 1000000) break;
  }
  return d;
}

const Document& Doc() {
  static const Document d = MakeDocument();
  return d;
}
const std::string& Text() {
  static const std::string s = json::Marshal(Doc());
  return s;
}

void BM_Encode_Platform(benchmark::State& st) {
  const auto& d = Doc();
  for (auto _ : st) {
    std::string s = json::Marshal(d);
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_Platform);

void BM_Encode_Nlohmann(benchmark::State& st) {
  const auto& d = Doc();
  for (auto _ : st) {
    std::string s = nlohmann::json(d).dump();
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_Nlohmann);

void BM_Encode_NlohmannDOM(benchmark::State& st) {
  nlohmann::json dom = Doc();
  for (auto _ : st) {
    std::string s = dom.dump();
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_NlohmannDOM);

void BM_Decode_Platform(benchmark::State& st) {
  const auto& s = Text();
  for (auto _ : st) {
    Document d;
    if (auto e = json::Unmarshal(s, d)) st.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(d.events.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Decode_Platform);

void BM_Decode_PlatformValue(benchmark::State& st) {
  const auto& s = Text();
  for (auto _ : st) {
    json::Value v;
    if (auto e = json::Unmarshal(s, v)) st.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(&v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Decode_PlatformValue);

void BM_Decode_Nlohmann(benchmark::State& st) {
  const auto& s = Text();
  for (auto _ : st) {
    Document d = nlohmann::json::parse(s).get<Document>();
    benchmark::DoNotOptimize(d.events.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Decode_Nlohmann);

void BM_Decode_NlohmannDOM(benchmark::State& st) {
  const auto& s = Text();
  for (auto _ : st) {
    auto dom = nlohmann::json::parse(s);
    benchmark::DoNotOptimize(&dom);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Decode_NlohmannDOM);

void BM_Validate_Platform(benchmark::State& st) {
  const auto& s = Text();
  for (auto _ : st) benchmark::DoNotOptimize(json::Valid(s));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Validate_Platform);

}  // namespace bench

BENCHMARK_MAIN();
