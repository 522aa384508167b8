#pragma once
// What the query routes are made of: the conversion of request queries into engine queries
// within the caller's scope, the re-keying of rows by field name, the site merge and the
// built-in report presets.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "tarvodata/internal/app/query/query/query.h"
#include "tarvodata/internal/app/query/rest/models/models.h"
#include "tarvodata/internal/app/query/rest/query/query.h"

namespace tarvodata::internal::app::query::rest::query {

namespace svc = app::query::query;
namespace engine = pkg::engine;

using Clauses = std::map<std::string, models::Clause>;
// One preset's ordered queries for a period and the caller's named clauses; never fails.
using ReportBuilderFunc =
    std::function<std::vector<models::Query>(const models::TimePeriod& period, const Clauses& clauses)>;
// The 23 presets by id, exact text.
const std::map<std::string, ReportBuilderFunc>& reportBuilders();

// A converted request query: the engine query and the image flags of its top level.
struct Converted {
  engine::Query query;
  svc::LoadImagesSettings settings;
};
// The first conversion failure's message, or the converted query.
struct Conversion {
  std::optional<Converted> converted;
  std::string failure;
};

Conversion convertQueryFromRequest(const models::Query& q, const std::string& team_id,
                                   const std::vector<int64_t>& domains, bool full_audit);
// One item per request query, or the first failure (an empty failure text means success).
std::string convertQueriesFromRequest(const std::vector<std::optional<models::Query>>& qs, const std::string& team_id,
                                      const std::vector<int64_t>& domains, bool full_audit,
                                      std::vector<svc::BatchItem>& out);

// Renames the entries under a dictionary field's storage key to the field's name; json-typed
// values are parsed when they parse.
void replaceEventKeysWithFields(std::vector<svc::Object>& rows, const engine::EventsFieldsDescriptors& descriptors);

// Widens the "camera" clause by the sites' cameras; the failure text, or empty.
std::string appendSitesCamerasToClauses(Clauses& clauses, const std::vector<std::string>& cameras);

}  // namespace tarvodata::internal::app::query::rest::query
