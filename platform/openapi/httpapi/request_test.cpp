// What a generated handler reaches through its request: the HTTP request's context and,
// when it needs more than the API reads, the HTTP request itself.
#include "platform/http/request.h"

#include <gtest/gtest.h>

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
