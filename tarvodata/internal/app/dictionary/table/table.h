#pragma once
// The catalogue of the events-store tables that reports may query, with a description per
// language, made and seeded by its own migrations.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::app::dictionary::table {

struct Table {
  std::string Name;
  std::string Description;  // in the asked language; empty when none was asked
};

class Repository {
 public:
  virtual ~Repository() = default;
  // Every table, without descriptions, in no defined order.
  virtual core::Result<std::vector<Table>> GetTables(const ctx::Context& c) = 0;
  // Every table with a description in lang, else in fallback, with that description.
  virtual core::Result<std::vector<Table>> GetTablesForLang(const ctx::Context& c, std::string_view lang,
                                                            std::string_view fallback) = 0;
};

// The store's statements (store.h) on the program's pool. The service holds its store through
// Repository so that a test puts a failing one in its place.
class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<pkg::postgres::Postgres> db) : db_(std::move(db)) {}
  // Tracked in "events_tables_migrations".
  core::Error Migrate();
  // The list Migrate runs, in order.
  std::vector<pkg::postgres::Migration> Migrations();

  core::Result<std::vector<Table>> GetTables(const ctx::Context& c) override;
  core::Result<std::vector<Table>> GetTablesForLang(const ctx::Context& c, std::string_view lang,
                                                    std::string_view fallback) override;

 private:
  std::shared_ptr<pkg::postgres::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  // Names only when lang is empty.
  core::Result<std::vector<Table>> GetTablesForLang(const ctx::Context& c, std::string_view lang,
                                                    std::string_view fallback);

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace tarvodata::internal::app::dictionary::table
