/*
 * Drives the binding end to end: a hand-built request goes through a real engine, a handler wraps
 * its context in a TVCContext, and the bind call under test fills a local record. RunBindAs
 * carries the request and hands back the error, the record and what is left of the body; RunBind
 * and Post are shorter ways into it. The small records declared here supply the field options the
 * tests need, such as required, inline and optional. Page parameters use a handler of their own,
 * since their result is not a plain record check.
 */
#include "local-tarvocloud/service/helper/bind.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/params.h"
#include "platform/http/httptest/httptest.h"

namespace local_tarvocloud::service::helper {
namespace {

// The list's JSON key is "tags" but its form name is "tag", so a query has to use the second.
struct Body {
  std::string Email;
  int64_t Count = 0;
  bool Flag = false;
  std::optional<double> Score;
  std::vector<std::string> Tags;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("email", &Body::Email, 0, {}, "email"), dyn::F("count", &Body::Count, 0, {}, "count"),
                           dyn::F("flag", &Body::Flag, 0, {}, "flag"), dyn::F("score", &Body::Score, 0, {}, "score"),
                           dyn::F("tags", &Body::Tags, 0, {}, "tag"));
  }
};

template <class B>
struct Outcome {
  core::Error err;
  B body;
  std::string after;  // what a later reader got of the body
};

// The target must keep the path "/b", the only route registered; its query is free. An empty ct
// leaves the Content-Type header out altogether.
template <class B>
Outcome<B> RunBindAs(const std::string& method, const std::string& target, const std::string& ct,
                     const std::string& body, const std::function<core::Error(TVCContext&, B&)>& bind) {
  testsupport::FakeServices s;
  http::Engine e;
  Outcome<B> res;
  e.Handle(method, "/b", {[&](http::Context& ec) {
             auto c = TVCContext::NewContext(ec, s);
             res.err = bind(*c, res.body);
             // Read after bind has returned, so it shows what the binding left behind and not what
             // was sent.
             res.after = *io::ReadAll(*ec.Request().body);
           }});
  http::Request r;
  r.method = method;
  r.url = *url::ParseRequestURI(target);
  if (!ct.empty()) r.header.Set("Content-Type", ct);
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_unique<io::StringReader>(body);
  httptest::Recorder w;
  e.ServeHTTP(w, r);
  return res;
}

Outcome<Body> RunBind(const std::string& method, const std::string& target, const std::string& ct,
                      const std::string& body, const std::function<core::Error(TVCContext&, Body&)>& bind) {
  return RunBindAs<Body>(method, target, ct, body, bind);
}

// B appears in no argument, so callers name it, as in Post<Login>.
template <class B>
Outcome<B> Post(const std::string& ct, const std::string& body) {
  return RunBindAs<B>("POST", "/b", ct, body, [](TVCContext& c, B& b) { return Bind(c, b); });
}

// Bind is a template, and its bare name cannot become a std::function; this fixes the record type.
core::Error Plain(TVCContext& c, Body& b) { return Bind(c, b); }

TEST(Bind, ByMethodAndContentType) {
  // The repeated "tag" reaches SetField as one list of two values, while a scalar field takes only
  // the first value.
  auto q = RunBind("GET", "/b?email=a@b&count=3&flag=true&score=1.5&tag=x&tag=y", "", "", Plain);
  ASSERT_FALSE(q.err) << q.err.Message();
  EXPECT_EQ(q.body.Email, "a@b");
  EXPECT_EQ(q.body.Count, 3);
  EXPECT_TRUE(q.body.Flag);
  EXPECT_EQ(*q.body.Score, 1.5);
  EXPECT_EQ(q.body.Tags, (std::vector<std::string>{"x", "y"}));

  // The charset parameter must not hide the JSON type, and the email in the query must lose:
  // outside GET, a JSON body is the only source.
  auto j = RunBind("POST", "/b?email=query", "application/json; charset=utf-8", R"({"email":"j@x","count":4})", Plain);
  ASSERT_FALSE(j.err) << j.err.Message();
  EXPECT_EQ(j.body.Email, "j@x");
  EXPECT_EQ(j.body.Count, 4);

  auto f = RunBind("POST", "/b", "application/x-www-form-urlencoded", "email=f%40x&count=5", Plain);
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.body.Email, "f@x");
  EXPECT_EQ(f.body.Count, 5);

  // "x" fails in the integer ParseScalar, and the error comes back through SetField and
  // FromValues.
  EXPECT_TRUE(RunBind("GET", "/b?count=x", "", "", Plain).err);
  EXPECT_TRUE(RunBind("POST", "/b", "application/json", "{bad", Plain).err);
}

