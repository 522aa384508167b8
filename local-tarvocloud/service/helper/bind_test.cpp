#include "local-tarvocloud/service/helper/bind.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/service/helper/testsupport.h"
#include "platform/http/httptest.h"

namespace local_tarvocloud::service::helper {
namespace {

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

struct Result {
  core::Error err;
  Body body;
  std::string after;  // what a later reader got of the body
};

Result RunBind(const std::string& method, const std::string& target, const std::string& ct, const std::string& body,
               const std::function<core::Error(TVCContext&, Body&)>& bind) {
  testsupport::FakeServices s;
  http::Engine e;
  Result res;
  e.Handle(method, "/b", {[&](http::Context& ec) {
             auto c = TVCContext::NewContext(ec, s);
             res.err = bind(*c, res.body);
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

core::Error Plain(TVCContext& c, Body& b) { return Bind(c, b); }

TEST(Bind, ByMethodAndContentType) {
  auto q = RunBind("GET", "/b?email=a@b&count=3&flag=true&score=1.5&tag=x&tag=y", "", "", Plain);
  ASSERT_FALSE(q.err) << q.err.Message();
  EXPECT_EQ(q.body.Email, "a@b");
  EXPECT_EQ(q.body.Count, 3);
  EXPECT_TRUE(q.body.Flag);
  EXPECT_EQ(*q.body.Score, 1.5);
  EXPECT_EQ(q.body.Tags, (std::vector<std::string>{"x", "y"}));

  auto j = RunBind("POST", "/b?email=query", "application/json; charset=utf-8", R"({"email":"j@x","count":4})", Plain);
  ASSERT_FALSE(j.err) << j.err.Message();
  EXPECT_EQ(j.body.Email, "j@x");
  EXPECT_EQ(j.body.Count, 4);

  auto f = RunBind("POST", "/b", "application/x-www-form-urlencoded", "email=f%40x&count=5", Plain);
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.body.Email, "f@x");
  EXPECT_EQ(f.body.Count, 5);

  EXPECT_TRUE(RunBind("GET", "/b?count=x", "", "", Plain).err);
  EXPECT_TRUE(RunBind("POST", "/b", "application/json", "{bad", Plain).err);
  EXPECT_EQ(RunBind("POST", "/b", "application/xml", "<a/>", Plain).err, ErrUnsupportedBinding);
}

TEST(Bind, ReadLimitAndKeepBody) {
  const std::string body = R"({"email":"k@x"})";
  auto kept = RunBind("POST", "/b", "application/json", body,
                      [](TVCContext& c, Body& b) { return BindWithReadLimit(c, b, 100, true); });
  ASSERT_FALSE(kept.err) << kept.err.Message();
  EXPECT_EQ(kept.body.Email, "k@x");
  EXPECT_EQ(kept.after, body);
  auto big = RunBind("POST", "/b", "application/json", body,
                     [](TVCContext& c, Body& b) { return BindWithReadLimit(c, b, 5); });
  EXPECT_EQ(big.err, ErrBodyTooLarge);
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
