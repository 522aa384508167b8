#pragma once
// Which events store each app builds from the settings, and with what.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "tarvodata/internal/config/config.h"
#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "tarvodata/internal/pkg/storage/postgres/client.h"

namespace tarvodata::internal::pkg::storage::factory {

enum class App { kDictionary, kWriter, kQuery };

// The five events tables, in the order the retention clean-up takes them.
const std::vector<std::string>& EventsTables();

struct Built {
  std::string kind;  // "clickhouse" or "postgres"
  std::unique_ptr<clickhouse::Client> clickhouse;
  std::unique_ptr<postgres::Client> postgres;
  EventsStorageClient& Client() const;
};

// The app's store. A failure's text is the whole fatal line the app ends with:
// "clickhouse events storage client creation error: ..." or "postgres events storage client
// creation error: ..." (dictionary, writer), "failed to create events storage client: ..."
// or "failed to detect events storage dialect: <type>. unknown dialect" (query). Only the
// dictionary's PostgreSQL store gets the tables and days of the retention clean-up.
core::Result<Built> NewForApp(App app, const config::Config& cfg, clickhouse::Options ch_opts = {},
                              postgres::Options pg_opts = {});

}  // namespace tarvodata::internal::pkg::storage::factory
