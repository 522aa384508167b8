#include "tarvodata/internal/pkg/engine/descriptor.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace tarvodata::internal::pkg::engine {
namespace {

// Returns the column unchanged, so expected values show the plain storage names.
struct Bare final : ColumnDialect {
  std::string ColumnForDialect(std::string_view c) const override { return std::string(c); }
};
struct Quoted final : ColumnDialect {
  std::string ColumnForDialect(std::string_view c) const override { return "\"" + std::string(c) + "\""; }
};

// The "ok " and "err " prefixes keep a success apart from a failure with the same text, and let an
// empty success show as "ok ". The value must be something a string can be appended with.
template <class T>
std::string Show(const core::Result<T>& r) {
  return r.ok() ? "ok " + *r : "err " + r.error().Message();
}

// Several rows differ from a valid input in one spot only. The "$now() or 1=1 --()" row has the
// right start and end, so it is the check of the characters between them that refuses it; the
// newline rows show that a trailing newline is not overlooked.
TEST(Checks, AliasPrefixAndBuiltinFunction) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Show(sanitizeAlias("@")), "ok "},
      {Show(sanitizeAlias("@max_time")), "ok max_time"},
      {Show(sanitizeAlias("total")), "err invalid alias: total"},
      {Show(sanitizeAlias("@a-b")), "err invalid alias: @a-b"},
      {Show(sanitizeAlias("@a\n")), "err invalid alias: @a\n"},
      {Show(sanitizeAlias("@a;drop")), "err invalid alias: @a;drop"},
      {Show(sanitizePrefix("")), "ok "},
      {Show(sanitizePrefix("events")), "ok events"},
      {Show(sanitizePrefix("events.x")), "err invalid prefix: events.x"},
      {Show(sanitizePrefix("events\n")), "err invalid prefix: events\n"},
      {Show(sanitizeBuiltinFunction("$now()")), "ok now()"},
      {Show(sanitizeBuiltinFunction("now()")), "err invalid builtin function: now()"},
      {Show(sanitizeBuiltinFunction("$")), "err invalid builtin function: $"},
      {Show(sanitizeBuiltinFunction("$()")), "err invalid builtin function: $()"},
      {Show(sanitizeBuiltinFunction("$now() or 1=1 --()")), "err invalid builtin function: $now() or 1=1 --()"},
      {Show(sanitizeBuiltinFunction("$now()\n")), "err invalid builtin function: $now()\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The last two rows are not field types: "Set" shows that matching is case sensitive, and both
// must be refused for either use.
TEST(Checks, FieldTypesWhereTheyMayBeUsed) {
  struct Case {
    std::string_view type;
    bool query, filter;
  } cases[] = {{"set", true, true},        {"json", true, false},      {"number", true, true},
               {"string", true, true},     {"complex", false, false},  {"datetime", true, false},
               {"composite", true, false}, {"dictionary", true, true}, {"datetimeperiod", false, false},
               {"Set", false, false},      {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isValidTypeForQuery(c.type), c.query) << c.type;
    EXPECT_EQ(isValidTypeForFilter(c.type), c.filter) << c.type;
    // Parsing is separate from use: "complex" and "datetimeperiod" parse although neither a query
    // nor a filter accepts them.
    EXPECT_EQ(ParseFieldType(c.type).ok(), c.type != "Set" && !c.type.empty()) << c.type;
  }
  EXPECT_TRUE(core::errors::Is(ParseFieldType("x").error(), ErrInvalidFieldType));
}

// "box" mixes described fields with an at-name, "outer" nests a composite inside another, "broken"
// lists a component that is neither described nor an at-name, and "loop" contains itself to reach
// the depth bound.
EventsFieldsDescriptors Dictionary() {
  return {
      {"time.utc", {.Key = "time_utc", .Type = "datetime"}},
      {"rectangle.x", {.Key = "rectangle_x", .Type = "number"}},
      {"rectangle.y", {.Key = "rectangle_y", .Type = "number"}},
      {"box", {.Key = "box", .Type = "composite", .Fields = {"rectangle.x", "rectangle.y", "@camera_id"}}},
      {"outer", {.Key = "outer", .Type = "composite", .Fields = {"box", "time.utc"}}},
      {"broken", {.Key = "broken", .Type = "composite", .Fields = {"rectangle.x", "nope"}}},
      {"audit.event.params", {.Key = "parameters", .Type = "json"}},
      {"loop", {.Key = "loop", .Type = "composite", .Fields = {"loop"}}},
  };
}

// "outer" is expanded depth first: "box" gives rectangle_x, rectangle_y and camera_id, then
// "time.utc" adds time_utc, each quoted separately. The error for "broken" names the component
// "nope", not the composite. A plain "camera_id" fails because it has no descriptor and no "@".
TEST(Checks, FieldsResolveToColumns) {
  auto d = Dictionary();
  Bare ch;
  Quoted pg;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Show(sanitizeField("time.utc", ch, d, {isValidTypeForQuery})), "ok time_utc"},
      {Show(sanitizeField("time.utc", pg, d, {isValidTypeForQuery})), "ok \"time_utc\""},
      {Show(sanitizeField("box", ch, d, {isValidTypeForQuery})), "ok rectangle_x,rectangle_y,camera_id"},
      {Show(sanitizeField("outer", pg, d, {isValidTypeForQuery})),
       "ok \"rectangle_x\",\"rectangle_y\",\"camera_id\",\"time_utc\""},
      {Show(sanitizeField("broken", ch, d, {isValidTypeForQuery})), "err invalid alias: nope"},
      {Show(sanitizeField("audit.event.params", ch, d, {isValidTypeForQuery})), "ok parameters"},
      {Show(sanitizeField("audit.event.params", ch, d, {isValidTypeForFilter})),
       "err field [audit.event.params] can't be used for query. invalid field"},
      {Show(sanitizeField("camera_id", ch, d, {isValidTypeForQuery})), "err invalid alias: camera_id"},
      {Show(sanitizeField("@camera_id", pg, d, {isValidTypeForQuery})), "ok \"camera_id\""},
      {Show(sanitizeField("loop", ch, d, {isValidTypeForQuery})),
       "err field [loop] can't be used for query. invalid field"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Every validator has to accept the type: json passes the first and is refused by the second.
  // The error must also stay recognisable as ErrInvalidField beneath the formatted message.
  auto r = sanitizeField("audit.event.params", ch, d, {isValidTypeForQuery, isValidTypeForFilter});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ErrInvalidField));
}

