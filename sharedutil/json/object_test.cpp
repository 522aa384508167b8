#include "sharedutil/json/object.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sharedutil::json {
namespace {

using cast::Value;

// Builds an object from JSON text (inner objects as plain maps, as decoding gives them).
Object Parse(std::string_view text) {
  Object o = Object::Make();
  EXPECT_FALSE(o.Scan(Value::Bytes(std::string(text)))) << text;
  return o;
}

std::string Text(const Object& o) { return *o.JSON(); }

TEST(Object, GetField) {
  Object o = Parse(R"({"a":{"b":1},"l":{"x":[1]},"n":5,"a.b":7,"":"empty"})");
  EXPECT_EQ(o.GetField("a.b").AsDouble(), 1);
  EXPECT_TRUE(Parse(R"({"a":[1]})").GetField("a.b").IsNil());
  EXPECT_TRUE(Parse(R"({"a":5})").GetField("a.b").IsNil());
  EXPECT_TRUE(Parse(R"({"a.b":1})").GetField("a.b").IsNil());  // the dot always cuts
  EXPECT_EQ(o.GetField("").AsText(), "empty");
  EXPECT_TRUE(o.GetField("missing.x").IsNil());
  EXPECT_TRUE(Object().GetField("a").IsNil());
}

TEST(Object, PutField) {
  Object o = Object::Make();
  o.PutField("a.b.c", 1.0);
  EXPECT_EQ(Text(o), R"({"a":{"b":{"c":1}}})");
  Object five = Parse(R"({"a":5})");
  five.PutField("a.b.c", 1.0);
  EXPECT_EQ(Text(five), R"({"a":{"b":{"c":1}}})");
  Object keep = Parse(R"({"a":{"x":2}})");
  Object inner = keep.GetFieldAsObject("a");
  keep.PutField("a.b", 1.0);
  EXPECT_EQ(Text(keep), R"({"a":{"b":1,"x":2}})");
  EXPECT_EQ(inner.size(), 2u);  // the nested map was changed in place, not copied
  EXPECT_EQ(keep.GetField("a").kind(), cast::Kind::kObject);
  o.Put("x.y", 2.0);
  EXPECT_EQ(o.GetField("x.y").kind(), cast::Kind::kNil);
  EXPECT_EQ(o.map()->at("x.y").AsDouble(), 2);
  o.Remove("x.y");
  o.Remove("nope");
  EXPECT_EQ(Text(o), R"({"a":{"b":{"c":1}}})");
  EXPECT_THROW(Object().Put("a", 1.0), core::PanicError);
}

TEST(Object, SharedStorage) {
  Object a = Object::Make();
  Object b = a;
  b.Put("k", "v");
  EXPECT_EQ(a.GetFieldAsString("k"), "v");
  Object nested = Parse(R"({"n":{"x":1}})").GetFieldAsObject("n");
  EXPECT_EQ(nested.size(), 1u);
  EXPECT_TRUE(Parse(R"({"n":[1]})").GetFieldAsObject("n").IsNil());
}

TEST(Object, TypedGetters) {
  Object o = Object::Make();
  o.Put("hex", "0x10");
  o.Put("oct", "010");
  o.Put("f", 3.9);
  o.Put("t", true);
  o.Put("n", 12345.0);
  o.Put("big", 300.0);
  o.Put("u", "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(o.GetFieldAsInt("hex"), 16);
  EXPECT_EQ(o.GetFieldAsInt("oct"), 8);
  EXPECT_EQ(o.GetFieldAsInt("f"), 3);
  EXPECT_EQ(o.GetFieldAsInt("t"), 0);
  EXPECT_EQ(o.GetFieldAsInt("missing"), 0);
  EXPECT_EQ(o.GetFieldAsString("n"), "12345");
  EXPECT_EQ(o.GetFieldAsString("t"), "");
  EXPECT_EQ(o.GetFieldAsInt8("big"), 0);
  EXPECT_EQ(o.GetFieldAsUint16("big"), 300);
  EXPECT_EQ(o.GetFieldAsFloat32("f"), 3.9f);
  EXPECT_EQ(o.GetFieldAsUUID("u"), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(o.GetFieldAsUUID("n"), "");
  EXPECT_EQ(o.MustGetFieldAsInt("missing").error().Message(), "unable to cast <nil> of type <nil> to int64");
  EXPECT_EQ(o.MustGetFieldAsInt8("big").error(), cast::ErrOverflow);
  EXPECT_EQ(*o.MustGetFieldAsUint8("hex"), 16);
}

TEST(Object, GetFieldAsTime) {
  Object o = Object::Make();
  o.Put("plain", "2021-03-04T05:06:07");
  o.Put("half", "2021-03-04T05:06:07.5");
  o.Put("zoned", "2021-03-04T05:06:07Z");
  o.Put("t", core::Time::Unix(10));
  o.Put("num", 5.0);
  EXPECT_TRUE(o.GetFieldAsTime("plain")->Equal(core::Time::Date(2021, 3, 4, 5, 6, 7)));
  EXPECT_EQ(o.GetFieldAsTime("plain")->Offset(), 0);
  EXPECT_TRUE(o.GetFieldAsTime("half")->Equal(core::Time::Date(2021, 3, 4, 5, 6, 7, 500000000)));
  EXPECT_FALSE(o.GetFieldAsTime("zoned").has_value());
  EXPECT_TRUE(o.GetFieldAsTime("zoned", {"2006-01-02T15:04:05Z07:00"}).has_value());
  EXPECT_TRUE(o.GetFieldAsTime("t")->Equal(core::Time::Unix(10)));
  EXPECT_FALSE(o.GetFieldAsTime("num").has_value());
  EXPECT_FALSE(o.GetFieldAsTime("missing").has_value());
  EXPECT_EQ(o.MustGetFieldAsTime("zoned").error().Message(),
            "parsing time \"2021-03-04T05:06:07Z\": extra text: \"Z\"");
}

TEST(Object, OmitEmptyAndOmitKey) {
  Object o = Parse(R"({"n":null,"s":"","z":0,"o":{},"deep":{"x":null}})");
  Object& same = o.OmitEmpty();
  EXPECT_EQ(&same, &o);
  EXPECT_EQ(Text(o), R"({"deep":{"x":null},"o":{},"s":"","z":0})");
  o.OmitKey({"s", "z", "absent"});
  EXPECT_EQ(Text(o), R"({"deep":{"x":null},"o":{}})");
}

TEST(Object, Flatten) {
  Object o = Parse(R"({"team_id":1,"a":{"b_c":2,"d":{"e":3}},"l":[1,2],"n":null,"o":{}})");
  EXPECT_EQ(Text(o.Flatten()), R"({"a_b__c":2,"a_d_e":3,"l":[1,2],"n":null,"team__id":1})");
  EXPECT_EQ(Text(Parse(R"({"a_b":{"c":1}})").Flatten(".")), R"({"a__b.c":1})");
  Object empty = Object::Make();
  EXPECT_EQ(empty.Flatten().map(), empty.map());
  EXPECT_EQ(empty.Nested().map(), empty.map());
  EXPECT_TRUE(Object().Flatten().IsNil());
}

TEST(Object, SplitFlatKey) {
  struct Case {
    const char* key;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", {"plain"}}, {"a_b", {"a", "b"}}, {"a__b", {"a_b"}},   {"a_b__c_d", {"a", "b_c", "d"}},
      {"a___b", {"a__b"}},  {"_a", {"_a"}},      {"__a", {"_", "a"}}, {"a_", {"a_"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFlatKey(c.key), c.want) << c.key;
}

TEST(Object, Nested) {
  EXPECT_EQ(Text(Parse(R"({"team__id":1,"a_b__c":2})").Nested()), R"({"a":{"b_c":2},"team_id":1})");
  Object src = Parse(R"({"team_id":1,"a":{"b_c":2,"d":{"e":3}},"l":[1,2],"n":null})");
  Object back = src.Flatten().Nested();
  EXPECT_EQ(Text(back), Text(src));
  EXPECT_EQ(back.GetField("a").kind(), cast::Kind::kObject);
}

TEST(Object, JSONAndColumns) {
  EXPECT_EQ(*Object().JSON(), "null");
  EXPECT_EQ(*Object::Make().JSON(), "{}");
  Object o = Object::Make();
  o.Put("z", int64_t{1});
  o.Put("a", Value::Bytes("hi"));
  o.Put("t", core::Time::Date(2021, 1, 2, 3, 4, 5, 100));
  o.Put("r", Value::Ref(std::make_shared<Value>("<x>")));
  o.Put("l", cast::List{uint8_t{1}, 0.5f, Value()});
  EXPECT_EQ(*o.JSON(), R"({"a":"aGk=","l":[1,0.5,null],"r":"\u003cx\u003e","t":"2021-01-02T03:04:05.0000001Z","z":1})");
  o.Put("bad", std::nan(""));
  EXPECT_EQ(o.JSON().error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(o.Value().error().Message(), "json: unsupported value: NaN");
  EXPECT_FALSE(Object::Make().Value()->has_value());
  EXPECT_FALSE(Object().Value()->has_value());
  EXPECT_EQ(**Parse(R"({"a":1})").Value(), R"({"a":1})");
}

TEST(Object, Scan) {
  Object o = Parse(R"({"b":2})");
  ASSERT_FALSE(o.Scan(Value::Bytes(R"({"a":1})")));
  EXPECT_EQ(Text(o), R"({"a":1,"b":2})");
  ASSERT_FALSE(o.Scan(Value::Bytes("null")));
  EXPECT_EQ(Text(o), R"({"a":1,"b":2})");
  EXPECT_EQ(o.Scan(Value()).Message(), "Failed to unmarshal JSONB value:<nil>");
  EXPECT_EQ(o.Scan(Value("{}")).Message(), "Failed to unmarshal JSONB value:{}");
  EXPECT_EQ(o.Scan(Value::Bytes("[1]")).Message(), "json: cannot unmarshal array into Go value of type json.Object");
  EXPECT_EQ(o.Scan(Value::Bytes("{")).Message(), "unexpected end of JSON input");
  Object fresh;
  ASSERT_FALSE(fresh.Scan(Value::Bytes(R"({"x":{"y":[true,"s"]}})")));
  EXPECT_EQ(fresh.GetField("x").kind(), cast::Kind::kMap);
  EXPECT_EQ(fresh.GetField("x.y").AsList()[1].AsText(), "s");
  EXPECT_EQ(fresh.GetField("x.y").AsList()[0].kind(), cast::Kind::kBool);
}

TEST(Object, InsideRecords) {
  struct Row {
    std::string id;
    Object data;
    static constexpr auto fields() {
      return std::make_tuple(dyn::F("id", &Row::id), dyn::F("data", &Row::data, dyn::kOmitEmpty));
    }
  };
  Row r;
  ASSERT_FALSE(::json::Unmarshal(R"({"id":"1","data":{"k":[1,{"z":null}]}})", r));
  EXPECT_EQ(::json::Marshal(r), R"({"id":"1","data":{"k":[1,{"z":null}]}})");
  r.data = Object::Make();
  EXPECT_EQ(::json::Marshal(r), R"({"id":"1"})");
}

// Decoding straight into objects gives what decoding the document and converting it gives.
TEST(Object, DecodesAsTheConvertedDocument) {
  const char* docs[] = {
      R"({"a":1,"b":[1,2.5,"x",null,true,{"c":{"d":[]}}],"e":{},"f":"\u00e9<"})",
      R"({"dup":1,"dup":{"x":2},"dup":[3]})",
      R"({"n":12345678901234567890,"m":-0,"big":1e308})",
      R"({})",
  };
  for (bool numbers : {false, true}) {
    for (const char* doc : docs) {
      SCOPED_TRACE(std::string(doc) + (numbers ? " with numbers" : ""));
      ::json::Decoder direct(doc), via(doc);
      if (numbers) {
        direct.UseNumber();
        via.UseNumber();
      }
      Object o;
      ::json::Value v;
      ASSERT_FALSE(direct.Decode(o));
      ASSERT_FALSE(via.Decode(v));
      EXPECT_EQ(o.AsValue().GoSyntax(), Value::ObjectMap(FromJSON(v).AsMap()).GoSyntax());
      Value any;
      ::json::Value plain;
      ASSERT_FALSE(::json::Unmarshal(doc, any));
      ASSERT_FALSE(::json::Unmarshal(doc, plain));
      EXPECT_EQ(any.GoSyntax(), FromJSON(plain).GoSyntax());
    }
  }
  // A number no float64 holds is the decoder's type error; the rest of the object still decodes.
  Object o;
  core::Error err = ::json::Unmarshal(R"({"x":1e400,"y":2})", o);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  EXPECT_TRUE(o.GetField("x").IsNil());
  EXPECT_EQ(o.GetFieldAsInt("y"), 2);
  // Decoding into an object merges into what it holds.
  Object merged = Parse(R"({"keep":1,"over":1})");
  ASSERT_FALSE(::json::Unmarshal(R"({"over":2,"new":3})", merged));
  EXPECT_EQ(Text(merged), R"({"keep":1,"new":3,"over":2})");
  // Deep nesting is followed without recursion.
  std::string deep = R"({"d":)" + std::string(9000, '[') + std::string(9000, ']') + "}";
  Object d;
  ASSERT_FALSE(::json::Unmarshal(deep, d));
  EXPECT_EQ(*d.JSON(), deep);
}

}  // namespace
}  // namespace sharedutil::json
