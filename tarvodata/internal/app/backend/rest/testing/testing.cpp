/*
 * Runs a back office for tests on an empty Postgres database, with a fixed table of tokens in
 * place of real authentication. New prepares the database, the connection and the API object but
 * serves nothing yet. Tests bind their handlers on api, then call Serve, which builds the routes,
 * and only then Do, which needs the running server.
 */
#include "tarvodata/internal/app/backend/rest/testing/testing.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/backend/rest/auth/auth.h"
#include "tarvodata/internal/app/backend/rest/rest.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::internal::app::backend::rest::testing {

namespace {

// Maps a token to a user id by exact match. With {"T": "u1"}, "T" gives claims whose UserID is
// "u1", and another token gives ErrAuthenticationFailed.
class byToken final : public auth::Authorizer {
 public:
  explicit byToken(std::map<std::string, std::string> users) : users_(std::move(users)) {}
  core::Result<pkg::auth::claims::Principal> AuthByToken(std::string_view token) override {
    auto it = users_.find(std::string(token));
    if (it == users_.end()) return backend::auth::ErrAuthenticationFailed;
    auto c = std::make_shared<pkg::auth::claims::TarvoDataClaims>();
    c->UserID = it->second;
    return pkg::auth::claims::Principal(std::move(c));
  }

 private:
  std::map<std::string, std::string> users_;
};

}  // namespace

std::unique_ptr<Office> Office::New(std::map<std::string, std::string> tokens) {
  auto o = std::make_unique<Office>();
  auto d = tctest::pg::Database::Empty();
  EXPECT_TRUE(d.ok()) << d.error().Message();
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
  // returned.
  if (!d.ok()) return nullptr;
  // The Office owns the database, so it stays available while the connection uses it.
  o->database_ = std::move(*d);
  auto pg = pkg::postgres::Postgres::Connect(o->database_->URL(), false);
  EXPECT_TRUE(pg.ok()) << pg.error().Message();
  if (!pg.ok()) return nullptr;
  o->db = *pg;
  o->api = std::make_shared<restapi::TarvoDataBackendAPI>(std::string(Description()));
  // The claims route is not driven here; only the check is.
  auth::bindApi(*o->api, std::make_shared<byToken>(std::move(tokens)), nullptr);
  return o;
}

void Office::Serve() {
  auto registry = std::make_shared<metrics::Registry>();
  auto requests = pkg::prometheus::NewMetricsRegistry(registry, "backend");
  ASSERT_TRUE(requests.ok());
  server_ = std::make_unique<httptest::Server>(NewHandler(*requests, (*requests)->Handler(), api));
}

Got Office::Do(const std::string& method, const std::string& target, const std::string& token, const std::string& body,
               const std::string& content_type) {
  // Unlike the target of a plain request, this one is relative to kBasePath.
  auto req = http::Request::New(method, server_->URL() + std::string(kBasePath) + target, body);
  EXPECT_TRUE(req.ok());
  if (!req.ok()) return {};
  if (!token.empty()) req->header.Set("Authorization", token);
  if (!body.empty()) req->header.Set("Content-Type", content_type);
  http::Client client;
  auto resp = client.Do(*req);
  EXPECT_TRUE(resp.ok()) << resp.error().Message();
  if (!resp.ok()) return {};
  return {(*resp)->status_code, *io::ReadAll(*(*resp)->body), (*resp)->header};
}

}  // namespace tarvodata::internal::app::backend::rest::testing