struct WithClient {
  std::string ClientID;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("clientId", &WithClient::ClientID, dyn::kRequired, {}, "clientId"));
  }
};
// With no form name this field is reached by its JSON key alone, from JSON or XML.
struct Inner {
  std::string Name;
  static constexpr auto fields() { return std::make_tuple(dyn::F("name", &Inner::Name, dyn::kRequired)); }
};
// Field order matters to the expected errors: CheckRequired stops at the first failure, so
// accessToken is reported before clientId. Client is inline, which puts clientId at the same level
// as accessToken.
struct Login {
  std::string Token;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  std::optional<Inner> Extra;
  WithClient Client;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("accessToken", &Login::Token, dyn::kRequired, {}, "accessToken"),
                           dyn::F("count", &Login::Count, 0, {}, "count"), dyn::F("tag", &Login::Tags, 0, {}, "tag"),
                           dyn::F("extra", &Login::Extra), dyn::F("", &Login::Client, dyn::kInline));
  }
  // Runs only after the required check has passed, so a record with both faults reports the
  // missing field.
  core::Error ValidateBinding() const {
    if (Count < 0) return core::errors::New("count must not be negative");
    return nullptr;
  }
};

TEST(Bind, RequiredFieldsAndOwnValidation) {
  struct Case {
    std::string ct, body, want;  // want: empty for success, else the error text
  };
  const std::string missing_token =
      "Key: 'accessToken' Error:Field validation for 'accessToken' failed on the 'required' tag";
  const std::string missing_client =
      "Key: 'clientId' Error:Field validation for 'clientId' failed on the 'required' tag";
  // An empty accessToken gives the same error as an absent one, because IsZero looks at the stored
  // value and not at whether the key was sent.
  for (const auto& tc : std::vector<Case>{
           {"application/json", R"({"accessToken":"t","clientId":"c"})", ""},
           {"application/json", R"({"clientId":"c"})", missing_token},
           {"application/json", R"({"accessToken":"","clientId":"c"})", missing_token},
           {"application/json", R"({"accessToken":"t"})", missing_client},
           // A nested record is checked only when it is there.
           {"application/json", R"({"accessToken":"t","clientId":"c","extra":{}})",
            "Key: 'name' Error:Field validation for 'name' failed on the 'required' tag"},
           {"application/json", R"({"accessToken":"t","clientId":"c","extra":{"name":"n"}})", ""},
           {"application/json", R"({"accessToken":"t","clientId":"c","count":-1})", "count must not be negative"},
           {"application/x-www-form-urlencoded", "accessToken=t&clientId=c", ""},
           {"application/x-www-form-urlencoded", "clientId=c", missing_token},
       }) {
    auto r = Post<Login>(tc.ct, tc.body);
    if (tc.want.empty()) {
      EXPECT_FALSE(r.err) << tc.body << ": " << r.err.Message();
    } else {
      ASSERT_TRUE(r.err) << tc.body;
      EXPECT_EQ(r.err.Message(), tc.want) << tc.body;
    }
  }
}

