#pragma once
// The catalogue of the named time periods a report filter may use, with a title per language
// and a fixed display order, made and seeded by its own migrations.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "tarvodata/internal/pkg/engine/period.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::app::dictionary::timeperiod {

// A period name of the query engine ("last_24_hours").
using PeriodType = pkg::engine::PeriodType;

struct TimePeriod {
  PeriodType Type;
  std::string Title;
};

class Repository {
 public:
  virtual ~Repository() = default;
  // Every period with a title in lang, else in fallback, in display order.
  virtual core::Result<std::vector<TimePeriod>> GetTimePeriodsForLang(const ctx::Context& c, std::string_view lang,
                                                                      std::string_view fallback) = 0;
};

// The store's statements (store.h) on the program's pool. The service holds its store through
// Repository so that a test puts a failing one in its place.
class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<pkg::postgres::Postgres> db) : db_(std::move(db)) {}
  // Tracked in "time_periods_migrations".
  core::Error Migrate();
  std::vector<pkg::postgres::Migration> Migrations();
  core::Result<std::vector<TimePeriod>> GetTimePeriodsForLang(const ctx::Context& c, std::string_view lang,
                                                              std::string_view fallback) override;

 private:
  std::shared_ptr<pkg::postgres::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  // Titles in lang, else in "en".
  core::Result<std::vector<TimePeriod>> GetTimePeriods(const ctx::Context& c, std::string_view lang);

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace tarvodata::internal::app::dictionary::timeperiod
