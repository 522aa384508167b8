// Rows made straight from a message's text against the rows of the decoded message: equal
// wherever they are made, and never made for a message the decoder or the catalogue refuses.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tarvodata/internal/app/writer/event/event.h"

namespace tarvodata::internal::app::writer::event {
namespace {

namespace cast = sharedutil::cast;
using pkg::storage::bulk::Item;

// Checks two routes from a message's text to rows against each other. Decoded is the reference:
// json::Decoder fills an EventsDTO and Service::PrepareEventsStmts makes the rows. The other route
// is ReadPlainMessage followed by PlainRows, or RowsFromPayload for the nesting test, and it may
// decline by giving no rows. Rows from both are turned into text by Show and compared as strings.
// Both routes take their column types from this catalogue, so a difference between them comes from
// the routes and not from the types.
pkg::storage::datatype::StorageColumnsTypes Catalogue() {
  pkg::storage::datatype::StorageColumnsTypes c;
  // Sixteen columns for each of five tables, 80 entries, nearly one column per type. Both u8 and b
  // are UInt8: the first is used for range limits, the second for booleans.
  for (const char* t : {"events", "pos_events", "alerts", "audit_events", "counter_events"})
    for (auto [k, type] : std::initializer_list<std::pair<const char*, const char*>>{
             {"type", "String"},   {"domain__id", "Int64"}, {"team__id", "UUID"},  {"s", "String"},
             {"n", "Int32"},       {"u8", "UInt8"},         {"i8", "Int8"},        {"i64", "Int64"},
             {"u64", "UInt64"},    {"f", "Float64"},        {"f32", "Float32"},    {"d", "DateTime"},
             {"day", "Date"},      {"id", "UUID"},          {"j", "Json"},         {"b", "UInt8"}})
      c[std::string(t) + "." + k] = type;
  // Known to one table only, so the same key is accepted in an event of type pos and refuses the
  // message when it stands in an alert.
  c["pos_events.camera_id"] = "String";
  return c;
}

// Gives the Service the same types that PlainRows receives directly.
class Columns final : public DictionaryClient {
 public:
  core::Result<pkg::storage::datatype::StorageColumnsTypes> GetSchemaColumns() override { return Catalogue(); }
};

// The decoded message's rows, or why there are none.
core::Result<std::vector<Item>> Decoded(std::string_view payload) {
  pkg::event::EventsDTO dto;
  json::Decoder d(payload);
  d.UseNumber();
  // The decoder's own error is passed on, so a failed assertion can print why the message was
  // refused.
  if (core::Error err = d.Decode(dto)) return err;
  // Decode is content with the first value, so what follows it is checked here: a final newline
  // passes, while a second document such as {} is refused. The offset is capped at the payload's
  // length because substr throws when it starts beyond the end.
  if (payload.substr(std::min(d.InputOffset(), payload.size())).find_first_not_of(" \t\r\n") != std::string::npos)
    return core::errors::New("invalid character after top-level value");
  // Made anew for each message, so no state passes from one case to the next. It is not started,
  // and the store, queue and metrics are left null.
  Service s(Service::Options{nullptr, nullptr, nullptr, std::make_shared<Columns>(), 1, core::Second});
  return s.PrepareEventsStmts(dto);
}

// The kind's number comes first so that two values which print alike but differ in kind still
// compare as different.
std::string Show(const cast::Value& v) {
  std::string kind = std::to_string(static_cast<int>(v.kind())) + " ";
  // Times are written out down to the nanosecond, so a lost fraction shows: 03:04:05.123456789
  // differs from 03:04:05.
  if (v.kind() == cast::Kind::kTime) return kind + v.AsTime().FormatRFC3339Nano();
  return kind + v.GoSyntax();
}

// One line for each row, with the table name before its columns. Row order and column order are
// part of the text, so rows that differ only in order count as unequal.
std::string Show(const std::vector<Item>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.TableName + ":";
    // The loop follows the columns, and a column without a value prints "?" instead of reading
    // past the end of the values.
    for (size_t i = 0; i < r.Columns.size(); i++)
      out += " " + r.Columns[i] + "=" + (i < r.Values.size() ? Show(r.Values[i]) : "?");
    // Uneven lengths are made visible: 2 columns with 3 values would otherwise print just like 2
    // columns with 2 values.
    if (r.Values.size() != r.Columns.size()) out += " (values " + std::to_string(r.Values.size()) + ")";
    out += "\n";
  }
  return out;
}

// Both arguments are raw JSON, so a text must bring its own quotes: passing 12 makes the team a
// number and null makes it null. The result starts with the opening brace, which is why cases can
// add a field with insert(1, ...), its trailing comma included.
std::string DTO(const std::string& events, const std::string& team = R"("6ba7b810-9dad-11d1-80b4-00c04fd430c8")") {
  return R"({"team":)" + team + R"(,"team_cloud_id":1,"domain_id":7,"events":)" + events + R"(,"account_number":""})";
}

// Walks the table of payloads, runs both routes on each and checks the outcome against the case's
// want. A new rule in either route should get a case here, with its limit and the first value
// beyond it, as 255 is made for u8 and 256 declined.
TEST(RowsFromPayload, GivesTheDecodedMessagesRowsOrLeavesTheMessageToTheDecoder) {
  // With kMade both routes must give rows. With kDeclined the fast route must give none, and
  // nothing is asked of the decoder. With kEither the fast route is free to decline, but rows it
  // does make must still match.
  enum Want { kMade, kDeclined, kEither };
  // Several cases repeat a key list over events, since a later event must be judged by its own
  // values: nope, unknown to the catalogue, passes while null and refuses the message once an
  // event gives it 1. The case cut short keeps 80 bytes, which end just after the domain's value,
  // a comma and a quote, before the events begin.
  struct Case {
    // Printed with a failure through SCOPED_TRACE, so it should tell the cases apart.
    std::string name;
    std::string payload;
    Want want;
  } cases[] = {
      {"plain, each type its table",
       DTO(R"([{"type":"pos","s":"a","n":1},{"type":"alert","s":"b"},{"type":"alert_state"},{"type":"audit"},)"
           R"({"type":"counter"},{"type":"Pos"},{"type":7},{"type":null,"s":"x"},{}])"),
       kMade},
      {"escapes", DTO(R"([{"s":"q\"b\\s\/n\n\t\r\b\f\u00e9\u20ac\ud83d\ude00 \u003c\u0000"}])"), kMade},
      {"lone surrogates", DTO(R"([{"s":"\ud800x\udc00\ud800\u0041"}])"), kMade},
      {"raw unicode", DTO("[{\"s\":\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x82\xac \xf0\x9f\x98\x80\"}]"),
       kMade},
      {"invalid UTF-8", DTO("[{\"s\":\"a\xff\xfe\xc3(\xed\xa0\x80z\"}]"), kMade},
      {"team with escapes", DTO(R"([{"s":"a"}])", R"("6BA7B810-9DAD-11D1-80B4-00C04FD430C\u0038")"), kMade},
      {"team spelt in braces", DTO(R"([{}])", R"("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}")"), kMade},
      {"team as a URN", DTO(R"([{}])", R"("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8")"), kMade},
      {"team without hyphens", DTO(R"([{}])", R"("6ba7b8109dad11d180b400c04fd430c8")"), kMade},
      {"team no UUID", DTO(R"([{}])", R"("not-a-uuid")"), kDeclined},
      {"team a number", DTO(R"([{}])", "12"), kDeclined},
      {"team null", DTO(R"([{}])", "null"), kEither},
      {"UUID spellings",
       DTO(R"([{"id":"6BA7B810-9dad-11d1-80b4-00c04fd430c8"},{"id":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"},)"
           R"({"id":"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},{"id":"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},)"
           R"({"id":"6ba7b8109dad11d180b400c04fd430c8"}])"),
       kMade},
      {"UUID wrong", DTO(R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430cx"}])"), kDeclined},
      {"UUID a number", DTO(R"([{"id":12}])"), kDeclined},
      {"integers at their edges",
       DTO(R"([{"i64":9223372036854775807,"u64":18446744073709551615,"n":-2147483648,"u8":255,"i8":-128},)"
           R"({"i64":-9223372036854775808,"u64":0,"n":2147483647,"u8":0,"i8":127},{"n":-0,"i64":1e3,"u8":2.0}])"),
       kMade},
      {"integer too big", DTO(R"([{"i64":9223372036854775808}])"), kDeclined},
      {"unsigned too big", DTO(R"([{"u64":18446744073709551616}])"), kDeclined},
      {"byte too big", DTO(R"([{"u8":256}])"), kDeclined},
      {"negative byte", DTO(R"([{"u8":-1}])"), kDeclined},
      {"fraction into an integer", DTO(R"([{"n":1.5}])"), kEither},
      {"floats",
       DTO(R"([{"f":0.1,"f32":0.1},{"f":1e308,"f32":3.4e38},{"f":-0.0,"f32":1E-2},{"f":5e-324,"f32":123456789},)"
           R"({"f":1.7976931348623157e308}])"),
       kMade},
      {"float too big", DTO(R"([{"f":1e309}])"), kEither},
      {"float32 too big", DTO(R"([{"f32":1e39}])"), kEither},
      {"numbers into text", DTO(R"([{"s":12},{"s":1.50},{"s":-0},{"s":1e2},{"s":true}])"), kEither},
      {"booleans", DTO(R"([{"b":true},{"b":false}])"), kEither},
      {"times", DTO(R"([{"d":"2024-01-02T03:04:05","day":"2024-01-02"},{"d":"2024-01-02T03:04:05.123456789"}])"),
       kMade},
      {"time spelt otherwise", DTO(R"([{"d":"2024-01-02 03:04:05"}])"), kDeclined},
      {"time a number", DTO(R"([{"d":1704164645}])"), kDeclined},
      {"nested into Json",
       DTO(R"([{"j":{"b":[1,2.50,{"c":null}],"a":"x\u0041","a":"dup"}},{"j":[]},{"j":{}},{"j":"text"},{"j":3}])"),
       kMade},
      {"nested into text", DTO(R"([{"s":{"a":1}}])"), kEither},
      {"nulls are left out", DTO(R"([{"s":null,"n":null,"nope":null,"type":null}])"), kMade},
      {"own team and domain replaced", DTO(R"([{"team__id":"x","domain__id":"y","s":"a"},{"team__id":null}])"), kMade},
      {"unknown key", DTO(R"([{"s":"a","nope":1}])"), kDeclined},
      {"key of one table only", DTO(R"([{"type":"pos","camera_id":"c"},{"type":"pos","camera_id":"d"}])"), kMade},
      {"key of another table", DTO(R"([{"type":"pos","camera_id":"c"},{"type":"alert","camera_id":"c"}])"),
       kDeclined},
      {"same keys, other tables", DTO(R"([{"type":"pos","s":"a"},{"type":"alert","s":"b"},{"type":"pos","s":"c"}])"),
       kMade},
      {"same keys, other order", DTO(R"([{"s":"a","n":1},{"n":2,"s":"b"},{"s":"c","n":3}])"), kMade},
      {"same keys, null then not", DTO(R"([{"s":null,"nope":null},{"s":"a","nope":null}])"), kMade},
      {"same keys, unknown key null then not", DTO(R"([{"s":"a","nope":null},{"s":"b","nope":1}])"), kDeclined},
      {"same keys, a value refused later", DTO(R"([{"u8":1,"s":"a"},{"u8":300,"s":"b"}])"), kDeclined},
      {"same keys, a duplicate later", DTO(R"([{"s":"a","n":1},{"s":"a","s":"b"}])"), kEither},
      {"duplicate key in an event", DTO(R"([{"s":"a","s":"b"}])"), kEither},
      {"duplicate null key", DTO(R"([{"s":"a","s":null}])"), kEither},
      {"escaped key", DTO(R"([{"\u0073":"a"}])"), kEither},
      {"null event", DTO(R"([{"s":"a"},null])"), kDeclined},
      {"event a number", DTO(R"([1])"), kDeclined},
      {"event a list", DTO(R"([[]])"), kDeclined},
      {"no events", R"({"team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","domain_id":7})", kEither},
      {"events empty", DTO("[]"), kMade},
      {"events null", DTO("null"), kEither},
      {"events an object", DTO("{}"), kDeclined},
      {"empty message", "{}", kEither},
      {"no team", R"({"domain_id":3,"events":[{"s":"a"}]})", kDeclined},
      {"domain a text", R"({"team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","domain_id":"3","events":[]})", kDeclined},
      {"domain a fraction", R"({"team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","domain_id":3.5,"events":[]})",
       kDeclined},
      {"domain too big",
       R"({"team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","domain_id":9223372036854775808,"events":[]})", kDeclined},
      {"domain at its edge",
       R"({"team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","domain_id":-9223372036854775808,"events":[{}]})", kMade},
      {"fields in another order",
       R"({"account_number":"a","events":[{"s":"x"}],"domain_id":9,"team_cloud_id":2,"team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
       kMade},
      {"field spelt in capitals",
       R"({"Team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","domain_id":9,"events":[{"s":"x"}]})", kEither},
      {"extra field", DTO(R"([{"s":"x"}])").insert(1, R"("extra":{"a":[1]},)"), kEither},
      {"duplicate field", DTO(R"([{"s":"x"}])").insert(1, R"("domain_id":1,)"), kEither},
      {"account number a number",
       R"({"team":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","domain_id":1,"events":[],"account_number":5})", kDeclined},
      {"white space everywhere",
       " \t\r\n{ \"team\" :\n\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\" , \"domain_id\"\t: 4 ,\"events\" : [ { \"s\" : "
       "\"a\" , \"n\" : 3 } , { } ] } \n",
       kMade},
      {"trailing text", DTO(R"([{"s":"a"}])") + "x", kDeclined},
      {"two documents", DTO(R"([{"s":"a"}])") + "{}", kDeclined},
      {"trailing comma in an event", DTO(R"([{"s":"a",}])"), kDeclined},
      {"trailing comma in the events", DTO(R"([{"s":"a"},])"), kDeclined},
      {"control character in a text", DTO("[{\"s\":\"a\tb\"}]"), kDeclined},
      {"bad escape", DTO(R"([{"s":"a\x"}])"), kDeclined},
      {"short unicode escape", DTO(R"([{"s":"\u12"}])"), kDeclined},
      {"cut short", DTO(R"([{"s":"a"}])").substr(0, 80), kDeclined},
      {"bad literal", DTO(R"([{"b":tru}])"), kDeclined},
      {"bad numbers", DTO(R"([{"n":01}])"), kDeclined},
      {"bad numbers 2", DTO(R"([{"n":1.}])"), kDeclined},
      {"bad numbers 3", DTO(R"([{"n":-}])"), kDeclined},
      {"bad numbers 4", DTO(R"([{"n":+1}])"), kDeclined},
      {"bad numbers 5", DTO(R"([{"n":1e}])"), kDeclined},
      {"bad nested", DTO(R"([{"j":{"a":}}])"), kDeclined},
      {"unclosed nested", DTO(R"([{"j":{"a":[1}}])"), kDeclined},
      {"top level a list", "[]", kDeclined},
      {"top level null", "null", kEither},
      {"nothing", "", kDeclined},
  };
  const auto columns = Catalogue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = Decoded(c.payload);
    // Declared outside the condition because the team and domain read into it are compared at the
    // end of the loop.
    PlainMessage plain;
    std::optional<std::vector<Item>> fast;
    // Either step can decline: reading the text returns false, or making the rows gives an empty
    // optional. Both leave fast empty.
    if (ReadPlainMessage(c.payload, plain)) fast = PlainRows(plain, columns);
    if (c.want == kMade) {
      // Shows that the case itself is valid for the decoder before the fast route is held to it. A
      // failed ASSERT leaves the whole test, so later cases do not run, whereas a failed EXPECT
      // lets them go on.
      ASSERT_TRUE(old.ok()) << old.error().Message();
      EXPECT_TRUE(fast.has_value());
    }
    if (c.want == kDeclined) {
      EXPECT_FALSE(fast.has_value());
    }
    // Declining ends the case here, which is all that a kDeclined case, or a kEither case without
    // rows, needs.
    if (!fast) continue;
    // The fast route may be stricter than the decoder but not more lenient: rows for a message the
    // decoder refuses are a failure whatever the case wants. It also guards the reading of old on
    // the next line.
    ASSERT_TRUE(old.ok()) << "made rows for a message the decoder refuses: " << old.error().Message();
    EXPECT_EQ(Show(*fast), Show(*old));
    // Decoded returns only rows, so the message is decoded once more to get at its team and
    // domain.
    pkg::event::EventsDTO dto;
    json::Decoder d(c.payload);
    d.UseNumber();
    ASSERT_FALSE(d.Decode(dto));
    // Rows alone cannot prove these two fields: with an empty events list both routes give no
    // rows, and a misread team or domain would go unnoticed.
    EXPECT_EQ(plain.team, dto.TeamID);
    EXPECT_EQ(plain.domain, dto.DomainID);
  }
}

