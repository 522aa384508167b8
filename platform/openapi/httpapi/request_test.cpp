// What a generated handler reaches through its request: the HTTP request's context and,
// when it needs more than the API reads, the HTTP request itself.
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace openapi::httpapi {
namespace {

const ctx::Key<std::string> kSeen{"seen"};

TEST(HTTPAPIRequest, GivesTheContextAndTheHTTPRequestUnderneath) {
  auto hr = http::Request::New("GET", "http://example.test/api/v1/things?x=1");
  ASSERT_TRUE(hr.ok());
  hr->remote_addr = "192.0.2.7:4000";
  hr->SetContext(hr->Context().WithValue(kSeen, std::string("yes")));
  Request r(*hr, "/api/v1");
  ServerRequest& api = r;

  const std::string* seen = api.Context().Value(kSeen);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(*seen, "yes");
  ASSERT_EQ(api.Underlying(), &*hr);
  EXPECT_EQ(api.Underlying()->remote_addr, "192.0.2.7:4000");
  // A context the HTTP request takes on later is the one the handler sees.
  hr->SetContext(ctx::Context::Background());
  EXPECT_EQ(api.Context().Value(kSeen), nullptr);
}

// A request of another runtime (a test's own) has no HTTP request and the background context.
class Bare : public ServerRequest {
 public:
  std::string_view Method() const override { return "GET"; }
  std::string_view Path() const override { return "/"; }
  std::string_view EscapedPath() const override { return "/"; }
  std::vector<std::string> Query(std::string_view) const override { return {}; }
  std::vector<std::string> Header(std::string_view) const override { return {}; }
  bool HasBody() override { return false; }
  core::Result<std::string> ReadBody() override { return std::string(); }
};

TEST(HTTPAPIRequest, AnotherRuntimeHasNoHTTPRequest) {
  Bare b;
  ServerRequest& api = b;
  EXPECT_EQ(api.Underlying(), nullptr);
  EXPECT_EQ(api.Context().Value(kSeen), nullptr);
  EXPECT_FALSE(api.Context().Done());
}

}  // namespace
}  // namespace openapi::httpapi

namespace openapi::httpapi {
namespace {

// A body read whole counts against the process's budget for as long as its request lives;
// one declared larger than what is left is refused with 503 before a byte of it is read.
TEST(HTTPAPIRequest, ABodyReadWholeIsHeldWithinTheProcessBudget) {
  http::BodyBudget& budget = http::BodyBudget::Process();
  int64_t old = budget.Limit();
  budget.SetLimit(1000);
  struct Counting : io::Reader {
    explicit Counting(std::string s) : r(std::move(s)) {}
    core::Result<size_t> Read(char* p, size_t n) override {
      reads++;
      return r.Read(p, n);
    }
    io::StringReader r;
    int reads = 0;
  };
  auto make = [](size_t n, Counting** seen) {
    auto hr = http::Request::New("POST", "http://example.test/api/x");
    EXPECT_TRUE(hr.ok());
    auto body = std::make_unique<Counting>(std::string(n, 'x'));
    *seen = body.get();
    hr->body = std::move(body);
    hr->content_length = static_cast<int64_t>(n);
    return std::move(*hr);
  };
  Counting* first_body = nullptr;
  Counting* second_body = nullptr;
  auto first_http = make(600, &first_body);
  auto second_http = make(600, &second_body);
  {
    Request first(first_http, "/api");
    auto b = first.ReadBody();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->size(), 600u);
    EXPECT_EQ(budget.Held(), 600);
    Request second(second_http, "/api");
    auto refused = second.ReadBody();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(CodeOf(refused.error()), 503);
    EXPECT_EQ(second_body->reads, 0) << "the refused body was read";
  }
  EXPECT_EQ(budget.Held(), 0);
  budget.SetLimit(old);
}

}  // namespace
}  // namespace openapi::httpapi