TEST(Descriptor, JSONForm) {
  FieldDescriptor bare{.Key = "rectangle_h", .Type = "number"};
  // Empty members are left out, but "tables" has no omit flag and is written as null when absent.
  EXPECT_EQ(json::Marshal(bare), R"({"key":"rectangle_h","type":"number","tables":null})");
  FieldDescriptor full{.Key = "cloud.domain.id",
                       .Value = "cloud.domain.name",
                       .Type = "dictionary",
                       .Parent = "p",
                       .Children = {"cloud.domain.cameras"},
                       .Fields = {"a"},
                       .ResultType = "number",
                       .Tables = std::vector<std::string>{}};
  // An empty table list is written as [] and not as null, so the two states stay distinct in JSON.
  std::string text = json::Marshal(full);
  EXPECT_EQ(text, R"({"key":"cloud.domain.id","value":"cloud.domain.name","type":"dictionary","parent":"p",)"
                  R"("childs":["cloud.domain.cameras"],"fields":["a"],"result_type":"number","tables":[]})");
  FieldDescriptor back;
  ASSERT_FALSE(json::Unmarshal(text, back));
  // The optional compares unequal when one side is absent and the other an empty list, so this
  // also catches a [] that is read back as null.
  EXPECT_EQ(back, full);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::engine
