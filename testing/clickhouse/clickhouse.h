#pragma once
// ClickHouse databases for tests, on the server that TC_CLICKHOUSE_URL names (its HTTP
// interface). Each test gets a database of its own, dropped when the handle goes.
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "testing/require/require.h"

namespace tctest::clickhouse {

// TC_CLICKHOUSE_URL (TC_CHSHIM_URL when TC_CLICKHOUSE_ENGINE is "shim"), or empty when no
// server was started for the tests.
std::string ServerURL();

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  const std::string& Name() const { return name_; }
  // The server's URL with ?database=<name>.
  const std::string& URL() const { return url_; }
  // Runs a statement on the server (outside any database); the reply's body.
  core::Result<std::string> Run(const std::string& sql) const;

  static core::Result<std::unique_ptr<Database>> New();

 private:
  Database(std::string name, std::string url) : name_(std::move(name)), url_(std::move(url)) {}
  std::string name_, url_;
};

}  // namespace tctest::clickhouse

// Skips the current test when no ClickHouse server is configured; under CI it fails instead.
#define TC_REQUIRE_CLICKHOUSE() TC_REQUIRE(!::tctest::clickhouse::ServerURL().empty(), "TC_CLICKHOUSE_URL not set")
