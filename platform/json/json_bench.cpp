// Encodes and decodes a realistic document of about 1 MB with platform/json and, on the
// same data, with nlohmann-json, RapidJSON and simdjson. Typed runs go record -> text ->
// record on every side; the DOM runs show each peer without the records. The peers keep
// none of Go's rules: no HTML escaping, no check of UTF-8 on writing, no matching of keys
// without regard to case, no RFC 3339 checks beyond what the records' times do.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace bench {

// Times JSON encoding and decoding over one generated document. Doc builds the records on first
// use and Text caches their platform encoding; encoders start from the records or from a DOM
// prepared before the loop, while decoders read that cached text. Throughput is counted with the
// length of Text in each run, even where a writer's own output differs in length, so the rates
// share one scale. Through the reporter passed by main, each benchmark's fastest time is kept, and
// the ratios are printed once the runs have ended.
struct Item {
  std::string sku;
  int32_t qty = 0;
  double price = 0;
  // Pairs each JSON key with its member. The peers spell the same keys by hand, so renaming one
  // also means changing to_json, from_json, WriteRapid, FromRapid and the simdjson loop.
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
  // Left out of the text when unset, through kOmitEmpty below; each hand-written converter has to
  // treat the key as optional too.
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

// nlohmann finds these converters by argument-dependent lookup, so they must stay in the namespace
// of the records. The ones for Item also serve the items vector inside Event.
void to_json(nlohmann::json& j, const Item& i) {
  j = nlohmann::json{{"sku", i.sku}, {"qty", i.qty}, {"price", i.price}};
}
// at() throws when a key is missing, so every field read this way is required.
void from_json(const nlohmann::json& j, Item& i) {
  j.at("sku").get_to(i.sku);
  j.at("qty").get_to(i.qty);
  j.at("price").get_to(i.price);
}
void to_json(nlohmann::json& j, const Event& e) {
  // nlohmann turns a braced list into an object only when each element is a pair that starts with
  // a string; otherwise the list becomes an array.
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
  // The time travels as a string and must be valid RFC 3339, because the parse result is
  // dereferenced directly.
  e.created = *core::Time::ParseRFC3339(j.at("created").get<std::string>());
  if (auto it = j.find("note"); it != j.end()) e.note = it->get<std::string>();
  j.at("attrs").get_to(e.attrs);
}
void to_json(nlohmann::json& j, const Document& d) { j = nlohmann::json{{"events", d.events}, {"total", d.total}}; }
void from_json(const nlohmann::json& j, Document& d) {
  j.at("events").get_to(d.events);
  j.at("total").get_to(d.total);
}

// Adds events until the encoded text reaches 1,000,000 bytes. The whole document is encoded to
// measure it, so this happens only at every 64th event, and the final count is a multiple of 64.
// The fixed seed gives repeated runs of one build the same data.
Document MakeDocument() {
  Document d;
  uint64_t seed = 12345;
  auto rnd = [&] {
    // A linear congruential step that relies on unsigned wraparound modulo 2^64. The low bits of
    // such a generator repeat quickly and would spoil the small moduli below, so only the top 31
    // bits are returned.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  const char* words[] = {"camera",        "north gate",     "motion",
                         "Zone \"A\"",    "line\ncrossing", "caf\xc3\xa9",
                         "<night>",       "plate & face",   "\xe6\x9d\xb1\xe4\xba\xac",
                         "tab\tseparated"};
  while (true) {
    Event e;
    // Uses the count before the push, so ids are distinct: 1, 7920, 15839 and so on.
    e.id = static_cast<int64_t>(d.events.size()) * 7919 + 1;
    e.name = std::string("event-") + std::to_string(e.id);
    for (int k = 0; k < 6; ++k) {
      e.description += words[rnd() % 10];
      e.description += ' ';
    }
    for (int k = 0; k < 3; ++k) e.tags.push_back(words[rnd() % 10]);
    int n = static_cast<int>(rnd() % 5) + 1;
    // Each event gets 1 to 5 items. The braces fill Item by position, so its members must keep the
    // order sku, qty, price. A draw of 12345 for the price gives 123.45.
    for (int k = 0; k < n; ++k)
      e.items.push_back({"SKU-" + std::to_string(rnd() % 100000), static_cast<int32_t>(rnd() % 1000),
                         static_cast<double>(rnd() % 1000000) / 100.0});
    // Dividing by 3.7 usually leaves a long fraction, which makes number formatting and parsing
    // work harder than round values would.
    e.score = static_cast<double>(rnd()) / 3.7;
    e.active = rnd() % 2;
    // The seconds span a little over three years from September 2020. The second argument is whole
    // milliseconds in nanoseconds, at most 999,000,000, so it stays below one second.
    e.created = core::Time::Unix(1600000000 + static_cast<int64_t>(rnd() % 100000000),
                                 static_cast<int64_t>(rnd() % 1000) * 1000000);
    if (rnd() % 3 == 0) e.note = "checked by operator";
    e.attrs = {{"site", "s" + std::to_string(rnd() % 50)}, {"model", "X-" + std::to_string(rnd() % 9)}};
    d.events.push_back(std::move(e));
    // Set before the size check so that the measured text already holds the right total, and so
    // that it equals the event count when the loop ends.
    d.total = static_cast<int64_t>(d.events.size());
    if (d.events.size() % 64 == 0 && json::Marshal(d).size() >= 1000000) break;
  }
  return d;
}

// Callers that take this reference before their loop keep the building of the document out of the
// measured time.
const Document& Doc() {
  static const Document d = MakeDocument();
  return d;
}
// Written with the platform's default options, so every decoder reads the same bytes, HTML escapes
// included.
const std::string& Text() {
  static const std::string s = json::Marshal(Doc());
  return s;
}

void BM_Encode_Platform(benchmark::State& st) {
  const auto& d = Doc();
  for (auto _ : st) {
    std::string s = json::Marshal(d);
    // Keeps the compiler from discarding a result that nothing else reads.
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_Platform);

void BM_Encode_Nlohmann(benchmark::State& st) {
  const auto& d = Doc();
  for (auto _ : st) {
    // Both steps are timed: to_json builds a full DOM from the records, then dump writes it.
    std::string s = nlohmann::json(d).dump();
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_Nlohmann);

void BM_Encode_NlohmannDOM(benchmark::State& st) {
  // Converted once before the loop, so only dump is measured.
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
    // A fresh record each time, so allocating and freeing its contents is part of the measurement.
    Document d;
    // The error tests true on failure. SkipWithError marks the run as failed, and RatioReporter
    // then leaves it out of the ratios.
    if (auto e = json::Unmarshal(s, d)) st.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(d.events.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Decode_Platform);

void BM_Decode_PlatformValue(benchmark::State& st) {
  const auto& s = Text();
  for (auto _ : st) {
    // Decodes into the generic value instead of the records, the platform's counterpart to the
    // peers' DOM parses.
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
    // Builds the DOM and then copies it into records through from_json; malformed text would
    // throw.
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

// ---- RapidJSON: SAX writing straight from the records, DOM parse, DOM into records ----

template <class W>
void WriteRapid(W& w, const Document& d) {
  // The writer emits text as the calls arrive, with no tree in between. Each object member
  // therefore needs its Key just before its value, and every Start needs its matching End.
  w.StartObject();
  w.Key("events");
  w.StartArray();
  for (const Event& e : d.events) {
    w.StartObject();
    w.Key("id");
    w.Int64(e.id);
    w.Key("name");
    // Passing the length avoids a search for the terminator and keeps any NUL byte inside the
    // string.
    w.String(e.name.data(), static_cast<rapidjson::SizeType>(e.name.size()));
    w.Key("description");
    w.String(e.description.data(), static_cast<rapidjson::SizeType>(e.description.size()));
    w.Key("tags");
    w.StartArray();
    for (const auto& t : e.tags) w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    w.EndArray();
    w.Key("items");
    w.StartArray();
    for (const Item& i : e.items) {
      w.StartObject();
      w.Key("sku");
      w.String(i.sku.data(), static_cast<rapidjson::SizeType>(i.sku.size()));
      w.Key("qty");
      w.Int(i.qty);
      w.Key("price");
      w.Double(i.price);
      w.EndObject();
    }
    w.EndArray();
    w.Key("score");
    w.Double(e.score);
    w.Key("active");
    w.Bool(e.active);
    w.Key("created");
    std::string t = e.created.FormatRFC3339Nano();
    // The writer copies the characters into its buffer during the call, so the local string may
    // end with this iteration.
    w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    if (e.note) {
      w.Key("note");
      w.String(e.note->data(), static_cast<rapidjson::SizeType>(e.note->size()));
    }
    w.Key("attrs");
    w.StartObject();
    for (const auto& [k, v] : e.attrs) {
      w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
      w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Key("total");
  w.Int64(d.total);
  w.EndObject();
}

// Copies by length, so embedded NULs survive and the result outlives the DOM.
std::string Str(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

// Indexing with [] requires the key to exist, so only note, which may be absent, goes through
// FindMember.
Document FromRapid(const rapidjson::Value& root) {
  Document d;
  const auto& evs = root["events"];
  d.events.reserve(evs.Size());
  for (const auto& ev : evs.GetArray()) {
    Event e;
    e.id = ev["id"].GetInt64();
    e.name = Str(ev["name"]);
    e.description = Str(ev["description"]);
    for (const auto& t : ev["tags"].GetArray()) e.tags.push_back(Str(t));
    for (const auto& it : ev["items"].GetArray())
      e.items.push_back({Str(it["sku"]), it["qty"].GetInt(), it["price"].GetDouble()});
    e.score = ev["score"].GetDouble();
    e.active = ev["active"].GetBool();
    e.created = *core::Time::ParseRFC3339(Str(ev["created"]));
    if (auto n = ev.FindMember("note"); n != ev.MemberEnd()) e.note = Str(n->value);
    for (const auto& [k, v] : ev["attrs"].GetObject()) e.attrs.emplace(Str(k), Str(v));
    d.events.push_back(std::move(e));
  }
  d.total = root["total"].GetInt64();
  return d;
}

void BM_Encode_RapidJSON(benchmark::State& st) {
  const auto& d = Doc();
  for (auto _ : st) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    WriteRapid(w, d);
    // The copy delivers a std::string, as Marshal and dump do, and its cost is counted.
    std::string s(buf.GetString(), buf.GetSize());
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_RapidJSON);

// The text of the RapidJSON DOM of the document, written again.
void BM_Encode_RapidJSONDOM(benchmark::State& st) {
  rapidjson::Document dom;
  // Parsed ahead of the loop; Accept then replays the tree into the writer as the same kind of
  // calls WriteRapid makes.
  dom.Parse(Text().data(), Text().size());
  for (auto _ : st) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    dom.Accept(w);
    std::string s(buf.GetString(), buf.GetSize());
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_RapidJSONDOM);

void BM_Decode_RapidJSONDOM(benchmark::State& st) {
  const auto& s = Text();
  for (auto _ : st) {
    rapidjson::Document dom;
    // This form of Parse copies strings into the DOM and leaves the input unchanged, so the shared
    // text can be parsed again.
    dom.Parse(s.data(), s.size());
    if (dom.HasParseError()) st.SkipWithError("parse error");
    benchmark::DoNotOptimize(&dom);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Decode_RapidJSONDOM);

void BM_Decode_RapidJSON(benchmark::State& st) {
  const auto& s = Text();
  for (auto _ : st) {
    rapidjson::Document dom;
    dom.Parse(s.data(), s.size());
    Document d = FromRapid(dom);
    benchmark::DoNotOptimize(d.events.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Decode_RapidJSON);

// ---- simdjson: DOM parse (parser reused, as its documentation advises), On Demand into
// records, and writing its DOM again (it has no writer from records) ----

const simdjson::padded_string& Padded() {
  static const simdjson::padded_string p(Text());
  return p;
}

void BM_Decode_SimdjsonDOM(benchmark::State& st) {
  // Kept outside the loop so its buffers are reused. An element points into the parser's memory
  // and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : st) {
    simdjson::dom::element doc;
    if (parser.parse(Padded()).get(doc)) st.SkipWithError("parse error");
    benchmark::DoNotOptimize(&doc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Decode_SimdjsonDOM);

// The views from simdjson point into storage that the parser reuses, so the records need their own
// copies. Its result wrappers convert to the view implicitly and throw if they hold an error.
std::string Str(std::string_view v) { return std::string(v); }

void BM_Decode_Simdjson(benchmark::State& st) {
  simdjson::ondemand::parser parser;
  for (auto _ : st) {
    Document d;
    // Only indexes the text; values are parsed when they are asked for. Events are consumed before
    // total is read, which follows the order of the fields and keeps the reading moving forward.
    auto doc = parser.iterate(Padded());
    for (auto ev : doc["events"].get_array()) {
      Event e;
      // One pass over the fields in the text's order, the way On Demand reads fastest.
      for (auto field : ev.get_object()) {
        std::string_view key = field.unescaped_key();
        auto v = field.value();
        // Keys are matched by name, so their order does not affect the result, unknown ones are
        // passed over, and an absent note stays unset.
        if (key == "id") {
          e.id = v.get_int64();
        } else if (key == "name") {
          e.name = Str(v.get_string());
        } else if (key == "description") {
          e.description = Str(v.get_string());
        } else if (key == "tags") {
          for (auto t : v.get_array()) e.tags.push_back(Str(t.get_string()));
        } else if (key == "items") {
          for (auto it : v.get_array()) {
            Item item;
            for (auto f : it.get_object()) {
              std::string_view k = f.unescaped_key();
              if (k == "sku")
                item.sku = Str(f.value().get_string());
              else if (k == "qty")
                item.qty = static_cast<int32_t>(int64_t(f.value().get_int64()));
              else if (k == "price")
                item.price = f.value().get_double();
            }
            e.items.push_back(std::move(item));
          }
        } else if (key == "score") {
          e.score = v.get_double();
        } else if (key == "active") {
          e.active = v.get_bool();
        } else if (key == "created") {
          e.created = *core::Time::ParseRFC3339(std::string_view(v.get_string()));
        } else if (key == "note") {
          e.note = Str(v.get_string());
        } else if (key == "attrs") {
          // emplace keeps the first value if a key repeats.
          for (auto kv : v.get_object()) e.attrs.emplace(Str(kv.unescaped_key()), Str(kv.value().get_string()));
        }
      }
      d.events.push_back(std::move(e));
    }
    d.total = doc["total"].get_int64();
    benchmark::DoNotOptimize(d.events.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Decode_Simdjson);

void BM_Encode_SimdjsonDOM(benchmark::State& st) {
  simdjson::dom::parser parser;
  // The element refers to memory owned by the parser, so the parser must live through the whole
  // loop.
  simdjson::dom::element doc = parser.parse(Padded());
  for (auto _ : st) {
    std::string s = simdjson::to_string(doc);
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_SimdjsonDOM);

// The platform's writer without HTML escaping (Go's Encoder with SetEscapeHTML(false)),
// closest to what the peers do.
void BM_Encode_PlatformNoHTML(benchmark::State& st) {
  const auto& d = Doc();
  for (auto _ : st) {
    auto s = json::Encode(d, {.escape_html = false});
    benchmark::DoNotOptimize(s->data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_PlatformNoHTML);

void BM_Validate_Platform(benchmark::State& st) {
  const auto& s = Text();
  // Checks the text without building a value, which shows the cost of scanning alone.
  for (auto _ : st) benchmark::DoNotOptimize(json::Valid(s));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_Validate_Platform);

// The console report, keeping the fastest run of each benchmark (repetitions included) to
// print the platform's speed against its peers' at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the normal console lines; the loop after it only gathers times.
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Leaves out failed runs, runs without iterations, and aggregates such as the mean, which
      // are not single measurements.
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      double t = r.GetAdjustedRealTime();
      // The first time for a name is inserted and later ones replace it only if smaller: 5.0, 4.0,
      // 4.5 leaves 4.0.
      auto [it, fresh] = best_.emplace(r.run_name.function_name, t);
      if (!fresh && t < it->second) it->second = t;
    }
  }

  // The platform's speed as a share of the peer's (above 1: the platform is faster).
  void PrintRatios() const {
    struct Pair {
      const char *platform, *peer, *what;
    };
    // The names must equal the benchmark function names exactly, since a pair whose name is not
    // found is skipped without a message.
    const Pair pairs[] = {
        {"BM_Decode_Platform", "BM_Decode_RapidJSONDOM", "decoding into records / RapidJSON's DOM parse"},
        {"BM_Decode_Platform", "BM_Decode_RapidJSON", "decoding into records / RapidJSON into the same records"},
        {"BM_Decode_Platform", "BM_Decode_SimdjsonDOM", "decoding into records / simdjson's DOM parse"},
        {"BM_Decode_Platform", "BM_Decode_Simdjson", "decoding into records / simdjson into the same records"},
        {"BM_Encode_Platform", "BM_Encode_RapidJSON", "writing the records / RapidJSON's writer from the records"},
        {"BM_Encode_Platform", "BM_Encode_RapidJSONDOM", "writing the records / RapidJSON writing its own DOM"},
        {"BM_Encode_Platform", "BM_Encode_SimdjsonDOM", "writing the records / simdjson writing its own DOM"},
    };
    bool header = false;
    for (const auto& p : pairs) {
      auto a = best_.find(p.platform), b = best_.find(p.peer);
      // Either side may be missing, for example when a filter on the command line excluded it. The
      // heading waits for the first usable pair, so nothing is printed if there is none.
      if (a == best_.end() || b == best_.end() || a->second <= 0) continue;
      if (!header) std::printf("\nSpeed of platform/json against its peers (fastest run of each):\n");
      header = true;
      // Times are inverted to compare speeds: 2.0 for the platform and 3.0 for the peer prints
      // 1.50.
      std::printf("  %5.2f  %s\n", b->second / a->second, p.what);
    }
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace bench

int main(int argc, char** argv) {
  // Initialize takes its own flags out of argv, so whatever remains is unknown and ends the
  // program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the runs, because the times are filled in only while they report.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
