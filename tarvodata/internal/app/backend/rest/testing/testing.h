#pragma once
// The back office served on a loopback port over a database of its own, callers told apart by
// their token alone: tests bind the handlers they drive and send requests as a user.
#include <map>
#include <memory>
#include <string>

#include "platform/http/header.h"
#include "platform/http/httptest/httptest.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::backend::rest::testing {

struct Got {
  int code = 0;
  std::string body;
  http::Header header;
};

class Office {
 public:
  // An empty database and an API whose AuthToken check knows the given tokens by user id.
  static std::unique_ptr<Office> New(std::map<std::string, std::string> tokens);
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<restapi::TarvoDataBackendAPI> api;
  // Starts serving; call once the handlers are bound.
  void Serve();
  // host:port of the server, once serving.
  std::string Addr() const { return server_->Addr(); }
  Got Do(const std::string& method, const std::string& target, const std::string& token, const std::string& body = "",
         const std::string& content_type = "application/json");

 private:
  std::unique_ptr<tctest::pg::Database> database_;
  std::unique_ptr<httptest::Server> server_;
};

}  // namespace tarvodata::internal::app::backend::rest::testing