// Nesting as deep as the decoder takes it is left to the decoder, which knows its limit.
TEST(RowsFromPayload, DeepNestingGoesToTheDecoder) {
  // The brackets sit inside the message object, the events list and the event, three levels more
  // than depth says. The two smaller depths leave the route open, and only 10001 must be declined.
  for (int depth : {60, 200, 10001}) {
    SCOPED_TRACE(depth);
    // Opens and closes the same number of lists, so the text stays well formed and depth is all
    // that is tried: a depth of 2 would give {"j":[[]]}.
    std::string payload = DTO(R"([{"j":)" + std::string(depth, '[') + std::string(depth, ']') + "}]");
    auto old = Decoded(payload);
    // Goes through the single call that the benchmark also uses, and not through the two steps of
    // the test above.
    auto fast = RowsFromPayload(payload, Catalogue());
    if (fast) {
      // Comes before the comparison because old holds rows only when the decoder accepted the
      // message.
      ASSERT_TRUE(old.ok());
      EXPECT_EQ(Show(*fast), Show(*old));
    }
    // Checked apart from the comparison, which is skipped without rows and so could not tell that
    // the fast route declined.
    if (depth >= 10001) {
      EXPECT_FALSE(fast.has_value());
    }
  }
}

}  // namespace
}  // namespace tarvodata::internal::app::writer::event