TEST(Bind, XMLBodies) {
  // Each tag element appends to the list, clientId is found by descending into the inline record,
  // and unknown matches no field and is skipped without an error.
  auto ok = Post<Login>("application/xml",
                        "<Login><accessToken>t&amp;1</accessToken><count>3</count><tag>a</tag><tag>b</tag>"
                        "<extra><name>n</name></extra><clientId>c</clientId><unknown>x</unknown></Login>");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.body.Token, "t&1");
  EXPECT_EQ(ok.body.Count, 3);
  EXPECT_EQ(ok.body.Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(ok.body.Extra);
  EXPECT_EQ(ok.body.Extra->Name, "n");
  EXPECT_EQ(ok.body.Client.ClientID, "c");

  // The root's name is not compared with anything, so "x" serves as well as "Login".
  EXPECT_FALSE(Post<Login>("text/xml", "<x><accessToken>t</accessToken><clientId>c</clientId></x>").err);
  // Decoding failures, the required check, and no document type (entities are never expanded).
  for (std::string bad : std::vector<std::string>{
           "<x><count>many</count></x>", "<x><accessToken>t</accessToken>", "<x><clientId>c</clientId></x>",
           "<!DOCTYPE x [<!ENTITY e \"t\">]><x><accessToken>&e;</accessToken></x>", ""})
    EXPECT_TRUE(Post<Login>("application/xml", bad).err) << bad;
}

// Having ParseFromString is what makes DecodeOnly treat a record as a message. It keeps the raw
// bytes, so the test can compare them with those sent.
struct Wire {
  std::string got;
  static constexpr auto fields() { return std::make_tuple(dyn::F("got", &Wire::got)); }
  bool ParseFromString(const std::string& s) {
    got = s;
    return s != "bad";
  }
};

TEST(Bind, ProtobufBodiesOnlyIntoMessages) {
  // Login has no ParseFromString, so the error is chosen at compile time and the body is not read.
  // The literal is three bytes: "t" is no hex digit and ends the escape.
  EXPECT_EQ(Post<Login>("application/x-protobuf", "\x0a\x01t").err, ErrNotProtoMessage);
  auto w = Post<Wire>("application/x-protobuf", "\x0a\x01t");
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.body.got, "\x0a\x01t");
  EXPECT_TRUE(Post<Wire>("application/x-protobuf", "bad").err);
}

TEST(Bind, ReadLimitAndKeepBody) {
  const std::string body = R"({"email":"k@x"})";
  // Decoding uses up the reader, so keep_body has to install a second one over the same bytes for
  // after to equal body.
  auto kept = RunBind("POST", "/b", "application/json", body,
                      [](TVCContext& c, Body& b) { return BindWithReadLimit(c, b, 100, true); });
  ASSERT_FALSE(kept.err) << kept.err.Message();
  EXPECT_EQ(kept.body.Email, "k@x");
  EXPECT_EQ(kept.after, body);
  // The body is 15 bytes, so a limit of 5 fails in ReadBody before any decoding.
  auto big = RunBind("POST", "/b", "application/json", body,
                     [](TVCContext& c, Body& b) { return BindWithReadLimit(c, b, 5); });
  EXPECT_EQ(big.err, ErrBodyTooLarge);
  // At a limit of 15 the test 15 > 15 is false: the limit itself is still allowed.
  auto exact = RunBind("POST", "/b", "application/json", body, [&](TVCContext& c, Body& b) {
    return BindWithReadLimit(c, b, static_cast<int64_t>(body.size()));
  });
  EXPECT_FALSE(exact.err);
}

TEST(Bind, PageParams) {
  struct Case {
    std::string query;
    int limit;
    int64_t offset;
  };
  // 500 is cut to 200, an absent limit ends as 20, and 7 lies between the two and stays. The
  // offset is passed through unchanged.
  for (const auto& tc :
       std::vector<Case>{{"page[limit]=500", 200, 0}, {"", 20, 0}, {"page[limit]=7&page[offset]=9", 7, 9}}) {
    testsupport::FakeServices s;
    http::Engine e;
    util::ListPageParamsImpl p;
    core::Error err;
    e.GET("/p", {[&](http::Context& ec) {
            auto c = TVCContext::NewContext(ec, s);
            err = FillPageParamsFromContext(*c, p);
          }});
    http::Request r;
    r.url = *url::ParseRequestURI("/p?" + tc.query);
    r.body = std::make_unique<io::StringReader>("");
    httptest::Recorder w;
    e.ServeHTTP(w, r);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(p.Limit(), tc.limit) << tc.query;
    EXPECT_EQ(p.Offset(), tc.offset) << tc.query;
  }
}

}  // namespace
}  // namespace local_tarvocloud::service::helper
