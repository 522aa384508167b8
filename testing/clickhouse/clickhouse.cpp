/*
 * Creates and drops a test's database by posting SQL to the server that the environment names.
 * New, Run and the destructor all go through Post, which reads the URL afresh on each call.
 */
#include "testing/clickhouse/clickhouse.h"

#include <cstdlib>

#include "platform/core/uuid.h"
#include "platform/http/client.h"
#include "platform/io/io.h"

namespace tctest::clickhouse {

std::string ServerURL() {
  // The same tests run on the stand-in of the current engine when CTest says so.
  const char* engine = std::getenv("TC_CLICKHOUSE_ENGINE");
  const char* v = std::getenv(engine && std::string_view(engine) == "shim" ? "TC_CHSHIM_URL" : "TC_CLICKHOUSE_URL");
  return v ? v : "";
}

namespace {
core::Result<std::string> Post(const std::string& sql) {
  static http::Client client;
  auto req = TC_TRY(http::Request::New("POST", ServerURL() + "/", sql));
  auto resp = TC_TRY(client.Do(req));
  auto body = TC_TRY(io::ReadAll(*resp->body));
  // The body is included because the server puts the text of an SQL error there.
  if (resp->status_code != 200) return core::Errorf("clickhouse: %s: %s", resp->status, body);
  return body;
}
}  // namespace

core::Result<std::string> Database::Run(const std::string& sql) const { return Post(sql); }

core::Result<std::unique_ptr<Database>> Database::New() {
  if (ServerURL().empty()) return core::errors::New("TC_CLICKHOUSE_URL not set");
  // Sixteen random hex digits keep tests that share a server apart.
  std::string name = "test_" + core::NewUUID().substr(0, 8) + core::NewUUID().substr(0, 8);
  TC_CHECK(Post("CREATE DATABASE " + name).error());
  return std::unique_ptr<Database>(new Database(name, ServerURL() + "?database=" + name));
}

// A destructor has no way to return an error, so the result is dropped.
Database::~Database() { (void)Post("DROP DATABASE IF EXISTS " + name_); }

}  // namespace tctest::clickhouse
